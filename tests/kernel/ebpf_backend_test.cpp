// The "ebpf" backend end to end in network namespaces: the classifier on the
// client's veth, the hybrid rules and the queue deciding as "nfqueue" does,
// and the verdicts it leaves in the kernel map.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "backend/ebpf/ebpf_backend.hpp"
#include "support/backend_fixture.hpp"
#include "support/netns.hpp"
#include "support/perf_fds.hpp"
#include "support/queue_backend_harness.hpp"
#include "support/test_servers.hpp"
#include "unit/log_capture.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

// The client's veth: the backend is pointed at it, and every tc query below lists its egress
// filters or its qdiscs.
constexpr const char* kClientItf = "kvc0";

// Every run here gets the cache option on; the StartFailures test passes "nope0" or an empty name
// as `itf` to make the start fail.
BackendArgs make_args(std::shared_ptr<FakeRuleClient> client, std::string itf = kClientItf) {
    BackendArgs a = backend_args(std::move(client));
    a.interface = std::move(itf);
    a.options.cache_enabled = true;
    return a;
}

// Callers take a raw pointer to the backend before handing it over here, so they can still read
// its kernel maps and egress object while the returned RunningBackend owns it.
std::unique_ptr<RunningBackend> start(std::unique_ptr<EbpfBackend> backend) { return run_backend(std::move(backend)); }

// Empty when the backend holds no egress object (before start or after finish) or when the map has
// no entry for the address and port. The key is the address in packet byte order plus the port;
// the tests read 1 for a destination denied by address and 0 for one allowed.
std::optional<uint8_t> verdict_v4(const EbpfBackend& b, const char* addr, uint16_t port) {
    auto obj = b.egress();
    if (!obj) return std::nullopt;
    auto m = ebpf::VerdictMap::open(obj->maps().verdict_map);
    auto a = protocol::IpAddr::parse(addr);
    return m->lookup(ebpf::addr_v4_packet_order(a->data()), port);
}

// Same as verdict_v4, but for the IPv6 map, with the address keyed through addr_v6_value.
std::optional<uint8_t> verdict_v6(const EbpfBackend& b, const char* addr, uint16_t port) {
    auto obj = b.egress();
    if (!obj) return std::nullopt;
    auto m = ebpf::VerdictMapV6::open(obj->maps().verdict_map_v6);
    auto a = protocol::IpAddr::parse(addr);
    return m->lookup(ebpf::addr_v6_value(a->data()), port);
}

// A command that cannot be run yields marker text rather than empty output, so it never reads as
// "no filters".
std::string tc_text(const std::vector<std::string>& args) {
    auto r = run_command(args);
    return r ? r->stdout_text : std::string("<tc failed>");
}

// All namespace setup, rule clients and helpers come from BackendKernelTest; this fixture only
// names the suite.
class EbpfBackendKernel : public BackendKernelTest {};

}  // namespace

