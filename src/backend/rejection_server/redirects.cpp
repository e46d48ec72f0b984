/*
 * Manages the loopback alias and the nat OUTPUT DNAT rules by running ip and iptables through a
 * CommandRunner and parsing what they print. Each add or remove builds an argument vector, runs
 * it, and maps the runner's failure, the exit status and the stderr text to an outcome, logging
 * each case. Cleanup of state from an earlier run works by listing (ip -o with the label, iptables
 * -S), picking out only entries of exactly the form this file writes, and deleting each one.
 * add_dnat_redirect runs that cleanup before its insert, so the order is list, delete stale rules,
 * insert.
 */
#include "backend/rejection_server/redirects.hpp"

#include <charconv>
#include <sstream>

#include "util/log.hpp"

namespace korvane::rejection_server {

namespace {

auto logger() { return log::get("backend::rejection_server"); }

// "/32" is the form ip addr add takes and the form iptables -S prints for a single-host -d, so one
// text serves both the command and the listing match.
std::string alias_text(const Ipv4& a) { return a.to_string() + "/32"; }
std::string destination_text(const Ipv4& a, std::uint16_t local_port) {
    return a.to_string() + ":" + std::to_string(local_port);
}

bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// Splitting on whitespace collapses runs of spaces and tabs, so the column widths of a listing do
// not matter.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(std::move(w));
    return words;
}

}  // namespace

bool ip_reports_already_assigned(const CommandOutput& out) {
    // Any other status, success (0) included, gives false, so callers test success() first.
    if (out.status != 2) return false;
    const auto& e = out.stderr_text;
    return contains(e, "RTNETLINK answers: File exists") || contains(e, "Address already assigned");
}

bool ip_reports_not_assigned(const CommandOutput& out) {
    if (out.status != 2) return false;
    const auto& e = out.stderr_text;
    return contains(e, "Cannot assign requested address") || contains(e, "Address not found");
}

// The runner failing to start ip gives failed, ip succeeding gives added, an already-assigned
// report gives already_present, and every other exit is failed.
AliasOutcome add_loopback_alias(const Ipv4& address, const CommandRunner& run) {
    const std::string alias = alias_text(address);
    // The label is what lets remove_leftover_aliases find this alias in a later run.
    auto r = run({"ip", "addr", "add", alias, "dev", "lo", "label", kAliasLabel});
    if (!r) {
        logger()->warn("Failed to run 'ip addr add': {}", r.error().to_string());
        return AliasOutcome::failed;
    }
    if (r->success()) {
        logger()->info("Added loopback alias {}", alias);
        return AliasOutcome::added;
    }
    if (ip_reports_already_assigned(*r)) {
        logger()->debug("Loopback alias {} already exists", alias);
        return AliasOutcome::already_present;
    }
    logger()->warn("Failed to add loopback alias {}: {}", alias, r->stderr_text);
    return AliasOutcome::failed;
}

std::vector<std::string> find_labelled_aliases(const std::string& listing) {
    // 1: lo    inet 127.127.127.127/32 scope host lo:korvane\       valid_lft ...
    std::vector<std::string> found;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        auto words = split_words(line);
        bool labelled = false;
        // All words are checked before collecting, since the label comes after the address on the
        // line.
        for (const auto& w : words) labelled = labelled || w == kAliasLabel || w == std::string(kAliasLabel) + "\\";
        if (!labelled) continue;
        // i + 1 < size keeps words[i + 1] in range; an "inet" as the last word yields nothing.
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "inet") found.push_back(words[i + 1]);
    }
    return found;
}

// A listing that fails or cannot be run removes nothing and returns 0; deletions that fail are
// skipped without a log and are not counted.
std::size_t remove_leftover_aliases(const CommandRunner& run) {
    // Filtering by label in the query keeps addresses under other labels out of the listing.
    auto listing = run({"ip", "-o", "-4", "addr", "show", "dev", "lo", "label", kAliasLabel});
    if (!listing || !listing->success()) return 0;
    std::size_t removed = 0;
    for (const auto& alias : find_labelled_aliases(listing->stdout_text)) {
        auto r = run({"ip", "addr", "del", alias, "dev", "lo"});
        if (r && r->success()) {
            ++removed;
            logger()->info("Removed loopback alias {} left by an earlier run", alias);
        }
    }
    return removed;
}

// Failures reach only the debug log, so teardown goes on whatever ip reports.
void remove_loopback_alias(const Ipv4& address, const CommandRunner& run) {
    const std::string alias = alias_text(address);
    auto r = run({"ip", "addr", "del", alias, "dev", "lo"});
    if (!r) {
        logger()->debug("Failed to run 'ip addr del': {}", r.error().to_string());
        return;
    }
    if (r->success()) {
        logger()->info("Removed loopback alias {}", alias);
        return;
    }
    if (ip_reports_not_assigned(*r)) return;
    logger()->debug("Failed to remove loopback alias {}: {}", alias, r->stderr_text);
}

