#pragma once
// What the VM tests share about the guest and the probe they run there.

#include <fstream>
#include <string>
#include <vector>

namespace korvane::test {

inline bool bpf_lsm_active() {
    std::ifstream in("/sys/kernel/security/lsm");
    std::string s;
    std::getline(in, s);
    return ("," + s + ",").find(",bpf,") != std::string::npos;
}

// The probe's arguments that run `args` in the cgroup directory `cg`, from an
// exec made there (the probe joins it first).
inline std::vector<std::string> probe_in_cgroup(const std::string& cg, std::vector<std::string> args) {
    args.insert(args.begin(), {"join", cg + "/cgroup.procs", "exec", KORVANE_VM_PROBE});
    return args;
}

}  // namespace korvane::test