TEST_F(EbpfBackendKernel, DecidesLikeNfqueueAndRecordsVerdictsInTheMap) {
    pair_->client().run([&] {
        // Captures the "backend::ebpf" logger, which is where the queue handler's start and exit
        // lines are expected to appear.
        korvane::testing::LogCapture log("backend::ebpf");
        auto backend = std::make_unique<EbpfBackend>(make_args(default_rules()));
        // The pointer stays valid until rbp is destroyed, so it can still be used after finish()
        // at the end of the test.
        auto* b = backend.get();
        auto rbp = start(std::move(backend));
        auto& rb = *rbp;
        // ended_early() holds a value only when the run already ended during start.
        ASSERT_FALSE(rb.ended_early().has_value());
        // The queue path speaks under this backend's own name.
        EXPECT_TRUE(log.contains("info NFQUEUE handler bound to queue 100"));
        // While running, the backend holds its egress object, and tc lists the program by its name
        // on the veth's egress hook.
        ASSERT_NE(b->egress(), nullptr);
        EXPECT_NE(tc_text({"tc", "filter", "show", "dev", kClientItf, "egress"}).find("korvane_egress"),
                  std::string::npos);

        // A host-name allow rule works under the default deny: the SYN passes
        // undecided, the first payload decides. A verdict decided by a name
        // stays out of the kernel map, where it would hold for every name.
        auto ok = tcp_exchange(kServer, 80, http_request("allowed.test"));
        EXPECT_NE(ok.received.find("200 OK"), std::string::npos) << ok.received;
        // No map entry: the allow came from the name in the payload, not from the destination.
        EXPECT_EQ(verdict_v4(*b, kServer, 80), std::nullopt);

        // At DEBUG the classifier's miss records are read and logged.
        EXPECT_GT(perf_fds(), 0);
        const std::string miss = std::string("debug TC event: ") + kServer + ":80 protocol=http (cache miss at TC egress)";
        // The miss record is logged asynchronously, so this polls up to 40 × 50 ms = 2 s before
        // checking.
        for (int i = 0; i < 40 && !log.contains(miss); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(log.contains(miss));

        // An allowed TLS server name gets an answer and, like the HTTP name, leaves no map entry
        // for port 443.
        auto tls = tcp_exchange(kServer, 443, make_client_hello("tls-allowed.test"), 2000, std::nullopt, 3);
        EXPECT_FALSE(tls.received.empty());
        EXPECT_EQ(verdict_v4(*b, kServer, 443), std::nullopt);

        // Denied: answered with a reset, and the destination is denied in the kernel.
        auto echo = tcp_exchange(kServer, 7, "ping\n");
        EXPECT_TRUE(echo.connected);
        EXPECT_EQ(echo.received, "");
        EXPECT_EQ(echo.end_errno, ECONNRESET);
        // Port 7 is denied by address, so the verdict 1 is stored for kServer:7.
        EXPECT_EQ(verdict_v4(*b, kServer, 7), 1);
        // From now on the classifier drops that destination's packets itself.
        auto again = tcp_exchange(kServer, 7, "ping\n", 800);
        EXPECT_FALSE(again.connected);

        auto ok6 = tcp_exchange(kServer6, 80, http_request("allowed.test"));
        EXPECT_NE(ok6.received.find("200 OK"), std::string::npos);
        EXPECT_EQ(verdict_v6(*b, kServer6, 80), std::nullopt);
        // The IPv6 path repeats this: nothing is received, and the v6 map records the deny.
        auto echo6 = tcp_exchange(kServer6, 7, "ping\n", 800);
        EXPECT_EQ(echo6.received, "");
        EXPECT_EQ(verdict_v6(*b, kServer6, 7), 1);

        // Denied DNS names get the redirect answer; DNS is decided per name,
        // so the resolver gets no verdict in the kernel.
        auto dns = dns_query(kServer, "denied.test", 1);
        ASSERT_TRUE(dns.answered);
        EXPECT_EQ(dns.addresses, std::vector<std::string>{"127.127.127.127"});
        auto real = dns_query(kServer, "allowed.test", 1);
        EXPECT_EQ(real.addresses, std::vector<std::string>{kServer});
        EXPECT_EQ(verdict_v4(*b, kServer, 53), std::nullopt);

        // All three counters must have moved: allowed HTTP/TLS, dropped echo packets.
        auto s = rb.backend().stats();
        EXPECT_GT(s.packets_processed, 0u);
        EXPECT_GT(s.allowed, 0u);
        EXPECT_GT(s.dropped, 0u);
        EXPECT_TRUE(rb.finish());
        // finish() stops the backend, which drops its egress object; b still points at the live
        // backend object.
        EXPECT_EQ(b->egress(), nullptr);
        EXPECT_TRUE(log.contains("info NFQUEUE handler thread exiting"));
    });
}

TEST_F(EbpfBackendKernel, StopLeavesNoFilterNoQdiscAndNoRules) {
    pair_->client().run([&] {
        // Snapshots of the rule sets, compared after stop to show the backend removed every rule
        // it added.
        const auto v4 = run_command({"iptables", "-S"})->stdout_text;
        const auto v6 = run_command({"ip6tables", "-S"})->stdout_text;
        {
            auto rbp = start(std::make_unique<EbpfBackend>(make_args(default_rules())));
            ASSERT_FALSE(rbp->ended_early().has_value());
            EXPECT_NE(run_command({"iptables", "-S"})->stdout_text, v4);
            // The backend itself creates the clsact hook when the veth has none.
            EXPECT_NE(tc_text({"tc", "qdisc", "show", "dev", kClientItf}).find("clsact"), std::string::npos);
            // Below DEBUG nothing would log the miss records: no ring is opened.
            EXPECT_EQ(perf_fds(), 0);
            EXPECT_TRUE(rbp->finish());
            // The hook was the agent's and holds nothing else, so stop removes both filter and
            // hook.
            EXPECT_EQ(tc_text({"tc", "filter", "show", "dev", kClientItf, "egress"}), "");
            EXPECT_EQ(tc_text({"tc", "qdisc", "show", "dev", kClientItf}).find("clsact"), std::string::npos);
            EXPECT_EQ(run_command({"iptables", "-S"})->stdout_text, v4);
            EXPECT_EQ(run_command({"ip6tables", "-S"})->stdout_text, v6);
        }
        // A clsact hook someone else made stays; only our filter goes.
        ASSERT_EQ(run_command({"tc", "qdisc", "add", "dev", kClientItf, "clsact"})->status, 0);
        {
            auto rbp = start(std::make_unique<EbpfBackend>(make_args(default_rules())));
            ASSERT_FALSE(rbp->ended_early().has_value());
            // finish(false) ends the run without calling stop, so teardown is left to destruction.
            EXPECT_TRUE(rbp->finish(/*call_stop=*/false));
            // Shut down, not stopped: the classifier is still there until the drop.
            EXPECT_NE(tc_text({"tc", "filter", "show", "dev", kClientItf, "egress"}), "");
            // Dropping the backend is what detaches the classifier here.
            rbp->release();
        }
        EXPECT_EQ(tc_text({"tc", "filter", "show", "dev", kClientItf, "egress"}), "");
        // Only the filter went; the pre-existing hook remains.
        EXPECT_NE(tc_text({"tc", "qdisc", "show", "dev", kClientItf}).find("clsact"), std::string::npos);
        EXPECT_EQ(run_command({"iptables", "-S"})->stdout_text, v4);
    });
}

TEST_F(EbpfBackendKernel, StartFailures) {
    pair_->client().run([&] {
        const auto v4 = run_command({"iptables", "-S"})->stdout_text;
        {
            // A nonexistent interface fails at the TC attach; rfind(..., 0) == 0 checks only the
            // message prefix.
            auto rbp = start(std::make_unique<EbpfBackend>(make_args(default_rules(), "nope0")));
            auto r = rbp->ended_early();
            ASSERT_TRUE(r.has_value());
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().message().rfind("Failed to initialize backend: Failed to attach TC program: ", 0), 0u)
                << r->error().message();
        }
        {
            // An empty interface plus a detector that returns nothing exercises the auto-detection
            // failure message.
            auto backend = std::make_unique<EbpfBackend>(make_args(default_rules(), ""), SteeringHost{},
                                                         [] { return std::optional<std::string>(); });
            auto rbp = start(std::move(backend));
            auto r = rbp->ended_early();
            ASSERT_TRUE(r.has_value());
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().message(),
                      "Failed to initialize backend: No network interface specified and auto-detection failed. "
                      "Set 'interface' in your config.");
        }
        // Neither failed start leaves iptables rules or a hook behind.
        EXPECT_EQ(run_command({"iptables", "-S"})->stdout_text, v4);
        EXPECT_EQ(tc_text({"tc", "qdisc", "show", "dev", kClientItf}).find("clsact"), std::string::npos);
    });
}

