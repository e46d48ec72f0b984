#include "backend/ebpf/egress_object.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/command.hpp"

#include "egress.skel.h"

namespace korvane::backend::ebpf {

namespace {

int open_current_netns() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bpf_tc_hook make_hook(int ifindex, bpf_tc_attach_point point) {
    bpf_tc_hook h{};
    h.sz = sizeof h;
    h.ifindex = ifindex;
    h.attach_point = point;
    return h;
}

Expected<void, std::string> check_map(const MapInfo& m, std::uint32_t type, std::uint32_t key, std::uint32_t value) {
    if (m.fd < 0) return Unexpected(std::string("map is not loaded"));
    if (m.type != type)
        return Unexpected("map has type " + std::string(libbpf_bpf_map_type_str(static_cast<bpf_map_type>(m.type)) ?: "unknown") +
                          ", expected " + (libbpf_bpf_map_type_str(static_cast<bpf_map_type>(type)) ?: "unknown"));
    if (key && m.key_size != key)
        return Unexpected("map key size " + std::to_string(m.key_size) + ", expected " + std::to_string(key));
    if (value && m.value_size != value)
        return Unexpected("map value size " + std::to_string(m.value_size) + ", expected " + std::to_string(value));
    return {};
}

std::uint32_t priority_for(bool own_hook) {
    return own_hook ? EGRESS_PRIORITY_OWN_HOOK : EGRESS_PRIORITY_FOUND_HOOK;
}

bool is_agent_program(std::uint32_t prog_id) {
    const int fd = bpf_prog_get_fd_by_id(prog_id);
    if (fd < 0) return false;
    bpf_prog_info info{};
    __u32 len = sizeof info;
    const bool ok = bpf_obj_get_info_by_fd(fd, &info, &len) == 0;
    ::close(fd);
    return ok && std::strncmp(info.name, EGRESS_PROGRAM_NAME, sizeof info.name) == 0;
}

// Whether any filter sits on the interface's clsact hook (either side). When
// that cannot be told, the hook is taken as in use and left in place.
bool hook_has_filters(int ifindex) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(ifindex), name)) return true;
    for (const char* side : {"ingress", "egress"}) {
        auto r = run_command({"tc", "filter", "show", "dev", name, side});
        if (!r || !r->success() || r->stdout_text.find_first_not_of(" \t\n") != std::string::npos) return true;
    }
    return false;
}

void destroy_hook_if_unused(int ifindex) {
    if (hook_has_filters(ifindex)) return;
    auto hook = make_hook(ifindex, static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS));
    (void)bpf_tc_hook_destroy(&hook);
}

}  // namespace

std::size_t remove_agent_classifiers() {
    std::size_t removed = 0;
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return 0;
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
        const int ifindex = static_cast<int>(i->if_index);
        // Only where the tool lists the program (querying every interface
        // through libbpf would print its kernel errors for each one).
        auto listing = run_command({"tc", "filter", "show", "dev", i->if_name, "egress"});
        if (!listing || listing->stdout_text.find(EGRESS_PROGRAM_NAME) == std::string::npos) continue;
        for (bool own_hook : {false, true}) {
            if (listing->stdout_text.find("pref " + std::to_string(priority_for(own_hook)) + " ") == std::string::npos)
                continue;
            auto hook = make_hook(ifindex, BPF_TC_EGRESS);
            bpf_tc_opts q{};
            q.sz = sizeof q;
            q.handle = EGRESS_FILTER_HANDLE;
            q.priority = priority_for(own_hook);
            if (bpf_tc_query(&hook, &q) != 0 || !is_agent_program(q.prog_id)) continue;
            bpf_tc_opts d{};
            d.sz = sizeof d;
            d.handle = EGRESS_FILTER_HANDLE;
            d.priority = priority_for(own_hook);
            if (bpf_tc_detach(&hook, &d) != 0) continue;
            ++removed;
            if (own_hook) destroy_hook_if_unused(ifindex);
        }
    }
    ::if_freenameindex(list);
    return removed;
}

