/*
 * Implements MapHandle's element calls on top of libbpf's system-call wrappers, turning each
 * failure into text that names the call and its errno. The index-based calls check the index
 * against max_entries before touching the kernel, and keys walks the map with get-next-key.
 */
#include "backend/fs_lsm/bpf_map.hpp"

#include <cerrno>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

#include "backend/fs_lsm/io_error.hpp"

namespace korvane::fs_lsm {

std::string fmt_syscall_error(const char* call, int err) {
    return fmt::format("{} failed: {}", call, IoError::from_errno(err).display());
}

Expected<void, std::string> MapHandle::update(const void* key, const void* value, std::uint64_t flags) const {
    if (bpf_map_update_elem(fd_, key, value, flags) != 0) return Unexpected(fmt_syscall_error("bpf_map_update_elem", errno));
    return {};
}

Expected<bool, std::string> MapHandle::lookup(const void* key, void* value) const {
    if (bpf_map_lookup_elem(fd_, key, value) != 0) {
        // An absent key is a normal result, reported as false instead of an error.
        if (errno == ENOENT) return false;
        return Unexpected(fmt_syscall_error("bpf_map_lookup_elem", errno));
    }
    return true;
}

Expected<void, std::string> MapHandle::remove(const void* key) const {
    if (bpf_map_delete_elem(fd_, key) != 0) return Unexpected(fmt_syscall_error("bpf_map_delete_elem", errno));
    return {};
}

std::vector<std::vector<std::uint8_t>> MapHandle::keys() const {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> cur(key_size_), next(key_size_);
    const void* prev = nullptr;
    // A null previous key asks for the first key. Each found key is copied into cur so that prev
    // stays valid while next is overwritten. Any non-zero return ends the loop, both at the end of
    // the map and on an error, so both yield the keys collected so far.
    while (bpf_map_get_next_key(fd_, prev, next.data()) == 0) {
        out.push_back(next);
        cur = next;
        prev = cur.data();
    }
    return out;
}

Expected<void, std::string> MapHandle::update_index(std::uint32_t index, const void* value) const {
    if (index >= max_entries_)
        return Unexpected(fmt::format("index {} is out of bounds for map {} of {} entries", index, name_, max_entries_));
    return update(&index, value, 0);
}

Expected<std::uint64_t, std::string> MapHandle::sum_percpu_u64(std::uint32_t index) const {
    if (index >= max_entries_)
        return Unexpected(fmt::format("index {} is out of bounds for map {} of {} entries", index, name_, max_entries_));
    // A per-CPU lookup writes one value per possible CPU, so the buffer is sized by this count. A
    // negative return is a negated errno, which is why -ncpu is passed on.
    int ncpu = libbpf_num_possible_cpus();
    if (ncpu <= 0) return Unexpected(fmt_syscall_error("libbpf_num_possible_cpus", -ncpu));
    std::vector<std::uint64_t> values(static_cast<std::size_t>(ncpu));
    if (bpf_map_lookup_elem(fd_, &index, values.data()) != 0) {
        if (errno == ENOENT) return Unexpected(std::string("key not found"));
        return Unexpected(fmt_syscall_error("bpf_map_lookup_elem", errno));
    }
    std::uint64_t sum = 0;
    // Unsigned addition wraps modulo 2^64 if the per-CPU values overflow.
    for (auto v : values) sum += v;
    return sum;
}

}  // namespace korvane::fs_lsm
