/*
 * Builds what the backend kernel tests share: the name a parameterised case carries, the arguments
 * and fake rules a backend runs with, a backend of either kind started and waited on, and the
 * fixture's namespace pair with test servers on both address families.
 */
#include "support/backend_fixture.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "backend/ebpf/ebpf_backend.hpp"
#include "backend/nfqueue/nfqueue_backend.hpp"

namespace korvane::test {

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Nfqueue ? "nfqueue" : "ebpf";
}

backend::BackendArgs backend_args(std::shared_ptr<backend::DecisionClient> client) {
    backend::BackendArgs a;
    a.queue_num = 100;
    a.client = std::move(client);
    a.options.dns_redirect = boost::asio::ip::make_address_v4("127.127.127.127");
    a.options.dns_ttl = 1;
    return a;
}

std::shared_ptr<FakeRuleClient> default_rules() {
    auto c = std::make_shared<FakeRuleClient>();
    c->allow = {{"allowed.test", true}, {"tls-allowed.test", true}, {"denied.test", false}};
    c->default_allow = false;
    c->rejection_message = "Blocked by the test";
    return c;
}

std::unique_ptr<RunningBackend> start_backend(Backend kind, backend::BackendArgs args) {
    if (kind == Backend::Nfqueue) return run_backend(std::make_unique<backend::NfqueueBackend>(std::move(args)));
    // Only the eBPF backend needs an interface; the nfqueue branch has already returned with the
    // arguments unchanged.
    args.interface = "kvc0";
    return run_backend(std::make_unique<backend::EbpfBackend>(std::move(args)));
}

void BackendKernelTest::SetUp() {
    // GTEST_SKIP inside SetUp skips the test body, so pair_ and servers_ stay null for skipped
    // tests.
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    // path_ is read here, so a subclass must set it before SetUp runs.
    pair_ = std::make_unique<NetnsPair>(path_);
    servers_ = std::make_unique<TestServers>(pair_->server(), std::vector<std::string>{kServer, kServer6});
}

}  // namespace korvane::test
