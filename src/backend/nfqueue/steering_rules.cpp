#include "backend/nfqueue/steering_rules.hpp"

#include <algorithm>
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

// A deletion removes one matching rule; a form is deleted again until the
// tool reports it absent. The cap only guards against a tool that never fails.
constexpr int kMaxDeletionsPerForm = 64;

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

bool is_payload_match(const Args& args) {
    return std::find(args.begin(), args.end(), "--bytecode") != args.end();
}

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

const Args& tcp_payload_row(IpVersion v) { return v == IpVersion::V4 ? kTcpPayloadRowV4 : kTcpPayloadRowV6; }

// The queue rules in chain order: TCP (only segments with payload, or all
// of them), then the family's others.
ArgsList queue_rules(const RuleFamily& fam, IpVersion v, bool payload_only, const std::string& op,
                     const std::string& queue_text, const std::vector<std::string>& cgroups) {
    ArgsList rows{payload_only ? tcp_payload_row(v) : kTcpAllRow};
    const auto& other = v == IpVersion::V4 ? fam.other_v4 : fam.other_v6;
    rows.insert(rows.end(), other.begin(), other.end());
    return build_list(rows, op, queue_text, cgroups);
}

// The rules that mark a connection's first payload (scoped like the queue
// rules, so that they see the same segments), in chain order.
ArgsList fresh_mark_rules(IpVersion v, const std::string& op, const std::vector<std::string>& cgroups) {
    Args first = tcp_payload_row(v);
    first.insert(first.end(), {"-m", "connmark", "--mark", kFreshMarkNoneText});
    ArgsList out;
    auto add_scoped = [&](const std::optional<std::string>& cgroup) {
        Args a{op, "OUTPUT"};
        if (cgroup) a.insert(a.end(), {"-m", "cgroup", "--path", *cgroup});
        a.insert(a.end(), {"!", "-o", "lo"});
        a.insert(a.end(), first.begin(), first.end());
        a.insert(a.end(), {"-j", "MARK", "--or-mark", kFreshMarkText});
        out.push_back(std::move(a));
    };
    if (cgroups.empty()) add_scoped(std::nullopt);
    for (const auto& c : cgroups) add_scoped(c);
    out.push_back({op, "OUTPUT", "-p", "tcp", "-m", "mark", "--mark", kFreshMarkSetText, "-j", "CONNMARK",
                   "--or-mark", kFreshMarkText});
    return out;
}

// The rules of one IP version that follow the scope of the queue rules, in
// chain order: the first-payload mark, then the queue rules.
ArgsList scoped_rules(const RuleFamily& fam, IpVersion v, bool payload_only, const std::string& op,
                      const std::string& queue_text, const std::vector<std::string>& cgroups) {
    ArgsList out;
    if (payload_only) out = fresh_mark_rules(v, op, cgroups);
    for (auto& a : queue_rules(fam, v, payload_only, op, queue_text, cgroups)) out.push_back(std::move(a));
    return out;
}

// The rules every scope shares, in chain order: the agent's own traffic
// first (its injected answers pass even on a connection marked denied),
// then decided connections.
ArgsList head_rules(const std::string& op) {
    ArgsList out{build_agent_mark_exemption_args(op)};
    for (auto& a : build_decided_connection_args(op)) out.push_back(std::move(a));
    return out;
}

// Every rule of one IP version in chain order.
ArgsList chain_rules(const RuleFamily& fam, IpVersion v, bool payload_only, const std::string& op,
                     const std::string& queue_text, const std::vector<std::string>& cgroups) {
    ArgsList out = head_rules(op);
    for (auto& a : scoped_rules(fam, v, payload_only, op, queue_text, cgroups)) out.push_back(std::move(a));
    return out;
}

void delete_until_absent(const SteeringHost& host, const std::string& program, const Args& args) {
    Args argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    for (int i = 0; i < kMaxDeletionsPerForm; ++i) {
        auto r = host.run(argv);
        if (!r || !r->success()) return;
    }
}

void remove_rules(const RuleFamily& fam, const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                  const SteeringHost& host, bool quiet) {
    const std::string queue_text = std::to_string(queue_num);
    // A run without scoping may have left its rules behind.
    std::vector<std::vector<std::string>> scopes{scoped_cgroups(target_cgroups, host)};
    if (!scopes[0].empty()) scopes.emplace_back();
    auto with_tail = [&](Args a) {
        a.insert(a.end(), {"-j", "NFQUEUE", "--queue-num", queue_text});
        return a;
    };
    for (IpVersion v : {IpVersion::V4, IpVersion::V6}) {
        const char* program = program_of(v);
        for (const auto& scope : scopes) {
            // Both forms: the kernel may have refused the payload match.
            for (bool payload_only : {true, false})
                for (const auto& args : scoped_rules(fam, v, payload_only, "-D", queue_text, scope))
                    delete_until_absent(host, program, args);
            for (const auto& args : build_list(v == IpVersion::V4 ? kPreviousTcpMatchesV4 : kPreviousTcpMatchesV6,
                                               "-D", queue_text, scope))
                delete_until_absent(host, program, args);
        }
        for (const auto& args : head_rules("-D")) delete_until_absent(host, program, args);
    }
    for (const auto& args : fam.legacy_v4) delete_until_absent(host, "iptables", with_tail(args));
    for (const auto& args : fam.legacy_v6) delete_until_absent(host, "ip6tables", with_tail(args));
    auto log = log::get(fam.log_module);
    if (quiet)
        log->debug("Removed rules left by an earlier run, if any");
    else
        log->info(fam.cleaned_line);
}

