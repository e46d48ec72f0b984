#pragma once
// Target binaries by inode: the keys of target_inodes, and the watcher that
// follows a binary replaced on disk (package upgrades, editors) to its new
// inode.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/fs_lsm/error.hpp"
#include "util/unique_fd.hpp"
#include "backend/fs_lsm/io_error.hpp"
#include "backend/fs_lsm/shared.hpp"
#include "backend/fs_lsm/task.hpp"
#include "bpf/fs_lsm_records.h"
#include "util/expected.hpp"
#include "util/host_paths.hpp"

namespace korvane::fs_lsm {

using InodeKey = inode_key;

struct TargetBinary {
    std::string canonical_path;
    std::string parent;
    std::string basename;
    InodeKey key{};
    std::size_t dir_index = 0;
};

struct TargetBinaries {
    std::vector<TargetBinary> binaries;
    std::vector<UniqueFd> dir_fds;  // O_PATH descriptors of the distinct parents
    std::unordered_map<std::string, std::vector<std::size_t>> by_basename;

    // Distinct parent directories, each once.
    std::vector<std::string> watch_dirs() const;
};

Expected<TargetBinaries, InodeTrackError> open_target_binaries(std::span<const std::string> paths,
                                                               const HostPaths& host = HostPaths::system());

// The device number the kernel keeps in the super block of the file system
// holding path ((major << 20) | minor): the mount is found by its id (statx)
// in mountinfo, which names the super block's device even where stat(2)
// reports another (btrfs subvolumes).
Expected<std::uint64_t, IoError> kernel_dev_for_path(const std::string& path,
                                                     const HostPaths& host = HostPaths::system());

// The mount's device from mountinfo text: the line whose mount id is mnt_id.
Expected<std::uint64_t, IoError> mountinfo_dev_for_mount_id(std::string_view mountinfo, std::uint64_t mnt_id);

// Inode now found under the binary's name in its parent (links not followed).
Expected<std::uint64_t, IoError> restat_target_binary(const TargetBinaries& t, std::size_t index);

struct LockedTargets {
    explicit LockedTargets(TargetBinaries t) : targets(std::move(t)) {}
    std::mutex mu;
    TargetBinaries targets;
};

asio::awaitable<void> inode_watcher_task(std::vector<std::string> watch_dirs, StopSignal stop,
                                         std::shared_ptr<LockedTargets> targets,
                                         std::shared_ptr<LockedMap> target_inodes,
                                         std::shared_ptr<FsLsmShared> shared);

}  // namespace korvane::fs_lsm
