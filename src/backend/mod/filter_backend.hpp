#pragma once
// The network backend as the start command sees it, and what it is built from.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "backend/mod/decision.hpp"
#include "backend/mod/error.hpp"
#include "config/types.hpp"
#include "util/expected.hpp"
#include "util/shutdown.hpp"

namespace korvane::backend {

namespace asio = boost::asio;

using BackendResult = Expected<void, BackendError>;

struct BackendStats {
    std::uint64_t packets_processed = 0;
    std::uint64_t allowed = 0;
    std::uint64_t dropped = 0;
    bool operator==(const BackendStats&) const = default;
};

// Live counters shared by a backend, its run loop and its queue thread; only
// the queue thread increments them.
struct StatsCounters {
    std::atomic<std::uint64_t> packets_processed{0};
    std::atomic<std::uint64_t> allowed{0};
    std::atomic<std::uint64_t> dropped{0};

    BackendStats snapshot() const {
        BackendStats s;
        s.packets_processed = packets_processed.load(std::memory_order_relaxed);
        s.allowed = allowed.load(std::memory_order_relaxed);
        s.dropped = dropped.load(std::memory_order_relaxed);
        return s;
    }
};

struct BackendOptions {
    std::vector<std::string> target_cgroups;
    bool cache_enabled = true;
    std::uint64_t cache_max_entries = 100000;
    std::uint64_t cache_ttl_secs = 300;
    std::uint32_t dns_ttl = 1;
    // IPv4 redirect address for denied DNS queries; none disables DNS blocking.
    std::optional<boost::asio::ip::address_v4> dns_redirect;
    Policy fallback_policy = Policy::Deny;
    Policy parse_error_policy = Policy::Deny;
};

// Builds the options from the configuration as the start command does.
// invalid_redirect_error receives the parse error when dns_blocking is on but
// its redirect_ip does not parse as dotted IPv4 (DNS blocking is then off).
BackendOptions backend_options_from_config(const Config& config,
                                           std::string* invalid_redirect_error = nullptr);

class FilterBackend {
public:
    virtual ~FilterBackend() = default;

    // "nfqueue" or "ebpf".
    virtual std::string_view name() const = 0;
    // Installs the steering rules, starts the queue thread and serves until
    // the watch is triggered or a start step fails.
    virtual asio::awaitable<BackendResult> run(std::shared_ptr<ShutdownWatch> shutdown) = 0;
    // Clears `running` and removes the rules; valid whether or not run ran.
    virtual asio::awaitable<BackendResult> stop() = 0;
    virtual BackendStats stats() const = 0;
};

// Everything a backend constructor is given besides the name.
struct BackendArgs {
    std::string interface;  // as configured, possibly empty
    std::uint16_t queue_num = 100;
    std::shared_ptr<DecisionClient> client;
    BackendOptions options;
};

}  // namespace korvane::backend
