#include "backend/mod/ebpf_available.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/number.hpp"
#include "util/utf8.hpp"

namespace korvane {

bool is_ebpf_available(const HostPaths& paths) {
    struct stat st{};
    if (::stat(paths.sys_file("fs/bpf").c_str(), &st) != 0) return false;
    auto read = paths.read_proc("sys/kernel/osrelease");
    if (!read || !utf8::is_valid(*read)) return false;
    const std::string& text = *read;
    // The field is taken untrimmed: a bare "6\n" is not a version.
    auto major = parse_unsigned(std::string_view(text).substr(0, text.find('.')), UINT32_MAX);
    return major && *major > 4;
}

}  // namespace korvane
