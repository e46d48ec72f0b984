#include "backend/nfqueue/steering_rules.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/host_paths.hpp"
#include "util/log.hpp"
#include "util/socket_mark.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::backend {

namespace {

using Args = std::vector<std::string>;
using ArgsList = std::vector<Args>;

// An `iptables -S` listing goes stale when another tool changes the chain
// before the transaction built from it runs; it is read again this often.
constexpr int kRestoreAttempts = 3;

// A TCP segment that carries payload: the IP total length less the IP and
// TCP header lengths is not zero (classic BPF over the IP header). Segments
// without payload (the handshake's last ACK, bare ACKs, FIN, RST) carry
// nothing to decide on, so they need not cross to user space before the
// connection's verdict. The match is exact: a length field that does not add
// up (a jumbo segment's zero) counts as payload, and so does an IPv6 header
// chain, which is not walked. A load fails only on a segment too short for
// its TCP header, which has no payload either.
constexpr const char* kTcpPayloadV4 =
    "13,177 0 0 0,40 0 0 2,28 0 0 0,2 0 0 0,80 0 0 12,84 0 0 240,116 0 0 2,7 0 0 0,96 0 0 0,28 0 0 0,21 1 0 0,"
    "6 0 0 1,6 0 0 0";
constexpr const char* kTcpPayloadV6 =
    "11,48 0 0 6,21 0 7 6,48 0 0 52,84 0 0 240,116 0 0 2,7 0 0 0,40 0 0 4,28 0 0 0,21 1 0 0,6 0 0 1,6 0 0 0";

// New and established: a SYN with data (TCP Fast Open) is decided too.
const Args kTcpPayloadRowV4 = {"-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED", "-m", "bpf", "--bytecode",
                               kTcpPayloadV4};
const Args kTcpPayloadRowV6 = {"-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED", "-m", "bpf", "--bytecode",
                               kTcpPayloadV6};
// Where the kernel has no bpf match, every TCP segment is queued, the SYN
// included, and the SYN tells the queue that a new connection begins.
const Args kTcpAllRow = {"-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"};
// A new connection's SYN: recorded by the pinned recorder, or queued where
// there is none so that the agent records it.
const Args kSynRow = {"-p", "tcp", "-m", "tcp", "--tcp-flags", "FIN,SYN,RST,ACK", "SYN", "-m", "state", "--state",
                      "NEW"};
// Segments conntrack cannot place on a connection never reach the queue,
// where they would be read as part of a stream their receiver may not take.
// With the payload match only those with payload go (a stray ACK or FIN
// carries nothing to read); without it every one but a reset, which may
// close a connection whose entry is gone.
const Args kInvalidPayloadRowV4 = {"-p", "tcp", "-m", "state", "--state", "INVALID", "-m", "bpf", "--bytecode",
                                   kTcpPayloadV4};
const Args kInvalidPayloadRowV6 = {"-p", "tcp", "-m", "state", "--state", "INVALID", "-m", "bpf", "--bytecode",
                                   kTcpPayloadV6};
const Args kInvalidNoResetRow = {"-p", "tcp", "-m", "tcp", "!", "--tcp-flags", "RST", "RST", "-m", "state",
                                 "--state", "INVALID"};

const ArgsList kNfqueueOtherV4 = {{"-p", "udp"}, {"-p", "icmp"}};
const ArgsList kNfqueueOtherV6 = {{"-p", "udp"}, {"-p", "icmpv6"}};
const ArgsList kHybridOther = {{"-p", "udp", "--dport", "53"}, {"-p", "udp", "-m", "state", "--state", "NEW"}};
// TCP queue rules of earlier versions, removed with the rest (scoped like
// the current ones).
const ArgsList kPreviousTcpMatchesV4 = {
    {"-p", "tcp", "-m", "state", "--state", "NEW"},
    {"-p", "tcp", "-m", "state", "--state", "ESTABLISHED"},
    {"-p", "tcp", "-m", "state", "--state", "ESTABLISHED", "-m", "bpf", "--bytecode", kTcpPayloadV4}};
const ArgsList kPreviousTcpMatchesV6 = {
    {"-p", "tcp", "-m", "state", "--state", "NEW"},
    {"-p", "tcp", "-m", "state", "--state", "ESTABLISHED"},
    {"-p", "tcp", "-m", "state", "--state", "ESTABLISHED", "-m", "bpf", "--bytecode", kTcpPayloadV6}};

// Older forms, without the "-j NFQUEUE --queue-num N" tail.
const ArgsList kNfqueueLegacyV4 = {
    {"-D", "OUTPUT", "-p", "tcp", "--syn"},
    {"-D", "OUTPUT", "-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"},
    {"-D", "OUTPUT", "-p", "udp"},
    {"-D", "OUTPUT", "!", "-o", "lo", "-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"},
    {"-D", "OUTPUT", "!", "-o", "lo", "-p", "udp"},
    {"-D", "OUTPUT", "!", "-o", "lo", "-p", "icmp"}};
const ArgsList kNfqueueLegacyV6 = {
    {"-D", "OUTPUT", "-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"},
    {"-D", "OUTPUT", "-p", "udp"},
    {"-D", "OUTPUT", "!", "-o", "lo", "-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"},
    {"-D", "OUTPUT", "!", "-o", "lo", "-p", "udp"},
    {"-D", "OUTPUT", "!", "-o", "lo", "-p", "icmpv6"}};
const ArgsList kHybridLegacyV4 = {{"-D", "OUTPUT", "-p", "tcp", "--syn"},
                                  {"-D", "OUTPUT", "-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"},
                                  {"-D", "OUTPUT", "-p", "udp", "--dport", "53"},
                                  {"-D", "OUTPUT", "-p", "udp", "-m", "state", "--state", "NEW"}};
const ArgsList kHybridLegacyV6 = {{"-D", "OUTPUT", "-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"},
                                  {"-D", "OUTPUT", "-p", "udp", "--dport", "53"},
                                  {"-D", "OUTPUT", "-p", "udp", "-m", "state", "--state", "NEW"}};

struct RuleFamily {
    const ArgsList& other_v4;  // queue rules after the TCP one
    const ArgsList& other_v6;
    const ArgsList& legacy_v4;
    const ArgsList& legacy_v6;
    const char* log_module;
    const char* done_line;            // fmt: queue number
    const char* done_line_scoped;     // fmt: queue number, count, list
    const char* cleaned_line;
};

const RuleFamily kNfqueueFamily{
    kNfqueueOtherV4,
    kNfqueueOtherV6,
    kNfqueueLegacyV4,
    kNfqueueLegacyV6,
    "backend::nfqueue",
    "iptables rules set up for queue {} (all OUTPUT TCP/UDP/ICMP, IPv4+IPv6)",
    "iptables rules set up for queue {} (TCP/UDP/ICMP, IPv4+IPv6, scoped to {} cgroup(s): {})",
    "iptables rules cleaned up"};

const RuleFamily kHybridFamily{
    kHybridOther,
    kHybridOther,
    kHybridLegacyV4,
    kHybridLegacyV6,
    "backend::ebpf",
    "Hybrid iptables rules set up: TCP NEW+ESTABLISHED + UDP NEW \u2192 NFQUEUE {} (IPv4+IPv6, all OUTPUT)",
    "Hybrid iptables rules set up: TCP NEW+ESTABLISHED + UDP NEW \u2192 NFQUEUE {} (IPv4+IPv6, scoped to {} "
    "cgroup(s): {})",
    "Hybrid iptables rules cleaned up"};

bool lists_cgroup_match(std::string_view text) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        size_t b = 0;
        while (b < line.size() && is_ascii_space(line[b])) ++b;
        size_t e = b;
        while (e < line.size() && !is_ascii_space(line[e])) ++e;
        if (line.substr(b, e - b) == "cgroup") return true;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return false;
}

