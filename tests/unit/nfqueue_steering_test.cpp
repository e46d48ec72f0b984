#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "backend/nfqueue/dns_flush.hpp"
#include "backend/nfqueue/steering_rules.hpp"

using namespace korvane;
using namespace korvane::backend;
using Args = std::vector<std::string>;

namespace {

std::string join(const Args& a, size_t from = 0) {
    std::string s;
    for (size_t i = from; i < a.size(); ++i) s += (i > from ? " " : "") + a[i];
    return s;
}

// A stand-in for iptables/ip6tables keeping each program's OUTPUT chain as a
// list of rule texts: -I puts a rule at the head, -D removes the first match
// or fails like the real tool.
struct FakeTables {
    std::map<std::string, std::vector<std::string>> chains;
    std::vector<Args> calls;
    std::set<std::string> missing_programs;
    std::map<std::string, std::string> fail_insert;  // substring of rule -> stderr

    SteeringHost host(const std::string& dir = "/nonexistent") {
        SteeringHost h;
        h.ip_tables_matches = dir + "/ip_tables_matches";
        h.ip6_tables_matches = dir + "/ip6_tables_matches";
        h.mountinfo = dir + "/mountinfo";
        h.run = [this](const Args& argv) -> Result<CommandOutput> {
            calls.push_back(argv);
            if (missing_programs.count(argv[0])) return fail("program not found: " + argv[0]);
            CommandOutput out;
            if (argv[0] == "modprobe") {
                out.status = 0;
                return out;
            }
            auto& chain = chains[argv[0]];
            std::string rule = join(argv, 2);
            if (argv[1] == "-I") {
                for (const auto& [needle, err] : fail_insert)
                    if (rule.find(needle) != std::string::npos) {
                        out.status = 1;
                        out.stderr_text = err;
                        return out;
                    }
                chain.insert(chain.begin(), rule);
                out.status = 0;
            } else {
                auto it = std::find(chain.begin(), chain.end(), rule);
                if (it == chain.end()) {
                    out.status = 1;
                    out.stderr_text = "iptables: Bad rule (does a matching rule exist in that chain?).\n";
                } else {
                    chain.erase(it);
                    out.status = 0;
                }
            }
            return out;
        };
        return h;
    }
    std::vector<Args> inserts() const {
        std::vector<Args> out;
        for (const auto& c : calls)
            if (c.size() > 1 && c[1] == "-I") out.push_back(c);
        return out;
    }
};

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/korvane-steer-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { (void)std::system(("rm -rf " + path).c_str()); }
    void write(const std::string& name, const std::string& text) const { std::ofstream(path + "/" + name) << text; }
};

}  // namespace

TEST(SteeringRules, ArgumentVectorsFollowTheFixedOrder) {
    NfqueueRuleSpec tcp{"-I", "OUTPUT", {"-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"}, "100", true};
    EXPECT_EQ(join(build_nfqueue_rule_args(tcp, std::string("my group"))),
              "-I OUTPUT -m cgroup --path my group ! -o lo -p tcp -m state --state NEW,ESTABLISHED -j NFQUEUE "
              "--queue-num 100");
    // A path with a blank stays one argument.
    EXPECT_EQ(build_nfqueue_rule_args(tcp, std::string("my group"))[5], "my group");
    NfqueueRuleSpec udp{"-I", "OUTPUT", {"-p", "udp"}, "7", true};
    EXPECT_EQ(join(build_nfqueue_rule_args(udp, std::nullopt)), "-I OUTPUT ! -o lo -p udp -j NFQUEUE --queue-num 7");
    auto set = build_nfqueue_rule_set(udp, {"a", "b"});
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0][5], "a");
    EXPECT_EQ(set[1][5], "b");
    EXPECT_EQ(build_nfqueue_rule_set(udp, {}).size(), 1u);
}

