/*
 * Drives install_nfqueue_rules and remove_nfqueue_rules inside a throwaway namespace and compares
 * `iptables -S` dumps as text. The checks cover the exact IPv4 rule block, removal that restores
 * foreign rules byte for byte, and a reinstall over leftover rules that replaces instead of
 * stacking, with and without a SYN recorder pin. A cgroup-scoped install must name the cgroup by
 * its path below the v2 mount. A UDP test traces conntrack marks to show that a connection's first
 * saved verdict is the one that sticks.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "backend/queue/cgroup_scope.hpp"
#include "backend/queue/steering_rules.hpp"
#include "backend/queue/syn_recorder.hpp"
#include "support/netns.hpp"
#include "util/socket_mark.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;

namespace {
// Returns the full `-S` dump run inside ns, so callers compare whole rulesets as text.
std::string rules(const Netns& ns, const char* program) { return ns.exec({program, "-S"}).stdout_text; }
}  // namespace

TEST(SteeringRulesKernel, RulesAppearAndLeaveNoTraceAfterStopOrCrash) {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    Netns ns("kvr");
    // A rule of someone else's, including the blanket IPv6 DROP the agent must leave alone.
    ASSERT_TRUE(ns.exec({"iptables", "-A", "OUTPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"}).success());
    // Both foreign rules are captured in the before-dumps, so equality after removal shows they
    // were neither touched nor reordered.
    ASSERT_TRUE(ns.exec({"ip6tables", "-A", "OUTPUT", "-j", "DROP"}).success());
    const std::string v4_before = rules(ns, "iptables"), v6_before = rules(ns, "ip6tables");

    ns.run([&] {
        // An empty cgroup list installs unscoped rules for queue 100.
        ASSERT_TRUE(install_nfqueue_rules({}, 100));
        std::string v4 = rules(ns, "iptables");
        // The bytecode exactly as `-S` prints it, shared by the three bpf rules below.
        const std::string payload =
            "\"13,177 0 0 0,40 0 0 2,28 0 0 0,2 0 0 0,80 0 0 12,84 0 0 240,116 0 0 2,7 0 0 0,96 0 0 0,28 0 0 0,"
            "21 1 0 0,6 0 0 1,6 0 0 0\"";
        // One contiguous find, so order matters. Mark 0x4b41 is accepted first. A verdict bit in
        // 0x30000000 is saved to connmark only while the connmark bits are still zero, then
        // cleared from the packet. Saved verdicts 0x10000000 and 0x20000000 accept or drop.
        // Bpf-matching segments get 0x40000000, which is also saved. New SYNs, matching segments,
        // all UDP and all ICMP go to queue 100.
        EXPECT_NE(v4.find("-A OUTPUT -m mark --mark 0x4b41/0x4b41 -j ACCEPT\n"
                          "-A OUTPUT -m mark ! --mark 0x0/0x30000000 -m connmark --mark 0x0/0x30000000 -j CONNMARK "
                          "--save-mark --nfmask 0x30000000 --ctmask 0x30000000\n"
                          "-A OUTPUT -m mark ! --mark 0x0/0x30000000 -j MARK --set-xmark 0x0/0x30000000\n"
                          "-A OUTPUT -m connmark --mark 0x10000000/0x30000000 -j ACCEPT\n"
                          "-A OUTPUT -m connmark --mark 0x20000000/0x30000000 -j DROP\n"
                          "-A OUTPUT ! -o lo -p tcp -m state --state INVALID -m bpf --bytecode " +
                          payload + " -j DROP\n"
                          "-A OUTPUT ! -o lo -p tcp -m state --state NEW,ESTABLISHED -m bpf --bytecode " +
                          payload + " -m connmark --mark 0x0/0x40000000 -j MARK --set-xmark 0x40000000/0x40000000\n"
                          "-A OUTPUT -p tcp -m mark --mark 0x40000000/0x40000000 -j CONNMARK --set-xmark "
                          "0x40000000/0x40000000\n"
                          "-A OUTPUT ! -o lo -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -j "
                          "NFQUEUE --queue-num 100\n"
                          "-A OUTPUT ! -o lo -p tcp -m state --state NEW,ESTABLISHED -m bpf --bytecode " +
                          payload + " -j NFQUEUE --queue-num 100\n"
                          "-A OUTPUT ! -o lo -p udp -j NFQUEUE --queue-num 100\n"
                          "-A OUTPUT ! -o lo -p icmp -j NFQUEUE --queue-num 100\n"),
                  std::string::npos)
            << v4;
        // Only the ICMPv6 queue rule is checked for IPv6.
        EXPECT_NE(rules(ns, "ip6tables").find("-A OUTPUT ! -o lo -p ipv6-icmp -j NFQUEUE --queue-num 100"),
                  std::string::npos);
        remove_nfqueue_rules({}, 100);
        EXPECT_EQ(rules(ns, "iptables"), v4_before);
        EXPECT_EQ(rules(ns, "ip6tables"), v6_before);

        // A crashed run leaves its rules; the next run replaces them instead of stacking.
        ASSERT_TRUE(install_nfqueue_rules({}, 100));
        // A second install without removal must leave an identical dump: no duplicate rules.
        std::string once = rules(ns, "iptables");
        ASSERT_TRUE(install_nfqueue_rules({}, 100));
        EXPECT_EQ(rules(ns, "iptables"), once);
        remove_nfqueue_rules({}, 100);
        EXPECT_EQ(rules(ns, "iptables"), v4_before);
        EXPECT_EQ(rules(ns, "ip6tables"), v6_before);

        // With the SYN recorder: a run that ended without removing its rules
        // left them naming a pin that is gone (its process released it) or
        // stale; the next run pins its own there and replaces the rules.
        const std::string dir = "/sys/fs/bpf/korvane-steer-" + std::to_string(::getpid());
        std::string full;
        // Run 0 records the dump and leaves its rules. Run 1 loads a fresh recorder into the same
        // directory over those leftovers, as a restart after a crash would, and must produce the
        // same dump.
        for (int run = 0; run < 2; ++run) {
            auto rec = SynRecorder::load(dir);
            ASSERT_TRUE(rec) << rec.error();
            // The recorder's program pin lets the rules use it; Full is the tier expected when
            // they do.
            auto tier = install_nfqueue_rules({}, 100, SteeringHost{}, {(*rec)->program_pin(), {}});
            ASSERT_TRUE(tier) << tier.error().message();
            EXPECT_EQ(*tier, SteeringTier::Full);
            if (run == 0) full = rules(ns, "iptables");
            EXPECT_EQ(rules(ns, "iptables"), full);
            if (run == 1) remove_nfqueue_rules({}, 100);
        }
        // The recorder's chain must have been part of the rules in use.
        EXPECT_NE(full.find("-A KORVANE-SYN "), std::string::npos) << full;
        EXPECT_EQ(rules(ns, "iptables"), v4_before);
        EXPECT_EQ(rules(ns, "ip6tables"), v6_before);
    });
}

TEST(SteeringRulesKernel, CgroupScopedRulesUseThePathBelowTheV2Mount) {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    std::ifstream mi("/proc/self/mountinfo");
    std::string text((std::istreambuf_iterator<char>(mi)), {});
    // Parses mountinfo text for the cgroup v2 mount point; an empty result skips the test.
    auto mount = find_cgroup2_mount(text);
    if (!mount) GTEST_SKIP() << "no cgroup v2 hierarchy mounted";
    std::string dir = *mount + "/korvane-steer-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // Removes the directory on every way out, including a failed ASSERT; rmdir only succeeds once
    // the cgroup is empty.
    struct Cleanup {
        std::string d;
        ~Cleanup() { ::rmdir(d.c_str()); }
    } cleanup{dir};
    Netns ns("kvr");
    const std::string before = rules(ns, "iptables");
    ns.run([&] {
        auto r = install_nfqueue_rules({dir}, 42);
        ASSERT_TRUE(r) << r.error().message();
        // The rule names the path relative to the mount. For example, mount "/sys/fs/cgroup" and
        // dir "/sys/fs/cgroup/korvane-steer-42" give "korvane-steer-42".
        std::string rel = dir.substr(mount->size() + 1);
        EXPECT_NE(rules(ns, "iptables").find("-m cgroup --path " + rel + " -j NFQUEUE --queue-num 42"),
                  std::string::npos)
            << rules(ns, "iptables");
        remove_nfqueue_rules({dir}, 42);
        EXPECT_EQ(rules(ns, "iptables"), before);
    });
}

// A connection keeps the first verdict saved for it: a packet that reached
// the queue before its connection settled and is decided again cannot turn
// a denial into an allowance.
TEST(SteeringRulesKernel, AConnectionsVerdictIsSavedOnce) {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    NetnsPair pair;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(5555);
    ::inet_pton(AF_INET, NetnsPair::kServerV4, &server.sin_addr);
    // Bound inside the server namespace but read from the test thread afterwards; the socket keeps
    // its namespace.
    int rx = -1;
    pair.server().run([&] {
        rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    });
    ASSERT_GE(rx, 0);
    // The 300 ms timeout is what ends the receive loop once no more datagrams come.
    timeval wait{0, 300 * 1000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    pair.client().run([&] {
        ASSERT_TRUE(install_nfqueue_rules({}, 100));
        // A dropped datagram fails its send; what arrived is counted below.
        auto send_marked = [&](int fd, uint32_t mark, const char* text) {
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
            (void)::send(fd, text, 1, 0);
        };
        // Connecting a UDP socket pins one flow, so each socket here is a separate conntrack
        // entry.
        auto connected = [&] {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
            return fd;
        };
        int settled = connected();
        // The agent's own mark passes and confirms the flow in conntrack,
        // as a connection's handshake does before its first payload.
        send_marked(settled, kAgentSocketMark, "x");
        send_marked(settled, kConnMarkDenied, "a");   // settles the flow as denied
        send_marked(settled, kConnMarkAllowed, "b");  // a second settlement changes nothing
        int fresh = connected();
        send_marked(fresh, kAgentSocketMark, "y");
        send_marked(fresh, kConnMarkAllowed, "c");  // another flow settles as allowed
        ::close(settled);
        ::close(fresh);
        remove_nfqueue_rules({}, 100);
    });

    std::string got;
    char c;
    while (::recv(rx, &c, 1, 0) == 1) got += c;
    ::close(rx);
    // Trace through the rules: x and y pass on the agent mark. a saves the denied verdict and is
    // dropped. b's allowed mark is not saved because the flow's connmark bits are no longer zero,
    // so it is dropped too. c saves allowed on its fresh flow and passes.
    EXPECT_EQ(got, "xyc");
}