std::string xt_cgroup_missing_text(const std::string& path) {
    return fmt::format(
        "agent.targeting.target_cgroups is set but the xt_cgroup iptables matcher is not loaded (checked {0}).\n"
        "\n"
        "To enable:\n"
        "- `modprobe xt_cgroup` (must succeed; if the module isn't available, the kernel needs "
        "CONFIG_NETFILTER_XT_MATCH_CGROUP=y or =m)\n"
        "- Verify: `grep ^cgroup {0}`\n"
        "- Host must be unified cgroup v2: `stat -fc %T /sys/fs/cgroup` \u2192 `cgroup2fs`\n"
        "\n"
        "To run without cgroup scoping, leave target_cgroups empty in [agent.targeting].",
        path);
}

std::vector<std::string> scoped_cgroups(const std::vector<std::string>& target_cgroups, const SteeringHost& host) {
    if (target_cgroups.empty()) return {};
    std::optional<std::string> mount;
    if (auto text = read_file(host.mountinfo)) mount = find_cgroup2_mount(*text);
    return normalize_cgroup_paths(target_cgroups, mount);
}

ArgsList build_list(const ArgsList& matches, const std::string& op, const std::string& queue_text,
                    const std::vector<std::string>& cgroups) {
    ArgsList out;
    for (const auto& row : matches) {
        NfqueueRuleSpec spec{op, "OUTPUT", row, queue_text, true};
        auto set = build_nfqueue_rule_set(spec, cgroups);
        out.insert(out.end(), set.begin(), set.end());
    }
    return out;
}

enum class IpVersion { V4, V6 };

const char* program_of(IpVersion v) { return v == IpVersion::V4 ? "iptables" : "ip6tables"; }
const char* restore_program_of(IpVersion v) { return v == IpVersion::V4 ? "iptables-restore" : "ip6tables-restore"; }

const Args& tcp_payload_row(IpVersion v) { return v == IpVersion::V4 ? kTcpPayloadRowV4 : kTcpPayloadRowV6; }

