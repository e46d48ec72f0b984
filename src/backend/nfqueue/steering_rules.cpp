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

const Args kTcpNew = {"-p", "tcp", "-m", "state", "--state", "NEW"};
const Args kTcpEstablishedV4 = {"-p", "tcp", "-m", "state", "--state", "ESTABLISHED", "-m", "bpf", "--bytecode",
                                kTcpPayloadV4};
const Args kTcpEstablishedV6 = {"-p", "tcp", "-m", "state", "--state", "ESTABLISHED", "-m", "bpf", "--bytecode",
                                kTcpPayloadV6};
// Where the kernel has no bpf match, every established segment is queued.
const Args kTcpEstablishedAll = {"-p", "tcp", "-m", "state", "--state", "ESTABLISHED"};

const ArgsList kNfqueueMatchesV4 = {kTcpNew, kTcpEstablishedV4, {"-p", "udp"}, {"-p", "icmp"}};
const ArgsList kNfqueueMatchesV6 = {kTcpNew, kTcpEstablishedV6, {"-p", "udp"}, {"-p", "icmpv6"}};
const ArgsList kHybridMatchesV4 = {kTcpNew,
                                   kTcpEstablishedV4,
                                   {"-p", "udp", "--dport", "53"},
                                   {"-p", "udp", "-m", "state", "--state", "NEW"}};
const ArgsList kHybridMatchesV6 = {kTcpNew,
                                   kTcpEstablishedV6,
                                   {"-p", "udp", "--dport", "53"},
                                   {"-p", "udp", "-m", "state", "--state", "NEW"}};
// Queue rules of earlier versions and the fallback, removed with the rest
// (scoped like the current ones).
const ArgsList kPreviousTcpMatches = {{"-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"},
                                      kTcpEstablishedAll};

bool is_payload_match(const Args& args) {
    return std::find(args.begin(), args.end(), "--bytecode") != args.end();
}

// The same rule queueing every established segment.
Args without_payload_match(const Args& args) {
    Args out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i + 3 < args.size() && args[i] == "-m" && args[i + 1] == "bpf" && args[i + 2] == "--bytecode") {
            i += 3;
            continue;
        }
        out.push_back(args[i]);
    }
    return out;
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
    const ArgsList& matches_v4;
    const ArgsList& matches_v6;
    const ArgsList& legacy_v4;
    const ArgsList& legacy_v6;
    const char* log_module;
    const char* done_line;            // fmt: queue number
    const char* done_line_scoped;     // fmt: queue number, count, list
    const char* cleaned_line;
};

const RuleFamily kNfqueueFamily{
    kNfqueueMatchesV4,
    kNfqueueMatchesV6,
    kNfqueueLegacyV4,
    kNfqueueLegacyV6,
    "backend::nfqueue",
    "iptables rules set up for queue {} (all OUTPUT TCP/UDP/ICMP, IPv4+IPv6)",
    "iptables rules set up for queue {} (TCP/UDP/ICMP, IPv4+IPv6, scoped to {} cgroup(s): {})",
    "iptables rules cleaned up"};

const RuleFamily kHybridFamily{
    kHybridMatchesV4,
    kHybridMatchesV6,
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
    for (const char* program : {"iptables", "ip6tables"}) {
        const auto& matches = std::string_view(program) == "iptables" ? fam.matches_v4 : fam.matches_v6;
        for (const auto& scope : scopes)
            for (const ArgsList* list : {&matches, &kPreviousTcpMatches})
                for (const auto& args : build_list(*list, "-D", queue_text, scope))
                    delete_until_absent(host, program, args);
        for (const auto& args : build_decided_connection_args("-D")) delete_until_absent(host, program, args);
        delete_until_absent(host, program, build_agent_mark_exemption_args("-D"));
    }
    for (const auto& args : fam.legacy_v4) delete_until_absent(host, "iptables", with_tail(args));
    for (const auto& args : fam.legacy_v6) delete_until_absent(host, "ip6tables", with_tail(args));
    auto log = log::get(fam.log_module);
    if (quiet)
        log->debug("Removed rules left by an earlier run, if any");
    else
        log->info(fam.cleaned_line);
}

// Runs one insertion; a kernel without the bpf match gets the rule that
// queues every established segment instead.
Result<CommandOutput> insert_rule(const SteeringHost& host, const char* program, const Args& args) {
    Args argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = host.run(argv);
    if (!r || r->success() || !is_payload_match(args) || contains_already_exists(utf8::lossy(r->stderr_text)))
        return r;
    log::get("backend::nfqueue")
        ->debug("{} refused the payload match, established TCP segments without payload are queued too: {}",
                program, utf8::lossy(r->stderr_text));
    const Args plain = without_payload_match(args);
    argv.assign({program});
    argv.insert(argv.end(), plain.begin(), plain.end());
    return host.run(argv);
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

    // Inserted at the head, so the exemption (inserted last) stands first,
    // then the rules for decided connections, then the queue rules: the
    // agent's injected answers pass even on a connection marked denied.
    auto ahead_of_queue = build_decided_connection_args("-I");
    std::reverse(ahead_of_queue.begin(), ahead_of_queue.end());
    ahead_of_queue.push_back(build_agent_mark_exemption_args("-I"));
    auto v4 = build_list(fam.matches_v4, "-I", queue_text, cgroups);
    v4.insert(v4.end(), ahead_of_queue.begin(), ahead_of_queue.end());
    for (const auto& args : v4) {
        auto r = insert_rule(host, "iptables", args);
        if (!r) return fail("Failed to run iptables: " + r.error().message());
        if (r->success()) continue;
        std::string err = utf8::lossy(r->stderr_text);
        if (contains_already_exists(err)) continue;
        return fail(describe_iptables_failure(r->stderr_text, cgroups_in_use));
    }

    auto v6 = build_list(fam.matches_v6, "-I", queue_text, cgroups);
    v6.insert(v6.end(), ahead_of_queue.begin(), ahead_of_queue.end());
    for (const auto& args : v6) {
        auto r = insert_rule(host, "ip6tables", args);
        if (!r) return fail("Failed to run ip6tables: " + r.error().message());
        if (r->success()) continue;
        std::string err = utf8::lossy(r->stderr_text);
        if (contains_already_exists(err)) continue;
        log->debug("ip6tables command failed (IPv6 filtering disabled): {}", err);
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
