/*
 * Loads the embedded file-access skeleton, optionally taking over or creating a pinned
 * tagged_tasks map, and owns the program links. load must succeed before any other member is used:
 * it fills skel_ and maps_, and program() reads skel_ through the PROGRAMS table. attach stores
 * each link in links_ at its enum index, and attach_all follows FS_ATTACH_ORDER. detach_all, which
 * the destructor also runs, destroys the links before the skeleton itself is destroyed.
 */
#include "backend/fs_lsm/bpf_object.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

#include "fs_lsm.skel.h"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace korvane::fs_lsm {

namespace {

// The skeleton's program of each FsProgram, in the enum's order.
using Programs = decltype(fs_lsm_bpf::progs);
// Member pointers into the skeleton's progs struct, indexed by FsProgram's value. The order must
// match the enum, or program() would hand out the wrong program for a name.
constexpr std::array<bpf_program* Programs::*, static_cast<std::size_t>(FsProgram::Count_)> PROGRAMS = {
    &Programs::korvane_probe_lsm,          &Programs::korvane_sys_enter_execve,
    &Programs::korvane_bprm_check_security, &Programs::korvane_sched_process_fork,
    &Programs::korvane_task_newtask,        &Programs::korvane_sched_process_exit,
    &Programs::korvane_ptrace_access_check, &Programs::korvane_file_open};

// Called only after a successful load. The arguments follow the field order of FsMaps, because
// aggregate initialisation is positional.
FsMaps maps_of(const fs_lsm_bpf& s) {
    using bpf::MapHandle;
    return FsMaps{MapHandle::of(s.maps.target_inodes),
                  MapHandle::of(s.maps.target_cgroup_ids),
                  MapHandle::of(s.maps.target_pids),
                  MapHandle::of(s.maps.nsec_per_tick_map),
                  MapHandle::of(s.maps.tagged_tasks),
                  MapHandle::of(s.maps.target_argv_patterns),
                  MapHandle::of(s.maps.fs_exact_paths),
                  MapHandle::of(s.maps.fs_prefix_trie_a),
                  MapHandle::of(s.maps.fs_prefix_trie_b),
                  MapHandle::of(s.maps.fs_trie_selector),
                  MapHandle::of(s.maps.fs_open_counter),
                  MapHandle::of(s.maps.fs_deny_counter),
                  MapHandle::of(s.maps.fs_tail_dirty_counter),
                  MapHandle::of(s.maps.fs_throttle_drop_counter),
                  MapHandle::of(s.maps.fs_events)};
}

// A map pinned by an earlier run is taken over only when it has the shape
// the programs expect; anything else at the pin is removed.
bool prepare_tags_pin(bpf_map* m, const std::filesystem::path& pin) {
    auto log = log::get("backend::fs_lsm::backend");
    // UniqueFd closes the descriptor on return; it is used only to read the pinned map's shape.
    const UniqueFd fd(bpf_obj_get(pin.c_str()));
    if (!fd.valid()) {
        // ENOENT means nothing is pinned yet, so the function returns false without unlinking. Any
        // other open error falls through to removing the pin.
        if (errno != ENOENT)
            log->warn("fs_lsm: cannot open pinned task tags {}: {} — replacing them", pin.string(), errno_text(errno));
        else
            return false;
    } else {
        bpf_map_info info{};
        std::uint32_t len = sizeof info;
        int r = bpf_obj_get_info_by_fd(fd.get(), &info, &len);
        // A pin is taken over only when its type, key size, value size and flags all equal the
        // skeleton's own definition.
        if (r == 0 && info.type == bpf_map__type(m) && info.key_size == bpf_map__key_size(m) &&
            info.value_size == bpf_map__value_size(m) && info.map_flags == bpf_map__map_flags(m))
            return true;
        log->warn("fs_lsm: pinned task tags {} do not fit this agent's programs — replacing them", pin.string());
    }
    // Removing the unreadable or mismatched pin lets the load create a new map and pin it at the
    // same path.
    if (::unlink(pin.c_str()) != 0 && errno != ENOENT)
        log->warn("fs_lsm: cannot remove pinned task tags {}: {}", pin.string(), errno_text(errno));
    return false;
}

}  // namespace