constexpr SteeringTier kTiers[] = {SteeringTier::Full, SteeringTier::FullSynQueued, SteeringTier::NoPayloadMatch,
                                   SteeringTier::NoConnmark, SteeringTier::NoMark};

// `match` then `target`, once per cgroup (or unscoped), outside loopback as
// the queue rules are, so that these rules see the segments the queue does.
ArgsList scoped(const std::string& op, const std::vector<std::string>& cgroups, const Args& match,
                const Args& target) {
    ArgsList out;
    auto add = [&](const std::optional<std::string>& cgroup) {
        Args a{op, "OUTPUT"};
        if (cgroup) a.insert(a.end(), {"-m", "cgroup", "--path", *cgroup});
        a.insert(a.end(), {"!", "-o", "lo"});
        a.insert(a.end(), match.begin(), match.end());
        a.insert(a.end(), target.begin(), target.end());
        out.push_back(std::move(a));
    };
    if (cgroups.empty()) add(std::nullopt);
    for (const auto& c : cgroups) add(c);
    return out;
}

void append(ArgsList& to, ArgsList from) {
    for (auto& a : from) to.push_back(std::move(a));
}

// The queue rules in chain order: TCP (only segments with payload, or all
// of them; the SYN first where it is queued apart), then the family's others.
ArgsList queue_rules(const RuleFamily& fam, IpVersion v, SteeringTier tier, const std::string& op,
                     const std::string& queue_text, const std::vector<std::string>& cgroups) {
    const bool payload_only = tier_marks_first_payload(tier);
    ArgsList rows;
    if (tier == SteeringTier::FullSynQueued) rows.push_back(kSynRow);
    rows.push_back(payload_only ? tcp_payload_row(v) : kTcpAllRow);
    const auto& other = v == IpVersion::V4 ? fam.other_v4 : fam.other_v6;
    rows.insert(rows.end(), other.begin(), other.end());
    return build_list(rows, op, queue_text, cgroups);
}

// The rules that mark a connection's first payload (scoped like the queue
// rules, so that they see the same segments), in chain order.
ArgsList fresh_mark_rules(IpVersion v, const std::string& op, const std::vector<std::string>& cgroups) {
    Args first = tcp_payload_row(v);
    first.insert(first.end(), {"-m", "connmark", "--mark", kFreshMarkNoneText});
    ArgsList out = scoped(op, cgroups, first, {"-j", "MARK", "--or-mark", kFreshMarkText});
    out.push_back({op, "OUTPUT", "-p", "tcp", "-m", "mark", "--mark", kFreshMarkSetText, "-j", "CONNMARK",
                   "--or-mark", kFreshMarkText});
    return out;
}

// The payload segments of a connection whose SYN was recorded carry the bit
// to the queue until the connection is decided: the queue then knows a
// record must exist.
ArgsList syn_seen_copy_rules(IpVersion v, const std::string& op, const std::vector<std::string>& cgroups) {
    Args match = tcp_payload_row(v);
    match.insert(match.end(), {"-m", "connmark", "--mark", kSynSeenUndecidedText});
    return scoped(op, cgroups, match, {"-j", "MARK", "--set-xmark", kSynSeenMarkSetText});
}

// The rules of one IP version that follow the scope of the queue rules, in
// chain order: segments conntrack cannot place dropped, new connections'
// SYNs recorded, the first-payload mark, the SYN-seen bit carried, then
// the queue rules.
ArgsList scoped_rules(const RuleFamily& fam, IpVersion v, SteeringTier tier, const std::string& op,
                      const std::string& queue_text, const std::vector<std::string>& cgroups) {
    ArgsList out;
    if (tier_marks_first_payload(tier))
        out = scoped(op, cgroups, v == IpVersion::V4 ? kInvalidPayloadRowV4 : kInvalidPayloadRowV6, {"-j", "DROP"});
    else
        out = scoped(op, cgroups, kInvalidNoResetRow, {"-j", "DROP"});
    if (tier_records_syns(tier)) append(out, scoped(op, cgroups, kSynRow, {"-j", kSynRecorderChain}));
    if (tier_marks_first_payload(tier)) append(out, fresh_mark_rules(v, op, cgroups));
    if (tier_records_syns(tier)) append(out, syn_seen_copy_rules(v, op, cgroups));
    append(out, queue_rules(fam, v, tier, op, queue_text, cgroups));
    return out;
}

// The recorder's rule in its own chain: the SYN's connection is marked as
// recorded once the program has run (it always matches).
Args syn_recorder_rule(const std::string& op, const std::string& pin) {
    Args a{op, kSynRecorderChain};
    a.insert(a.end(), kSynRow.begin(), kSynRow.end());
    a.insert(a.end(), {"-m", "bpf", "--object-pinned", pin, "-j", "CONNMARK", "--set-xmark", kSynSeenMarkSetText});
    return a;
}

