#include "backend/queue/steering_tables.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "util/socket_mark.hpp"
#include "util/text.hpp"

namespace korvane::backend {
namespace steering {

namespace {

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

ArgsList build_list(const ArgsList& matches, const std::string& op, const std::string& queue_text,
                    const std::vector<std::string>& cgroups) {
    ArgsList out;
    for (const auto& row : matches) {
        NfqueueRuleSpec spec{.operation = op,
                             .chain = "OUTPUT",
                             .match_args = row,
                             .queue_num_text = queue_text,
                             .exclude_loopback = true};
        auto set = build_nfqueue_rule_set(spec, cgroups);
        out.insert(out.end(), set.begin(), set.end());
    }
    return out;
}

const Args& tcp_payload_row(IpVersion v) { return v == IpVersion::V4 ? kTcpPayloadRowV4 : kTcpPayloadRowV6; }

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

}  // namespace

const RuleFamily kNfqueueFamily{
    .other_v4 = kNfqueueOtherV4,
    .other_v6 = kNfqueueOtherV6,
    .legacy_v4 = kNfqueueLegacyV4,
    .legacy_v6 = kNfqueueLegacyV6,
    .log_module = "backend::nfqueue",
    .done_line = "iptables rules set up for queue {} (all OUTPUT TCP/UDP/ICMP, IPv4+IPv6)",
    .done_line_scoped = "iptables rules set up for queue {} (TCP/UDP/ICMP, IPv4+IPv6, scoped to {} cgroup(s): {})",
    .cleaned_line = "iptables rules cleaned up",
};

const RuleFamily kHybridFamily{
    .other_v4 = kHybridOther,
    .other_v6 = kHybridOther,
    .legacy_v4 = kHybridLegacyV4,
    .legacy_v6 = kHybridLegacyV6,
    .log_module = "backend::ebpf",
    .done_line =
        "Hybrid iptables rules set up: TCP NEW+ESTABLISHED + UDP NEW \u2192 NFQUEUE {} (IPv4+IPv6, all OUTPUT)",
    .done_line_scoped = "Hybrid iptables rules set up: TCP NEW+ESTABLISHED + UDP NEW \u2192 NFQUEUE {} (IPv4+IPv6, "
                        "scoped to {} cgroup(s): {})",
    .cleaned_line = "Hybrid iptables rules cleaned up",
};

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

}  // namespace steering

using namespace steering;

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

}  // namespace korvane::backend
