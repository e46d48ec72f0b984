/*
 * Loads the kernel SYN recorder skeleton, pins its program under pin_dir and reads the records its
 * map holds for a connection. load opens and loads the skeleton, clears an earlier pin at the same
 * path, pins the program and wraps the syn_records map. find turns a connection into the map key
 * and turns the stored value into a SynRecord. The destructor removes the pin before it destroys
 * the skeleton.
 */
#include "backend/queue/syn_recorder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "syn-recorder/syn_records.h"
#include "syn_recorder.skel.h"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace korvane::backend {

namespace {

korvane_syn_key key_of(const TcpConnection& c) {
    korvane_syn_key k{};
    k.family = c.src.is_v6() ? KORVANE_SYN_FAMILY_V6 : KORVANE_SYN_FAMILY_V4;
    k.src_port = c.src_port;
    k.dst_port = c.dst_port;
    // Each address is copied at its own size, and the zero-initialised key keeps the unused
    // address bytes zero.
    std::memcpy(k.src, c.src.data(), c.src.size());
    std::memcpy(k.dst, c.dst.data(), c.dst.size());
    return k;
}

SynRecord record_of(const korvane_syn_value& v) {
    SynRecord r;
    r.seq = v.seq;
    r.ttl = v.ttl;
    r.ip_header_len = v.ip_header_len;
    r.timestamps = (v.options & KORVANE_SYN_TIMESTAMPS) != 0;
    r.md5 = (v.options & KORVANE_SYN_MD5) != 0;
    r.auth = (v.options & KORVANE_SYN_AUTH) != 0;
    // tsval is reported only when the timestamps option was seen; otherwise it is 0.
    r.tsval = r.timestamps ? v.tsval : 0;
    return r;
}

}  // namespace

Expected<std::shared_ptr<SynRecorder>, std::string> SynRecorder::load(const std::filesystem::path& pin_dir) {
    std::shared_ptr<SynRecorder> rec(new SynRecorder());
    rec->skel_ = syn_recorder_bpf__open_and_load();
    if (!rec->skel_) return Unexpected("loading the SYN recorder failed: " + errno_text(errno));
    const std::string pin = (pin_dir / kSynRecorderPinName).string();
    // A pin left by a run that never released it names that run's program;
    // the rules of this run name this one.
    if (::unlink(pin.c_str()) != 0 && errno != ENOENT)
        return Unexpected("removing the stale SYN recorder pin " + pin + " failed: " + errno_text(errno));
    if (int e = bpf_program__pin(rec->skel_->progs.korvane_syn_recorder, pin.c_str()); e != 0)
        return Unexpected("pinning the SYN recorder at " + pin + " failed: " + errno_text(-e));
    // Set only once the pin exists, so a failed load leaves the destructor no pin to unlink.
    rec->pin_ = pin;
    rec->records_ = bpf::MapHandle::of(rec->skel_->maps.syn_records);
    return rec;
}

SynRecorder::~SynRecorder() {
    if (!pin_.empty()) {
        if (::unlink(pin_.c_str()) != 0 && errno != ENOENT)
            log::get("backend::nfqueue")->warn("cannot remove the SYN recorder pin {}: {}", pin_, errno_text(errno));
        ::rmdir(std::filesystem::path(pin_).parent_path().c_str());  // only when empty
    }
    if (skel_) syn_recorder_bpf__destroy(skel_);
}

std::optional<SynRecord> SynRecorder::find(const TcpConnection& c) const {
    // A mixed IPv4/IPv6 pair has no single family to key on, so it finds nothing.
    if (c.src.is_v6() != c.dst.is_v6()) return std::nullopt;
    auto found = records_.lookup<korvane_syn_value>(key_of(c));
    if (!found || !*found) return std::nullopt;
    return record_of(**found);
}

}  // namespace korvane::backend