// The rules every scope shares, in chain order: the agent's own traffic
// first (its injected answers pass even on a connection marked denied),
// then decided connections.
ArgsList head_rules(SteeringTier tier, const std::string& op) {
    ArgsList out;
    if (tier == SteeringTier::NoMark) return out;
    out.push_back(build_agent_mark_exemption_args(op));
    if (!tier_settles_connections(tier)) return out;
    for (auto& a : build_decided_connection_args(op)) out.push_back(std::move(a));
    return out;
}

// Every rule of one IP version in chain order: OUTPUT's, then the SYN
// recorder's chain where the tier has it.
ArgsList chain_rules(const RuleFamily& fam, IpVersion v, SteeringTier tier, const std::string& op,
                     const std::string& queue_text, const std::vector<std::string>& cgroups,
                     const std::string& syn_pin) {
    ArgsList out = head_rules(tier, op);
    append(out, scoped_rules(fam, v, tier, op, queue_text, cgroups));
    if (tier_records_syns(tier)) out.push_back(syn_recorder_rule(op, syn_pin));
    return out;
}

bool in_output(const Args& rule) { return rule.size() > 1 && rule[1] == "OUTPUT"; }
bool uses_syn_chain(const ArgsList& rules) {
    return std::any_of(rules.begin(), rules.end(), [](const Args& a) { return a.size() > 1 && a[1] == kSynRecorderChain; });
}

Args after_chain(const Args& a) { return Args(a.begin() + 2, a.end()); }

// Every form the agent ever installed for this queue and IP version, in
// canonical form: both backends' rules at every tier, scoped and not, the
// TCP queue rules and the own-traffic exemption of earlier versions, and the
// older forms.
std::set<std::string> agent_rule_forms(IpVersion v, uint16_t queue_num) {
    const std::string queue_text = std::to_string(queue_num);
    std::set<std::string> forms;
    auto add = [&](const ArgsList& list) {
        for (const auto& a : list)
            if (in_output(a)) forms.insert(canonical_rule(after_chain(a)));
    };
    const std::vector<std::string> any_cgroup{"*"};
    for (const RuleFamily* fam : {&kNfqueueFamily, &kHybridFamily}) {
        for (SteeringTier tier : kTiers)
            for (const auto& scope : {std::vector<std::string>{}, any_cgroup})
                add(chain_rules(*fam, v, tier, "-A", queue_text, scope, ""));
        for (const auto& args : v == IpVersion::V4 ? fam->legacy_v4 : fam->legacy_v6) {
            Args a = args;
            a.insert(a.end(), {"-j", "NFQUEUE", "--queue-num", queue_text});
            add({a});
        }
    }
    for (const auto& scope : {std::vector<std::string>{}, any_cgroup})
        add(build_list(v == IpVersion::V4 ? kPreviousTcpMatchesV4 : kPreviousTcpMatchesV6, "-A", queue_text, scope));
    add({{"-A", "OUTPUT", "-m", "mark", "--mark", kAgentSocketMarkText, "-j", "ACCEPT"}});
    add({{"-A", "OUTPUT", "-m", "mark", "!", "--mark", kConnMarkNoneText, "-j", "CONNMARK", "--save-mark", "--nfmask",
          kConnMarkMaskText, "--ctmask", kConnMarkMaskText}});
    return forms;
}

// One argument as iptables-restore reads it back.
std::string quote_arg(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"\\'") == std::string::npos) return a;
    std::string q = "\"";
    for (char c : a) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string restore_line(const std::string& head, const Args& args) {
    std::string line = head;
    for (const auto& a : args) line += " " + quote_arg(a);
    return line + "\n";
}

// The line of a restore input that the tool names in its failure, if any.
std::optional<size_t> failed_line(std::string_view err) {
    for (std::string_view key : {"line ", "Error occurred at line: "}) {
        size_t pos = 0;
        while ((pos = err.find(key, pos)) != std::string_view::npos) {
            pos += key.size();
            size_t n = 0, digits = 0;
            while (pos + digits < err.size() && err[pos + digits] >= '0' && err[pos + digits] <= '9')
                n = n * 10 + static_cast<size_t>(err[pos + digits++] - '0');
            if (digits > 0) return n;
        }
    }
    return std::nullopt;
}

// Without a line number, the first rule using a match or target that the
// message names ("Couldn't load match `connmark'", "Extension connmark
// revision 0 not supported").
std::optional<size_t> rule_named_in(std::string_view err, const ArgsList& rules) {
    for (size_t i = 0; i < rules.size(); ++i)
        for (size_t k = 0; k + 1 < rules[i].size(); ++k) {
            if (rules[i][k] != "-m" && rules[i][k] != "-j") continue;
            const std::string& name = rules[i][k + 1];
            if (err.find("`" + name + "'") != std::string_view::npos ||
                err.find("Extension " + name + " ") != std::string_view::npos)
                return i;
        }
    return std::nullopt;
}

struct RestoreFailure {
    Result<CommandOutput> output;            // the failed run, or the failure to start it
    std::optional<size_t> refused_rule;      // index into the rules to insert
};

