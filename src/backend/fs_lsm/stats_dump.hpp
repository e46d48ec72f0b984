#pragma once
// The kernel counters copied into user space once a second, and the
// statistics file an operator or monitor polls: one compact JSON object,
// replaced atomically once a second and after every policy reload.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bpf_support/map_handle.hpp"
#include "backend/fs_lsm/shared.hpp"
#include "backend/fs_lsm/task.hpp"
#include "util/expected.hpp"
#include "util/shutdown.hpp"

namespace korvane::fs_lsm {

inline constexpr const char* DEFAULT_STATS_PATH = "/run/korvane/fs_lsm_stats.json";
inline std::string default_stats_path() { return DEFAULT_STATS_PATH; }

struct FsLsmStats {
    std::uint64_t opens = 0;
    std::uint64_t denies = 0;
    std::uint64_t tail_dirty = 0;
    std::uint64_t rule_reloads = 0;
    std::uint64_t inode_refreshes = 0;
    std::uint64_t throttle_drops = 0;
    std::uint8_t active_trie = 0;
    unsigned __int128 timestamp_unix_ns = 0;
    bool operator==(const FsLsmStats&) const = default;
};

// Reads every value on its own (not one consistent cut) and stamps the wall clock.
FsLsmStats take_stats_snapshot(const FsLsmShared& shared);
// Nanoseconds since the Unix epoch, 0 before it.
unsigned __int128 unix_ns_now();

std::string serialize_stats(const FsLsmStats& s);

// Writes through a new file of a random name in the same directory (created
// exclusively, symbolic links not followed, mode 0644) renamed over path.
// Failures are logged as warnings.
void write_stats_file(const FsLsmStats& s, const std::filesystem::path& path);

// Creates the parent directory and its missing ancestors with mode 0755.
Expected<void, std::string> create_stats_parent(const std::filesystem::path& path);

// The four per-CPU kernel counters.
struct KernelCounterMaps {
    bpf::MapHandle opens, denies, tail_dirty, throttle_drops;
};

void refresh_kernel_counters(FsLsmShared& shared, const KernelCounterMaps& maps);

// Copies the kernel counters into `shared` once a second, and once more when stopped.
asio::awaitable<void> kernel_counter_refresh_task(std::shared_ptr<FsLsmShared> shared, KernelCounterMaps maps,
                                                  StopSignal stop);

asio::awaitable<void> stats_dumper_task(std::filesystem::path path, std::shared_ptr<FsLsmShared> sources,
                                        std::shared_ptr<ReloadNotify> stats_notify, StopSignal stop);

}  // namespace korvane::fs_lsm
