// Backend selection, the eBPF availability test and interface detection,
// against files in a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/mod/create.hpp"
#include "support/temp_host.hpp"

using namespace korvane::backend;
namespace fs = std::filesystem;

namespace {

// Keeps the name and arguments that a factory received, so a test can see which factory
// create_backend chose and what it passed. run and stop do nothing.
class FakeBackend : public FilterBackend {
public:
    explicit FakeBackend(std::string name, BackendArgs args) : name_(std::move(name)), args_(std::move(args)) {}
    std::string_view name() const override { return name_; }
    asio::awaitable<BackendResult> run(std::shared_ptr<korvane::ShutdownWatch>) override { co_return BackendResult{}; }
    asio::awaitable<BackendResult> stop() override { co_return BackendResult{}; }
    // The counters are never touched, so the snapshot is all zeros, as PassesArgumentsThrough
    // expects.
    BackendStats stats() const override { return counters_.snapshot(); }
    const BackendArgs& args() const { return args_; }

private:
    std::string name_;
    BackendArgs args_;
    StatsCounters counters_;
};

BackendFactories fakes() {
    BackendFactories f;
    f.nfqueue = [](BackendArgs a) -> CreateResult { return BackendPtr(new FakeBackend("nfqueue", std::move(a))); };
    f.ebpf = [](BackendArgs a) -> CreateResult { return BackendPtr(new FakeBackend("ebpf", std::move(a))); };
    return f;
}

// kernel() writes the release string and creates or removes sys/fs/bpf under the temporary root.
// The eBPF check reads both.
struct Host : korvane::test::TempHost {
    const korvane::HostPaths& paths = TempHost::paths();
    const fs::path net_route = "proc/net/route";
    void kernel(std::string_view release, bool bpffs) {
        write("proc/sys/kernel/osrelease", release);
        if (bpffs) mkdir("sys/fs/bpf");
        else fs::remove_all(root() / "sys/fs/bpf");
    }
};

// Yields the backend's name on success or the error text on failure, so one EXPECT_EQ covers both
// outcomes.
std::string created(const CreateResult& r) { return r ? std::string(r.value()->name()) : r.error().message(); }

}  // namespace

// Names are matched without regard to case ("AUTO", "NfQueue", "EBPF") but are not trimmed ("
// nfqueue" is unknown). On 4.19 with bpffs, "auto" gives nfqueue and "ebpf" fails. On 5.10 with
// bpffs, "auto" gives ebpf. On 6.8 without bpffs, "auto" falls back to nfqueue, so both the
// release and the bpffs directory count.
TEST(CreateBackend, ByName) {
    Host h;
    h.kernel("4.19.0-18-amd64\n", true);
    EXPECT_EQ(created(create_backend("AUTO", "", 100, nullptr, {}, fakes(), h.paths)), "nfqueue");
    EXPECT_EQ(created(create_backend("NfQueue", "", 100, nullptr, {}, fakes(), h.paths)), "nfqueue");
    EXPECT_EQ(created(create_backend("ebpf", "", 100, nullptr, {}, fakes(), h.paths)),
              "Backend not available: eBPF not available on this system (requires Linux 5.x+ with BPF support)");
    h.kernel("5.10.0\n", true);
    EXPECT_EQ(created(create_backend("auto", "", 100, nullptr, {}, fakes(), h.paths)), "ebpf");
    EXPECT_EQ(created(create_backend("EBPF", "", 100, nullptr, {}, fakes(), h.paths)), "ebpf");
    h.kernel("6.8.0\n", false);
    EXPECT_EQ(created(create_backend("auto", "", 100, nullptr, {}, fakes(), h.paths)), "nfqueue");

    auto bad = create_backend("iptables", "", 100, nullptr, {}, fakes(), h.paths);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Backend not available: Unknown backend: iptables");
    // debug() gives the variant name with the quoted detail, while message() gives the readable
    // form.
    EXPECT_EQ(bad.error().debug(), "NotAvailable(\"Unknown backend: iptables\")");
    EXPECT_EQ(created(create_backend(" nfqueue", "", 100, nullptr, {}, fakes(), h.paths)),
              "Backend not available: Unknown backend:  nfqueue");
}