// One transaction for one IP version: every rule of the agent's that
// `iptables -S` shows goes, and `rules` (arguments from the chain name on)
// arrive, OUTPUT's at its head in their order and the SYN recorder's in its
// chain. That chain is declared first (which empties it) wherever it exists
// or will, and removed last when no rule is left to use it. A deletion that
// fails means the listing went stale; it is read again.
std::optional<RestoreFailure> replace_rules(const SteeringHost& host, IpVersion v, uint16_t queue_num,
                                            const ArgsList& rules) {
    std::optional<RestoreFailure> last;
    const bool chain_used = uses_syn_chain(rules);
    for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
        ArgsList gone;
        bool chain_listed = false;
        if (auto listing = host.run({program_of(v), "-S"}); listing && listing->success()) {
            gone = find_agent_rules(listing->stdout_text, v == IpVersion::V6, queue_num);
            chain_listed = lists_chain(listing->stdout_text, kSynRecorderChain);
        }
        if (gone.empty() && rules.empty() && !chain_listed) return std::nullopt;
        const bool declare = chain_used || chain_listed;
        std::string text = "*filter\n";
        if (declare) text += fmt::format(":{} - [0:0]\n", kSynRecorderChain);
        for (const auto& a : gone) text += restore_line("-D OUTPUT", a);
        size_t position = 0;
        for (const auto& rule : rules)
            text += in_output(rule) ? restore_line("-I OUTPUT " + std::to_string(++position), after_chain(rule))
                                    : restore_line("-A " + rule[1], after_chain(rule));
        if (declare && !chain_used) text += fmt::format("-X {}\n", kSynRecorderChain);
        text += "COMMIT\n";
        auto r = host.run_input({restore_program_of(v), "--noflush"}, text);
        if (r && r->success()) return std::nullopt;
        last = RestoreFailure{std::move(r), std::nullopt};
        if (!last->output) return last;
        // Line 1 is "*filter", then the chain's declaration, the deletions
        // and the insertions.
        const std::string& err = last->output->stderr_text;
        const size_t first_insert = 2 + (declare ? 1 : 0) + gone.size();
        const auto line = failed_line(err);
        if (line && *line >= first_insert && *line < first_insert + rules.size()) {
            last->refused_rule = *line - first_insert;
            return last;
        }
        if (line && *line >= first_insert - gone.size() && *line < first_insert) continue;  // the listing went stale
        if (!line) last->refused_rule = rule_named_in(err, rules);
        return last;
    }
    return last;
}

struct VersionOutcome {
    SteeringTier tier = SteeringTier::Full;
    std::string refusal;  // what the kernel refused on the way down, if anything
};

// Installs one IP version's rules from `tier` down: where a rule is refused
// that a lower tier leaves out, that tier is tried.
Expected<VersionOutcome, RestoreFailure> install_version(const SteeringHost& host, const RuleFamily& fam,
                                                          IpVersion v, uint16_t queue_num,
                                                          const std::vector<std::string>& cgroups,
                                                          SteeringTier tier, const std::string& syn_pin) {
    const std::string queue_text = std::to_string(queue_num);
    VersionOutcome out{tier, {}};
    for (;;) {
        const ArgsList rules = chain_rules(fam, v, out.tier, "-A", queue_text, cgroups, syn_pin);
        auto failure = replace_rules(host, v, queue_num, rules);
        if (!failure) return out;
        if (!failure->output || !failure->refused_rule) return Unexpected(std::move(*failure));
        const Args& refused = rules[*failure->refused_rule];
        std::optional<SteeringTier> lower;
        for (SteeringTier t : kTiers) {
            if (t <= out.tier) continue;
            const auto lower_rules = chain_rules(fam, v, t, "-A", queue_text, cgroups, syn_pin);
            if (std::find(lower_rules.begin(), lower_rules.end(), refused) == lower_rules.end()) {
                lower = t;
                break;
            }
        }
        if (!lower) return Unexpected(std::move(*failure));
        if (out.refusal.empty()) out.refusal = std::string(trim_ascii_space(utf8::lossy(failure->output->stderr_text)));
        log::get(fam.log_module)
            ->debug("{} refused a rule, trying fewer matches: {}", restore_program_of(v),
                    utf8::lossy(failure->output->stderr_text));
        out.tier = *lower;
    }
}

const char* tier_cost(SteeringTier tier) {
    switch (tier) {
        case SteeringTier::Full: return "";
        case SteeringTier::FullSynQueued:
            return "every new connection's SYN crosses to the agent (one queue crossing per new connection)";
        case SteeringTier::NoPayloadMatch:
            return "every TCP segment of a connection, handshake and acknowledgements included, crosses to the "
                   "agent until the connection is decided";
        case SteeringTier::NoConnmark:
            return "decided connections cannot be kept in conntrack: every packet of every connection crosses to "
                   "the agent, which decides later packets by its connection table";
        case SteeringTier::NoMark:
            return "decided connections cannot be kept in conntrack and the agent's own traffic cannot be exempted "
                   "ahead of the queue: every packet crosses to the agent, its own pass there by their mark";
    }
    return "";
}

