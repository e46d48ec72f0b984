#pragma once
// Denial records of the kernel programs: one perf ring per online CPU, each
// drained by its own task into log lines under the target "fs_lsm".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bpf_support/map_handle.hpp"
#include "bpf_support/perf_drain.hpp"
#include "backend/fs_lsm/error.hpp"
#include "backend/fs_lsm/shared.hpp"
#include "util/expected.hpp"
#include "util/host_paths.hpp"
#include "util/shutdown.hpp"

namespace korvane::fs_lsm {

inline constexpr std::size_t FS_EVENT_SIZE = 268;
// Pages per CPU ring: room for one task's full burst of 64 denial records
// (each 268 bytes plus the perf headers) with space to spare.
inline constexpr std::size_t FS_EVENT_RING_PAGES = 16;
// Each denial wakes its reader; the interval only catches a wake-up that fell
// between a read and the next wait.
inline constexpr std::chrono::milliseconds FS_EVENT_DRAIN_INTERVAL{250};

struct DecodedFsEvent {
    std::uint32_t host_pid = 0;
    std::uint32_t ns_pid = 0;
    std::uint8_t verdict = 0;
    std::uint8_t op = 0;
    std::string path;  // up to the first NUL, invalid UTF-8 replaced
};

DecodedFsEvent decode_fs_event(const std::uint8_t* data);
std::string_view fs_event_op_name(std::uint8_t op);

// Counts and logs one record.
void log_fs_event(const DecodedFsEvent& ev, FsLsmShared& counters);

// Opens one ring per online CPU and starts their readers, which end at
// shutdown or at the drain's stop. keep_alive (the loaded object) is held
// until every ring is freed: freeing a ring clears its slot in the map.
Expected<std::unique_ptr<bpf::PerfDrain>, FsEventReaderError> spawn_fs_event_readers(
    const asio::any_io_executor& ex, const bpf::MapHandle& fs_events, std::shared_ptr<FsLsmShared> counters,
    std::shared_ptr<ShutdownWatch> shutdown, const HostPaths& host = HostPaths::system(),
    std::shared_ptr<void> keep_alive = nullptr);

}  // namespace korvane::fs_lsm
