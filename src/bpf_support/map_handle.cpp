/*
 * Wraps a BPF map's descriptor and shape for element access. of() builds the handle from the
 * libbpf map, preferring the shape the kernel reports once the map is loaded. The check calls
 * compare that shape with what callers expect. The byte calls go straight to the bpf syscalls and
 * turn ENOENT into a not-found result rather than an error.
 */
#include "bpf_support/map_handle.hpp"

#include <cerrno>
#include <cstring>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

namespace korvane::bpf {

std::string syscall_error_text(const char* call, int err) { return fmt::format("{} failed: {}", call, os_error_text(err)); }

std::string libbpf_error_text(int err) {
    char buf[128];
    // libbpf_strerror returns 0 for a code it knows; otherwise the plain OS error text is used.
    if (libbpf_strerror(err, buf, sizeof buf) == 0) return buf;
    return errno_text(err);
}

MapHandle MapHandle::of(const bpf_map* map) {
    // Starts from libbpf's declared shape, which is all there is before load, when the fd is -1.
    MapHandle h(bpf_map__fd(map), bpf_map__name(map), bpf_map__type(map), bpf_map__key_size(map),
                bpf_map__value_size(map), bpf_map__max_entries(map));
    if (h.fd_ >= 0) {
        bpf_map_info info{};
        __u32 len = sizeof info;
        // Once loaded, the kernel's values replace the declared ones; if the query fails, the
        // declared shape stays.
        if (bpf_obj_get_info_by_fd(h.fd_, &info, &len) == 0) {
            h.type_ = info.type;
            h.key_size_ = info.key_size;
            h.value_size_ = info.value_size;
            h.max_entries_ = info.max_entries;
        }
    }
    return h;
}

Expected<void, std::string> MapHandle::check(std::uint32_t type, std::uint32_t key_size,
                                             std::uint32_t value_size) const {
    // libbpf returns null for a type it does not name.
    auto type_name = [](std::uint32_t t) {
        const char* n = libbpf_bpf_map_type_str(static_cast<bpf_map_type>(t));
        return n ? n : "unknown";
    };
    if (fd_ < 0) return Unexpected(std::string("map is not loaded"));
    if (type_ != type) return Unexpected(fmt::format("map has type {}, expected {}", type_name(type_), type_name(type)));
    if (key_size && key_size_ != key_size)
        return Unexpected(fmt::format("map key size {}, expected {}", key_size_, key_size));
    if (value_size && value_size_ != value_size)
        return Unexpected(fmt::format("map value size {}, expected {}", value_size_, value_size));
    return {};
}

Expected<void, std::string> MapHandle::check_sizes(std::size_t key, std::size_t value) const {
    // A size of 0 on either side skips that comparison, e.g. remove passes value 0, so only the
    // key is checked there.
    if (key_size_ && key != key_size_)
        return Unexpected(fmt::format("a key of {} bytes for map {} of {}-byte keys", key, name_, key_size_));
    if (value && value_size_ && value != value_size_)
        return Unexpected(fmt::format("a value of {} bytes for map {} of {}-byte values", value, name_, value_size_));
    return {};
}

Expected<void, std::string> MapHandle::update_bytes(const void* key, const void* value, std::uint64_t flags) const {
    if (bpf_map_update_elem(fd_, key, value, flags) != 0)
        return Unexpected(syscall_error_text("bpf_map_update_elem", errno));
    return {};
}

Expected<bool, std::string> MapHandle::lookup_bytes(const void* key, void* value) const {
    if (bpf_map_lookup_elem(fd_, key, value) != 0) {
        // A missing key is a plain false; only other errno values are errors.
        if (errno == ENOENT) return false;
        return Unexpected(syscall_error_text("bpf_map_lookup_elem", errno));
    }
    return true;
}

Expected<bool, std::string> MapHandle::remove_bytes(const void* key) const {
    if (bpf_map_delete_elem(fd_, key) != 0) {
        if (errno == ENOENT) return false;
        return Unexpected(syscall_error_text("bpf_map_delete_elem", errno));
    }
    return true;
}

std::vector<std::vector<std::uint8_t>> MapHandle::keys() const {
    std::vector<std::vector<std::uint8_t>> out;
    // cur keeps a stable copy of the last key, because next is overwritten by the following call.
    std::vector<std::uint8_t> cur(key_size_), next(key_size_);
    const void* prev = nullptr;
    // A null previous key starts at the first key. The loop ends on any failure, ENOENT at the end
    // included.
    while (bpf_map_get_next_key(fd_, prev, next.data()) == 0) {
        out.push_back(next);
        cur = next;
        prev = cur.data();
    }
    return out;
}

Expected<void, std::string> MapHandle::update_index(std::uint32_t index, const void* value) const {
    // The index is checked here so that an out-of-range slot fails with the map's name and size
    // rather than a bare syscall error.
    if (index >= max_entries_)
        return Unexpected(fmt::format("index {} is out of bounds for map {} of {} entries", index, name_, max_entries_));
    return update_bytes(&index, value, 0);
}

Expected<std::uint64_t, std::string> MapHandle::sum_percpu_u64(std::uint32_t index) const {
    if (index >= max_entries_)
        return Unexpected(fmt::format("index {} is out of bounds for map {} of {} entries", index, name_, max_entries_));
    // A per-CPU lookup fills one value per possible CPU, so the buffer is sized by that count. A
    // non-positive result is negated to give the errno text.
    int ncpu = libbpf_num_possible_cpus();
    if (ncpu <= 0) return Unexpected(syscall_error_text("libbpf_num_possible_cpus", -ncpu));
    std::vector<std::uint64_t> values(static_cast<std::size_t>(ncpu));
    if (bpf_map_lookup_elem(fd_, &index, values.data()) != 0) {
        if (errno == ENOENT) return Unexpected(std::string("key not found"));
        return Unexpected(syscall_error_text("bpf_map_lookup_elem", errno));
    }
    std::uint64_t sum = 0;
    // The u64 sum wraps on overflow.
    for (auto v : values) sum += v;
    return sum;
}

}  // namespace korvane::bpf
