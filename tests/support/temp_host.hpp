#pragma once
// A host of a test's own: HostPaths whose roots lie in a fresh temporary
// directory, removed with everything in it when the value goes.

#include <filesystem>
#include <string_view>

#include "util/host_paths.hpp"

namespace korvane::test {

class TempHost {
public:
    // proc, sys, run and etc are empty folders below the root.
    TempHost();
    ~TempHost();
    TempHost(const TempHost&) = delete;
    TempHost& operator=(const TempHost&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const HostPaths& paths() const { return paths_; }

    // Writes `text` to `rel` below the root, making its folders first.
    void write(const std::filesystem::path& rel, std::string_view text) const;
    // Makes the folder `rel` below the root, with its parents.
    void mkdir(const std::filesystem::path& rel) const;

private:
    std::filesystem::path root_;
    HostPaths paths_;
};

}  // namespace korvane::test
