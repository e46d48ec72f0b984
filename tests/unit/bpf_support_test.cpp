// The BPF support layer's pure parts: CPU lists, the online-CPU file and the
// route of libbpf's own messages into the log.

#include <bpf/libbpf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bpf_support/cpu_list.hpp"
#include "bpf_support/libbpf_log.hpp"
#include "bpf_support/map_handle.hpp"
#include "log_capture.hpp"
#include "support/temp_host.hpp"

namespace korvane::bpf {
namespace {

namespace fs = std::filesystem;

// Ranges are inclusive and a trailing newline is allowed; an empty text gives an empty list. A
// reversed range, an empty item, a sign, a dangling dash and a value beyond 32 bits (99999999999 >
// 4294967295) are all rejected.
TEST(BpfSupport, CpuLists) {
    EXPECT_EQ(parse_cpu_list("0-3,5,7-8\n").value(), (std::vector<std::uint32_t>{0, 1, 2, 3, 5, 7, 8}));
    EXPECT_EQ(parse_cpu_list("0").value(), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(parse_cpu_list("").value(), std::vector<std::uint32_t>{});
    for (const char* bad : {"3-1", "x", "1,,2", "-1", "+1", "1-", "99999999999"})
        EXPECT_FALSE(parse_cpu_list(bad)) << bad;
}

// TempHost gives a private root. sys_file and temp.write("sys/...") name the same file under it,
// and every error is prefixed with "at <path>: ".
TEST(BpfSupport, OnlineCpusComeFromTheHostFileAndItsErrorNamesIt) {
    const test::TempHost temp;
    const HostPaths& host = temp.paths();
    const std::string online = host.sys_file("devices/system/cpu/online").string();
    EXPECT_EQ(online_cpus(host).error(), "at " + online + ": No such file or directory (os error 2)");

    temp.write("sys/devices/system/cpu/online", "0,2-3\n");
    EXPECT_EQ(online_cpus(host).value(), (std::vector<std::uint32_t>{0, 2, 3}));
    temp.write("sys/devices/system/cpu/online", "2-0\n");
    EXPECT_EQ(online_cpus(host).error(), "at " + online + ": invalid CPU list \"2-0\"");
}

// The sign of the error number is ignored: -7 gives the same text as 7.
TEST(BpfSupport, ErrorTextsNameTheCall) {
    EXPECT_EQ(syscall_error_text("bpf_map_update_elem", 7), "bpf_map_update_elem failed: Argument list too long (os error 7)");
    EXPECT_EQ(syscall_error_text("bpf_map_update_elem", -7), syscall_error_text("bpf_map_update_elem", 7));
}

// The log hook is installed before capturing. Every captured "bpf" line must start with a warning
// or debug prefix. Opening bytes that are not an ELF object must fail and log at least one
// warning.
TEST(BpfSupport, LibbpfWarningsGoToTheBpfTargetAtWarn) {
    install_libbpf_log();
    testing::LogCapture capture("bpf");
    const char garbage[] = "not an ELF object";
    bpf_object* obj = bpf_object__open_mem(garbage, sizeof garbage, nullptr);
    EXPECT_EQ(obj, nullptr);
    bool warned = false;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.rfind("warning libbpf: ", 0) == 0 || line.rfind("debug libbpf: ", 0) == 0, true) << line;
        if (line.rfind("warning libbpf: ", 0) == 0) warned = true;
    }
    EXPECT_TRUE(warned) << "libbpf reports a broken object as a warning";
}

}  // namespace
}  // namespace korvane::bpf
