#pragma once
// libbpf's own messages go to the log under "korvane_agent::bpf": warnings
// at WARN, everything else at DEBUG.

namespace korvane::bpf {

// Installs the hook; call once at process start, before anything loads an
// object (libbpf keeps one hook per process).
void install_libbpf_log();

}  // namespace korvane::bpf
