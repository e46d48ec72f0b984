#pragma once
// The agent's own name look-ups (the central service's hosts). They must
// never reach its own packet queue: a query the rules deny would be answered
// with the redirect address and lock the agent out of its service. So they
// are made with c-ares over query sockets that carry the agent's mark (which
// the steering rules pass ahead of the queue), driven from Asio, honouring
// /etc/hosts, /etc/nsswitch.conf and /etc/resolv.conf as the system
// resolver does.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/expected.hpp"

namespace korvane::http_transport {

struct LookupOptions {
    // Another resolver configuration file (tests); empty: /etc/resolv.conf.
    std::string resolv_conf;
};

// The addresses of `host` (an IP literal is taken as it is), with `port`,
// in the order the resolver prefers. Fails with the resolver's text, or
// "operation timed out" at `deadline`.
boost::asio::awaitable<Expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>> lookup_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline, LookupOptions options);
// The same with the system's resolver configuration.
boost::asio::awaitable<Expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>> lookup_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace korvane::http_transport
