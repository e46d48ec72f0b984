// Placeholder constructor until the ebpf backend lands; its folder replaces
// this file with the real one.
#include "backend/mod/create.hpp"

namespace korvane::backend {

CreateResult build_ebpf_backend(BackendArgs) {
    return Unexpected(BackendError::not_available("ebpf backend is not built into this agent"));
}

}  // namespace korvane::backend
