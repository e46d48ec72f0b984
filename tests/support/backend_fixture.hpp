#pragma once
// What the kernel tests of the two network backends share: a client and a
// server namespace with the test servers, the rules and arguments they run
// with, and a backend of either kind started in the client namespace.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/mod/filter_backend.hpp"
#include "support/netns.hpp"
#include "support/queue_backend_harness.hpp"
#include "support/test_servers.hpp"

namespace korvane::test {

// The server namespace's addresses, where TestServers listen.
inline constexpr const char* kServer = NetnsPair::kServerV4;
inline constexpr const char* kServer6 = NetnsPair::kServerV6;

// The backends that serve the steered queue; a table of cases runs over both.
enum class Backend { Nfqueue, Ebpf };

// "nfqueue" or "ebpf": the name a parameterised case carries.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info);

// Queue 100, the client given, DNS blocking towards 127.127.127.127 with a TTL of 1.
backend::BackendArgs backend_args(std::shared_ptr<backend::DecisionClient> client);

// "allowed.test" and "tls-allowed.test" allowed, "denied.test" and the rest
// denied with the rejection message "Blocked by the test".
std::shared_ptr<FakeRuleClient> default_rules();

// Starts `backend` (a NfqueueBackend or an EbpfBackend the caller keeps a
// pointer to) and returns once it serves (or its run failed).
template <class B>
std::unique_ptr<RunningBackend> run_backend(std::unique_ptr<B> backend) {
    auto* raw = backend.get();
    return std::make_unique<RunningBackend>(std::move(backend), [raw] { return raw->serving(); });
}

// Starts a backend of `kind` in the calling thread's namespace and returns
// once it serves (or its run failed); the "ebpf" classifier goes on the
// client's link of a NetnsPair.
std::unique_ptr<RunningBackend> start_backend(Backend kind, backend::BackendArgs args);

// A NetnsPair with TestServers on the server's IPv4 and IPv6 addresses;
// skipped where network namespaces cannot be made.
class BackendKernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Set before SetUp for a router between client and server.
    NetnsPair::Path path_ = NetnsPair::Path::Direct;
    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<TestServers> servers_;
};

}  // namespace korvane::test
