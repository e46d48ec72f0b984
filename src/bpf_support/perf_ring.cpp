/*
 * Opens one CPU's ring through libbpf's raw perf buffer interface and decodes its records. open
 * describes a software BPF-output event and asks libbpf for a buffer on just the given CPU, keyed
 * in the map by that CPU's number. consume points on_sample_ at the caller's function and clears
 * lost_ for one perf_buffer__consume call. The static on_event callback reaches the ring through
 * ctx, passes each sample's raw payload on and adds up lost counts. has_records looks at the mmap
 * header so a caller can tell whether a read is worth making.
 */
#include "bpf_support/perf_ring.hpp"

#include <linux/perf_event.h>

#include <cerrno>
#include <cstring>

#include <bpf/libbpf.h>

#include "bpf_support/map_handle.hpp"

namespace korvane::bpf {

namespace {

// The start of a PERF_SAMPLE_RAW record: the 8-byte header, then the 32-bit length of the raw
// payload that follows it.
struct RawSample {
    perf_event_header header;
    std::uint32_t size;
};

// A PERF_RECORD_LOST record; lost is the number of records the kernel dropped.
struct LostRecord {
    perf_event_header header;
    std::uint64_t id;
    std::uint64_t lost;
};

}  // namespace

int PerfRing::on_event(void* ctx, int, void* header) {
    auto* self = static_cast<PerfRing*>(ctx);
    auto* hdr = static_cast<const perf_event_header*>(header);
    const auto* bytes = static_cast<const std::uint8_t*>(header);
    if (hdr->type == PERF_RECORD_SAMPLE) {
        // A sample too short to hold its size field is skipped, not reported as a read error.
        if (hdr->size < sizeof(RawSample)) return LIBBPF_PERF_EVENT_CONT;
        std::uint32_t size;
        std::memcpy(&size, bytes + sizeof(perf_event_header), sizeof size);
        // Clamps the declared payload to what the record holds: hdr->size 40 and declared size 100
        // give 12 + 100 > 40, so size becomes 40 - 12 = 28.
        if (sizeof(RawSample) + size > hdr->size) size = static_cast<std::uint32_t>(hdr->size - sizeof(RawSample));
        // on_sample_ is set only inside consume, so a sample seen at any other time is dropped.
        if (self->on_sample_ && *self->on_sample_) (*self->on_sample_)({bytes + sizeof(RawSample), size});
    } else if (hdr->type == PERF_RECORD_LOST) {
        LostRecord l;
        // A lost record shorter than the struct is ignored rather than read past its end.
        if (hdr->size >= sizeof l) {
            std::memcpy(&l, bytes, sizeof l);
            self->lost_ += l.lost;
        }
    }
    // Every record answers CONT, so libbpf keeps reading until the ring is empty.
    return LIBBPF_PERF_EVENT_CONT;
}

Expected<std::unique_ptr<PerfRing>, std::string> PerfRing::open(int map_fd, std::uint32_t cpu, std::size_t pages,
                                                                std::uint32_t wakeup_events) {
    std::unique_ptr<PerfRing> ring(new PerfRing());
    ring->cpu_ = cpu;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_BPF_OUTPUT;
    attr.sample_type = PERF_SAMPLE_RAW;
    // A period of 1 with PERF_SAMPLE_RAW turns every BPF output into its own sample record.
    attr.sample_period = 1;
    attr.wakeup_events = wakeup_events;
    int cpu_i = static_cast<int>(cpu);
    perf_buffer_raw_opts opts{};
    opts.sz = sizeof opts;
    // One CPU, and map_keys makes the array slot that receives the ring the same number as the
    // CPU.
    opts.cpu_cnt = 1;
    opts.cpus = &cpu_i;
    opts.map_keys = &cpu_i;
    // A captureless adapter, so it converts to the plain function pointer libbpf wants and casts
    // on_event's int to its enum.
    auto cb = [](void* ctx, int c, perf_event_header* h) {
        return static_cast<bpf_perf_event_ret>(on_event(ctx, c, h));
    };
    ring->pb_ = perf_buffer__new_raw(map_fd, pages, &attr, cb, ring.get(), &opts);
    // errno is read at once, before any other call can overwrite it.
    if (!ring->pb_) return Unexpected(syscall_error_text("perf_buffer__new_raw", errno));
    return ring;
}

PerfRing::~PerfRing() {
    if (pb_) perf_buffer__free(pb_);
}

// Index 0 because this buffer was opened for a single CPU.
int PerfRing::fd() const { return perf_buffer__buffer_fd(pb_, 0); }

bool PerfRing::has_records() const {
    void* base = nullptr;
    std::size_t size = 0;
    if (perf_buffer__buffer(pb_, 0, &base, &size) != 0 || !base) return false;
    auto* page = static_cast<perf_event_mmap_page*>(base);
    // The acquire load of the kernel's write position pairs with the kernel's publish; the tail is
    // only written on this side, so a relaxed load is enough.
    const auto head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
    return head != __atomic_load_n(&page->data_tail, __ATOMIC_RELAXED);
}

Expected<std::uint64_t, int> PerfRing::consume(const SampleFn& on_sample) {
    // The pointer is valid only for this call and is cleared again before returning.
    on_sample_ = &on_sample;
    lost_ = 0;
    const int rc = perf_buffer__consume(pb_);
    on_sample_ = nullptr;
    // libbpf reports failure as a negative error number; callers get it positive.
    if (rc < 0) return Unexpected(-rc);
    return lost_;
}

}  // namespace korvane::bpf
