#pragma once
// State shared between the file-access backend, its child tasks and its
// holder: the counters, the active-trie flag and map handles under a lock.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "bpf_support/map_handle.hpp"

namespace korvane::fs_lsm {

struct FsLsmShared {
    // Kernel sums, stored (not added) by the counter task.
    std::atomic<std::uint64_t> opens{0};
    std::atomic<std::uint64_t> denies{0};
    std::atomic<std::uint64_t> tail_dirty{0};
    std::atomic<std::uint64_t> throttle_drops{0};
    // Counted in user space.
    std::atomic<std::uint64_t> rule_reloads{0};
    std::atomic<std::uint64_t> inode_refreshes{0};
    std::atomic<std::uint64_t> deny_events{0};
    std::atomic<std::uint64_t> truncated_events{0};
    // false: fs_prefix_trie_a is the one the kernel uses; true: fs_prefix_trie_b.
    std::atomic<bool> active_trie{false};
};

// A map handle that two tasks write; the lock is held for a few single-element
// map calls and never across a suspension.
struct LockedMap {
    explicit LockedMap(bpf::MapHandle m) : map(std::move(m)) {}
    std::mutex mu;
    bpf::MapHandle map;
};

}  // namespace korvane::fs_lsm
