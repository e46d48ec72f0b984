#pragma once
// Temporary trees of a test's own: a bare directory, and a host whose
// HostPaths roots lie in one. Each is removed with everything in it when the
// value goes.

#include <filesystem>
#include <string_view>

#include "util/host_paths.hpp"

namespace korvane::test {

class TempDir {
public:
    // A fresh directory under the system's temporary directory, its name
    // `prefix` and a random suffix.
    explicit TempDir(std::string_view prefix = "korvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `text` to `rel` below the directory, making its folders first.
    void write(const std::filesystem::path& rel, std::string_view text) const;
    // Makes the folder `rel` below the directory, with its parents.
    void mkdir(const std::filesystem::path& rel) const;
    // Leaves the directory in place when the value goes (to look at after a run).
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

class TempHost {
public:
    // proc, sys, run and etc are empty folders below the root.
    TempHost();
    TempHost(const TempHost&) = delete;
    TempHost& operator=(const TempHost&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    const HostPaths& paths() const { return paths_; }

    // Writes `text` to `rel` below the root, making its folders first.
    void write(const std::filesystem::path& rel, std::string_view text) const { dir_.write(rel, text); }
    // Makes the folder `rel` below the root, with its parents.
    void mkdir(const std::filesystem::path& rel) const { dir_.mkdir(rel); }

private:
    TempDir dir_;
    HostPaths paths_;
};

}  // namespace korvane::test
