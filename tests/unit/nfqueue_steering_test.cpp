/*
 * Unit tests for building, installing, recognising and removing the OUTPUT-chain rules that send
 * traffic to an NFQUEUE, plus the cgroup-path helpers and DNS cache flushing. FakeTables keeps
 * each IP version's OUTPUT chain and SYN-recorder chain in memory and answers the SteeringHost's
 * `run` and `run_input` callbacks, so each test sees which commands and restore inputs the code
 * under test produced. A listing call returns the current chains in `-S` form, and a restore input
 * is applied line by line only when every line succeeds. Tests shape the outcome through `refuse`,
 * `missing_programs` and `before_restore`, then compare the resulting chains, calls and captured
 * warnings.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "backend/nfqueue/dns_flush.hpp"
#include "backend/queue/cgroup_scope.hpp"
#include "backend/queue/steering_rules.hpp"
#include "backend/queue/steering_transaction.hpp"
#include "log_capture.hpp"
#include "support/temp_host.hpp"

using namespace korvane;
using namespace korvane::backend;
using Args = std::vector<std::string>;

namespace {

// Joins the arguments from index `from` on with single spaces and no leading blank, e.g.
// join({"a","b","c"}, 1) gives "b c"; an empty range gives "".
std::string join(const Args& a, size_t from = 0) {
    std::string s;
    for (size_t i = from; i < a.size(); ++i) s += (i > from ? " " : "") + a[i];
    return s;
}

// A stand-in for iptables/ip6tables and their restore programs, keeping
// each program's OUTPUT chain as a list of rules and the SYN recorder's
// chain when it exists: "-S" lists them, a restore input is one transaction
// (nothing applied when a line fails) where -D removes the first equal rule
// or fails like the real tool, "-I OUTPUT n" inserts at position n,
// ":CHAIN" creates or empties a chain, "-A CHAIN" appends to it and "-X"
// removes it unless a rule still jumps to it.
struct FakeTables {
    // Each rule is stored without its "-A OUTPUT" prefix, as the arguments after the chain name; a
    // program with no entry reads as an empty chain.
    std::map<std::string, std::vector<Args>> chains;  // "iptables" / "ip6tables"
    // nullopt means the recorder chain does not exist, an empty vector means it exists with no
    // rules, and a missing key behaves like nullopt.
    std::map<std::string, std::optional<std::vector<Args>>> syn_chain;
    // Every argv given to `run` or `run_input`, recorded before the missing-program check, so
    // calls to missing programs are counted too.
    std::vector<Args> calls;
    std::vector<std::string> inputs;  // restore inputs, in order
    // Programs for which both callbacks return an error "program not found: <name>" instead of
    // running.
    std::set<std::string> missing_programs;
    // Substring of an inserted rule -> the tool's message; "{line}" is
    // replaced by the failing line's number.
    std::map<std::string, std::string> refuse;
    // Called before each restore runs: another tool changing the chain.
    std::function<void()> before_restore;

    // Arguments are joined without quoting, so {"my group"} and {"my", "group"} render alike;
    // comparisons in the tests are made on this text.
    static std::string text(const Args& a) { return join(a); }
    // Returns the rendered OUTPUT rules in chain order, or an empty list for a program never
    // touched.
    std::vector<std::string> chain(const std::string& program) const {
        std::vector<std::string> out;
        if (auto it = chains.find(program); it != chains.end())
            for (const auto& r : it->second) out.push_back(text(r));
        return out;
    }
    // Quotes only arguments that contain a blank and escapes nothing inside them, e.g. {"--path",
    // "my group"} becomes `-A OUTPUT --path "my group"`.
    static std::string listing_line(const Args& rule) {
        std::string line = "-A OUTPUT";
        for (const auto& a : rule) line += " " + (a.find(' ') != std::string::npos ? "\"" + a + "\"" : a);
        return line + "\n";
    }

    // Empty both when the chain is absent and when it exists without rules; has_syn_chain tells
    // these apart.
    std::vector<std::string> syn_rules(const std::string& program) const {
        std::vector<std::string> out;
        if (auto it = syn_chain.find(program); it != syn_chain.end() && it->second)
            for (const auto& r : *it->second) out.push_back(text(r));
        return out;
    }
    bool has_syn_chain(const std::string& program) const {
        auto it = syn_chain.find(program);
        return it != syn_chain.end() && it->second.has_value();
    }

    // Works on copies of the two chains and writes them back only after the last line, so any
    // failing line returns early and leaves the stored chains exactly as they were.
    Result<CommandOutput> restore(const std::string& program, const std::string& input) {
        // Runs before the copies are taken, so whatever the hook changes is what the transaction's
        // -D lines must match against.
        if (before_restore) before_restore();
        inputs.push_back(input);
        auto work = chains[program];
        auto syn = syn_chain[program];
        CommandOutput out;
        // `n` counts every line from 1, including "*filter" and chain lines, so the number put
        // into an error matches the line's position in the input.
        size_t n = 0, pos = 0;
        while (pos < input.size()) {
            size_t end = input.find('\n', pos);
            std::string line = input.substr(pos, end - pos);
            pos = end + 1;
            ++n;
            if (line == "*filter" || line == "COMMIT") continue;
            // A ":KORVANE-SYN ..." line creates the chain or empties an existing one; it never
            // fails.
            if (line.rfind(":KORVANE-SYN ", 0) == 0) {
                syn = std::vector<Args>{};
                continue;
            }
            Args args = split_rule_line(line);
            // Replaces the first "{line}" in the message with the current line number, marks
            // status 1 and returns the output; the caller returns it at once, discarding the
            // working copies.
            auto failed = [&](std::string msg) {
                size_t at = msg.find("{line}");
                if (at != std::string::npos) msg.replace(at, 6, std::to_string(n));
                out.status = 1;
                out.stderr_text = msg;
                return out;
            };
            // The chain name in args[1] is not checked; only the OUTPUT list is searched and only
            // the first equal rule is removed, so a rule present twice needs two -D lines.
            if (args[0] == "-D") {
                Args rule(args.begin() + 2, args.end());
                auto it = std::find(work.begin(), work.end(), rule);
                if (it == work.end())
                    return failed(program + "-restore: line {line} failed: Bad rule (does a matching rule exist in "
                                  "that chain?).\n");
                work.erase(it);
            } else if (args[0] == "-X") {
                for (const auto& r : work)
                    if (r.back() == args[1]) return failed("iptables-restore: line {line} failed: chain in use\n");
                syn.reset();
            } else if (args[0] == "-A") {
                // Appending works only to the recorder chain, and only when it exists at this
                // point in the transaction.
                if (args[1] != "KORVANE-SYN" || !syn) return failed("iptables-restore: line {line}: no chain\n");
                Args rule(args.begin() + 2, args.end());
                // The needle is matched against the rendered rule without the command prefix; with
                // several matching entries the first in map key order supplies the message.
                for (const auto& [needle, err] : refuse)
                    if (text(rule).find(needle) != std::string::npos) return failed(err);
                syn->push_back(rule);
            } else {
                // Any other command is read as "-I OUTPUT n ..." with the rule starting at index
                // 3; n is 1-based, so inserts at 1, 2, 3 keep the input's order at the chain's
                // front.
                Args rule(args.begin() + 3, args.end());
                for (const auto& [needle, err] : refuse)
                    if (text(rule).find(needle) != std::string::npos) return failed(err);
                work.insert(work.begin() + static_cast<long>(std::stoul(args[2]) - 1), rule);
            }
        }
        chains[program] = work;
        syn_chain[program] = syn;
        out.status = 0;
        return out;
    }

    // The match-list and mountinfo paths point under `dir`; with the default directory none of
    // them can be read.
    SteeringHost host(const std::string& dir = "/nonexistent") {
        SteeringHost h;
        h.ip_tables_matches = dir + "/ip_tables_matches";
        h.ip6_tables_matches = dir + "/ip6_tables_matches";
        h.mountinfo = dir + "/mountinfo";
        // Every call succeeds unless its program is missing; programs other than iptables and
        // ip6tables (such as modprobe) get empty output.
        h.run = [this](const Args& argv) -> Result<CommandOutput> {
            calls.push_back(argv);
            if (missing_programs.count(argv[0])) return fail("program not found: " + argv[0]);
            CommandOutput out;
            out.status = 0;
            // The listing ignores the rest of argv: policies first, then "-N KORVANE-SYN" when the
            // chain exists, then OUTPUT rules, then the recorder chain's rules.
            if (argv[0] == "iptables" || argv[0] == "ip6tables") {
                out.stdout_text = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";
                if (has_syn_chain(argv[0])) out.stdout_text += "-N KORVANE-SYN\n";
                for (const auto& r : chains[argv[0]]) out.stdout_text += listing_line(r);
                for (const auto& r : syn_rules(argv[0])) out.stdout_text += "-A KORVANE-SYN " + r + "\n";
            }
            return out;
        };
        h.run_input = [this](const Args& argv, const std::string& input) -> Result<CommandOutput> {
            calls.push_back(argv);
            if (missing_programs.count(argv[0])) return fail("program not found: " + argv[0]);
            // Strips "-restore" from the program name, so "ip6tables-restore" applies its input to
            // the "ip6tables" chains.
            return restore(argv[0].substr(0, argv[0].find("-restore")), input);
        };
        return h;
    }
    // Counts recorded calls whose program name contains "-restore", including calls to missing
    // restore programs.
    size_t restores() const {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const Args& c) {
            return c[0].find("-restore") != std::string::npos;
        }));
    }
};

// A temporary directory whose files take the place of the kernel match lists and mountinfo read
// through host(path); write creates or overwrites one file.
struct SteerDir {
    test::TempDir tmp{"korvane-steer"};
    std::string path = tmp.path().string();
    void write(const std::string& name, const std::string& text) const { std::ofstream(path + "/" + name) << text; }
};

}  // namespace

// The builder puts the cgroup match right after the chain, then "! -o lo", then the spec's
// matches, then the NFQUEUE target with the spec's queue number.
TEST(SteeringRules, ArgumentVectorsFollowTheFixedOrder) {
    NfqueueRuleSpec tcp{"-I", "OUTPUT", {"-p", "tcp", "-m", "state", "--state", "NEW,ESTABLISHED"}, "100", true};
    EXPECT_EQ(join(build_nfqueue_rule_args(tcp, std::string("my group"))),
              "-I OUTPUT -m cgroup --path my group ! -o lo -p tcp -m state --state NEW,ESTABLISHED -j NFQUEUE "
              "--queue-num 100");
    // A path with a blank stays one argument.
    EXPECT_EQ(build_nfqueue_rule_args(tcp, std::string("my group"))[5], "my group");
    // Without a path the cgroup match is left out entirely, so the rule starts with "! -o lo".
    NfqueueRuleSpec udp{"-I", "OUTPUT", {"-p", "udp"}, "7", true};
    EXPECT_EQ(join(build_nfqueue_rule_args(udp, std::nullopt)), "-I OUTPUT ! -o lo -p udp -j NFQUEUE --queue-num 7");
    // One rule per cgroup path, each with its path at index 5; an empty path list still yields one
    // unscoped rule.
    auto set = build_nfqueue_rule_set(udp, {"a", "b"});
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0][5], "a");
    EXPECT_EQ(set[1][5], "b");
    EXPECT_EQ(build_nfqueue_rule_set(udp, {}).size(), 1u);
}

// A pinned recorder with no load error; the cases below build a pin with no path and an error text
// for a recorder that failed to load.
const SynRecorderPin kPin{"/sys/fs/bpf/korvane-agent/syn_recorder", {}};

// The rules every tier that settles connections starts with: the agent's own
// packets (its mark bits under a mask); settling a connection (its mark bits
// saved to conntrack and cleared from the packet); decided connections.
const std::vector<std::string> kHead = {
    "-m mark --mark 0x4b41/0x4b41 -j ACCEPT",
    "-m mark ! --mark 0x0/0x30000000 -m connmark --mark 0x0/0x30000000 -j CONNMARK --save-mark --nfmask "
    "0x30000000 --ctmask 0x30000000",
    "-m mark ! --mark 0x0/0x30000000 -j MARK --set-xmark 0x0/0x30000000",
    "-m connmark --mark 0x10000000/0x30000000 -j ACCEPT",
    "-m connmark --mark 0x20000000/0x30000000 -j DROP"};

// The payload program of a chain's first payload-reading rule.
std::string payload_program(const std::vector<std::string>& chain) {
    // Returns the text after the first "--bytecode " up to the next " -", e.g. "... --bytecode P
    // -j DROP" gives "P"; returns "" when no rule reads payload.
    for (const auto& r : chain)
        if (auto at = r.find("--bytecode "); at != std::string::npos)
            return r.substr(at + 11, r.find(" -", at + 11) - at - 11);
    return "";
}

// Replaces the first "BC" in each rule with the given program text, so expected rules can be
// written before the installed program is known.
std::vector<std::string> with_program(std::vector<std::string> rules, const std::string& program) {
    for (auto& r : rules)
        if (auto at = r.find("BC"); at != std::string::npos) r.replace(at, 2, program);
    return rules;
}

// With a pin and no refusals, each IP version gets the five head rules, seven TCP and UDP rules
// and one ICMP rule, 13 in all, plus one rule in the recorder chain.
TEST(SteeringRules, FullTierRecordsSynsAndCarriesTheirBitToTheQueue) {
    FakeTables t;
    auto tier = install_nfqueue_rules({}, 100, t.host(), kPin);
    ASSERT_TRUE(tier);
    EXPECT_EQ(*tier, SteeringTier::Full);
    // The matches the rules use are loaded first; one transaction per IP version.
    std::vector<Args> modprobes;
    for (const auto& c : t.calls)
        if (c[0] == "modprobe") modprobes.push_back(c);
    EXPECT_EQ(modprobes, (std::vector<Args>{{"modprobe", "xt_mark"}, {"modprobe", "xt_connmark"},
                                            {"modprobe", "xt_bpf"}}));
    EXPECT_EQ(t.restores(), 2u);
    // After the head: payload segments conntrack cannot place are dropped;
    // a new connection's SYN goes through the recorder's chain; a
    // connection's first payload is marked; undecided payload of a recorded
    // connection carries the SYN-seen bit; then the queue, where TCP
    // segments cross only with payload.
    std::vector<std::string> tail = {
        "! -o lo -p tcp -m state --state INVALID -m bpf --bytecode BC -j DROP",
        "! -o lo -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -j KORVANE-SYN",
        "! -o lo -p tcp -m state --state NEW,ESTABLISHED -m bpf --bytecode BC -m connmark --mark 0x0/0x40000000 "
        "-j MARK --or-mark 0x40000000",
        "-p tcp -m mark --mark 0x40000000/0x40000000 -j CONNMARK --or-mark 0x40000000",
        "! -o lo -p tcp -m state --state NEW,ESTABLISHED -m bpf --bytecode BC -m connmark --mark "
        "0x8000000/0x38000000 -j MARK --set-xmark 0x8000000/0x8000000",
        "! -o lo -p tcp -m state --state NEW,ESTABLISHED -m bpf --bytecode BC -j NFQUEUE --queue-num 100",
        "! -o lo -p udp -j NFQUEUE --queue-num 100"};
    std::map<std::string, std::string> program;
    for (const char* name : {"iptables", "ip6tables"}) {
        const auto chain = t.chain(name);
        // The program is read back from the installed chain instead of being spelled out here,
        // then substituted into every expected payload rule.
        program[name] = payload_program(chain);
        auto expected = kHead;
        for (const auto& r : with_program(tail, program[name])) expected.push_back(r);
        expected.push_back(std::string("! -o lo -p ") + (name == std::string("iptables") ? "icmp" : "icmpv6") +
                           " -j NFQUEUE --queue-num 100");
        EXPECT_EQ(chain, expected) << name;
        EXPECT_EQ(t.syn_rules(name),
                  (std::vector<std::string>{"-p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -m "
                                            "bpf --object-pinned /sys/fs/bpf/korvane-agent/syn_recorder -j CONNMARK "
                                            "--set-xmark 0x8000000/0x8000000"}))
            << name;
    }
    EXPECT_NE(program["iptables"], program["ip6tables"]);  // each IP version reads its own header
    // The first restore creates the recorder chain before inserting any OUTPUT rule, so the jump
    // to it never refers to a missing chain.
    EXPECT_EQ(t.inputs[0].rfind("*filter\n:KORVANE-SYN - [0:0]\n-I OUTPUT 1 ", 0), 0u) << t.inputs[0];

    // Stop: the jumps go first, then the chain, in one transaction.
    remove_nfqueue_rules({}, 100, t.host());
    for (const char* name : {"iptables", "ip6tables"}) {
        EXPECT_TRUE(t.chain(name).empty()) << name;
        EXPECT_FALSE(t.has_syn_chain(name)) << name;
    }
}

// Both the NFQUEUE and the hybrid installers must fall back to queuing SYNs, whether the recorder
// never loaded or the kernel refused the rule that names its pin.
TEST(SteeringRules, WithoutARecorderTheFullTierQueuesSyns) {
    struct Case {
        const char* what;
        SynRecorderPin pin;
        std::map<std::string, std::string> refuse;
        const char* warning;
    } cases[] = {
        {"not loaded", {std::nullopt, "loading the SYN recorder failed: Operation not permitted"}, {},
         "warning The SYN recorder is not in place (loading the SYN recorder failed: Operation not permitted); "
         "every new connection's SYN crosses to the agent (one queue crossing per new connection)"},
        {"pin refused",
         kPin,
         {{"--object-pinned", "iptables-restore v1.8.9 (nf_tables): bpf: failed to get bpf object\nError occurred "
                              "at line: {line}\n"}},
         "warning The kernel refused a match of the steering rules (iptables-restore v1.8.9 (nf_tables): bpf: "
         "failed to get bpf object\nError occurred at line: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each installer runs on fresh FakeTables and fresh log captures, so the counts below
        // belong to one install.
        for (auto install : {install_nfqueue_rules, install_hybrid_rules}) {
            FakeTables t;
            t.refuse = c.refuse;
            korvane::testing::LogCapture nf("backend::nfqueue"), eb("backend::ebpf");
            auto tier = install({}, 100, t.host(), c.pin);
            ASSERT_TRUE(tier) << tier.error().message();
            EXPECT_EQ(*tier, SteeringTier::FullSynQueued);
            EXPECT_TRUE(tier_settles_connections(*tier));
            EXPECT_TRUE(tier_marks_first_payload(*tier));
            EXPECT_FALSE(tier_records_syns(*tier));
            for (const char* name : {"iptables", "ip6tables"}) {
                const auto chain = t.chain(name);
                const auto bc = payload_program(chain);
                ASSERT_GE(chain.size(), 10u);
                EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + 5), kHead);
                // Here the SYN is queued directly instead of jumping to a recorder chain, and no
                // rule sets the SYN-seen bit.
                EXPECT_EQ(std::vector<std::string>(chain.begin() + 5, chain.begin() + 10),
                          with_program({"! -o lo -p tcp -m state --state INVALID -m bpf --bytecode BC -j DROP",
                                        "! -o lo -p tcp -m state --state NEW,ESTABLISHED -m bpf --bytecode BC -m "
                                        "connmark --mark 0x0/0x40000000 -j MARK --or-mark 0x40000000",
                                        "-p tcp -m mark --mark 0x40000000/0x40000000 -j CONNMARK --or-mark 0x40000000",
                                        "! -o lo -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -j "
                                        "NFQUEUE --queue-num 100",
                                        "! -o lo -p tcp -m state --state NEW,ESTABLISHED -m bpf --bytecode BC -j "
                                        "NFQUEUE --queue-num 100"},
                                       bc))
                    << name;
                EXPECT_FALSE(t.has_syn_chain(name)) << name;
            }
            std::vector<std::string> warnings;
            for (const auto* cap : {&nf, &eb})
                for (const auto& l : cap->lines())
                    if (l.rfind("warning ", 0) == 0) warnings.push_back(l);
            // Exactly one warning across both loggers, and it must name the cost of queuing every
            // SYN.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
            EXPECT_NE(warnings[0].find("one queue crossing per new connection"), std::string::npos);
        }
    }
}

// The IPv4 match list has "cgroup" after leading blanks and the mountinfo names a cgroup2 mount,
// so the absolute path ".../unified/B" is made relative and both scopes are accepted.
TEST(SteeringRules, ScopedRulesComeInRowThenCgroupOrder) {
    SteerDir d;
    d.write("ip_tables_matches", "state\n  cgroup\n");
    d.write("ip6_tables_matches", "cgroup\n");
    d.write("mountinfo", "35 24 0:30 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n");
    FakeTables t;
    ASSERT_TRUE(install_nfqueue_rules({"A", "/sys/fs/cgroup/unified/B"}, 9, t.host(d.path), kPin));
    const auto chain = t.chain("iptables");
    // Five head rules plus 15 rules after them: per scope two each of drop, SYN jump,
    // first-payload mark, seen bit, TCP, UDP and ICMP, plus one unscoped rule.
    ASSERT_EQ(chain.size(), 20u);
    std::vector<std::string> order;
    for (size_t i = 5; i < chain.size(); ++i) {
        const std::string& r = chain[i];
        const auto cg = r.find("--path ");
        // The scope is the first character after "--path ", or "-" for a rule without a cgroup
        // match.
        const std::string scope = cg == std::string::npos ? "-" : r.substr(cg + 7, 1);
        // The tests run from most to least specific, since the seen-bit rule also contains "-p
        // tcp" and the unscoped CONNMARK rule also contains "MARK --or-mark".
        const std::string what = r.find("INVALID") != std::string::npos           ? "drop"
                                 : r.find("-j KORVANE-SYN") != std::string::npos   ? "syn"
                                 : r.find("MARK --or-mark") != std::string::npos   ? "mark"
                                 : r.find("--set-xmark 0x8000000") != std::string::npos ? "seen"
                                 : r.find("-p tcp") != std::string::npos           ? "tcp"
                                 : r.find("-p udp") != std::string::npos           ? "udp"
                                                                                   : "icmp";
        order.push_back(scope + ":" + what);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A:drop", "B:drop", "A:syn", "B:syn", "A:mark", "B:mark", "-:mark",
                                               "A:seen", "B:seen", "A:tcp", "B:tcp", "A:udp", "B:udp", "A:icmp",
                                               "B:icmp"}));
    EXPECT_EQ(t.syn_rules("iptables").size(), 1u);  // one recorder behind every scope's jump
    // With scopes the cgroup match module is loaded before anything else.
    EXPECT_EQ(t.calls.front(), (Args{"modprobe", "xt_cgroup"}));
}

TEST(SteeringRules, RestartReplacesEarlierRulesInOneTransactionAndLeavesForeignOnes) {
    FakeTables t;
    // Rules present before the first install; the agent inserts its own rules at the front, so
    // these end up last.
    const Args foreign_v4{"-p", "tcp", "-j", "ACCEPT"}, foreign_v6{"-j", "DROP"};
    t.chains["iptables"] = {foreign_v4};
    t.chains["ip6tables"] = {foreign_v6};
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host(), kPin));
    const auto first = t.chain("iptables");
    // Every rule except the one foreign IPv4 rule is the agent's, 13 here.
    const long own = static_cast<long>(first.size()) - 1;
    // A crashed run left its rules, an older agent stacked copies and rules of
    // earlier forms (scoped to another cgroup, the exact-mark exemption, the
    // settling rule that saved every verdict, the TCP rules of earlier
    // versions, the hybrid backend's). The next start
    // takes them all out and puts its own in within one transaction.
    auto& v4 = t.chains["iptables"];
    for (const char* extra : {"! -o lo -p udp -j NFQUEUE --queue-num 100",
                              "-m mark --mark 0x4b41 -j ACCEPT",
                              "-m mark ! --mark 0x0/0x30000000 -j CONNMARK --save-mark --nfmask 0x30000000 "
                              "--ctmask 0x30000000",
                              "-m cgroup --path old/scope ! -o lo -p udp -j NFQUEUE --queue-num 100",
                              "! -o lo -p tcp -m state --state NEW -j NFQUEUE --queue-num 100",
                              "-p tcp --syn -j NFQUEUE --queue-num 100",
                              "! -o lo -p udp --dport 53 -j NFQUEUE --queue-num 100"})
        v4.push_back(split_rule_line(extra));
    // Not the agent's: another queue, another mark's exemption.
    v4.push_back(split_rule_line("! -o lo -p udp -j NFQUEUE --queue-num 101"));
    v4.push_back(split_rule_line("-m mark --mark 0x4b41/0x4b41 -j DROP"));
    // Renders the chain twice and keeps its last two rules, the two just pushed that must survive.
    const auto foreign_after = std::vector<std::string>{t.chain("iptables").end()[-2], t.chain("iptables").back()};
    t.calls.clear();
    t.inputs.clear();
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host(), kPin));
    EXPECT_EQ(t.restores(), 2u);
    const std::string& tx = t.inputs[0];
    // The recorder's chain is emptied and filled again: its rule names a
    // pin, which the tool cannot delete by its arguments.
    EXPECT_EQ(tx.rfind("*filter\n:KORVANE-SYN - [0:0]\n-D OUTPUT ", 0), 0u) << tx;
    // Every deletion comes before the first insertion, so the new rules never sit beside the old
    // ones.
    EXPECT_LT(tx.rfind("-D OUTPUT"), tx.find("-I OUTPUT 1 "));
    EXPECT_EQ(tx.substr(tx.size() - 7), "COMMIT\n");
    auto now = t.chain("iptables");
    // The agent's rules after the restart equal those of the first install, and every earlier form
    // pushed above is gone.
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + own),
              std::vector<std::string>(first.begin(), first.begin() + own));
    EXPECT_EQ(std::vector<std::string>(now.begin() + own, now.end()),
              (std::vector<std::string>{"-p tcp -j ACCEPT", foreign_after[0], foreign_after[1]}));
    EXPECT_EQ(t.syn_rules("iptables").size(), 1u);

    // Removal is given another scope list but still finds every agent rule, so recognition does
    // not depend on the configured scopes.
    remove_nfqueue_rules({"any/other"}, 100, t.host());
    EXPECT_EQ(t.chain("iptables"), (std::vector<std::string>{"-p tcp -j ACCEPT", foreign_after[0], foreign_after[1]}));
    EXPECT_EQ(t.chain("ip6tables"), (std::vector<std::string>{"-j DROP"}));
    EXPECT_FALSE(t.has_syn_chain("iptables"));
    EXPECT_FALSE(t.has_syn_chain("ip6tables"));
    // A run that ended without removing its rules, restarted where the
    // recorder cannot load: the chain goes with the jumps to it.
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host(), kPin));
    // Called without a pin: the recorder chain left by the install just before is deleted along
    // with the jumps to it.
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host()));
    EXPECT_FALSE(t.has_syn_chain("iptables"));
    remove_nfqueue_rules({}, 100, t.host());
    // The hybrid backend's removal recognises the same forms.
    ASSERT_TRUE(install_hybrid_rules({}, 100, t.host()));
    remove_hybrid_rules({}, 100, t.host());
    // Only the three foreign IPv4 rules remain after the hybrid backend's install and removal.
    EXPECT_EQ(t.chain("iptables").size(), 3u);
}

TEST(SteeringRules, AStaleListingIsReadAgain) {
    FakeTables t;
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host(), kPin));
    const size_t installed = t.chain("iptables").size();
    // Another tool deletes one of the agent's rules between the listing and
    // the transaction: the deletion fails, the listing is read again.
    int left = 1;
    // Pops the last OUTPUT rule only before the first restore: `left` is 1 on the first call and 0
    // afterwards.
    t.before_restore = [&] {
        if (left-- > 0) t.chains["iptables"].pop_back();
    };
    ASSERT_TRUE(install_nfqueue_rules({}, 100, t.host(), kPin));
    // The retry lists the chain again, finds the rule missing and no longer deletes it, so the
    // count comes back to that of the first install.
    EXPECT_EQ(t.chain("iptables").size(), installed);
}

TEST(SteeringRules, RefusedMatchesStepDownToRulesThatNeedThemNot) {
    const std::string bpf_refused =
        "iptables-restore v1.8.9 (nf_tables): Couldn't load match `bpf':No such file or directory\n\n"
        "Error occurred at line: {line}\n";
    const std::string connmark_refused =
        "iptables-restore: line {line} failed: Extension connmark revision 0 not supported, missing kernel module?\n";
    const std::string connmark_unnumbered = "Couldn't load target `CONNMARK':No such file or directory\n";
    const std::string mark_refused = "iptables-restore: line {line} failed: Couldn't load match `mark'\n";
    // Each case refuses the matches or targets of one module; `tier` is the level the installer
    // must fall back to.
    struct Case {
        std::map<std::string, std::string> refuse;
        SteeringTier tier;
        size_t rules;  // per IP version
    } cases[] = {
        {{{"-m bpf", bpf_refused}}, SteeringTier::NoPayloadMatch, 9},
        {{{"connmark", connmark_refused}, {"CONNMARK", connmark_refused}}, SteeringTier::NoConnmark, 5},
        {{{"CONNMARK", connmark_unnumbered}}, SteeringTier::NoConnmark, 5},
        {{{"-m mark", mark_refused}, {"-j MARK", mark_refused}}, SteeringTier::NoMark, 4},
    };
    for (const auto& c : cases) {
        for (auto install : {install_nfqueue_rules, install_hybrid_rules}) {
            FakeTables t;
            t.refuse = c.refuse;
            korvane::testing::LogCapture nf("backend::nfqueue"), eb("backend::ebpf");
            auto tier = install({}, 100, t.host(), kPin);
            ASSERT_TRUE(tier) << tier.error().message();
            EXPECT_EQ(*tier, c.tier);
            for (const char* program : {"iptables", "ip6tables"}) {
                const auto chain = t.chain(program);
                ASSERT_EQ(chain.size(), c.rules) << program;
                EXPECT_FALSE(t.has_syn_chain(program));
                // Every TCP segment is queued but those conntrack cannot
                // place, resets excepted.
                EXPECT_EQ(chain[c.rules - 4],
                          "! -o lo -p tcp -m tcp ! --tcp-flags RST RST -m state --state INVALID -j DROP");
                // Every TCP segment is queued; the own-traffic exemption stays
                // first wherever the mark match is there.
                EXPECT_EQ(chain[c.rules - 3].rfind("! -o lo -p tcp -m state --state NEW,ESTABLISHED -j NFQUEUE", 0),
                          0u)
                    << chain[c.rules - 3];
                if (c.tier != SteeringTier::NoMark) EXPECT_EQ(chain[0], "-m mark --mark 0x4b41/0x4b41 -j ACCEPT");
            }
            // Only the refusal warning is counted here; the fallback must log it exactly once.
            size_t warnings = 0;
            for (const auto* cap : {&nf, &eb})
                for (const auto& l : cap->lines())
                    if (l.rfind("warning The kernel refused a match of the steering rules", 0) == 0) ++warnings;
            EXPECT_EQ(warnings, 1u);
            // The removal knows every tier's rules.
            remove_nfqueue_rules({}, 100, t.host());
            EXPECT_TRUE(t.chain("iptables").empty());
            EXPECT_TRUE(t.chain("ip6tables").empty());
        }
    }
    // Per the assertions here, the no-payload tier still settles connections but does not mark a
    // first payload, while the no-connmark tier settles none.
    EXPECT_TRUE(tier_settles_connections(SteeringTier::NoPayloadMatch));
    EXPECT_FALSE(tier_settles_connections(SteeringTier::NoConnmark));
    EXPECT_FALSE(tier_marks_first_payload(SteeringTier::NoPayloadMatch));
}

TEST(SteeringRules, InstallFailures) {
    {
        FakeTables t;  // a refusal no tier avoids ends the start; nothing was applied
        // Every tier has a UDP rule, so refusing "-p udp" fails every attempt and install returns
        // the first tool message prefixed with "iptables command failed: ".
        t.refuse["-p udp"] = "iptables-restore: line {line} failed: Couldn't load match `cgroup'\n";
        auto r = install_nfqueue_rules({}, 100, t.host());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("iptables command failed: iptables-restore: line ", 0), 0u)
            << r.error().message();
        EXPECT_TRUE(t.chain("iptables").empty());
    }
    {
        FakeTables t;
        t.missing_programs.insert("iptables-restore");
        auto r = install_nfqueue_rules({}, 100, t.host());
        ASSERT_FALSE(r);
        // The error names the IP version and passes on the runner's message unchanged.
        EXPECT_EQ(r.error().message(), "Failed to run iptables: program not found: iptables-restore");
    }
    {
        FakeTables t;
        t.missing_programs.insert("ip6tables-restore");
        auto r = install_nfqueue_rules({}, 100, t.host());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Failed to run ip6tables: program not found: ip6tables-restore");
        // IPv4 is installed before IPv6 and stays in place when the IPv6 restore cannot run;
        // without a pin that is 12 rules: five head, five SYN-queuing TCP rules, UDP and ICMP.
        EXPECT_EQ(t.chain("iptables").size(), 12u);
    }
    {
        FakeTables t;  // ip6tables refusing a rule only disables IPv6 steering
        // Only the IPv6 input contains "icmpv6", so the IPv4 chain is untouched by this refusal.
        t.refuse["icmpv6"] = "ip6tables-restore: line {line} failed: no icmpv6\n";
        EXPECT_TRUE(install_nfqueue_rules({}, 100, t.host()));
        EXPECT_TRUE(t.chain("ip6tables").empty());
        EXPECT_EQ(t.chain("iptables").size(), 12u);
    }
}

TEST(SteeringRules, RecognisesTheRulesAsIptablesListsThem) {
    // Lines as `iptables -S` prints the agent's rules: options reordered,
    // implicit matches named, --or-mark shown as --set-xmark, quotes.
    const std::string listing =
        "-P OUTPUT ACCEPT\n"
        "-A OUTPUT -m mark --mark 0x4b41/0x4b41 -j ACCEPT\n"
        "-A OUTPUT -p tcp -m mark --mark 0x40000000/0x40000000 -j CONNMARK --set-xmark 0x40000000/0x40000000\n"
        "-A OUTPUT ! -o lo -p tcp -m cgroup --path \"a \\\"b\\\"\" -m state --state NEW,ESTABLISHED -m bpf "
        "--bytecode \"11,48 0 0 6,21 0 7 6,48 0 0 52,84 0 0 240,116 0 0 2,7 0 0 0,40 0 0 4,28 0 0 0,21 1 0 0,6 0 0 "
        "1,6 0 0 0\" -m connmark --mark 0x0/0x40000000 -j MARK --set-xmark 0x40000000/0x40000000\n"
        "-A OUTPUT -p udp -m udp --dport 53 -j NFQUEUE --queue-num 100\n"
        "-A OUTPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -j NFQUEUE --queue-num 100\n"
        "-A OUTPUT ! -o lo -p ipv6-icmp -j NFQUEUE --queue-num 100\n"
        "-A OUTPUT ! -o lo -p tcp -m state --state INVALID -m bpf --bytecode \"11,48 0 0 6,21 0 7 6,48 0 0 52,84 0 0 "
        "240,116 0 0 2,7 0 0 0,40 0 0 4,28 0 0 0,21 1 0 0,6 0 0 1,6 0 0 0\" -j DROP\n"
        "-A OUTPUT ! -o lo -p tcp -m tcp ! --tcp-flags RST RST -m state --state INVALID -j DROP\n"
        "-A OUTPUT ! -o lo -p tcp -m cgroup --path a/b -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW "
        "-j KORVANE-SYN\n"
        "-A OUTPUT ! -o lo -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -j NFQUEUE "
        "--queue-num 100\n"
        "-A OUTPUT ! -o lo -p tcp -m state --state NEW,ESTABLISHED -m bpf --bytecode \"11,48 0 0 6,21 0 7 6,48 0 0 "
        "52,84 0 0 240,116 0 0 2,7 0 0 0,40 0 0 4,28 0 0 0,21 1 0 0,6 0 0 1,6 0 0 0\" -m connmark --mark "
        "0x8000000/0x38000000 -j MARK --set-xmark 0x8000000/0x8000000\n"
        // The recorder's chain is removed whole, never rule by rule:
        "-A KORVANE-SYN -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -m bpf --object-pinned "
        "/sys/fs/bpf/korvane-agent/syn_recorder -j CONNMARK --set-xmark 0x8000000/0x8000000\n"
        // Not the agent's:
        "-A OUTPUT -p udp -m udp --dport 54 -j NFQUEUE --queue-num 100\n"
        "-A OUTPUT -m mark --mark 0x4b41/0xffff -j ACCEPT\n"
        "-A INPUT -m mark --mark 0x4b41/0x4b41 -j ACCEPT\n";
    // The payload rules carry the IPv6 program; the old SYN rule is an
    // IPv4-only form.
    EXPECT_EQ(find_agent_rules(listing, false, 100).size(), 7u);
    auto v6 = find_agent_rules(listing, true, 100);
    ASSERT_EQ(v6.size(), 10u);
    // The third rule found for IPv6 keeps its cgroup path as one argument with the listing's
    // quotes and backslashes removed.
    EXPECT_EQ(v6[2][8], "a \"b\"");  // the path as the restore input must give it back
    EXPECT_EQ(find_agent_rules(listing, false, 101).size(), 4u);  // those that name no queue
    // Only an "-N KORVANE-SYN" line counts; rules of that chain alone do not.
    EXPECT_FALSE(lists_chain(listing, "KORVANE-SYN"));
    EXPECT_TRUE(lists_chain("-P OUTPUT ACCEPT\n-N KORVANE-SYN\n", "KORVANE-SYN"));
    // The chain name must match whole, so a longer name that starts with it is not found.
    EXPECT_FALSE(lists_chain("-N KORVANE-SYNX\n", "KORVANE-SYN"));
}

TEST(SteeringRules, XtCgroupCheckReadsTheKernelMatchLists) {
    SteerDir d;
    FakeTables t;
    // With no scopes the check passes without running any command.
    EXPECT_TRUE(check_xt_cgroup({}, t.host(d.path)));
    EXPECT_TRUE(t.calls.empty());
    // The match lists under the temporary directory do not exist yet, and an unreadable list
    // counts as passing.
    EXPECT_TRUE(check_xt_cgroup({"a"}, t.host(d.path)));  // unreadable lists pass
    // "cgroupv2" does not count as the "cgroup" match: entries are compared whole.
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
    // Carriage returns and leading blanks or tabs around an entry are ignored.
    d.write("ip_tables_matches", "state\r\n \tcgroup\r\n");
    EXPECT_TRUE(check_xt_cgroup({"a"}, t.host(d.path)));
    d.write("ip6_tables_matches", "mark\n");
    // Both IP versions' lists are checked; a readable IPv6 list without "cgroup" fails though the
    // IPv4 list passes.
    EXPECT_FALSE(check_xt_cgroup({"a"}, t.host(d.path)));
    // A failing check runs no rule command.
    FakeTables t2;
    // Module loading is the only command run before the failed check stops the install.
    EXPECT_FALSE(install_nfqueue_rules({"a"}, 100, t2.host(d.path)));
    for (const auto& c : t2.calls) EXPECT_EQ(c[0], "modprobe");
}

TEST(SteeringRules, FailureTexts) {
    // The match is case-sensitive: "Already exists" does not count.
    EXPECT_TRUE(contains_already_exists("x already exists y"));
    EXPECT_FALSE(contains_already_exists("Already exists"));
    EXPECT_EQ(describe_iptables_failure("Couldn't load match `cgroup'\n", false),
              "iptables command failed: Couldn't load match `cgroup'\n");
    // With the second argument true, a failing cgroup match gets the setup hint appended after a
    // blank line.
    std::string hinted = describe_iptables_failure("Couldn't load match `cgroup'\n", true);
    EXPECT_EQ(hinted.rfind("iptables command failed: Couldn't load match `cgroup'\n\nagent.targeting.target_cgroups "
                           "requires the xt_cgroup matcher",
                           0),
              0u);
    EXPECT_NE(hinted.find("- `iptables -m cgroup --help` (must list `--path PATH` for cgroup v2)\n"), std::string::npos);
    // A message not about the cgroup match gets no hint even when asked for one.
    EXPECT_EQ(describe_iptables_failure("Permission denied", true), "iptables command failed: Permission denied");
    // A byte that is not valid UTF-8 is replaced, so the message stays valid text.
    EXPECT_EQ(describe_iptables_failure(std::string("bad \xff byte"), false),
              "iptables command failed: bad \xEF\xBF\xBD byte");
}

TEST(SteeringRules, CgroupPathsRelativeToTheV2Mount) {
    const std::string mountinfo =
        "24 1 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
        "35 24 0:30 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw,nsdelegate\n";
    // Picks the mount whose filesystem type after " - " is cgroup2, skipping the tmpfs mounted at
    // /sys/fs/cgroup.
    auto mount = find_cgroup2_mount(mountinfo);
    ASSERT_TRUE(mount);
    EXPECT_EQ(*mount, "/sys/fs/cgroup/unified");
    EXPECT_FALSE(find_cgroup2_mount("24 1 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"));
    // Octal escapes in mount paths are decoded, so "\040" becomes a blank.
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
    // Without a known cgroup2 mount paths are left as given.
    EXPECT_EQ(normalize_cgroup_paths({"/sys/fs/cgroup/x"}, std::nullopt)[0], "/sys/fs/cgroup/x");
}

TEST(DnsCacheFlush, TriesEachProgramUntilOneSucceeds) {
    std::vector<std::string> tried;
    // Returns a runner whose first call reports the program as not found; each later call succeeds
    // only when its 0-based index equals `ok_index`, so -1 never succeeds.
    auto runner = [&](int ok_index) {
        return [&tried, ok_index](const Args& argv) -> Result<CommandOutput> {
            tried.push_back(join(argv));
            if (tried.size() == 1) return fail("program not found: " + argv[0]);  // not installed
            CommandOutput out;
            out.status = static_cast<int>(tried.size()) - 1 == ok_index ? 0 : 1;
            return out;
        };
    };
    // The first program is missing and the second succeeds, so the flush stops after two attempts.
    flush_dns_cache(runner(1));
    EXPECT_EQ(tried, (std::vector<std::string>{"resolvectl flush-caches", "systemd-resolve --flush-caches"}));
    tried.clear();
    // No program succeeds, so all three are tried, nscd last.
    flush_dns_cache(runner(-1));
    EXPECT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried.back(), "nscd --invalidate=hosts");
}
