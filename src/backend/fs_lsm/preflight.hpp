#pragma once
// Checks before the file-access kernel object is loaded: that the agent and
// its ancestors would not confine themselves, and that the kernel can host
// the programs (BPF LSM active, kernel BTF present, bpf_loop available).

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "backend/fs_lsm/io_error.hpp"
#include "util/expected.hpp"
#include "util/host_paths.hpp"

namespace korvane::fs_lsm {

struct PreflightError {
    enum class Kind {
        NotRoot,
        SelfInTargets,
        AncestorInTargets,
        SelfExeUnreadable,
        Canonicalize,
        BpfLsmNotEnabled,
        SecurityfsUnreadable,
        BtfMissing,
        BtfStat,
        BpfLoopUnsupported,
    };
    explicit PreflightError(Kind k = Kind::NotRoot) : kind(k) {}
    Kind kind = Kind::NotRoot;
    std::uint32_t euid = 0;  // NotRoot
    std::uint32_t pid = 0;   // AncestorInTargets
    std::string path;        // SelfInTargets, AncestorInTargets (exe), Canonicalize
    std::string text;        // BpfLsmNotEnabled (lsm list), BpfLoopUnsupported (release)
    IoError io;              // SelfExeUnreadable, Canonicalize, SecurityfsUnreadable, BtfStat

    // The kernel lacks what the programs need: the agent can go on without
    // file-access control.
    bool is_environment_incompatible() const;
};

std::string fmt_preflight_error(const PreflightError& e);

struct BpfLoopProbeResult {
    int ret = -1;  // program fd (already closed) or -1
    int err = 0;   // errno when ret < 0
    std::string verifier_log;
};

// Loads the seven-instruction bpf_loop probe (BPF_PROG_TYPE_KPROBE) and closes
// the program at once.
BpfLoopProbeResult run_bpf_loop_probe();

// True when the verifier log says the helper is unknown to this kernel.
bool bpf_loop_missing_in_log(std::string_view log);

std::optional<std::string> kernel_release();
inline constexpr const char* UNKNOWN_RELEASE_TEXT = "<unknown>";

// Seams: real host by default; tests point them elsewhere.
struct PreflightEnv {
    HostPaths paths = HostPaths::system();
    std::function<uid_t()> euid = [] { return ::geteuid(); };
    std::function<pid_t()> self_pid = [] { return ::getpid(); };
    std::function<BpfLoopProbeResult()> probe_bpf_loop = run_bpf_loop_probe;
    std::function<std::optional<std::string>()> release = kernel_release;
};

Expected<void, PreflightError> check_self_protection(std::span<const std::string> target_binaries,
                                                     const PreflightEnv& env = {});
Expected<void, PreflightError> check_kernel_support(const PreflightEnv& env = {});

}  // namespace korvane::fs_lsm
