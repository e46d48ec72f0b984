/*
 * Turns the agent configuration into backend options, finds the interface to filter on, and builds
 * the chosen backend. Interface detection first reads the kernel's IPv4 route table for a default
 * route, then falls back to the host's interface list. create_backend maps a name, ignoring ASCII
 * case, to one of the injected factories. For "ebpf", and to resolve "auto", it first tests
 * whether eBPF is available.
 */
#include "backend/mod/create.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <map>

#include "util/log.hpp"
#include "util/text.hpp"

namespace korvane::backend {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend");
    return l;
}

}  // namespace

// An unparsable redirect address leaves dns_redirect unset. If the caller gave a place for it, the
// parse error's message is written there; options are returned either way.
BackendOptions backend_options_from_config(const Config& config, std::string* invalid_redirect_error) {
    BackendOptions o;
    o.target_cgroups = config.agent.targeting.target_cgroups;
    o.cache_enabled = config.agent.connection_cache.enabled;
    o.cache_max_entries = config.agent.connection_cache.max_entries;
    o.cache_ttl_secs = config.agent.connection_cache.ttl_secs;
    o.dns_ttl = config.agent.dns_blocking.dns_ttl;
    if (config.agent.dns_blocking.enabled) {
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address_v4(config.agent.dns_blocking.redirect_ip, ec);
        if (!ec) o.dns_redirect = a;
        else if (invalid_redirect_error) *invalid_redirect_error = ec.message();
    }
    // Local mode falls back to the config's default policy. Other modes use the korvane section's
    // fallback, or deny when that section is absent.
    if (config.agent.mode == AgentMode::Local) o.fallback_policy = config.default_policy;
    else o.fallback_policy = config.korvane ? config.korvane->fallback_policy : Policy::Deny;
    o.parse_error_policy = config.agent.parse_error_policy;
    return o;
}

std::vector<NetInterface> list_net_interfaces() {
    std::vector<NetInterface> out;
    ifaddrs* head = nullptr;
    // A failed getifaddrs yields an empty list, which leaves detect_interface with no fallback
    // candidate.
    if (::getifaddrs(&head) != 0) return out;
    // getifaddrs lists one entry per address (and one per link); keep the
    // first-seen order of names.
    std::map<std::string, std::size_t> index;
    for (ifaddrs* p = head; p; p = p->ifa_next) {
        if (!p->ifa_name) continue;
        auto [it, inserted] = index.try_emplace(p->ifa_name, out.size());
        if (inserted) out.push_back(NetInterface{p->ifa_name, false, false, false});
        auto& e = out[it->second];
        // Flags are ORed across all entries with the same name, so one up or loopback entry marks
        // the whole interface. Only IPv4 and IPv6 entries give it an address; a link entry alone
        // does not.
        e.up = e.up || (p->ifa_flags & IFF_UP);
        e.loopback = e.loopback || (p->ifa_flags & IFF_LOOPBACK);
        if (p->ifa_addr && (p->ifa_addr->sa_family == AF_INET || p->ifa_addr->sa_family == AF_INET6))
            e.has_address = true;
    }
    ::freeifaddrs(head);
    return out;
}

std::optional<std::string> detect_interface(const HostPaths& paths,
                                            const std::function<std::vector<NetInterface>()>& interfaces) {
    // When the route table cannot be read, only the interface list is consulted.
    if (auto table = paths.read_proc("net/route")) {
        std::string_view rest(*table);
        bool header = true;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (header) {
                header = false;
                continue;
            }
            // Only the first two whitespace-separated fields are needed: interface name and
            // destination.
            std::string_view fields[2];
            int count = 0;
            std::size_t i = 0;
            while (i < line.size() && count < 2) {
                while (i < line.size() && is_ascii_space(line[i])) ++i;
                std::size_t j = i;
                while (j < line.size() && !is_ascii_space(line[j])) ++j;
                if (j > i) fields[count++] = line.substr(i, j - i);
                i = j;
            }
            // The destination is hex, and all zeros is the default route, so "eth0 00000000 ..."
            // yields "eth0". The first default route listed wins.
            if (count == 2 && fields[1] == "00000000") {
                std::string name(fields[0]);
                logger()->info("Auto-detected default interface from route table: {}", name);
                return name;
            }
        }
    }
    // List order decides among several candidates.
    for (const auto& itf : interfaces()) {
        if (itf.up && !itf.loopback && itf.has_address) {
            logger()->info("Auto-detected interface from network interfaces: {}", itf.name);
            return itf.name;
        }
    }
    logger()->warn("Could not auto-detect a network interface");
    return std::nullopt;
}

CreateResult create_ebpf_backend(BackendArgs args, const BackendFactories& factories, const HostPaths& paths) {
    // Testing first keeps the ebpf factory from ever running on a host without eBPF.
    if (!korvane::is_ebpf_available(paths))
        return Unexpected(BackendError::not_available(
            "eBPF not available on this system (requires Linux 5.x+ with BPF support)"));
    return factories.ebpf(std::move(args));
}

CreateResult create_backend(std::string_view name, std::string interface, std::uint16_t queue_num,
                            std::shared_ptr<DecisionClient> client, BackendOptions options,
                            const BackendFactories& factories, const HostPaths& paths) {
    const std::string lower = lower_ascii(name);
    BackendArgs args{std::move(interface), queue_num, std::move(client), std::move(options)};
    if (lower == "ebpf") return create_ebpf_backend(std::move(args), factories, paths);
    if (lower == "nfqueue") return factories.nfqueue(std::move(args));
    // Re-enters with a concrete name. The "ebpf" branch then goes through create_ebpf_backend,
    // which tests availability once more.
    if (lower == "auto") {
        const char* chosen = korvane::is_ebpf_available(paths) ? "ebpf" : "nfqueue";
        return create_backend(chosen, std::move(args.interface), args.queue_num, std::move(args.client),
                              std::move(args.options), factories, paths);
    }
    // Any other name, including an empty one, fails. The message carries the name as given, not
    // lowercased.
    return Unexpected(BackendError::not_available("Unknown backend: " + std::string(name)));
}

}  // namespace korvane::backend
