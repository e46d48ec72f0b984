#pragma once
// Where the host's kernel interfaces and run-time files live. Production uses
// the real roots; tests point them at a directory of their own.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace korvane {

// The whole file as bytes, or the errno that stopped opening or reading it.
Expected<std::string, int> read_file(const std::filesystem::path& path);

struct HostPaths {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path run = "/run";
    std::filesystem::path etc = "/etc";

    // rel is relative to the root, e.g. proc_file("sys/kernel/osrelease").
    std::filesystem::path proc_file(std::string_view rel) const { return proc / rel; }
    std::filesystem::path sys_file(std::string_view rel) const { return sys / rel; }
    std::filesystem::path run_file(std::string_view rel) const { return run / rel; }
    std::filesystem::path etc_file(std::string_view rel) const { return etc / rel; }

    // Host files read whole, as read_file does.
    Expected<std::string, int> read_proc(std::string_view rel) const { return read_file(proc_file(rel)); }
    Expected<std::string, int> read_sys(std::string_view rel) const { return read_file(sys_file(rel)); }

    static const HostPaths& system();
};

}  // namespace korvane