std::vector<std::string> dnat_command(const char* op, const Ipv4& address, std::uint16_t port,
                                      std::uint16_t local_port) {
    return {"iptables", "-t", "nat", op, "OUTPUT", "-d", address.to_string(), "-p", "tcp", "--dport",
            std::to_string(port), "-j", "DNAT", "--to-destination", destination_text(address, local_port)};
}

std::vector<std::uint16_t> find_dnat_redirects(const std::string& rules_listing, const Ipv4& address,
                                               std::uint16_t port) {
    // iptables -S prints our rule as:
    // -A OUTPUT -d A/32 -p tcp -m tcp --dport P -j DNAT --to-destination A:L
    const std::string dest_prefix = address.to_string() + ":";
    // The whole line but its last word, in iptables' normalised form: -d gains "/32" and "-m tcp"
    // appears, which is why it differs from dnat_command's vector.
    const std::vector<std::string> head = {"-A", "OUTPUT", "-d", alias_text(address), "-p", "tcp", "-m", "tcp",
                                           "--dport", std::to_string(port), "-j", "DNAT", "--to-destination"};
    std::vector<std::uint16_t> found;
    std::istringstream in(rules_listing);
    for (std::string line; std::getline(in, line);) {
        auto words = split_words(line);
        // The exact word count and prefix skip rules with extra options, another port, chain or
        // target.
        if (words.size() != head.size() + 1 || !std::equal(head.begin(), head.end(), words.begin())) continue;
        const std::string& dest = words.back();
        // The target must be this same address; only the port after the colon is read.
        if (dest.compare(0, dest_prefix.size(), dest_prefix) != 0) continue;
        const char* first = dest.data() + dest_prefix.size();
        const char* last = dest.data() + dest.size();
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        // The rest must be digits only (ptr == last), non-empty and within 1..65535; e.g. "…:0" or
        // "…:8443x" is skipped.
        if (ec != std::errc() || ptr != last || first == last || value == 0 || value > 65535) continue;
        found.push_back(static_cast<std::uint16_t>(value));
    }
    return found;
}

// Each found port is deleted with the vector an add would have built, so the delete matches that
// rule exactly.
std::size_t remove_stale_dnat_redirects(const Ipv4& address, std::uint16_t port, const CommandRunner& run) {
    auto listing = run({"iptables", "-t", "nat", "-S", "OUTPUT"});
    if (!listing || !listing->success()) return 0;
    std::size_t removed = 0;
    for (std::uint16_t local : find_dnat_redirects(listing->stdout_text, address, port)) {
        auto r = run(dnat_command("-D", address, port, local));
        if (r && r->success()) {
            ++removed;
            logger()->info("Removed stale DNAT redirect: {}:{} -> {}", address.to_string(), port,
                           destination_text(address, local));
        }
    }
    return removed;
}

bool add_dnat_redirect(const Ipv4& address, std::uint16_t port, std::uint16_t local_port, const CommandRunner& run) {
    // The count is not checked: a cleanup that removes nothing or fails still lets the insert go
    // ahead.
    remove_stale_dnat_redirects(address, port, run);
    const std::string dest = destination_text(address, local_port);
    auto r = run(dnat_command("-I", address, port, local_port));
    if (!r) {
        logger()->warn("Failed to run iptables for DNAT redirect: {}", r.error().to_string());
        return false;
    }
    if (r->success()) {
        logger()->info("Added DNAT redirect: {}:{} -> {}", address.to_string(), port, dest);
        return true;
    }
    logger()->warn("Failed to add DNAT redirect {}:{} -> {}: {}", address.to_string(), port, dest, r->stderr_text);
    return false;
}

// As with the alias, failures reach only the debug log and teardown continues.
void remove_dnat_redirect(const Ipv4& address, std::uint16_t port, std::uint16_t local_port, const CommandRunner& run) {
    const std::string dest = destination_text(address, local_port);
    auto r = run(dnat_command("-D", address, port, local_port));
    if (!r) {
        logger()->debug("Failed to run iptables for DNAT cleanup: {}", r.error().to_string());
        return;
    }
    if (r->success()) {
        logger()->info("Removed DNAT redirect: {}:{} -> {}", address.to_string(), port, dest);
        return;
    }
    logger()->debug("Failed to remove DNAT redirect {}:{} -> {}: {}", address.to_string(), port, dest,
                    r->stderr_text);
}

}  // namespace korvane::rejection_server