std::string libbpf_error_text(int err) {
    char buf[128];
    if (libbpf_strerror(err, buf, sizeof buf) == 0) return buf;
    return std::strerror(err < 0 ? -err : err);
}

Expected<VerdictMap, std::string> VerdictMap::open(const MapInfo& m) {
    if (auto ok = check_map(m, BPF_MAP_TYPE_HASH, sizeof(std::uint64_t), 1); !ok) return Unexpected(ok.error());
    VerdictMap v;
    v.fd_ = m.fd;
    return v;
}

Expected<void, std::string> VerdictMap::update(std::uint32_t addr, std::uint16_t port, std::uint8_t value) const {
    const std::uint64_t key = verdict_key_v4(addr, port);
    if (bpf_map_update_elem(fd_, &key, &value, BPF_ANY) != 0) return Unexpected(std::string(std::strerror(errno)));
    return {};
}

std::optional<std::uint8_t> VerdictMap::lookup(std::uint32_t addr, std::uint16_t port) const {
    const std::uint64_t key = verdict_key_v4(addr, port);
    std::uint8_t value = 0;
    if (bpf_map_lookup_elem(fd_, &key, &value) != 0) return std::nullopt;
    return value;
}

void VerdictMap::remove(std::uint32_t addr, std::uint16_t port) const {
    const std::uint64_t key = verdict_key_v4(addr, port);
    (void)bpf_map_delete_elem(fd_, &key);
}

Expected<VerdictMapV6, std::string> VerdictMapV6::open(const MapInfo& m) {
    if (auto ok = check_map(m, BPF_MAP_TYPE_HASH, sizeof(VerdictKeyV6), 1); !ok) return Unexpected(ok.error());
    VerdictMapV6 v;
    v.fd_ = m.fd;
    return v;
}

Expected<void, std::string> VerdictMapV6::update(const U128& addr, std::uint16_t port, std::uint8_t value) const {
    const VerdictKeyV6 key = verdict_key_v6(addr, port);
    if (bpf_map_update_elem(fd_, &key, &value, BPF_ANY) != 0) return Unexpected(std::string(std::strerror(errno)));
    return {};
}

void VerdictMapV6::remove(const U128& addr, std::uint16_t port) const {
    const VerdictKeyV6 key = verdict_key_v6(addr, port);
    (void)bpf_map_delete_elem(fd_, &key);
}

std::optional<std::uint8_t> VerdictMapV6::lookup(const U128& addr, std::uint16_t port) const {
    const VerdictKeyV6 key = verdict_key_v6(addr, port);
    std::uint8_t value = 0;
    if (bpf_map_lookup_elem(fd_, &key, &value) != 0) return std::nullopt;
    return value;
}

Expected<PerfArray, std::string> PerfArray::open(const MapInfo& m) {
    if (auto ok = check_map(m, BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4); !ok) return Unexpected(ok.error());
    return PerfArray{m.fd};
}

Expected<std::unique_ptr<EgressObject>, std::string> EgressObject::open() {
    std::unique_ptr<EgressObject> o(new EgressObject());
    o->skel_ = egress_bpf__open();
    if (!o->skel_) return Unexpected(libbpf_error_text(-errno));
    return o;
}

EgressObject::~EgressObject() {
    detach();
    if (skel_) egress_bpf__destroy(skel_);
    if (netns_fd_ >= 0) ::close(netns_fd_);
}

void EgressObject::remember_netns() {
    if (netns_fd_ < 0) netns_fd_ = open_current_netns();
}

Expected<void, std::string> EgressObject::add_clsact(const std::string& interface) {
    const int ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    if (ifindex == 0) return Unexpected(std::string(std::strerror(errno)));
    auto hook = make_hook(ifindex, BPF_TC_EGRESS);
    const int rc = bpf_tc_hook_create(&hook);
    if (rc == 0) {
        remember_netns();
        // Ours: taken down again at detach. A hook that already existed is
        // someone else's and stays.
        clsact_ifindex_ = ifindex;
        clsact_created_ = true;
        return {};
    }
    if (rc == -EEXIST) return {};
    return Unexpected(libbpf_error_text(rc));
}

