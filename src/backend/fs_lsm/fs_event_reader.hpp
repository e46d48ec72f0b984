#pragma once
// Denial records of the kernel programs: one perf ring per online CPU, each
// drained by its own task into log lines under the target "fs_lsm".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bpf_support/map_handle.hpp"
#include "backend/fs_lsm/error.hpp"
#include "backend/fs_lsm/shared.hpp"
#include "backend/fs_lsm/task.hpp"
#include "util/expected.hpp"
#include "util/host_paths.hpp"

namespace korvane::fs_lsm {

inline constexpr std::size_t FS_EVENT_SIZE = 268;
// Pages per CPU ring: room for one task's full burst of 64 denial records
// (each 268 bytes plus the perf headers) with space to spare.
inline constexpr std::size_t FS_EVENT_RING_PAGES = 16;

struct DecodedFsEvent {
    std::uint32_t host_pid = 0;
    std::uint32_t ns_pid = 0;
    std::uint8_t verdict = 0;
    std::uint8_t op = 0;
    std::string path;  // up to the first NUL, invalid UTF-8 replaced
};

DecodedFsEvent decode_fs_event(const std::uint8_t* data);
std::string_view fs_event_op_name(std::uint8_t op);

// keep_alive (the loaded object) is held by every reader until it ends: freeing
// a perf ring clears its slot in the map.

// Counts and logs one record.
void log_fs_event(const DecodedFsEvent& ev, FsLsmShared& counters);

Expected<std::vector<TaskHandle>, FsEventReaderError> spawn_fs_event_readers(
    const asio::any_io_executor& ex, const bpf::MapHandle& fs_events, std::shared_ptr<FsLsmShared> counters,
    std::shared_ptr<ShutdownWatch> shutdown, const HostPaths& host = HostPaths::system(),
    std::shared_ptr<void> keep_alive = nullptr);

}  // namespace korvane::fs_lsm
