/*
 * Creates uniquely named directories under the system temporary directory and removes them with
 * their contents on destruction unless keep() was called. TempHost owns one TempDir and makes
 * proc, sys, run and etc below it as its HostPaths roots.
 */
#include "support/temp_host.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace korvane::test {

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so the buffer is handed over writable and holds the
    // final name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (kept_) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::filesystem::path& rel, std::string_view text) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The stream is checked after the write, so a failed open or a short write both throw.
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void TempDir::mkdir(const std::filesystem::path& rel) const { std::filesystem::create_directories(path_ / rel); }

TempHost::TempHost() : dir_("korvane-host") {
    paths_.proc = root() / "proc";
    paths_.sys = root() / "sys";
    paths_.run = root() / "run";
    paths_.etc = root() / "etc";
    // create_directory suffices because the root already exists.
    for (const auto* p : {&paths_.proc, &paths_.sys, &paths_.run, &paths_.etc}) std::filesystem::create_directory(*p);
}

}  // namespace korvane::test
