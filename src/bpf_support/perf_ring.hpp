#pragma once
// One CPU's ring on a perf event array: opened on its own so that a failure
// names the CPU, and read by a task of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "util/expected.hpp"

struct perf_buffer;

namespace korvane::bpf {

class PerfRing {
public:
    using SampleFn = std::function<void(std::span<const std::uint8_t>)>;

    // Opens a ring of `pages` pages for `cpu` and installs it in the array's
    // slot of that CPU; the error names the failed call.
    // The ring's fd becomes readable once `wakeup_events` records are in it.
    static Expected<std::unique_ptr<PerfRing>, std::string> open(int map_fd, std::uint32_t cpu, std::size_t pages,
                                                                 std::uint32_t wakeup_events = 1);
    ~PerfRing();
    PerfRing(const PerfRing&) = delete;
    PerfRing& operator=(const PerfRing&) = delete;

    std::uint32_t cpu() const { return cpu_; }
    // The ring's event descriptor (owned by the ring), readable when records wait.
    int fd() const;
    // Whether records wait to be consumed (the kernel's write position is
    // ahead of ours); false when the ring cannot be looked at.
    bool has_records() const;

    // Hands every waiting record to on_sample; returns how many records the
    // kernel reported lost, or the (positive) error number of the read.
    Expected<std::uint64_t, int> consume(const SampleFn& on_sample);

private:
    PerfRing() = default;
    static int on_event(void* ctx, int cpu, void* header);
    perf_buffer* pb_ = nullptr;
    std::uint32_t cpu_ = 0;
    const SampleFn* on_sample_ = nullptr;
    std::uint64_t lost_ = 0;
};

}  // namespace korvane::bpf