// The object is attached in the client namespace but destroyed while the thread is in the server
// namespace.
TEST_F(EbpfBackendKernel, DetachReachesTheNamespaceOfTheAttachment) {
    std::unique_ptr<ebpf::EgressObject> obj;
    pair_->client().run([&] {
        auto o = ebpf::EgressObject::open();
        ASSERT_TRUE(o);
        obj = std::move(*o);
        ASSERT_TRUE(obj->add_clsact(kClientItf));
        ASSERT_TRUE(obj->load());
        ASSERT_TRUE(obj->attach_egress(obj->egress_program(), kClientItf));
    });
    ASSERT_TRUE(obj);
    pair_->server().run([&] {
        // A hook of the other namespace, possibly under the same interface index.
        ASSERT_EQ(run_command({"tc", "qdisc", "add", "dev", "kvs0", "clsact"})->status, 0);
        // Destroying the object detaches; the server hook must be untouched afterwards.
        obj.reset();
        EXPECT_NE(tc_text({"tc", "qdisc", "show", "dev", "kvs0"}).find("clsact"), std::string::npos);
    });
    pair_->client().run([&] {
        // The detach reached the client namespace: filter and agent-made hook are both gone.
        EXPECT_EQ(tc_text({"tc", "filter", "show", "dev", kClientItf, "egress"}), "");
        EXPECT_EQ(tc_text({"tc", "qdisc", "show", "dev", kClientItf}).find("clsact"), std::string::npos);
    });
}

