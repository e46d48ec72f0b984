/*
 * Wraps the libbpf skeleton of the egress classifier and the traffic-control calls around it. open
 * builds the skeleton, add_clsact makes the clsact hook, and load and attach_egress put the
 * program on an interface's egress side. detach undoes both from the network namespace recorded
 * when the hook or filter was made. The filter's fixed handle, plus a priority that records
 * whether the hook was made here, let remove_agent_classifiers find such filters from any run and
 * detach them. The map wrappers check each map's type and its key and value sizes before building
 * keys.
 */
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
#include "util/os_error.hpp"

namespace korvane::backend::ebpf {

namespace {

// Opened through thread-self so that the fd names the calling thread's namespace, which is what
// setns changes. Returns -1 when the open fails.
int open_current_netns() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

// Two namespace fds name the same namespace when device and inode match; a failed fstat counts as
// different.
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

std::uint32_t priority_for(bool own_hook) {
    return own_hook ? EGRESS_PRIORITY_OWN_HOOK : EGRESS_PRIORITY_FOUND_HOOK;
}

// Confirms through the kernel's info on the program id that the filter runs the classifier.
// info.name is a fixed-size array that may lack a terminator, hence strncmp bounded by its size.
bool is_agent_program(std::uint32_t prog_id) {
    const UniqueFd fd(bpf_prog_get_fd_by_id(prog_id));
    if (!fd.valid()) return false;
    bpf_prog_info info{};
    __u32 len = sizeof info;
    const bool ok = bpf_obj_get_info_by_fd(fd.get(), &info, &len) == 0;
    return ok && std::strncmp(info.name, EGRESS_PROGRAM_NAME, sizeof info.name) == 0;
}

// Whether any filter sits on the interface's clsact hook (either side). When
// that cannot be told, the hook is taken as in use and left in place.
bool hook_has_filters(int ifindex) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(ifindex), name)) return true;
    for (const char* side : {"ingress", "egress"}) {
        auto r = run_command({"tc", "filter", "show", "dev", name, side});
        // A failed run, or output with anything besides spaces, tabs and newlines, counts as a
        // filter being present, so the hook is kept.
        if (!r || !r->success() || r->stdout_text.find_first_not_of(" \t\n") != std::string::npos) return true;
    }
    return false;
}

void destroy_hook_if_unused(int ifindex) {
    if (hook_has_filters(ifindex)) return;
    // Naming both attach points makes libbpf remove the whole clsact qdisc rather than one side of
    // it.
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
        // Interfaces whose listing fails or does not mention the program name are skipped without
        // any libbpf query.
        if (!listing || listing->stdout_text.find(EGRESS_PROGRAM_NAME) == std::string::npos) continue;
        for (bool own_hook : {false, true}) {
            // The listing must show this exact priority, as "pref " followed by its decimal value
            // and a space, before libbpf is asked about it.
            if (listing->stdout_text.find("pref " + std::to_string(priority_for(own_hook)) + " ") == std::string::npos)
                continue;
            auto hook = make_hook(ifindex, BPF_TC_EGRESS);
            bpf_tc_opts q{};
            q.sz = sizeof q;
            q.handle = EGRESS_FILTER_HANDLE;
            q.priority = priority_for(own_hook);
            // A filter at the same handle and priority that is not the classifier is left alone.
            if (bpf_tc_query(&hook, &q) != 0 || !is_agent_program(q.prog_id)) continue;
            bpf_tc_opts d{};
            d.sz = sizeof d;
            d.handle = EGRESS_FILTER_HANDLE;
            d.priority = priority_for(own_hook);
            if (bpf_tc_detach(&hook, &d) != 0) continue;
            ++removed;
            // Only a hook marked by the own-hook priority as made by the agent is considered for
            // removal, and only once no filter remains on it.
            if (own_hook) destroy_hook_if_unused(ifindex);
        }
    }
    ::if_freenameindex(list);
    return removed;
}

Expected<VerdictMap, std::string> VerdictMap::open(const bpf::MapHandle& m) {
    // Keys are 8 bytes, the address shifted above the port as verdict_key_v4 builds them; values
    // are 1 byte.
    if (auto ok = m.check(BPF_MAP_TYPE_HASH, sizeof(std::uint64_t), 1); !ok) return Unexpected(ok.error());
    VerdictMap v;
    v.map_ = m;
    return v;
}

Expected<void, std::string> VerdictMap::update(std::uint32_t addr, std::uint16_t port, std::uint8_t value) const {
    return map_.update(verdict_key_v4(addr, port), value, BPF_ANY);
}

std::optional<std::uint8_t> VerdictMap::lookup(std::uint32_t addr, std::uint16_t port) const {
    auto v = map_.lookup<std::uint8_t>(verdict_key_v4(addr, port));
    // A failed lookup and an absent entry both come out as nullopt.
    return v ? *v : std::nullopt;
}

void VerdictMap::remove(std::uint32_t addr, std::uint16_t port) const {
    (void)map_.remove(verdict_key_v4(addr, port));
}

