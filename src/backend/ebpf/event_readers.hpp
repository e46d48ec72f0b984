#pragma once
// Readers of the classifier's miss records (EVENTS, EVENTS_V6): one ring of
// 256 pages per online CPU, each drained by a task of its own that logs what
// it reads at DEBUG. The server-name arrays are never read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bpf_support/perf_drain.hpp"
#include "util/expected.hpp"
#include "util/host_paths.hpp"

namespace korvane::backend::ebpf {

inline constexpr std::size_t EVENT_RING_PAGES = 256;
// The records only feed DEBUG lines, and the classifier writes one for every
// packet it does not decide: a reader woken per record would cost a thread
// wake-up on each new connection. Readers wake after this many records, and
// at the latest after EVENT_DRAIN_INTERVAL, when they read whatever is there.
inline constexpr std::uint32_t EVENT_WAKEUP_RECORDS = 64;
inline constexpr std::chrono::milliseconds EVENT_DRAIN_INTERVAL{1000};

enum class EventFamily { V4, V6 };

class EventReaders {
public:
    // Opens one ring per online CPU on the perf array `map_fd` (nothing is
    // read yet). The error is the start-up failure text: "Failed to get
    // online CPUs: {}" or "Failed to open [V6 ]perf buffer for CPU {}: {}".
    // keep_alive (the owner of the array) is held until the rings are freed.
    static Expected<std::unique_ptr<EventReaders>, std::string> open(int map_fd, EventFamily family,
                                                                    const HostPaths& host = HostPaths::system(),
                                                                    std::shared_ptr<void> keep_alive = nullptr);
    // Whether the records would be logged at all (the readers' DEBUG lines).
    static bool wanted();

    // Starts one reader task per ring on `exec`; they run while `running` is
    // true and until close().
    void spawn(const boost::asio::any_io_executor& exec, std::shared_ptr<std::atomic<bool>> running);
    // Asks every reader to end, and waits until all have.
    boost::asio::awaitable<void> close();

    std::size_t rings() const { return drain_->rings(); }

private:
    EventReaders(EventFamily family, std::unique_ptr<bpf::PerfDrain> drain)
        : family_(family), drain_(std::move(drain)) {}
    EventFamily family_;
    std::unique_ptr<bpf::PerfDrain> drain_;
};

}  // namespace korvane::backend::ebpf
