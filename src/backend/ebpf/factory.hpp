#pragma once
// The "ebpf" backend's constructor, for the start command's backend factories;
// called only once the host was found to support eBPF.

#include "backend/mod/create.hpp"

namespace korvane::backend {

CreateResult new_ebpf_backend(BackendArgs args);

}  // namespace korvane::backend
