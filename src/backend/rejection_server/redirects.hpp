#pragma once
// The redirect address on the loopback device (a /32 alias) and the NAT OUTPUT
// DNAT rules that send the host's connections to its ports 80 and 443 on to
// the rejection server's listeners. Best effort: outcomes are logged here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "backend/rejection_server/host.hpp"

namespace korvane::rejection_server {

using Ipv4 = boost::asio::ip::address_v4;

enum class AliasOutcome {
    added,            // this run put the alias on lo: remove it at shutdown
    already_present,  // it was there before: usable, and left in place at shutdown
    failed,
};

inline bool alias_usable(AliasOutcome o) { return o != AliasOutcome::failed; }

// The label the agent gives its alias: how a later run recognises an alias
// left behind (an administrator's own addresses on lo carry other labels).
inline constexpr const char* kAliasLabel = "lo:korvane";

AliasOutcome add_loopback_alias(const Ipv4& address, const CommandRunner& run = system_command_runner());
// Call only for an alias whose add returned `added`. An alias already gone is
// passed over silently.
void remove_loopback_alias(const Ipv4& address, const CommandRunner& run = system_command_runner());

// The addresses ("A/len") in `ip -o -4 addr show dev lo label lo:korvane` output.
std::vector<std::string> find_labelled_aliases(const std::string& listing);
// Removes every alias carrying the agent's label; returns how many.
std::size_t remove_leftover_aliases(const CommandRunner& run = system_command_runner());

// True when `ip` reported that the address is assigned already: exit status 2
// (a netlink error) with one of the texts the iproute2 versions print.
bool ip_reports_already_assigned(const CommandOutput& out);
// True when `ip addr del` reported that the address was not there.
bool ip_reports_not_assigned(const CommandOutput& out);

// One installed redirect, kept by the start command for removal at shutdown.
struct DnatRedirect {
    Ipv4 redirect_ip;
    std::uint16_t port = 0;        // 80 or 443: what programs connect to
    std::uint16_t local_port = 0;  // the listener's port on the same address
    bool operator==(const DnatRedirect&) const = default;
};

// The iptables argument vector for inserting ("-I") or deleting ("-D").
std::vector<std::string> dnat_command(const char* op, const Ipv4& address, std::uint16_t port,
                                      std::uint16_t local_port);

// Inserts the redirect at the head of nat OUTPUT. Redirects for the same
// address and port left behind by an earlier run that did not stop cleanly are
// removed first: they point at ports no longer served and would shadow it.
bool add_dnat_redirect(const Ipv4& address, std::uint16_t port, std::uint16_t local_port,
                       const CommandRunner& run = system_command_runner());
void remove_dnat_redirect(const Ipv4& address, std::uint16_t port, std::uint16_t local_port,
                          const CommandRunner& run = system_command_runner());
inline void remove_dnat_redirect(const DnatRedirect& r, const CommandRunner& run = system_command_runner()) {
    remove_dnat_redirect(r.redirect_ip, r.port, r.local_port, run);
}

// Local ports of the DNAT redirects for address:port found in
// `iptables -t nat -S OUTPUT` output (only rules of exactly the form this
// module inserts).
std::vector<std::uint16_t> find_dnat_redirects(const std::string& rules_listing, const Ipv4& address,
                                               std::uint16_t port);

// Deletes every such redirect found in nat OUTPUT; returns how many.
std::size_t remove_stale_dnat_redirects(const Ipv4& address, std::uint16_t port,
                                        const CommandRunner& run = system_command_runner());

}  // namespace korvane::rejection_server
