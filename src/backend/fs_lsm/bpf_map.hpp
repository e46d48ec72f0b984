#pragma once
// A borrowed handle on one kernel map of a loaded object: raw element calls
// with errors as display texts naming the failed system call. The map's owner
// (the loaded object) must outlive the handle.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace korvane::fs_lsm {

class MapHandle {
public:
    MapHandle() = default;
    MapHandle(int fd, std::string name, std::uint32_t key_size, std::uint32_t value_size,
              std::uint32_t max_entries)
        : fd_(fd), name_(std::move(name)), key_size_(key_size), value_size_(value_size), max_entries_(max_entries) {}

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    std::uint32_t key_size() const { return key_size_; }
    std::uint32_t value_size() const { return value_size_; }
    std::uint32_t max_entries() const { return max_entries_; }

    // BPF_MAP_UPDATE_ELEM with the given flags (0: create or replace).
    Expected<void, std::string> update(const void* key, const void* value, std::uint64_t flags = 0) const;
    // false when the key is absent.
    Expected<bool, std::string> lookup(const void* key, void* value) const;
    Expected<void, std::string> remove(const void* key) const;
    // Every key, walking from the first; a walk error ends the list early.
    std::vector<std::vector<std::uint8_t>> keys() const;
    // Array slot write with the index checked against max_entries first.
    Expected<void, std::string> update_index(std::uint32_t index, const void* value) const;
    // Sum of a per-CPU u64 slot over every possible CPU (wrapping).
    Expected<std::uint64_t, std::string> sum_percpu_u64(std::uint32_t index) const;

private:
    int fd_ = -1;
    std::string name_;
    std::uint32_t key_size_ = 0;
    std::uint32_t value_size_ = 0;
    std::uint32_t max_entries_ = 0;
};

// "<call>: <system error text> (os error N)"
std::string fmt_syscall_error(const char* call, int err);

}  // namespace korvane::fs_lsm
