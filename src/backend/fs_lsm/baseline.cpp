#include "backend/fs_lsm/baseline.hpp"

namespace korvane::fs_lsm {

namespace {
constexpr BaselineEntry allow(std::string_view p) { return {p, Policy::Allow}; }
}  // namespace

// Program directories (/usr/bin/, /bin/, ...), /etc/shadow and /proc/ as a
// whole are deliberately absent; /proc/self/ is in because the kernel side
// rewrites a task's own /proc/<pid>/ to it.
const std::array<BaselineEntry, SYSTEM_BASELINE_LEN> SYSTEM_BASELINE = {{
    // dynamic linker and libraries
    allow("/lib/"),
    allow("/lib64/"),
    allow("/usr/lib/"),
    allow("/usr/lib64/"),
    allow("/etc/ld.so.cache"),
    allow("/etc/ld.so.preload"),
    allow("/etc/ld.so.conf.d/"),
    // name service and resolver
    allow("/etc/nsswitch.conf"),
    allow("/etc/resolv.conf"),
    allow("/etc/hosts"),
    allow("/etc/host.conf"),
    allow("/etc/gai.conf"),
    allow("/etc/services"),
    allow("/etc/protocols"),
    allow("/etc/networks"),
    allow("/etc/passwd"),
    allow("/etc/group"),
    allow("/etc/machine-id"),
    allow("/etc/os-release"),
    allow("/etc/hostname"),
    // certificate stores
    allow("/etc/ssl/"),
    allow("/usr/share/ca-certificates/"),
    allow("/etc/pki/tls/"),
    allow("/etc/pki/ca-trust/"),
    // locale and time zone
    allow("/usr/lib/locale/"),
    allow("/usr/share/locale/"),
    allow("/usr/share/locale-langpack/"),
    allow("/etc/locale.alias"),
    allow("/usr/share/zoneinfo/"),
    allow("/etc/localtime"),
    // device nodes
    allow("/dev/null"),
    allow("/dev/zero"),
    allow("/dev/urandom"),
    allow("/dev/random"),
    allow("/dev/tty"),
    // process and kernel information
    allow("/proc/cpuinfo"),
    allow("/proc/meminfo"),
    allow("/proc/stat"),
    allow("/proc/uptime"),
    allow("/proc/loadavg"),
    allow("/proc/mounts"),
    allow("/proc/filesystems"),
    allow("/proc/sys/kernel/"),
    allow("/proc/sys/net/core/"),
    allow("/proc/sys/vm/"),
    allow("/proc/self/"),
    // system topology
    allow("/sys/devices/system/"),
    allow("/sys/fs/cgroup/"),
}};

std::vector<std::pair<std::string, Policy>> system_baseline_rules() {
    std::vector<std::pair<std::string, Policy>> out;
    out.reserve(SYSTEM_BASELINE.size());
    for (const auto& e : SYSTEM_BASELINE) out.emplace_back(std::string(e.path), e.action);
    return out;
}

}  // namespace korvane::fs_lsm