TEST_F(EbpfBackendKernel, ADeniedNameIsDecidedAgainAfterARuleChangeOrAnApproval) {
    pair_->client().run([&] {
        auto rules = default_rules();
        rules->ws = true;  // every deny becomes an access request
        // late.test starts out refused; its approval is toggled later to show an approval is seen.
        rules->set_approval("late.test", false);
        auto backend = std::make_unique<EbpfBackend>(make_args(rules));
        auto* b = backend.get();
        auto rbp = start(std::move(backend));
        ASSERT_FALSE(rbp->ended_early().has_value());
        for (const char* server : {kServer, kServer6}) {
            SCOPED_TRACE(server);
            // An address containing ':' is taken as IPv6 to pick the matching map.
            const bool v6 = std::string(server).find(':') != std::string::npos;
            auto verdict = [&](uint16_t port) { return v6 ? verdict_v6(*b, server, port) : verdict_v4(*b, server, port); };
            // Denied by a name: the next connection, to any name, is decided again.
            for (int i = 0; i < 2; ++i) {
                auto denied = tcp_exchange(server, 80, http_request("denied.test"), 800);
                EXPECT_EQ(denied.received.find("200 OK"), std::string::npos);
                EXPECT_EQ(verdict(80), std::nullopt);
            }
            auto other = tcp_exchange(server, 80, http_request("allowed.test"));
            EXPECT_NE(other.received.find("200 OK"), std::string::npos);
            // A rule change lets the denied name through.
            rules->set_rule("denied.test", true);
            auto now_ok = tcp_exchange(server, 80, http_request("denied.test"));
            EXPECT_NE(now_ok.received.find("200 OK"), std::string::npos);
            rules->set_rule("denied.test", false);
            // So does an approval of a name refused before.
            rules->set_approval("late.test", false);
            auto refused = tcp_exchange(server, 80, http_request("late.test"), 800);
            EXPECT_EQ(refused.received.find("200 OK"), std::string::npos);
            rules->set_approval("late.test", true);
            auto approved = tcp_exchange(server, 80, http_request("late.test"));
            EXPECT_NE(approved.received.find("200 OK"), std::string::npos);
            // Even after allows by rule change and approval, port 80 has no kernel entry.
            EXPECT_EQ(verdict(80), std::nullopt);
        }
        EXPECT_TRUE(rbp->finish());
    });
}

TEST_F(EbpfBackendKernel, ARuleChangeEmptiesTheKernelMap) {
    pair_->client().run([&] {
        auto rules = default_rules();
        auto backend = std::make_unique<EbpfBackend>(make_args(rules));
        auto* b = backend.get();
        auto rbp = start(std::move(backend));
        ASSERT_FALSE(rbp->ended_early().has_value());
        // Denied by the address: the kernel drops the destination from now on.
        EXPECT_EQ(tcp_exchange(kServer, 7, "ping\n").end_errno, ECONNRESET);
        EXPECT_EQ(verdict_v4(*b, kServer, 7), 1);
        EXPECT_FALSE(tcp_exchange(kServer, 7, "ping\n", 800).connected);
        tcp_exchange(kServer6, 7, "ping\n", 800);
        EXPECT_EQ(verdict_v6(*b, kServer6, 7), 1);
        // Allowing kServer by rule empties both maps, including the IPv6 entry that rule did not
        // name.
        rules->set_rule(kServer, true);
        EXPECT_EQ(verdict_v4(*b, kServer, 7), std::nullopt);
        EXPECT_EQ(verdict_v6(*b, kServer6, 7), std::nullopt);
        EXPECT_EQ(tcp_exchange(kServer, 7, "ping\n").received, "ping\n");
        // The now-allowed exchange records an allow verdict of 0.
        EXPECT_EQ(verdict_v4(*b, kServer, 7), 0);
        EXPECT_TRUE(rbp->finish());
    });
}

namespace {

// Attaches the classifier to the client's veth the way the backend does.
std::unique_ptr<ebpf::EgressObject> attach_classifier() {
    // Returns nullptr when open, load or attach fails.
    auto o = ebpf::EgressObject::open();
    if (!o) return nullptr;
    auto obj = std::move(*o);
    (void)obj->add_clsact(kClientItf);
    if (!obj->load() || !obj->attach_egress(obj->egress_program(), kClientItf)) return nullptr;
    return obj;
}

}  // namespace