Expected<VerdictMapV6, std::string> VerdictMapV6::open(const bpf::MapHandle& m) {
    if (auto ok = m.check(BPF_MAP_TYPE_HASH, sizeof(VerdictKeyV6), 1); !ok) return Unexpected(ok.error());
    VerdictMapV6 v;
    v.map_ = m;
    return v;
}

Expected<void, std::string> VerdictMapV6::update(const U128& addr, std::uint16_t port, std::uint8_t value) const {
    return map_.update(verdict_key_v6(addr, port), value, BPF_ANY);
}

std::optional<std::uint8_t> VerdictMapV6::lookup(const U128& addr, std::uint16_t port) const {
    auto v = map_.lookup<std::uint8_t>(verdict_key_v6(addr, port));
    return v ? *v : std::nullopt;
}

void VerdictMapV6::remove(const U128& addr, std::uint16_t port) const {
    (void)map_.remove(verdict_key_v6(addr, port));
}

Expected<PerfArray, std::string> PerfArray::open(const bpf::MapHandle& m) {
    // Both keys and values of a perf event array are 4 bytes. Only the raw fd is kept, not the
    // handle.
    if (auto ok = m.check(BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4); !ok) return Unexpected(ok.error());
    return PerfArray{m.fd()};
}

Expected<std::unique_ptr<EgressObject>, std::string> EgressObject::open() {
    std::unique_ptr<EgressObject> o(new EgressObject());
    o->skel_ = egress_bpf__open();
    // libbpf reports a failed open through errno. Returning frees the partial object; its
    // destructor finds nothing attached and no skeleton.
    if (!o->skel_) return Unexpected(libbpf_error_text(-errno));
    return o;
}

EgressObject::~EgressObject() {
    detach();
    if (skel_) egress_bpf__destroy(skel_);
}

void EgressObject::remember_netns() {
    if (!netns_fd_.valid()) netns_fd_ = UniqueFd(open_current_netns());
}

Expected<void, std::string> EgressObject::add_clsact(const std::string& interface) {
    const int ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    // if_nametoindex gives 0 for an unknown name and sets errno.
    if (ifindex == 0) return Unexpected(errno_text(errno));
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
    // EEXIST means a clsact qdisc is already on the interface. That counts as success, but
    // clsact_created_ stays false, so detach leaves the hook.
    if (rc == -EEXIST) return {};
    return Unexpected(libbpf_error_text(rc));
}

bpf_program* EgressObject::egress_program() const { return skel_->progs.korvane_egress; }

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
    // The reported error is fixed to ENODEV rather than read from errno.
    if (ifindex == 0) return Unexpected(errno_text(ENODEV));
    const int fd = bpf_program__fd(prog);
    if (fd < 0) return Unexpected(libbpf_error_text(fd));
    auto hook = make_hook(ifindex, BPF_TC_EGRESS);
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.prog_fd = fd;
    opts.handle = EGRESS_FILTER_HANDLE;
    // The own-hook priority is used only when this object made the clsact on this same interface.
    // For example, add_clsact on one interface followed by attach on another gives the found-hook
    // priority.
    opts.priority = priority_for(clsact_created_ && clsact_ifindex_ == ifindex);
    const int rc = bpf_tc_attach(&hook, &opts);
    if (rc != 0) return Unexpected(libbpf_error_text(rc));
    remember_netns();
    prog_ = prog;
    ifindex_ = ifindex;
    attached_ = true;
    handle_ = opts.handle;
    // Handle and priority are read back from opts after the attach, so detach names exactly this
    // filter.
    priority_ = opts.priority;
    return {};
}

void EgressObject::detach() {
    // Returns at once when neither a filter nor a created hook is recorded, which is what makes
    // repeated calls do nothing.
    if (!attached_ && !clsact_created_) return;
    // Step into the namespace of the attachment when called from another one.
    UniqueFd back;
    if (netns_fd_.valid()) {
        UniqueFd here(open_current_netns());
        // Switches only when the thread is in another namespace; the current one is kept in back
        // to return to afterwards.
        if (here.valid() && !same_file(here.get(), netns_fd_.get())) {
            if (::setns(netns_fd_.get(), CLONE_NEWNET) != 0) {
                // Never touch an interface of the wrong namespace.
                attached_ = clsact_created_ = false;
                return;
            }
            back = std::move(here);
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
    // Puts the thread back into the namespace it started in; a failure here is not reported.
    if (back.valid()) (void)::setns(back.get(), CLONE_NEWNET);
}

EgressMaps EgressObject::maps() const {
    using bpf::MapHandle;
    const auto& m = skel_->maps;
    return EgressMaps{MapHandle::of(m.VERDICT_MAP), MapHandle::of(m.VERDICT_MAP_V6), MapHandle::of(m.EVENTS),
                      MapHandle::of(m.SNI_EVENTS),  MapHandle::of(m.EVENTS_V6),      MapHandle::of(m.SNI_EVENTS_V6)};
}

bpf_object* EgressObject::object() const { return skel_->obj; }

int EgressObject::program_fd() const {
    // Falls back to the skeleton's program when nothing was attached, and gives -1 when there is
    // no program.
    auto* p = prog_ ? prog_ : egress_program();
    return p ? bpf_program__fd(p) : -1;
}

}  // namespace korvane::backend::ebpf
