#pragma once
// A borrowed handle on one kernel map of a loaded object, with typed element
// calls whose errors name the failed system call. The map's owner (the loaded
// object) must outlive the handle.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "util/expected.hpp"
#include "util/os_error.hpp"

struct bpf_map;

namespace korvane::bpf {

// "<call> failed: <system error text> (os error N)"
std::string syscall_error_text(const char* call, int err);
// libbpf's error code (negative or positive) as text.
std::string libbpf_error_text(int err);

class MapHandle {
public:
    MapHandle() = default;
    MapHandle(int fd, std::string name, std::uint32_t type, std::uint32_t key_size, std::uint32_t value_size,
              std::uint32_t max_entries)
        : fd_(fd), name_(std::move(name)), type_(type), key_size_(key_size), value_size_(value_size),
          max_entries_(max_entries) {}

    // A map of an opened object; once loaded, its shape as the kernel made
    // it (perf arrays are sized at load). The fd is -1 before load.
    static MapHandle of(const bpf_map* map);

    int fd() const { return fd_; }
    bool loaded() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }
    std::uint32_t type() const { return type_; }
    std::uint32_t key_size() const { return key_size_; }
    std::uint32_t value_size() const { return value_size_; }
    std::uint32_t max_entries() const { return max_entries_; }

    // Ok when the map is loaded with this type and shape (a size of 0 is not
    // checked), else the reason.
    Expected<void, std::string> check(std::uint32_t type, std::uint32_t key_size, std::uint32_t value_size) const;

    // Create or replace (flags 0), or as the BPF_* update flags say.
    template <class K, class V>
    Expected<void, std::string> update(const K& key, const V& value, std::uint64_t flags = 0) const {
        check_types<K, V>();
        if (auto ok = check_sizes(sizeof(K), sizeof(V)); !ok) return ok;
        return update_bytes(&key, &value, flags);
    }
    // None when the key is absent.
    template <class V, class K>
    Expected<std::optional<V>, std::string> lookup(const K& key) const {
        check_types<K, V>();
        if (auto ok = check_sizes(sizeof(K), sizeof(V)); !ok) return Unexpected(ok.error());
        V value{};
        auto found = lookup_bytes(&key, &value);
        if (!found) return Unexpected(found.error());
        if (!*found) return std::optional<V>();
        return std::optional<V>(value);
    }
    // False when the key was absent.
    template <class K>
    Expected<bool, std::string> remove(const K& key) const {
        check_types<K, K>();
        if (auto ok = check_sizes(sizeof(K), 0); !ok) return Unexpected(ok.error());
        return remove_bytes(&key);
    }

    // The same on raw bytes of the map's key and value sizes.
    Expected<void, std::string> update_bytes(const void* key, const void* value, std::uint64_t flags = 0) const;
    Expected<bool, std::string> lookup_bytes(const void* key, void* value) const;
    Expected<bool, std::string> remove_bytes(const void* key) const;

    // Every key, walking from the first; a walk error ends the list early.
    std::vector<std::vector<std::uint8_t>> keys() const;
    // Array slot write with the index checked against max_entries first.
    Expected<void, std::string> update_index(std::uint32_t index, const void* value) const;
    // Sum of a per-CPU u64 slot over every possible CPU (wrapping).
    Expected<std::uint64_t, std::string> sum_percpu_u64(std::uint32_t index) const;

private:
    template <class K, class V>
    static constexpr void check_types() {
        // A pointer here would write the pointer itself into the map.
        static_assert(!std::is_pointer_v<K> && !std::is_pointer_v<V>, "pass keys and values, not pointers");
        static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>);
    }

    // The kernel reads and writes the map's sizes, whatever the caller passed.
    Expected<void, std::string> check_sizes(std::size_t key, std::size_t value) const;

    int fd_ = -1;
    std::string name_;
    std::uint32_t type_ = 0;
    std::uint32_t key_size_ = 0;
    std::uint32_t value_size_ = 0;
    std::uint32_t max_entries_ = 0;
};

}  // namespace korvane::bpf