void remove_rules(const RuleFamily& fam, uint16_t queue_num, const SteeringHost& host) {
    for (IpVersion v : {IpVersion::V4, IpVersion::V6}) (void)replace_rules(host, v, queue_num, {});
    log::get(fam.log_module)->info(fam.cleaned_line);
}

Result<SteeringTier> install_rules(const RuleFamily& fam, const std::vector<std::string>& target_cgroups,
                                   uint16_t queue_num, const SteeringHost& host, const SynRecorderPin& syn) {
    if (auto ok = check_xt_cgroup(target_cgroups, host); !ok) return Unexpected(std::move(ok).error());
    // Matches the kernel may have as modules not loaded yet; a refusal that
    // remains is met by a lower tier.
    for (const char* module : {"xt_mark", "xt_connmark", "xt_bpf"}) (void)host.run({"modprobe", module});

    auto log = log::get(fam.log_module);
    const auto cgroups = scoped_cgroups(target_cgroups, host);
    const bool cgroups_in_use = !target_cgroups.empty();

    const SteeringTier top = syn.path ? SteeringTier::Full : SteeringTier::FullSynQueued;
    const std::string pin = syn.path.value_or("");
    auto v4 = install_version(host, fam, IpVersion::V4, queue_num, cgroups, top, pin);
    if (!v4) {
        if (!v4.error().output) return fail("Failed to run iptables: " + v4.error().output.error().message());
        return fail(describe_iptables_failure(v4.error().output->stderr_text, cgroups_in_use));
    }
    VersionOutcome outcome = *v4;
    // IPv6 is filtered as far as the kernel allows, at the tier IPv4 reached
    // or lower; IPv4 then follows it down, so that one tier holds for both.
    auto v6 = install_version(host, fam, IpVersion::V6, queue_num, cgroups, outcome.tier, pin);
    if (!v6) {
        if (!v6.error().output) {
                return fail("Failed to run ip6tables: " + v6.error().output.error().message());
        }
        log->debug("ip6tables command failed (IPv6 filtering disabled): {}",
                   utf8::lossy(v6.error().output->stderr_text));
        // Rules an earlier run left would steer IPv6 by a form this run
        // did not choose.
        (void)replace_rules(host, IpVersion::V6, queue_num, {});
    } else if (v6->tier > outcome.tier) {
        if (outcome.refusal.empty()) outcome.refusal = v6->refusal;
        outcome.tier = v6->tier;
        auto again = install_version(host, fam, IpVersion::V4, queue_num, cgroups, outcome.tier, pin);
        if (!again) {
                if (!again.error().output)
                return fail("Failed to run iptables: " + again.error().output.error().message());
            return fail(describe_iptables_failure(again.error().output->stderr_text, cgroups_in_use));
        }
    }
    if (outcome.tier != SteeringTier::Full) {
        if (outcome.refusal.empty() && !syn.path)
            log->warn("The SYN recorder is not in place ({}); {}", syn.why_not, tier_cost(outcome.tier));
        else
            log->warn("The kernel refused a match of the steering rules ({}); {}", outcome.refusal,
                      tier_cost(outcome.tier));
    }

    if (target_cgroups.empty()) {
        log->info(fmt::runtime(fam.done_line), queue_num);
    } else {
        std::vector<std::string> quoted;
        for (const auto& c : target_cgroups) quoted.push_back(fmt::format("{:?}", c));
        log->info(fmt::runtime(fam.done_line_scoped), queue_num, target_cgroups.size(),
                  fmt::format("[{}]", fmt::join(quoted, ", ")));
    }
    return outcome.tier;
}

}  // namespace

std::vector<std::string> split_rule_line(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        if (i >= line.size()) break;
        std::string tok;
        bool quoted = false;
        for (; i < line.size() && (quoted || !is_ascii_space(line[i])); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                tok += line[++i];
            } else if (line[i] == '"') {
                quoted = !quoted;
            } else {
                tok += line[i];
            }
        }
        out.push_back(std::move(tok));
    }
    return out;
}

