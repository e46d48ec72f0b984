#pragma once
// The one error type of the file-access backend. The errors of the target,
// pattern, scan, preflight and policy modules travel inside it unchanged; at
// the backend's edge it becomes an environment incompatibility (the agent
// runs on with network filtering only) or an initialisation failure.

#include <cstdint>
#include <string>
#include <variant>

#include "backend/fs_lsm/argv_pattern.hpp"
#include "backend/fs_lsm/io_error.hpp"
#include "backend/fs_lsm/policy.hpp"
#include "backend/fs_lsm/preflight.hpp"
#include "backend/fs_lsm/proc_scan.hpp"
#include "backend/mod/error.hpp"
#include "util/error.hpp"

namespace korvane::fs_lsm {

// Name of the eBPF loader in Loader/Program/Map messages.
inline constexpr const char* LOADER_NAME = "libbpf";

struct InodeTrackError {
    enum class Kind { NoParent, NoBasename, Canonicalize, OpenParent, Stat };
    Kind kind = Kind::Stat;
    std::string path;
    IoError io;  // Canonicalize, OpenParent, Stat
};
std::string fmt_inode_track_error(const InodeTrackError& e);

struct CgroupTrackError {
    enum class Kind { NotUnifiedV2, StatfsFailed, ProcSelfCgroupUnreadable, PathHasNul, NameToHandleAt, ShortHandle };
    Kind kind = Kind::NotUnifiedV2;
    std::string text;  // NotUnifiedV2: diagnosis; others: path
    IoError io;
    std::uint32_t handle_len = 0;  // ShortHandle
};
std::string fmt_cgroup_error(const CgroupTrackError& e);

struct FsEventReaderError {
    enum class Kind { OnlineCpus, PerfBufferOpen };
    Kind kind = Kind::OnlineCpus;
    std::string text;  // OnlineCpus: failure text; PerfBufferOpen: the loader's error
    std::uint32_t cpu = 0;
};
std::string fmt_perf_setup_error(const FsEventReaderError& e);

struct LoaderFailure { std::string text; };
struct ProgramFailure { std::string text; };
struct MapFailure { std::string text; };
struct PathTooLong { std::size_t length = 0; std::size_t limit = 256; };
struct NoCachedRules {};
struct NotStarted {};

struct FsLsmError {
    std::variant<PreflightError, InodeTrackError, CgroupTrackError, ProcScanError, ArgvPatternError,
                 FsEventReaderError, PolicyCompileError, LoaderFailure, ProgramFailure, MapFailure, PathTooLong,
                 NoCachedRules, IoError, NotStarted>
        v;

    FsLsmError() : v(NotStarted{}) {}
    template <class T>
    FsLsmError(T x) : v(std::move(x)) {}  // NOLINT: every payload converts implicitly

    template <class T>
    const T* get() const { return std::get_if<T>(&v); }

    // Only the kernel-support preflight failures count as an incompatible
    // environment; everything else stops the agent.
    bool is_environment_incompatible() const;
};

std::string fmt_fs_lsm_error(const FsLsmError& e);

inline FsLsmError loader_error(std::string text) { return LoaderFailure{std::move(text)}; }
inline FsLsmError program_error(std::string text) { return ProgramFailure{std::move(text)}; }
inline FsLsmError map_error(std::string text) { return MapFailure{std::move(text)}; }

// Fixed texts of the start sequence.
inline constexpr const char* PROBE_PROGRAM_MISSING_TEXT =
    "korvane_probe_lsm program not found in BPF object — build mismatch?";
std::string probe_load_failed_text(const std::string& loader_error);
std::string probe_attach_failed_text(const std::string& loader_error);
std::string nsec_per_tick_readback_text(std::uint64_t written, std::uint64_t read);
std::string map_missing_text(std::string_view map);        // "... map not found ..." as the start sequence words it
std::string program_missing_text(std::string_view program);

// At the backend's edge: EnvironmentIncompatible for the kernel-support
// preflight failures, InitError for everything else; both carry the display
// text of the whole error.
backend::BackendError backend_error_from_fs_lsm(FsLsmError e);

// The display text as a korvane::Error value.
inline Error to_error(const FsLsmError& e) { return Error(fmt_fs_lsm_error(e)); }

}  // namespace korvane::fs_lsm
