#pragma once
// Every online CPU's ring of one perf event array, each drained by a task of
// its own. A task wakes when its ring holds `wakeup_records` records or when
// `interval` has passed, whichever comes first, reads all that waits, and
// ends as soon as it is asked to. The interval also picks up records whose
// wake-up fell between a read and the next wait (readiness is reported by
// edge), and the tail of a batch that never fills.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/expected.hpp"
#include "util/host_paths.hpp"
#include "util/shutdown.hpp"

namespace korvane::bpf {

struct DrainSettings {
    std::size_t pages = 2;  // per CPU
    std::uint32_t wakeup_records = 1;
    std::chrono::milliseconds interval{250};
};

// What a reader does with its rings. Each hook runs on the task of the CPU it
// names, so the hooks of different CPUs run at the same time.
struct DrainHooks {
    std::function<void(std::uint32_t cpu, std::span<const std::uint8_t> record)> record;
    // Records the kernel dropped because the ring was full; only when some were.
    std::function<void(std::uint32_t cpu, std::uint64_t count)> lost;
    // A failed wait or read (positive error number). True tries again after
    // the interval; false, or no hook, ends that CPU's task.
    std::function<bool(std::uint32_t cpu, int err)> failed;
    std::function<void(std::uint32_t cpu)> started;
    std::function<void(std::uint32_t cpu)> ended;
    // Asked before each read when given; false ends the task.
    std::function<bool()> running;
};

// Without a CPU: the online CPUs could not be listed (the text names the file).
struct DrainOpenError {
    std::optional<std::uint32_t> cpu;
    std::string text;
};

class PerfDrain {
public:
    // Opens one ring per online CPU, in the listed order; nothing is read
    // before start. A CPU whose ring fails is named and every ring opened so
    // far is closed again. keep_alive (the owner of the array) is held until
    // the last ring is freed: freeing a ring clears its slot through the
    // array's descriptor.
    static Expected<std::unique_ptr<PerfDrain>, DrainOpenError> open(int map_fd, const DrainSettings& settings,
                                                                     const HostPaths& host = HostPaths::system(),
                                                                     std::shared_ptr<void> keep_alive = nullptr);
    // Asks running tasks to end; each frees its ring once it has.
    ~PerfDrain();
    PerfDrain(const PerfDrain&) = delete;
    PerfDrain& operator=(const PerfDrain&) = delete;

    std::size_t rings() const;

    // Spawns one task per ring, each on a strand of its own (once). The tasks
    // end at stop(), when `shutdown` (if given) turns true, or as the hooks say.
    void start(const boost::asio::any_io_executor& ex, DrainHooks hooks,
               std::shared_ptr<ShutdownWatch> shutdown = nullptr);
    // Asks every task to end and completes once all have ended.
    boost::asio::awaitable<void> stop();

    struct State;

private:
    explicit PerfDrain(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace korvane::bpf