std::string canonical_rule(const std::vector<std::string>& a) {
    // Options of the rule's IP header part: iptables -S shows them first and
    // sorted its own way; matches and the target keep their order.
    static const std::map<std::string, std::string> kBase = {
        {"-p", "-p"}, {"--protocol", "-p"}, {"-o", "-o"}, {"--out-interface", "-o"}, {"-i", "-i"},
        {"--in-interface", "-i"}, {"-s", "-s"}, {"--source", "-s"}, {"-d", "-d"}, {"--destination", "-d"}};
    // Options of the protocol's own match, which -S names explicitly.
    static const std::set<std::string> kProtoOpts = {"--dport", "--sport", "--destination-port", "--source-port",
                                                     "--syn", "--tcp-flags", "--icmp-type", "--icmpv6-type"};
    std::vector<std::string> base, matches;
    std::string proto, cur, cur_name, target;
    bool in_target = false;
    auto flush = [&] {
        if (!cur.empty()) matches.push_back(cur);
        cur.clear();
        cur_name.clear();
    };
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& t = a[i];
        if (in_target) {
            if ((t == "--or-mark") && i + 1 < a.size()) {
                target += " --set-xmark " + a[i + 1] + "/" + a[i + 1];
                ++i;
            } else {
                target += " " + t;
            }
            continue;
        }
        const bool negated_base = t == "!" && i + 2 < a.size() && kBase.count(a[i + 1]);
        if (negated_base || (kBase.count(t) && i + 1 < a.size())) {
            const std::string& opt = kBase.at(negated_base ? a[i + 1] : t);
            std::string value = negated_base ? a[i + 2] : a[i + 1];
            if (opt == "-p") {
                value = lower_ascii(value);
                if (value == "icmpv6") value = "ipv6-icmp";
                proto = value;
            }
            base.push_back((negated_base ? "! " : "") + opt + " " + value);
            i += negated_base ? 2 : 1;
            continue;
        }
        if ((t == "-m" || t == "--match") && i + 1 < a.size()) {
            flush();
            cur_name = a[++i];
            cur = "-m " + cur_name;
            continue;
        }
        if ((t == "-j" || t == "--jump") && i + 1 < a.size()) {
            flush();
            in_target = true;
            target = "-j " + a[++i];
            continue;
        }
        if (kProtoOpts.count(t) && cur_name != proto) {
            flush();
            cur_name = proto;
            cur = "-m " + proto;
        }
        if (t == "--syn") {
            cur += " --tcp-flags FIN,SYN,RST,ACK SYN";
        } else if (cur_name == "cgroup" && t == "--path" && i + 1 < a.size()) {
            cur += " --path *";
            ++i;
        } else {
            cur += " " + t;
        }
    }
    flush();
    std::sort(base.begin(), base.end());
    std::string out;
    for (const auto& b : base) out += b + " ";
    out += "|";
    for (const auto& m : matches) out += " " + m;
    return out + " | " + target;
}

bool lists_chain(std::string_view listing, std::string_view name) {
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string_view::npos) end = listing.size();
        const auto args = split_rule_line(listing.substr(pos, end - pos));
        pos = end + 1;
        if (args.size() == 2 && args[0] == "-N" && args[1] == name) return true;
    }
    return false;
}

std::vector<std::vector<std::string>> find_agent_rules(std::string_view listing, bool ipv6, uint16_t queue_num) {
    const auto forms = agent_rule_forms(ipv6 ? IpVersion::V6 : IpVersion::V4, queue_num);
    ArgsList out;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string_view::npos) end = listing.size();
        auto args = split_rule_line(listing.substr(pos, end - pos));
        pos = end + 1;
        if (args.size() < 3 || args[0] != "-A" || args[1] != "OUTPUT") continue;
        Args rule(args.begin() + 2, args.end());
        if (forms.count(canonical_rule(rule))) out.push_back(std::move(rule));
    }
    return out;
}

std::vector<std::string> build_nfqueue_rule_args(const NfqueueRuleSpec& spec,
                                                 const std::optional<std::string>& cgroup_path) {
    Args a{spec.operation, spec.chain};
    if (cgroup_path) a.insert(a.end(), {"-m", "cgroup", "--path", *cgroup_path});
    if (spec.exclude_loopback) a.insert(a.end(), {"!", "-o", "lo"});
    a.insert(a.end(), spec.match_args.begin(), spec.match_args.end());
    a.insert(a.end(), {"-j", "NFQUEUE", "--queue-num", spec.queue_num_text});
    return a;
}

std::vector<std::vector<std::string>> build_nfqueue_rule_set(const NfqueueRuleSpec& spec,
                                                             const std::vector<std::string>& cgroups) {
    if (cgroups.empty()) return {build_nfqueue_rule_args(spec, std::nullopt)};
    ArgsList out;
    for (const auto& c : cgroups) out.push_back(build_nfqueue_rule_args(spec, c));
    return out;
}

std::vector<std::string> build_agent_mark_exemption_args(const std::string& operation) {
    return {operation, "OUTPUT", "-m", "mark", "--mark", kAgentSocketMarkMatchText, "-j", "ACCEPT"};
}

std::vector<std::vector<std::string>> build_decided_connection_args(const std::string& operation) {
    // Saved only while the connection has no verdict: a packet that slipped
    // into the queue before its connection settled, decided again from
    // later bytes, can never turn a denial into an allowance.
    return {{operation, "OUTPUT", "-m", "mark", "!", "--mark", kConnMarkNoneText, "-m", "connmark", "--mark",
             kConnMarkNoneText, "-j", "CONNMARK", "--save-mark", "--nfmask", kConnMarkMaskText, "--ctmask",
             kConnMarkMaskText},
            {operation, "OUTPUT", "-m", "mark", "!", "--mark", kConnMarkNoneText, "-j", "MARK", "--set-xmark",
             kConnMarkNoneText},
            {operation, "OUTPUT", "-m", "connmark", "--mark", kConnMarkAllowedText, "-j", "ACCEPT"},
            {operation, "OUTPUT", "-m", "connmark", "--mark", kConnMarkDeniedText, "-j", "DROP"}};
}

