#include "backend/fs_lsm/bpf_object.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

#include "fs_lsm.skel.h"
#include "util/log.hpp"

namespace korvane::fs_lsm {

namespace {

int libbpf_print(enum libbpf_print_level level, const char* fmt, va_list args) {
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    std::string_view text(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    auto log = log::get("backend::fs_lsm::backend");
    if (level == LIBBPF_WARN) log->warn("libbpf: {}", text);
    else log->debug("libbpf: {}", text);
    return n;
}

std::string errno_text(int err) {
    if (err < 0) err = -err;
    return IoError::from_errno(err).display();
}

bpf_program* program_of(fs_lsm_bpf* s, FsProgram p) {
    switch (p) {
        case FsProgram::ProbeLsm: return s->progs.korvane_probe_lsm;
        case FsProgram::SysEnterExecve: return s->progs.korvane_sys_enter_execve;
        case FsProgram::BprmCheckSecurity: return s->progs.korvane_bprm_check_security;
        case FsProgram::SchedProcessFork: return s->progs.korvane_sched_process_fork;
        case FsProgram::TaskNewtask: return s->progs.korvane_task_newtask;
        case FsProgram::SchedProcessExit: return s->progs.korvane_sched_process_exit;
        case FsProgram::FileOpen: return s->progs.korvane_file_open;
        case FsProgram::Count_: break;
    }
    return nullptr;
}

bpf_map* map_of(fs_lsm_bpf* s, FsMap m) {
    switch (m) {
        case FsMap::TargetInodes: return s->maps.target_inodes;
        case FsMap::TargetCgroupIds: return s->maps.target_cgroup_ids;
        case FsMap::TargetPids: return s->maps.target_pids;
        case FsMap::NsecPerTick: return s->maps.nsec_per_tick_map;
        case FsMap::TaggedTasks: return s->maps.tagged_tasks;
        case FsMap::TargetArgvPatterns: return s->maps.target_argv_patterns;
        case FsMap::ArgvCapture: return s->maps.argv_capture;
        case FsMap::ExactPaths: return s->maps.fs_exact_paths;
        case FsMap::PrefixTrieA: return s->maps.fs_prefix_trie_a;
        case FsMap::PrefixTrieB: return s->maps.fs_prefix_trie_b;
        case FsMap::TrieSelector: return s->maps.fs_trie_selector;
        case FsMap::OpenCounter: return s->maps.fs_open_counter;
        case FsMap::DenyCounter: return s->maps.fs_deny_counter;
        case FsMap::TailDirtyCounter: return s->maps.fs_tail_dirty_counter;
        case FsMap::ThrottleDropCounter: return s->maps.fs_throttle_drop_counter;
        case FsMap::PathScratch: return s->maps.fs_path_scratch;
        case FsMap::RewriteScratch: return s->maps.fs_rewrite_scratch;
        case FsMap::LpmKeyScratch: return s->maps.fs_lpm_key_scratch;
        case FsMap::EventScratch: return s->maps.fs_event_scratch;
        case FsMap::Events: return s->maps.fs_events;
        case FsMap::Count_: break;
    }
    return nullptr;
}

}  // namespace

std::string_view program_name(FsProgram p) {
    switch (p) {
        case FsProgram::ProbeLsm: return "korvane_probe_lsm";
        case FsProgram::SysEnterExecve: return "korvane_sys_enter_execve";
        case FsProgram::BprmCheckSecurity: return "korvane_bprm_check_security";
        case FsProgram::SchedProcessFork: return "korvane_sched_process_fork";
        case FsProgram::TaskNewtask: return "korvane_task_newtask";
        case FsProgram::SchedProcessExit: return "korvane_sched_process_exit";
        case FsProgram::FileOpen: return "korvane_file_open";
        case FsProgram::Count_: break;
    }
    return "?";
}

std::string_view map_name(FsMap m) {
    static constexpr std::array<std::string_view, static_cast<std::size_t>(FsMap::Count_)> names = {
        "target_inodes",        "target_cgroup_ids",  "target_pids",           "nsec_per_tick_map",
        "tagged_tasks",         "target_argv_patterns", "argv_capture",       "fs_exact_paths",
        "fs_prefix_trie_a",     "fs_prefix_trie_b",   "fs_trie_selector",      "fs_open_counter",
        "fs_deny_counter",      "fs_tail_dirty_counter", "fs_throttle_drop_counter", "fs_path_scratch",
        "fs_rewrite_scratch",   "fs_lpm_key_scratch", "fs_event_scratch",      "fs_events"};
    return names[static_cast<std::size_t>(m)];
}

namespace {

// A map pinned by an earlier run is taken over only when it has the shape
// the programs expect; anything else at the pin is removed.
bool prepare_tags_pin(bpf_map* m, const std::filesystem::path& pin) {
    auto log = log::get("backend::fs_lsm::backend");
    int fd = bpf_obj_get(pin.c_str());
    if (fd < 0) {
        if (errno != ENOENT)
            log->warn("fs_lsm: cannot open pinned task tags {}: {} — replacing them", pin.string(), errno_text(errno));
        else
            return false;
    } else {
        bpf_map_info info{};
        std::uint32_t len = sizeof info;
        int r = bpf_obj_get_info_by_fd(fd, &info, &len);
        ::close(fd);
        if (r == 0 && info.type == bpf_map__type(m) && info.key_size == bpf_map__key_size(m) &&
            info.value_size == bpf_map__value_size(m) && info.map_flags == bpf_map__map_flags(m))
            return true;
        log->warn("fs_lsm: pinned task tags {} do not fit this agent's programs — replacing them", pin.string());
    }
    if (::unlink(pin.c_str()) != 0 && errno != ENOENT)
        log->warn("fs_lsm: cannot remove pinned task tags {}: {}", pin.string(), errno_text(errno));
    return false;
}

}  // namespace

Expected<std::unique_ptr<FsLsmObject>, FsLsmError> FsLsmObject::load(const std::filesystem::path& tags_pin) {
    static std::once_flag once;
    std::call_once(once, [] { libbpf_set_print(libbpf_print); });

    std::unique_ptr<FsLsmObject> obj(new FsLsmObject());
    obj->skel_ = fs_lsm_bpf__open();
    if (!obj->skel_) return Unexpected(loader_error("opening the embedded object failed: " + errno_text(errno)));
    if (!tags_pin.empty()) {
        bpf_map* tags = obj->skel_->maps.tagged_tasks;
        obj->tags_reused_ = prepare_tags_pin(tags, tags_pin);
        // libbpf takes the pinned map over, or pins the new one there
        // (creating the folder).
        if (int e = bpf_map__set_pin_path(tags, tags_pin.c_str()); e != 0)
            return Unexpected(loader_error("setting the pin path of tagged_tasks failed: " + errno_text(e)));
        obj->tags_pin_ = tags_pin;
    }
    int err = fs_lsm_bpf__load(obj->skel_);
    if (err != 0) {
        // Tell a kernel that cannot load LSM programs at all apart from a
        // failure of the object itself: load the probe alone.
        fs_lsm_bpf* probe = fs_lsm_bpf__open();
        if (probe) {
            bpf_object* o = probe->obj;
            bpf_program* p = nullptr;
            bpf_object__for_each_program(p, o) {
                bpf_program__set_autoload(p, p == probe->progs.korvane_probe_lsm);
            }
            int perr = fs_lsm_bpf__load(probe);
            fs_lsm_bpf__destroy(probe);
            if (perr != 0) return Unexpected(program_error(probe_load_failed_text(errno_text(perr))));
        }
        return Unexpected(loader_error("loading the object failed: " + errno_text(err)));
    }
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
    detach_all();
    if (skel_) fs_lsm_bpf__destroy(skel_);
}

Expected<void, FsLsmError> FsLsmObject::probe_lsm() {
    bpf_program* prog = program_of(skel_, FsProgram::ProbeLsm);
    if (!prog) return Unexpected(program_error(PROBE_PROGRAM_MISSING_TEXT));
    bpf_link* link = bpf_program__attach_lsm(prog);
    if (!link) return Unexpected(program_error(probe_attach_failed_text(errno_text(errno))));
    int err = bpf_link__destroy(link);
    if (err != 0) return Unexpected(program_error("detaching korvane_probe_lsm failed: " + errno_text(err)));
    return {};
}

Expected<void, FsLsmError> FsLsmObject::attach(FsProgram p) {
    auto idx = static_cast<std::size_t>(p);
    if (links_[idx]) return {};
    bpf_program* prog = program_of(skel_, p);
    if (!prog) return Unexpected(program_error(program_missing_text(program_name(p))));
    bpf_link* link = nullptr;
    switch (p) {
        case FsProgram::SysEnterExecve:
            link = bpf_program__attach_tracepoint(prog, "syscalls", "sys_enter_execve");
            break;
        case FsProgram::BprmCheckSecurity:
        case FsProgram::FileOpen:
        case FsProgram::ProbeLsm: link = bpf_program__attach_lsm(prog); break;
        case FsProgram::SchedProcessFork:
        case FsProgram::TaskNewtask:
        case FsProgram::SchedProcessExit: link = bpf_program__attach_trace(prog); break;
        case FsProgram::Count_: break;
    }
    if (!link)
        return Unexpected(program_error(fmt::format("attaching {} failed: {}", program_name(p), errno_text(errno))));
    links_[idx] = link;
    return {};
}

Expected<void, FsLsmError> FsLsmObject::attach_all() {
    for (auto p : FS_ATTACH_ORDER) {
        auto r = attach(p);
        if (!r) return r;
    }
    return {};
}

bool FsLsmObject::attached(FsProgram p) const { return links_[static_cast<std::size_t>(p)] != nullptr; }

void FsLsmObject::detach_all() {
    // Reverse order: the denying program goes first.
    for (std::size_t i = links_.size(); i-- > 0;) {
        if (links_[i]) bpf_link__destroy(links_[i]);
        links_[i] = nullptr;
    }
}

MapHandle FsLsmObject::map(FsMap m) const {
    bpf_map* mp = map_of(skel_, m);
    return MapHandle(bpf_map__fd(mp), std::string(map_name(m)), bpf_map__key_size(mp), bpf_map__value_size(mp),
                     bpf_map__max_entries(mp));
}

bool encode_path_key(std::string_view path, std::uint8_t (&key)[256]) {
    std::memset(key, 0, sizeof key);
    if (path.size() > sizeof key) return false;
    std::memcpy(key, path.data(), path.size());
    return true;
}

}  // namespace korvane::fs_lsm
