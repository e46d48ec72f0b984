/*
 * Routes libbpf's printf-style messages into the agent log, choosing the level from libbpf's own
 * level.
 */
#include "bpf_support/libbpf_log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include <bpf/libbpf.h>

#include "util/log.hpp"

namespace korvane::bpf {

namespace {

int print(enum libbpf_print_level level, const char* fmt, va_list args) {
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    // Output over 1023 bytes is cut to what fit, and a formatting error gives empty text; trailing
    // newlines are stripped so each message logs as one line.
    std::string_view text(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    static const auto log = log::get("bpf");
    if (level == LIBBPF_WARN)
        log->warn("libbpf: {}", text);
    else
        log->debug("libbpf: {}", text);
    // Returns vsnprintf's count, which is the untruncated length or negative on error.
    return n;
}

}  // namespace

void install_libbpf_log() { libbpf_set_print(print); }

}  // namespace korvane::bpf
