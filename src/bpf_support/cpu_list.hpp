#pragma once
// The CPUs a per-CPU reader opens rings for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/host_paths.hpp"

namespace korvane::bpf {

// "0-3,5,7-8" -> 0,1,2,3,5,7,8
Expected<std::vector<std::uint32_t>, std::string> parse_cpu_list(std::string_view text);

// The online CPUs from the host's sysfs file; the error names the file.
Expected<std::vector<std::uint32_t>, std::string> online_cpus(const HostPaths& host = HostPaths::system());

}  // namespace korvane::bpf
