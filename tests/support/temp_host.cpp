#include "support/temp_host.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace korvane::test {

TempHost::TempHost() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-host-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    root_ = tmpl;
    paths_.proc = root_ / "proc";
    paths_.sys = root_ / "sys";
    paths_.run = root_ / "run";
    paths_.etc = root_ / "etc";
    for (const auto* p : {&paths_.proc, &paths_.sys, &paths_.run, &paths_.etc}) std::filesystem::create_directory(*p);
}

TempHost::~TempHost() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void TempHost::write(const std::filesystem::path& rel, std::string_view text) const {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void TempHost::mkdir(const std::filesystem::path& rel) const { std::filesystem::create_directories(root_ / rel); }

}  // namespace korvane::test
