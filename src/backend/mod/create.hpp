#pragma once
// Choosing and building the network backend, and the host tests behind it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod/filter_backend.hpp"
#include "backend/mod/ebpf_available.hpp"
#include "util/host_paths.hpp"

namespace korvane::backend {

struct NetInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    bool has_address = false;
};

// The host's interfaces in system order (getifaddrs).
std::vector<NetInterface> list_net_interfaces();

// Default-route interface from the route table (proc/net/route), else the
// first up, non-loopback interface with an address, else none.
std::optional<std::string> detect_interface(
    const HostPaths& paths = HostPaths::system(),
    const std::function<std::vector<NetInterface>()>& interfaces = list_net_interfaces);

using BackendPtr = std::unique_ptr<FilterBackend>;
using CreateResult = Expected<BackendPtr, BackendError>;

// The constructors of the two backends, given by whoever links them (the
// start command, from each backend's own factory header; tests, fakes). The
// ebpf one is called only after the availability test passed.
struct BackendFactories {
    std::function<CreateResult(BackendArgs)> nfqueue;
    std::function<CreateResult(BackendArgs)> ebpf;
};

// Fails with NotAvailable when eBPF is not available, else builds.
CreateResult create_ebpf_backend(BackendArgs args, const BackendFactories& factories,
                              const HostPaths& paths = HostPaths::system());

// name: "nfqueue", "ebpf" or "auto", ASCII case ignored.
CreateResult create_backend(std::string_view name, std::string interface, std::uint16_t queue_num,
                            std::shared_ptr<DecisionClient> client, BackendOptions options,
                            const BackendFactories& factories, const HostPaths& paths = HostPaths::system());

}  // namespace korvane::backend
