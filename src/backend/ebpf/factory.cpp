/*
 * Builds the eBPF backend from the moved arguments and returns it wrapped as a CreateResult.
 */
#include "backend/ebpf/factory.hpp"

#include "backend/ebpf/ebpf_backend.hpp"

namespace korvane::backend {

CreateResult new_ebpf_backend(BackendArgs args) {
    return CreateResult(std::make_unique<EbpfBackend>(std::move(args)));
}

}  // namespace korvane::backend