// Inserts the rules of one IP version, last in chain order first, so that
// each one lands at the head of OUTPUT ahead of the administrator's rules.
// Stops at the first failure unless `keep_going`; a refused payload match
// always stops. Returns the first failed command's output, or none.
struct ChainFailure {
    Result<CommandOutput> output;
    bool payload_refused = false;
};

std::optional<ChainFailure> insert_chain(const SteeringHost& host, IpVersion v, const ArgsList& chain,
                                         bool keep_going) {
    std::optional<ChainFailure> first;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Args argv{program_of(v)};
        argv.insert(argv.end(), it->begin(), it->end());
        auto r = host.run(argv);
        if (r && (r->success() || contains_already_exists(utf8::lossy(r->stderr_text)))) continue;
        if (r && is_payload_match(*it)) return ChainFailure{std::move(r), true};
        if (!first) first = ChainFailure{std::move(r), false};
        if (!keep_going) break;
    }
    return first;
}

// The rules of one IP version; a kernel without the bpf match gets the
// rules that queue every TCP segment instead.
std::optional<ChainFailure> install_version(const RuleFamily& fam, IpVersion v, const std::string& queue_text,
                                            const std::vector<std::string>& cgroups, const SteeringHost& host,
                                            bool keep_going) {
    auto failure = insert_chain(host, v, chain_rules(fam, v, true, "-I", queue_text, cgroups), keep_going);
    if (!failure || !failure->payload_refused) return failure;
    log::get("backend::nfqueue")
        ->debug("{} refused the payload match, every TCP segment is queued: {}", program_of(v),
                utf8::lossy(failure->output->stderr_text));
    // The rules after the refused one in chain order are in already, and
    // would stand twice.
    for (bool payload_only : {true, false})
        for (const auto& args : scoped_rules(fam, v, payload_only, "-D", queue_text, cgroups))
            delete_until_absent(host, program_of(v), args);
    return insert_chain(host, v, chain_rules(fam, v, false, "-I", queue_text, cgroups), keep_going);
}

Result<void> install_rules(const RuleFamily& fam, const std::vector<std::string>& target_cgroups,
                           uint16_t queue_num, const SteeringHost& host) {
    if (auto ok = check_xt_cgroup(target_cgroups, host); !ok) return ok;
    // A run that ended without removing its rules leaves them behind; a fresh
    // insertion would stack a second copy on top.
    remove_rules(fam, target_cgroups, queue_num, host, /*quiet=*/true);

    auto log = log::get(fam.log_module);
    const std::string queue_text = std::to_string(queue_num);
    const auto cgroups = scoped_cgroups(target_cgroups, host);
    const bool cgroups_in_use = !target_cgroups.empty();

    if (auto v4 = install_version(fam, IpVersion::V4, queue_text, cgroups, host, /*keep_going=*/false)) {
        if (!v4->output) return fail("Failed to run iptables: " + v4->output.error().message());
        return fail(describe_iptables_failure(v4->output->stderr_text, cgroups_in_use));
    }
    // IPv6 is filtered as far as the kernel allows.
    if (auto v6 = install_version(fam, IpVersion::V6, queue_text, cgroups, host, /*keep_going=*/true)) {
        if (!v6->output) return fail("Failed to run ip6tables: " + v6->output.error().message());
        log->debug("ip6tables command failed (IPv6 filtering disabled): {}", utf8::lossy(v6->output->stderr_text));
    }

    if (target_cgroups.empty()) {
        log->info(fmt::runtime(fam.done_line), queue_num);
    } else {
        std::vector<std::string> quoted;
        for (const auto& c : target_cgroups) quoted.push_back(fmt::format("{:?}", c));
        log->info(fmt::runtime(fam.done_line_scoped), queue_num, target_cgroups.size(),
                  fmt::format("[{}]", fmt::join(quoted, ", ")));
    }
    return {};
}

}  // namespace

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
    return {operation, "OUTPUT", "-m", "mark", "--mark", kAgentSocketMarkText, "-j", "ACCEPT"};
}

std::vector<std::vector<std::string>> build_decided_connection_args(const std::string& operation) {
    return {{operation, "OUTPUT", "-m", "mark", "!", "--mark", kConnMarkNoneText, "-j", "CONNMARK", "--save-mark",
             "--nfmask", kConnMarkMaskText, "--ctmask", kConnMarkMaskText},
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
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

Result<void> install_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                   const SteeringHost& host) {
    return install_rules(kNfqueueFamily, target_cgroups, queue_num, host);
}

void remove_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                          const SteeringHost& host) {
    remove_rules(kNfqueueFamily, target_cgroups, queue_num, host, /*quiet=*/false);
}

Result<void> install_hybrid_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                  const SteeringHost& host) {
    return install_rules(kHybridFamily, target_cgroups, queue_num, host);
}

void remove_hybrid_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                         const SteeringHost& host) {
    remove_rules(kHybridFamily, target_cgroups, queue_num, host, /*quiet=*/false);
}

}  // namespace korvane::backend
