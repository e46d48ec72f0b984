#pragma once
// DNS blocking's footprint on the host, brought up by the start command: the
// loopback alias for the redirect address, the run's CA in the trust store,
// the rejection server and the NAT redirects to its listeners. One ledger
// records what the bring-up put in place; the orderly shutdown and the
// last-resort clean-up of a second signal both remove what it holds, through
// the one tear_down, in one fixed order.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/rejection_server/local_ca.hpp"
#include "backend/rejection_server/redirects.hpp"
#include "backend/rejection_server/server.hpp"
#include "util/error.hpp"
#include "util/shutdown.hpp"

namespace korvane::rejection_server {

// The host operations of DNS blocking; tests replace them.
struct DnsBlockingOps {
    std::function<AliasOutcome(const Ipv4&)> add_alias;
    std::function<void(const Ipv4&)> remove_alias;
    std::function<Result<LocalCa>()> generate_ca;
    std::function<bool(const LocalCa&)> install_ca;
    std::function<void()> uninstall_ca;
    std::function<boost::asio::awaitable<void>(std::string, std::optional<LocalCa>, std::shared_ptr<ShutdownWatch>,
                                               BoundPortsSender, Ipv4)>
        run_server;
    std::function<bool(const Ipv4&, std::uint16_t, std::uint16_t)> add_dnat;
    std::function<void(const DnatRedirect&)> remove_dnat;
};

DnsBlockingOps system_dns_blocking_ops();

// Removes the alias and the CA an earlier run that never shut down left
// behind. Its redirects need no search: adding this run's own replaces them.
void remove_dns_blocking_leftovers();

// What the bring-up put on the host.
struct DnsBlockingInstalled {
    std::vector<DnatRedirect> redirects;  // in the order added
    bool ca_installed = false;
    std::optional<Ipv4> alias;  // only an alias this run added; one already there stays
    bool operator==(const DnsBlockingInstalled&) const = default;
};

class DnsBlocking {
public:
    explicit DnsBlocking(DnsBlockingOps ops) : ops_(std::move(ops)) {}

    // In this order: the alias (unusable -> nothing else), the CA (none ->
    // no HTTPS), its trust-store install, the rejection server (spawned on
    // the caller's executor, ending with `shutdown`), then, once the server
    // reports its ports, the redirects for 80 and 443. A failed step is
    // logged and degrades the ones after it; nothing here fails the start.
    boost::asio::awaitable<void> bring_up(Ipv4 address, std::optional<std::string> rejection_message,
                                          std::shared_ptr<ShutdownWatch> shutdown);

    // Removes what the ledger holds: the redirects in the order added, then
    // the CA, then the alias; then forgets them. Every removal is attempted
    // whatever happened before it. Safe from any thread and more than once;
    // the removals run outside the lock, so a teardown stuck in one never
    // keeps the other from starting.
    void tear_down();

    DnsBlockingInstalled installed() const;

private:
    DnsBlockingOps ops_;
    mutable std::mutex mu_;
    DnsBlockingInstalled installed_;
};

}  // namespace korvane::rejection_server