TEST(SteeringRules, ChainOrderFromTheAgentsOwnPacketsToTheQueue) {
    FakeTables t;
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host()));
    // No cgroups: no modprobe, no match list read.
    for (const auto& c : t.calls) EXPECT_NE(c[0], "modprobe");
    EXPECT_EQ(t.inserts().size(), 20u);
    // The agent's own packets; settling a connection (its mark bits saved to
    // conntrack and cleared from the packet); decided connections; marking
    // a connection's first payload; then the queue, where TCP segments
    // cross only with payload.
    const std::vector<std::string> head = {
        "OUTPUT -m mark --mark 0x4b41 -j ACCEPT",
        "OUTPUT -m mark ! --mark 0x0/0x30000000 -j CONNMARK --save-mark --nfmask 0x30000000 --ctmask 0x30000000",
        "OUTPUT -m mark ! --mark 0x0/0x30000000 -j MARK --set-xmark 0x0/0x30000000",
        "OUTPUT -m connmark --mark 0x10000000/0x30000000 -j ACCEPT",
        "OUTPUT -m connmark --mark 0x20000000/0x30000000 -j DROP"};
    std::map<std::string, std::string> bytecode;
    for (const char* program : {"iptables", "ip6tables"}) {
        const auto& chain = t.chains[program];
        ASSERT_EQ(chain.size(), 10u) << program;
        EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + 5), head) << program;
        const std::string payload_row = "OUTPUT ! -o lo -p tcp -m state --state NEW,ESTABLISHED -m bpf --bytecode ";
        ASSERT_EQ(chain[5].rfind(payload_row, 0), 0u) << chain[5];
        bytecode[program] = chain[5].substr(payload_row.size(), chain[5].find(" -m connmark") - payload_row.size());
        EXPECT_EQ(chain[5].substr(chain[5].find(" -m connmark")),
                  " -m connmark --mark 0x0/0x40000000 -j MARK --or-mark 0x40000000");
        EXPECT_EQ(chain[6], "OUTPUT -p tcp -m mark --mark 0x40000000/0x40000000 -j CONNMARK --or-mark 0x40000000");
        EXPECT_EQ(chain[7], payload_row + bytecode[program] + " -j NFQUEUE --queue-num 100");
    }
    EXPECT_NE(bytecode["iptables"], bytecode["ip6tables"]);  // each IP version reads its own header
    EXPECT_EQ(t.chains["iptables"][8], "OUTPUT ! -o lo -p udp -j NFQUEUE --queue-num 100");
    EXPECT_EQ(t.chains["iptables"][9], "OUTPUT ! -o lo -p icmp -j NFQUEUE --queue-num 100");
    EXPECT_EQ(t.chains["ip6tables"][9], "OUTPUT ! -o lo -p icmpv6 -j NFQUEUE --queue-num 100");
}

TEST(SteeringRules, ScopedRulesComeInRowThenCgroupOrder) {
    TempDir d;
    d.write("ip_tables_matches", "state\n  cgroup\n");
    d.write("ip6_tables_matches", "cgroup\n");
    d.write("mountinfo", "35 24 0:30 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n");
    FakeTables t;
    ASSERT_TRUE(install_nfqueue_rules({"A", "/sys/fs/cgroup/unified/B"}, 9, t.host(d.path)));
    EXPECT_EQ(t.inserts().size(), 28u);
    const auto& chain = t.chains["iptables"];
    ASSERT_EQ(chain.size(), 14u);
    std::vector<std::string> order;
    for (size_t i = 5; i < chain.size(); ++i) {
        const std::string& r = chain[i];
        const auto cg = r.find("--path ");
        const std::string scope = cg == std::string::npos ? "-" : r.substr(cg + 7, 1);
        const std::string what = r.find("MARK --or-mark") != std::string::npos ? "mark"
                                 : r.find("-p tcp") != std::string::npos   ? "tcp"
                                 : r.find("-p udp") != std::string::npos   ? "udp"
                                                                           : "icmp";
        order.push_back(scope + ":" + what);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A:mark", "B:mark", "-:mark", "A:tcp", "B:tcp", "A:udp", "B:udp",
                                               "A:icmp", "B:icmp"}));
    EXPECT_EQ(t.calls.front(), (Args{"modprobe", "xt_cgroup"}));
}

TEST(SteeringRules, RestartAfterCrashNeverStacksAndRemovalLeavesForeignRules) {
    FakeTables t;
    t.chains["iptables"] = {"OUTPUT -p tcp -j ACCEPT"};
    t.chains["ip6tables"] = {"OUTPUT -j DROP"};
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host()));
    // A second run without a removal in between (crash, then restart).
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host()));
    EXPECT_EQ(t.chains["iptables"].size(), 11u);
    // Copies stacked by an older agent are all removed, and so are the TCP
    // rules of earlier versions, scoped or not.
    t.chains["iptables"].push_back("OUTPUT ! -o lo -p udp -j NFQUEUE --queue-num 100");
    t.chains["iptables"].push_back(
        "OUTPUT ! -o lo -p tcp -m state --state NEW,ESTABLISHED -j NFQUEUE --queue-num 100");
    t.chains["iptables"].push_back("OUTPUT ! -o lo -p tcp -m state --state NEW -j NFQUEUE --queue-num 100");
    t.chains["iptables"].push_back("OUTPUT ! -o lo -p tcp -m state --state ESTABLISHED -j NFQUEUE --queue-num 100");
    remove_nfqueue_rules({}, 100, t.host());
    EXPECT_EQ(t.chains["iptables"], (std::vector<std::string>{"OUTPUT -p tcp -j ACCEPT"}));
    EXPECT_EQ(t.chains["ip6tables"], (std::vector<std::string>{"OUTPUT -j DROP"}));
}

