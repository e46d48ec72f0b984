#pragma once
// Host test behind the "auto" backend choice and the system-information report.

#include "util/host_paths.hpp"

namespace korvane {

// True when the BPF file system's mount point exists and the kernel's major
// version (first dot-separated field of osrelease) is 5 or later. Never fails
// and writes no log line.
bool is_ebpf_available(const HostPaths& paths = HostPaths::system());

}  // namespace korvane