Expected<std::unique_ptr<FsLsmObject>, FsLsmError> FsLsmObject::load(const std::filesystem::path& tags_pin) {
    std::unique_ptr<FsLsmObject> obj(new FsLsmObject());
    obj->skel_ = fs_lsm_bpf__open();
    if (!obj->skel_) return Unexpected(loader_error("opening the embedded object failed: " + errno_text(errno)));
    // With an empty path, tagged_tasks is not pinned at all.
    if (!tags_pin.empty()) {
        bpf_map* tags = obj->skel_->maps.tagged_tasks;
        obj->tags_reused_ = prepare_tags_pin(tags, tags_pin);
        // libbpf takes the pinned map over, or pins the new one there
        // (creating the folder).
        if (int e = bpf_map__set_pin_path(tags, tags_pin.c_str()); e != 0)
            return Unexpected(loader_error("setting the pin path of tagged_tasks failed: " + errno_text(e)));
        obj->tags_pin_ = tags_pin;
    }
    // The pin path was set before this load because libbpf reuses or pins the map while loading.
    int err = fs_lsm_bpf__load(obj->skel_);
    if (err != 0) {
        // Tell a kernel that cannot load LSM programs at all apart from a
        // failure of the object itself: load the probe alone.
        fs_lsm_bpf* probe = fs_lsm_bpf__open();
        // If even the probe copy cannot be opened, the original loader error is returned.
        if (probe) {
            bpf_object* o = probe->obj;
            bpf_program* p = nullptr;
            bpf_object__for_each_program(p, o) {
                // Autoload stays on only for korvane_probe_lsm, so no other program is loaded into
                // the kernel.
                bpf_program__set_autoload(p, p == probe->progs.korvane_probe_lsm);
            }
            int perr = fs_lsm_bpf__load(probe);
            // The probe copy is destroyed before its result is checked, so it is freed on both
            // paths.
            fs_lsm_bpf__destroy(probe);
            // If the probe alone fails, the kernel cannot load LSM programs and the result is a
            // program error. If the probe loads, the full object was at fault and the loader error
            // below is returned.
            if (perr != 0) return Unexpected(program_error(probe_load_failed_text(os_error_text(perr))));
        }
        return Unexpected(loader_error("loading the object failed: " + errno_text(err)));
    }
    // The map handles are filled only after a successful load.
    obj->maps_ = maps_of(*obj->skel_);
    return obj;
}

void FsLsmObject::unpin_tags() {
    if (tags_pin_.empty()) return;
    auto log = log::get("backend::fs_lsm::backend");
    if (::unlink(tags_pin_.c_str()) != 0 && errno != ENOENT)
        log->warn("fs_lsm: cannot remove pinned task tags {}: {}", tags_pin_.string(), errno_text(errno));
    else
        log->debug("fs_lsm: removed pinned task tags {}", tags_pin_.string());
    ::rmdir(tags_pin_.parent_path().c_str());  // only when empty
    tags_pin_.clear();
}

FsLsmObject::~FsLsmObject() {
    // Links are destroyed before the skeleton that owns their programs.
    detach_all();
    if (skel_) fs_lsm_bpf__destroy(skel_);
}

Expected<void, FsLsmError> FsLsmObject::probe_lsm() {
    bpf_program* prog = program(FsProgram::ProbeLsm);
    if (!prog) return Unexpected(program_error(PROBE_PROGRAM_MISSING_TEXT));
    // The link is destroyed right after it is made, so the probe never stays attached.
    bpf_link* link = bpf_program__attach_lsm(prog);
    if (!link) return Unexpected(program_error(probe_attach_failed_text(errno_text(errno))));
    int err = bpf_link__destroy(link);
    if (err != 0) return Unexpected(program_error("detaching korvane_probe_lsm failed: " + errno_text(err)));
    return {};
}

Expected<void, FsLsmError> FsLsmObject::attach(FsProgram p) {
    auto idx = static_cast<std::size_t>(p);
    // Attaching twice is a no-op: the existing link is kept and success is returned.
    if (links_[idx]) return {};
    bpf_program* prog = program(p);
    // The section name says how: lsm/, tp_btf/ or tracepoint/<category>/<name>.
    bpf_link* link = bpf_program__attach(prog);
    if (!link)
        return Unexpected(
            program_error(fmt::format("attaching {} failed: {}", bpf_program__name(prog), errno_text(errno))));
    links_[idx] = link;
    return {};
}

Expected<void, FsLsmError> FsLsmObject::attach_all() {
    for (auto p : FS_ATTACH_ORDER) {
        auto r = attach(p);
        // The first failure stops the walk. Programs attached before it stay attached until
        // detach_all or destruction.
        if (!r) return r;
    }
    return {};
}

bool FsLsmObject::attached(FsProgram p) const { return links_[static_cast<std::size_t>(p)] != nullptr; }

void FsLsmObject::detach_all() {
    // Reverse order: the refusing programs go first.
    for (std::size_t i = links_.size(); i-- > 0;) {
        if (links_[i]) bpf_link__destroy(links_[i]);
        // Each slot is reset to null, so a second call, for example from the destructor, does not
        // destroy a link twice.
        links_[i] = nullptr;
    }
}

// PROGRAMS gives the field, and .* reads that field from skel_->progs, so skel_ must already be
// loaded.
bpf_program* FsLsmObject::program(FsProgram p) const { return skel_->progs.*PROGRAMS[static_cast<std::size_t>(p)]; }

std::string_view FsLsmObject::attach_point(FsProgram p) const { return bpf_program__section_name(program(p)); }

bool encode_path_key(std::string_view path, std::uint8_t (&key)[256]) {
    std::memset(key, 0, sizeof key);
    // The key is zeroed before the size check, so it holds no stale bytes even on failure. A
    // 256-byte path fits exactly with no terminating NUL, while a 257-byte path returns false.
    if (path.size() > sizeof key) return false;
    std::memcpy(key, path.data(), path.size());
    return true;
}

}  // namespace korvane::fs_lsm