TEST(SteeringRules, ScopedRemovalAlsoDeletesUnscopedLeftovers) {
    FakeTables t;
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host()));
    TempDir d;
    d.write("ip_tables_matches", "cgroup\n");
    remove_nfqueue_rules({"A"}, 100, t.host(d.path));
    EXPECT_TRUE(t.chains["iptables"].empty());
    EXPECT_TRUE(t.chains["ip6tables"].empty());
    // The hybrid removal has no unscoped rows.
    ASSERT_TRUE(install_hybrid_rules({}, 100, t.host()));
    remove_hybrid_rules({}, 100, t.host());
    EXPECT_TRUE(t.chains["iptables"].empty());
}

TEST(SteeringRules, InstallFailures) {
    {
        FakeTables t;
        t.fail_insert["-p udp"] = "iptables v1.8.9: Couldn't load match `cgroup'\n";
        auto r = install_nfqueue_rules({}, 100, t.host());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "iptables command failed: iptables v1.8.9: Couldn't load match `cgroup'\n");
        EXPECT_EQ(t.chains["iptables"].size(), 1u);  // the ICMP rule stays until a removal
        EXPECT_TRUE(t.chains["ip6tables"].empty());
    }
    {
        FakeTables t;
        t.fail_insert["-p udp"] = "iptables: Chain already exists.\n";
        EXPECT_TRUE(install_nfqueue_rules({}, 100, t.host()));
        t.fail_insert["-p udp"] = "iptables: Chain Already exists.\n";
        EXPECT_FALSE(install_nfqueue_rules({}, 100, t.host()));
    }
    {
        FakeTables t;
        t.missing_programs.insert("ip6tables");
        auto r = install_nfqueue_rules({}, 100, t.host());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Failed to run ip6tables: program not found: ip6tables");
        EXPECT_EQ(t.chains["iptables"].size(), 10u);
    }
    {
        FakeTables t;  // ip6tables refusing a rule only disables IPv6 steering
        t.fail_insert["icmpv6"] = "ip6tables: no icmpv6\n";
        EXPECT_TRUE(install_nfqueue_rules({}, 100, t.host()));
        EXPECT_EQ(t.chains["ip6tables"].size(), 9u);
        EXPECT_EQ(t.chains["ip6tables"][0], "OUTPUT -m mark --mark 0x4b41 -j ACCEPT");
    }
    for (auto install : {install_nfqueue_rules, install_hybrid_rules}) {
        // A kernel without the bpf match queues every TCP segment, the SYN
        // included, and needs no first-payload mark; the rules inserted
        // before the refusal are not doubled. The removal knows this form too.
        FakeTables t;
        t.fail_insert["-m bpf"] = "iptables v1.8.9: Couldn't load match `bpf':No such file or directory\n";
        EXPECT_TRUE(install({}, 100, t.host()));
        for (const char* program : {"iptables", "ip6tables"}) {
            const auto& chain = t.chains[program];
            ASSERT_EQ(chain.size(), 8u) << program;
            EXPECT_EQ(chain[5], "OUTPUT ! -o lo -p tcp -m state --state NEW,ESTABLISHED -j NFQUEUE --queue-num 100");
            EXPECT_EQ(std::set<std::string>(chain.begin(), chain.end()).size(), chain.size());
        }
        remove_nfqueue_rules({}, 100, t.host());
        remove_hybrid_rules({}, 100, t.host());
        EXPECT_TRUE(t.chains["iptables"].empty());
        EXPECT_TRUE(t.chains["ip6tables"].empty());
    }
}