bool contains_already_exists(std::string_view text) { return text.find("already exists") != std::string_view::npos; }

std::string describe_iptables_failure(std::string_view stderr_bytes, bool cgroups_in_use) {
    std::string text = utf8::lossy(stderr_bytes);
    std::string plain = "iptables command failed: " + text;
    if (!cgroups_in_use) return plain;
    const std::string lower = lower_ascii(text);
    bool hint = false;
    for (const char* needle : {"couldn't load match", "no such file", "unknown option", "invalid argument"})
        if (lower.find(needle) != std::string::npos) hint = true;
    if (!hint) return plain;
    return plain +
           "\n"
           "agent.targeting.target_cgroups requires the xt_cgroup matcher (kernel module xt_cgroup or built-in "
           "CONFIG_NETFILTER_XT_MATCH_CGROUP).\n"
           "\n"
           "Quick checks:\n"
           "- `modprobe xt_cgroup` (must succeed)\n"
           "- `iptables -m cgroup --help` (must list `--path PATH` for cgroup v2)\n"
           "- host must be unified cgroup v2 (`stat -fc %T /sys/fs/cgroup` \u2192 `cgroup2fs`)\n"
           "\n"
           "To run without cgroup scoping, leave target_cgroups empty in [agent.targeting].";
}

Result<void> check_xt_cgroup(const std::vector<std::string>& target_cgroups, const SteeringHost& host) {
    if (target_cgroups.empty()) return {};
    (void)host.run({"modprobe", "xt_cgroup"});
    for (const auto* path : {&host.ip_tables_matches, &host.ip6_tables_matches}) {
        auto text = read_file(*path);
        if (!text) continue;  // an unreadable list cannot tell; iptables will
        if (!lists_cgroup_match(*text)) return fail(xt_cgroup_missing_text(*path));
    }
    return {};
}

std::optional<std::string> find_cgroup2_mount(std::string_view mountinfo) {
    // "id parent major:minor root mount-point options [optional...] - fstype source super-options"
    size_t pos = 0;
    while (pos < mountinfo.size()) {
        size_t end = mountinfo.find('\n', pos);
        if (end == std::string_view::npos) end = mountinfo.size();
        std::string_view line = mountinfo.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        size_t dash = 0;
        for (size_t k = 6; k < fields.size(); ++k)
            if (fields[k] == "-") {
                dash = k;
                break;
            }
        if (dash == 0 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
        // Mount points escape blanks and backslashes as octal (\040).
        std::string mp;
        std::string_view raw = fields[4];
        for (size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] == '\\' && k + 3 < raw.size()) {
                int v = 0;
                bool ok = true;
                for (size_t d = 1; d <= 3; ++d) {
                    char c = raw[k + d];
                    if (c < '0' || c > '7') ok = false;
                    v = v * 8 + (c - '0');
                }
                if (ok) {
                    mp.push_back(static_cast<char>(v));
                    k += 3;
                    continue;
                }
            }
            mp.push_back(raw[k]);
        }
        return mp;
    }
    return std::nullopt;
}

std::vector<std::string> normalize_cgroup_paths(const std::vector<std::string>& target_cgroups,
                                                const std::optional<std::string>& cgroup2_mount) {
    std::vector<std::string> out;
    out.reserve(target_cgroups.size());
    std::string mount = cgroup2_mount.value_or("");
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    for (const auto& path : target_cgroups) {
        if (!mount.empty() && !path.empty() && path.front() == '/' && path.compare(0, mount.size(), mount) == 0 &&
            (path.size() == mount.size() || path[mount.size()] == '/' || mount == "/")) {
            std::string rest = path.substr(mount == "/" ? 1 : mount.size());
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            while (!rest.empty() && rest.back() == '/') rest.pop_back();
            out.push_back(rest.empty() ? "/" : rest);
        } else {
            out.push_back(path);
        }
    }
    return out;
}

Result<SteeringTier> install_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                           const SteeringHost& host, const SynRecorderPin& syn) {
    return install_rules(kNfqueueFamily, target_cgroups, queue_num, host, syn);
}

void remove_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                          const SteeringHost& host) {
    (void)target_cgroups;  // every scope is recognised
    remove_rules(kNfqueueFamily, queue_num, host);
}

Result<SteeringTier> install_hybrid_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                          const SteeringHost& host, const SynRecorderPin& syn) {
    return install_rules(kHybridFamily, target_cgroups, queue_num, host, syn);
}

void remove_hybrid_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                         const SteeringHost& host) {
    (void)target_cgroups;
    remove_rules(kHybridFamily, queue_num, host);
}

}  // namespace korvane::backend