bpf_program* EgressObject::find_program(const char* name) const {
    return bpf_object__find_program_by_name(skel_->obj, name);
}

Expected<void, std::string> EgressObject::check_classifier(bpf_program* prog) const {
    if (bpf_program__type(prog) != BPF_PROG_TYPE_SCHED_CLS)
        return Unexpected("program " + std::string(bpf_program__name(prog)) + " is not a traffic-control classifier");
    return {};
}

Expected<void, std::string> EgressObject::load() {
    const int rc = bpf_object__load(skel_->obj);
    if (rc != 0) return Unexpected(libbpf_error_text(rc));
    return {};
}

Expected<void, std::string> EgressObject::attach_egress(bpf_program* prog, const std::string& interface) {
    const int ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    if (ifindex == 0) return Unexpected(std::string(std::strerror(ENODEV)));
    const int fd = bpf_program__fd(prog);
    if (fd < 0) return Unexpected(libbpf_error_text(fd));
    auto hook = make_hook(ifindex, BPF_TC_EGRESS);
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.prog_fd = fd;
    opts.handle = EGRESS_FILTER_HANDLE;
    opts.priority = priority_for(clsact_created_ && clsact_ifindex_ == ifindex);
    const int rc = bpf_tc_attach(&hook, &opts);
    if (rc != 0) return Unexpected(libbpf_error_text(rc));
    remember_netns();
    prog_ = prog;
    ifindex_ = ifindex;
    attached_ = true;
    handle_ = opts.handle;
    priority_ = opts.priority;
    return {};
}

void EgressObject::detach() {
    if (!attached_ && !clsact_created_) return;
    // Step into the namespace of the attachment when called from another one.
    int back = -1;
    if (netns_fd_ >= 0) {
        const int here = open_current_netns();
        if (here >= 0 && !same_file(here, netns_fd_)) {
            if (::setns(netns_fd_, CLONE_NEWNET) == 0) {
                back = here;
            } else {
                // Never touch an interface of the wrong namespace.
                ::close(here);
                attached_ = clsact_created_ = false;
                return;
            }
        } else if (here >= 0) {
            ::close(here);
        }
    }
    if (attached_) {
        auto hook = make_hook(ifindex_, BPF_TC_EGRESS);
        bpf_tc_opts opts{};
        opts.sz = sizeof opts;
        opts.handle = handle_;
        opts.priority = priority_;
        // The interface may be gone already; nothing is left to remove then.
        (void)bpf_tc_detach(&hook, &opts);
        attached_ = false;
    }
    if (clsact_created_) {
        // Filters others added to the hook meanwhile keep it.
        destroy_hook_if_unused(clsact_ifindex_);
        clsact_created_ = false;
    }
    if (back >= 0) {
        (void)::setns(back, CLONE_NEWNET);
        ::close(back);
    }
}

std::optional<MapInfo> EgressObject::map(const char* name) const {
    bpf_map* m = bpf_object__find_map_by_name(skel_->obj, name);
    if (!m) return std::nullopt;
    MapInfo info;
    info.fd = bpf_map__fd(m);
    info.type = bpf_map__type(m);
    info.key_size = bpf_map__key_size(m);
    info.value_size = bpf_map__value_size(m);
    info.max_entries = bpf_map__max_entries(m);
    if (info.fd >= 0) {
        // What the kernel made of it (the perf arrays are sized at load).
        bpf_map_info ki{};
        __u32 len = sizeof ki;
        if (bpf_obj_get_info_by_fd(info.fd, &ki, &len) == 0) {
            info.type = ki.type;
            info.key_size = ki.key_size;
            info.value_size = ki.value_size;
            info.max_entries = ki.max_entries;
        }
    }
    return info;
}

bpf_object* EgressObject::object() const { return skel_->obj; }

int EgressObject::program_fd() const {
    auto* p = prog_ ? prog_ : find_program(EGRESS_PROGRAM_NAME);
    return p ? bpf_program__fd(p) : -1;
}

}  // namespace korvane::backend::ebpf
