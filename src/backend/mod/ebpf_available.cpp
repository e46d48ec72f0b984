#include "backend/mod/ebpf_available.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/utf8.hpp"

namespace korvane {

namespace {

// Digits with one optional leading '+', fitting 32 bits; nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

bool is_ebpf_available(const HostPaths& paths) {
    struct stat st{};
    if (::stat(paths.sys_file("fs/bpf").c_str(), &st) != 0) return false;
    auto read = paths.read_proc("sys/kernel/osrelease");
    if (!read || !utf8::is_valid(*read)) return false;
    const std::string& text = *read;
    // The field is taken untrimmed: a bare "6\n" is not a version.
    auto major = parse_u32(std::string_view(text).substr(0, text.find('.')));
    return major && *major > 4;
}

}  // namespace korvane