TEST(CreateBackend, PassesArgumentsThrough) {
    Host h;
    BackendOptions o;
    o.cache_max_entries = 7;
    o.target_cgroups = {"agents"};
    auto r = create_backend("nfqueue", "eth9", 321, nullptr, o, fakes(), h.paths);
    ASSERT_TRUE(r);
    // The cast holds because every factory in fakes() builds a FakeBackend.
    auto* b = static_cast<FakeBackend*>(r.value().get());
    EXPECT_EQ(b->args().interface, "eth9");
    EXPECT_EQ(b->args().queue_num, 321);
    EXPECT_EQ(b->args().options.cache_max_entries, 7u);
    EXPECT_EQ(b->args().options.target_cgroups, std::vector<std::string>{"agents"});
    EXPECT_EQ(b->stats(), (BackendStats{0, 0, 0}));
}

TEST(BackendErrors, Texts) {
    EXPECT_EQ(BackendError::init("x").message(), "Failed to initialize backend: x");
    EXPECT_EQ(BackendError::environment("y").message(), "Backend cannot run on this kernel/environment: y");
    EXPECT_EQ(BackendError::io(std::make_error_code(std::errc::permission_denied)).message(),
              "IO error: Permission denied");
    // Inside debug(), quotes and newlines of the detail are escaped.
    EXPECT_EQ(BackendError::init("a \"b\"\n").debug(), "InitError(\"a \\\"b\\\"\\n\")");
    EXPECT_EQ(BackendError::init("x").to_error().message(), "Failed to initialize backend: x");
}

// The route table is read first. The "ens3" line has destination 00000000 and wins even though the
// "eth0" line, ending in CRLF, comes first. With no usable route line, the interface list is used:
// eth1 is the only entry whose flags are true, false, true. Removing it leaves no candidate.
TEST(DetectInterface, RouteTableThenInterfaces) {
    Host h;
    std::vector<NetInterface> itfs = {{"lo", true, true, true}, {"eth0", false, false, true},
                                      {"wlan0", true, false, false}, {"eth1", true, false, true}};
    auto list = [&] { return itfs; };
    h.write(h.net_route,
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
            "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\tFFFFFFFF\r\n"
            "ens3\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n");
    EXPECT_EQ(detect_interface(h.paths, list), "ens3");
    h.write(h.net_route, "Iface\tDestination\n");
    EXPECT_EQ(detect_interface(h.paths, list), "eth1");
    h.write(h.net_route, "eth0 00000000\n");  // the only line is the header
    EXPECT_EQ(detect_interface(h.paths, list), "eth1");
    // A missing route file also falls back to the interface list.
    fs::remove(h.root() / h.net_route);
    EXPECT_EQ(detect_interface(h.paths, list), "eth1");
    itfs.pop_back();
    EXPECT_EQ(detect_interface(h.paths, list), std::nullopt);
}

// In Local mode the fallback is default_policy, and only an IPv4 redirect address is accepted
// ("::1" gives none). In Backend mode the fallback comes from the korvane section. An unparsable
// address leaves no redirect and writes a text into the optional error string. With DNS blocking
// disabled there is no redirect, even for a valid address.
TEST(BackendOptions, FromConfig) {
    korvane::Config c;
    c.agent.mode = korvane::AgentMode::Local;
    c.default_policy = korvane::Policy::Allow;
    c.agent.dns_blocking.redirect_ip = "127.127.127.127";
    auto o = backend_options_from_config(c);
    EXPECT_EQ(o.fallback_policy, korvane::Policy::Allow);
    ASSERT_TRUE(o.dns_redirect);
    EXPECT_EQ(o.dns_redirect->to_string(), "127.127.127.127");
    c.agent.dns_blocking.redirect_ip = "::1";
    EXPECT_FALSE(backend_options_from_config(c).dns_redirect);

    c.agent.mode = korvane::AgentMode::Backend;
    c.korvane = korvane::KorvaneConfig{};
    c.korvane->fallback_policy = korvane::Policy::Deny;
    c.agent.dns_blocking.redirect_ip = "not-an-ip";
    std::string bad;
    o = backend_options_from_config(c, &bad);
    EXPECT_EQ(o.fallback_policy, korvane::Policy::Deny);
    EXPECT_FALSE(o.dns_redirect);
    EXPECT_FALSE(bad.empty());
    c.agent.dns_blocking.enabled = false;
    c.agent.dns_blocking.redirect_ip = "10.0.0.1";
    EXPECT_FALSE(backend_options_from_config(c).dns_redirect);
}
