#pragma once
// Where the host's kernel interfaces and run-time files live. Production uses
// the real roots; tests point them at a directory of their own.

#include <filesystem>
#include <string_view>

namespace korvane {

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

    static const HostPaths& system();
};

}  // namespace korvane