// What a run leaves attached when it cannot detach (killed, or a shutdown
// that hangs) is found by its handle, priority and program; the hook goes
// only when the agent made it and nothing else sits on it.
TEST_F(EbpfBackendKernel, LeftoverClassifiersAreFoundAndOnlyTheAgentsGo) {
    pair_->client().run([&] {
        auto egress = [] { return tc_text({"tc", "filter", "show", "dev", kClientItf, "egress"}); };
        auto has_hook = [] { return tc_text({"tc", "qdisc", "show", "dev", kClientItf}).find("clsact") != std::string::npos; };
        // Returns tc's exit status; it adds a filter at the given priority and handle that is not
        // the agent's program.
        auto admin_filter = [](const char* prio, const char* handle) {
            // Classic BPF that never matches: present, without effect.
            return run_command({"tc", "filter", "add", "dev", kClientItf, "egress", "prio", prio, "handle", handle,
                                "bpf", "bytecode", "1,6 0 0 0,"})
                ->status;
        };
        {
            SCOPED_TRACE("hook made by the agent");
            auto obj = attach_classifier();
            ASSERT_TRUE(obj);
            // On a hook it made, the agent's classifier sits at pref 19266.
            EXPECT_NE(egress().find("pref 19266"), std::string::npos) << egress();
            // The count is the number of agent classifiers removed; with nothing else on its hook,
            // the hook goes too.
            EXPECT_EQ(ebpf::remove_agent_classifiers(), 1u);
            EXPECT_EQ(egress(), "");
            EXPECT_FALSE(has_hook());
            // A second pass finds nothing and returns 0.
            EXPECT_EQ(ebpf::remove_agent_classifiers(), 0u);
        }
        {
            SCOPED_TRACE("hook made by the agent, a filter of someone else added since");
            auto obj = attach_classifier();
            ASSERT_TRUE(obj);
            ASSERT_EQ(admin_filter("1", "1"), 0);
            // The agent's filter goes, the other filter stays, and so does the hook, because it
            // still holds a filter.
            EXPECT_EQ(ebpf::remove_agent_classifiers(), 1u);
            EXPECT_NE(egress().find("pref 1 "), std::string::npos) << egress();
            EXPECT_EQ(egress().find("korvane_egress"), std::string::npos) << egress();
            EXPECT_TRUE(has_hook());
            obj.reset();
            EXPECT_TRUE(has_hook()) << "detach too leaves a hook that holds another filter";
            // Deletes the hook by hand so the next block starts without one.
            ASSERT_EQ(run_command({"tc", "qdisc", "del", "dev", kClientItf, "clsact"})->status, 0);
        }
        {
            SCOPED_TRACE("an administrator's hook and filters, one at the agent's own handle and priority");
            ASSERT_EQ(run_command({"tc", "qdisc", "add", "dev", kClientItf, "clsact"})->status, 0);
            // Same priority and handle as the agent's, but a different program: removal must leave
            // it.
            ASSERT_EQ(admin_filter("19266", "0x4b41"), 0);
            const std::string admin_only = egress();
            EXPECT_NE(admin_only, "");
            EXPECT_EQ(ebpf::remove_agent_classifiers(), 0u);
            EXPECT_EQ(egress(), admin_only);
            ASSERT_EQ(run_command({"tc", "filter", "del", "dev", kClientItf, "egress", "prio", "19266"})->status, 0);
            ASSERT_EQ(admin_filter("1", "1"), 0);
            auto obj = attach_classifier();
            ASSERT_TRUE(obj);
            // On this hook, which already held a filter at pref 1, the agent's classifier lands at
            // pref 19265, and removal must still find it there.
            EXPECT_NE(egress().find("pref 19265"), std::string::npos) << egress();
            EXPECT_EQ(ebpf::remove_agent_classifiers(), 1u);
            EXPECT_NE(egress().find("pref 1 "), std::string::npos) << egress();
            EXPECT_EQ(egress().find("korvane_egress"), std::string::npos) << egress();
            // The hook was the administrator's, so it stays after the removal and after the
            // detach.
            EXPECT_TRUE(has_hook());
            obj.reset();
            EXPECT_TRUE(has_hook());
        }
    });
}
