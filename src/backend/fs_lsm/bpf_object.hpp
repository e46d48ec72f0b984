#pragma once
// Owner of the loaded file-access kernel object (carried in the executable as
// a libbpf skeleton): loading, the probe attachment, the attachments of the
// working programs and typed handles on its maps. Destroying it detaches
// every program and frees the maps that nothing else holds.

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "bpf_support/map_handle.hpp"
#include "backend/fs_lsm/error.hpp"
#include "util/expected.hpp"

struct fs_lsm_bpf;
struct bpf_link;
struct bpf_program;

namespace korvane::fs_lsm {

enum class FsProgram : std::size_t {
    ProbeLsm,
    SysEnterExecve,
    BprmCheckSecurity,
    SchedProcessFork,
    TaskNewtask,
    SchedProcessExit,
    PtraceAccessCheck,
    FileOpen,
    Count_
};

// The working programs in attach order: the two that refuse come last, once
// every program that passes a tag on is in place; korvane_file_open last.
inline constexpr std::array<FsProgram, 7> FS_ATTACH_ORDER = {
    FsProgram::SysEnterExecve,   FsProgram::BprmCheckSecurity, FsProgram::SchedProcessFork,
    FsProgram::TaskNewtask,      FsProgram::SchedProcessExit,  FsProgram::PtraceAccessCheck,
    FsProgram::FileOpen};
inline constexpr FsProgram FS_FIRST_REFUSING = FsProgram::PtraceAccessCheck;

// The maps user space reads or writes (the scratch maps are the programs' own).
struct FsMaps {
    bpf::MapHandle target_inodes;
    bpf::MapHandle target_cgroup_ids;
    bpf::MapHandle target_pids;
    bpf::MapHandle nsec_per_tick;
    bpf::MapHandle tagged_tasks;
    bpf::MapHandle target_argv_patterns;
    bpf::MapHandle exact_paths;
    bpf::MapHandle prefix_trie_a;
    bpf::MapHandle prefix_trie_b;
    bpf::MapHandle trie_selector;
    bpf::MapHandle open_counter;
    bpf::MapHandle deny_counter;
    bpf::MapHandle tail_dirty_counter;
    bpf::MapHandle throttle_drop_counter;
    bpf::MapHandle events;
};

class FsLsmObject {
public:
    // Opens and loads every program and map against the running kernel's BTF.
    // With a pin path, tagged_tasks is the map pinned there by an earlier run
    // (tags of running processes survive a restart of the agent), or a new
    // one pinned there; a pinned map of another shape is replaced.
    static Expected<std::unique_ptr<FsLsmObject>, FsLsmError> load(
        const std::filesystem::path& tags_pin = {});

    // True when tagged_tasks was taken over from an earlier run.
    bool tags_reused() const { return tags_reused_; }
    // Removes the pin (and its folder when empty): the tags end with this
    // object. Never fails; errors are logged.
    void unpin_tags();

    FsLsmObject(const FsLsmObject&) = delete;
    FsLsmObject& operator=(const FsLsmObject&) = delete;
    ~FsLsmObject();

    // Attaches korvane_probe_lsm to file_open and detaches it at once: proof
    // that this kernel really runs BPF LSM programs.
    Expected<void, FsLsmError> probe_lsm();

    // Attaches one working program; the link lives as long as this object.
    Expected<void, FsLsmError> attach(FsProgram p);
    Expected<void, FsLsmError> attach_all();
    bool attached(FsProgram p) const;
    void detach_all();

    // Where the program attaches, as its section names it, e.g. "lsm/file_open".
    std::string_view attach_point(FsProgram p) const;

    const FsMaps& maps() const { return maps_; }

private:
    FsLsmObject() = default;
    bpf_program* program(FsProgram p) const;
    fs_lsm_bpf* skel_ = nullptr;
    FsMaps maps_;
    std::filesystem::path tags_pin_;
    bool tags_reused_ = false;
    std::array<bpf_link*, static_cast<std::size_t>(FsProgram::Count_)> links_{};
};

// Writes one path into a 256-byte key (zero padded); false when it does not fit.
bool encode_path_key(std::string_view path, std::uint8_t (&key)[256]);

}  // namespace korvane::fs_lsm
