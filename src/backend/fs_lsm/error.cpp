/*
 * Turns the backend's error values into text for operators and sorts the combined error into the
 * backend's two error classes. Each per-module formatter switches on its kind. fmt_fs_lsm_error
 * visits the variant and prefixes the module's name. backend_error_from_fs_lsm pairs that text
 * with is_environment_incompatible to choose between an environment error and an init error. The
 * other functions build fixed texts for the start sequence.
 */
#include "backend/fs_lsm/error.hpp"

#include <fmt/format.h>

namespace korvane::fs_lsm {

// The switch covers every Kind; the fallback return is reached only for a value outside the enum.
std::string fmt_inode_track_error(const InodeTrackError& e) {
    using K = InodeTrackError::Kind;
    switch (e.kind) {
        case K::NoParent: return fmt::format("fs_lsm: target binary {} has no parent directory (cannot watch root)", e.path);
        case K::NoBasename:
            return fmt::format("fs_lsm: target binary {} has no basename (path ended in `..` or `/`)", e.path);
        // io is filled only for Canonicalize, OpenParent and Stat, so only those messages print
        // it.
        case K::Canonicalize: return fmt::format("fs_lsm: cannot canonicalize target binary {}: {}", e.path, e.io.display());
        case K::OpenParent: return fmt::format("fs_lsm: cannot open parent directory {} as O_PATH: {}", e.path, e.io.display());
        case K::Stat: return fmt::format("fs_lsm: cannot stat target binary {}: {}", e.path, e.io.display());
    }
    return "inode tracker error";
}

// text holds the diagnosis for NotUnifiedV2 and the path for the other kinds.
std::string fmt_cgroup_error(const CgroupTrackError& e) {
    using K = CgroupTrackError::Kind;
    switch (e.kind) {
        case K::NotUnifiedV2:
            return "fs_lsm.target_cgroups requires a unified cgroup v2 host. This host appears to be using cgroup v1 "
                   "or hybrid mode. To switch, set `systemd.unified_cgroup_hierarchy=1` on the kernel command line "
                   "and reboot, or remove any explicit `systemd.unified_cgroup_hierarchy=0` override your distro "
                   "defaults to. Diagnosis: " +
                   e.text;
        // The message names the default root even when CgroupEnv pointed root elsewhere.
        case K::StatfsFailed: return "fs_lsm: cannot statfs /sys/fs/cgroup: " + e.io.display();
        case K::ProcSelfCgroupUnreadable: return "fs_lsm: cannot read /proc/self/cgroup: " + e.io.display();
        case K::PathHasNul: return fmt::format("fs_lsm: cgroup path {} contains a NUL byte", e.text);
        case K::NameToHandleAt: return fmt::format("fs_lsm: name_to_handle_at({}) failed: {}", e.text, e.io.display());
        // handle_len carries the byte count the kernel returned, which is below 8 here.
        case K::ShortHandle:
            return fmt::format(
                "fs_lsm: kernfs handle for {} is {} bytes (expected ≥ 8). This means the kernel returned a shorter "
                "file_handle payload than the cgroup v2 layout we expect. Refusing to read zero-padding as the "
                "cgroup id — bpf_get_current_cgroup_id() would not match.",
                e.text, e.handle_len);
    }
    return "cgroup tracker error";
}

std::string fmt_perf_setup_error(const FsEventReaderError& e) {
    // Any kind other than OnlineCpus is treated as a per-CPU perf buffer failure, and cpu names
    // that CPU.
    if (e.kind == FsEventReaderError::Kind::OnlineCpus) return "fs_lsm: cannot enumerate online CPUs: " + e.text;
    return fmt::format("fs_lsm: cannot open perf buffer for cpu {}: {}", e.cpu, e.text);
}

bool FsLsmError::is_environment_incompatible() const {
    // get yields null unless the variant holds a PreflightError, so every other alternative
    // reports false.
    const auto* p = get<PreflightError>();
    return p && p->is_environment_incompatible();
}

std::string fmt_fs_lsm_error(const FsLsmError& e) {
    // std::visit needs one overload for each alternative, so a new variant member fails to compile
    // until an operator is added here.
    struct Visitor {
        std::string operator()(const PreflightError& x) const { return "preflight: " + fmt_preflight_error(x); }
        std::string operator()(const InodeTrackError& x) const { return "inode tracker: " + fmt_inode_track_error(x); }
        std::string operator()(const CgroupTrackError& x) const { return "cgroup tracker: " + fmt_cgroup_error(x); }
        std::string operator()(const ProcScanError& x) const { return "proc scan: " + fmt_proc_scan_error(x); }
        std::string operator()(const ArgvPatternError& x) const { return "argv pattern: " + fmt_argv_pattern_error(x); }
        std::string operator()(const FsEventReaderError& x) const { return "fs_event reader: " + fmt_perf_setup_error(x); }
        std::string operator()(const PolicyCompileError& x) const {
            return "policy encoder: " + fmt_policy_compile_error(x);
        }
        // Loader, program and map failures are prefixed with LOADER_NAME, giving e.g. "libbpf:
        // ..." for a LoaderFailure.
        std::string operator()(const LoaderFailure& x) const { return fmt::format("{}: {}", LOADER_NAME, x.text); }
        std::string operator()(const ProgramFailure& x) const { return fmt::format("{} program: {}", LOADER_NAME, x.text); }
        std::string operator()(const MapFailure& x) const { return fmt::format("{} map error: {}", LOADER_NAME, x.text); }
        std::string operator()(const PathTooLong& x) const {
            return fmt::format("path too long for BPF map ({} > {})", x.length, x.limit);
        }
        std::string operator()(const NoCachedRules&) const {
            return "korvane client returned no cached rules — local mode startup race?";
        }
        std::string operator()(const IoError& x) const { return "io: " + x.display(); }
        std::string operator()(const NotStarted&) const { return "backend not started yet"; }
    };
    return std::visit(Visitor{}, e.v);
}

backend::BackendError backend_error_from_fs_lsm(FsLsmError e) {
    // The text is built before classification and is the same for both classes.
    std::string text = fmt_fs_lsm_error(e);
    if (e.is_environment_incompatible()) return backend::BackendError::environment(std::move(text));
    return backend::BackendError::init(std::move(text));
}

std::string probe_load_failed_text(const std::string& loader_error) {
    return fmt::format(
        "BPF LSM probe-load failed: {} — kernel may lack CONFIG_BPF_LSM=y or `bpf` may be missing from the active LSM "
        "list (check /sys/kernel/security/lsm and the kernel cmdline `lsm=` parameter)",
        loader_error);
}

std::string probe_attach_failed_text(const std::string& loader_error) {
    return fmt::format(
        "BPF LSM probe-attach failed: {} — kernel reports BPF LSM is in the active list but the actual attach syscall "
        "was rejected. This is unusual; check dmesg for verifier messages",
        loader_error);
}

std::string nsec_per_tick_readback_text(std::uint64_t written, std::uint64_t read) {
    return fmt::format(
        "nsec_per_tick_map readback failed: wrote {}, read back {}. This is a structural inconsistency in the libbpf "
        "map layer — refusing to start rather than running the BPF program with a silently-wrong PID-reuse tolerance "
        "window.",
        written, read);
}

// Example: "nsec_per_tick_map" gets the fixed text, "target_cgroup_ids" gives "target_cgroup_ids
// map not found in BPF object", and a name without the prefix gets only "map not found".
std::string map_missing_text(std::string_view map) {
    // The target maps say "in BPF object"; the policy and counter maps do not.
    if (map == "nsec_per_tick_map") return "nsec_per_tick_map not found in BPF object";
    if (map.starts_with("target_")) return fmt::format("{} map not found in BPF object", map);
    return fmt::format("{} map not found", map);
}

std::string program_missing_text(std::string_view program) {
    // Only the probe program gets the fixed build-mismatch text; every other name gets the generic
    // form.
    if (program == "korvane_probe_lsm") return PROBE_PROGRAM_MISSING_TEXT;
    return fmt::format("{} program not found", program);
}

}  // namespace korvane::fs_lsm
