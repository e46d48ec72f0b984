/*
 * Turns the kernel's CPU list text into an explicit list of CPU numbers, and reads that text from
 * the host's sysfs online file.
 */
#include "bpf_support/cpu_list.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "bpf_support/map_handle.hpp"

namespace korvane::bpf {

namespace {

// Requires a leading digit and that the whole text is consumed, so "", " 3" and "3x" all fail.
std::optional<std::uint32_t> parse_cpu(std::string_view s) {
    std::uint32_t v = 0;
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

Expected<std::vector<std::uint32_t>, std::string> parse_cpu_list(std::string_view text) {
    std::vector<std::uint32_t> out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    auto invalid = [&] { return Unexpected(fmt::format("invalid CPU list {:?}", std::string(text))); };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string_view part = text.substr(pos, comma == std::string_view::npos ? text.size() - pos : comma - pos);
        pos = comma == std::string_view::npos ? text.size() : comma + 1;
        // A part without a dash is one CPU. In "7-8", lo is 7 and hi is 8. A reversed "8-7", an
        // empty part from ",," or "1-2-3" is rejected.
        auto dash = part.find('-');
        auto lo = parse_cpu(part.substr(0, dash));
        if (!lo) return invalid();
        std::uint32_t hi = *lo;
        if (dash != std::string_view::npos) {
            auto b = parse_cpu(part.substr(dash + 1));
            if (!b || *b < *lo) return invalid();
            hi = *b;
        }
        // CPUs are appended in text order, neither sorted nor deduplicated.
        for (std::uint32_t c = *lo; c <= hi; ++c) {
            out.push_back(c);
            if (c == hi) break;  // hi may be the largest u32
        }
    }
    return out;
}

Expected<std::vector<std::uint32_t>, std::string> online_cpus(const HostPaths& host) {
    const auto path = host.sys_file("devices/system/cpu/online");
    auto text = read_file(path);
    // Both error paths prefix the file path, so the caller can tell which host file was bad.
    if (!text) return Unexpected(fmt::format("at {}: {}", path.string(), os_error_text(text.error())));
    auto cpus = parse_cpu_list(*text);
    if (!cpus) return Unexpected(fmt::format("at {}: {}", path.string(), cpus.error()));
    return cpus;
}

}  // namespace korvane::bpf