TEST(SteeringRules, XtCgroupCheckReadsTheKernelMatchLists) {
    TempDir d;
    FakeTables t;
    EXPECT_TRUE(check_xt_cgroup({}, t.host(d.path)));
    EXPECT_TRUE(t.calls.empty());
    EXPECT_TRUE(check_xt_cgroup({"a"}, t.host(d.path)));  // unreadable lists pass
    d.write("ip_tables_matches", "state\ncgroupv2\n");
    auto r = check_xt_cgroup({"a"}, t.host(d.path));
    ASSERT_FALSE(r);
    std::string p = d.path + "/ip_tables_matches";
    EXPECT_EQ(r.error().message(),
              "agent.targeting.target_cgroups is set but the xt_cgroup iptables matcher is not loaded (checked " + p +
                  ").\n\nTo enable:\n- `modprobe xt_cgroup` (must succeed; if the module isn't available, the kernel "
                  "needs CONFIG_NETFILTER_XT_MATCH_CGROUP=y or =m)\n- Verify: `grep ^cgroup " +
                  p +
                  "`\n- Host must be unified cgroup v2: `stat -fc %T /sys/fs/cgroup` \u2192 `cgroup2fs`\n\nTo run "
                  "without cgroup scoping, leave target_cgroups empty in [agent.targeting].");
    d.write("ip_tables_matches", "state\r\n \tcgroup\r\n");
    EXPECT_TRUE(check_xt_cgroup({"a"}, t.host(d.path)));
    d.write("ip6_tables_matches", "mark\n");
    EXPECT_FALSE(check_xt_cgroup({"a"}, t.host(d.path)));
    // A failing check runs no rule command.
    FakeTables t2;
    EXPECT_FALSE(install_nfqueue_rules({"a"}, 100, t2.host(d.path)));
    for (const auto& c : t2.calls) EXPECT_EQ(c[0], "modprobe");
}

TEST(SteeringRules, FailureTexts) {
    EXPECT_TRUE(contains_already_exists("x already exists y"));
    EXPECT_FALSE(contains_already_exists("Already exists"));
    EXPECT_EQ(describe_iptables_failure("Couldn't load match `cgroup'\n", false),
              "iptables command failed: Couldn't load match `cgroup'\n");
    std::string hinted = describe_iptables_failure("Couldn't load match `cgroup'\n", true);
    EXPECT_EQ(hinted.rfind("iptables command failed: Couldn't load match `cgroup'\n\nagent.targeting.target_cgroups "
                           "requires the xt_cgroup matcher",
                           0),
              0u);
    EXPECT_NE(hinted.find("- `iptables -m cgroup --help` (must list `--path PATH` for cgroup v2)\n"), std::string::npos);
    EXPECT_EQ(describe_iptables_failure("Permission denied", true), "iptables command failed: Permission denied");
    EXPECT_EQ(describe_iptables_failure(std::string("bad \xff byte"), false),
              "iptables command failed: bad \xEF\xBF\xBD byte");
}

TEST(SteeringRules, CgroupPathsRelativeToTheV2Mount) {
    const std::string mountinfo =
        "24 1 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
        "35 24 0:30 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw,nsdelegate\n";
    auto mount = find_cgroup2_mount(mountinfo);
    ASSERT_TRUE(mount);
    EXPECT_EQ(*mount, "/sys/fs/cgroup/unified");
    EXPECT_FALSE(find_cgroup2_mount("24 1 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"));
    EXPECT_EQ(*find_cgroup2_mount("1 2 0:1 / /a\\040b rw - cgroup2 none rw\n"), "/a b");

    struct Case {
        std::string in, mount, out;
    } cases[] = {
        {"agents/llm", "/sys/fs/cgroup/unified", "agents/llm"},
        {"/sys/fs/cgroup/unified/agents/llm", "/sys/fs/cgroup/unified", "agents/llm"},
        {"/sys/fs/cgroup/unified/", "/sys/fs/cgroup/unified", "/"},
        {"/sys/fs/cgroup/unifiedX/a", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/unifiedX/a"},
        {"/sys/fs/cgroup/system.slice/x.service", "/sys/fs/cgroup", "system.slice/x.service"},
        {"/other/path", "/sys/fs/cgroup", "/other/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_cgroup_paths({c.in}, c.mount)[0], c.out) << c.in;
    EXPECT_EQ(normalize_cgroup_paths({"/sys/fs/cgroup/x"}, std::nullopt)[0], "/sys/fs/cgroup/x");
}

TEST(DnsCacheFlush, TriesEachProgramUntilOneSucceeds) {
    std::vector<std::string> tried;
    auto runner = [&](int ok_index) {
        return [&tried, ok_index](const Args& argv) -> Result<CommandOutput> {
            tried.push_back(join(argv));
            if (tried.size() == 1) return fail("program not found: " + argv[0]);  // not installed
            CommandOutput out;
            out.status = static_cast<int>(tried.size()) - 1 == ok_index ? 0 : 1;
            return out;
        };
    };
    flush_dns_cache(runner(1));
    EXPECT_EQ(tried, (std::vector<std::string>{"resolvectl flush-caches", "systemd-resolve --flush-caches"}));
    tried.clear();
    flush_dns_cache(runner(-1));
    EXPECT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried.back(), "nscd --invalidate=hosts");
}
