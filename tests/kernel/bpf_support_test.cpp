// The BPF support layer against the running kernel: typed map calls and their
// error texts, and the per-CPU rings of the egress event readers with the
// start-up failures they report.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "backend/ebpf/event_readers.hpp"
#include "bpf_support/cpu_list.hpp"
#include "bpf_support/libbpf_log.hpp"
#include "bpf_support/map_handle.hpp"
#include "bpf_support/perf_ring.hpp"
#include "support/netns.hpp"
#include "util/unique_fd.hpp"

namespace korvane::bpf {
namespace {

namespace fs = std::filesystem;

struct Key {
    std::uint32_t a;
    std::uint16_t b;
    std::uint16_t pad;
};

class BpfSupportKernel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::running_as_root()) GTEST_SKIP() << "needs root to create maps";
        install_libbpf_log();
    }

    MapHandle create(bpf_map_type type, const char* name, std::uint32_t key, std::uint32_t value,
                     std::uint32_t max) {
        fds_.emplace_back(bpf_map_create(type, name, key, value, max, nullptr));
        EXPECT_TRUE(fds_.back().valid()) << syscall_error_text("bpf_map_create", errno);
        return MapHandle(fds_.back().get(), name, type, key, value, max);
    }

    std::vector<UniqueFd> fds_;
};

TEST_F(BpfSupportKernel, TypedCallsRoundTripAndErrorsNameTheCall) {
    auto m = create(BPF_MAP_TYPE_HASH, "typed", sizeof(Key), 1, 2);
    const Key k1{1, 2, 0}, k2{3, 4, 0}, k3{5, 6, 0};
    EXPECT_EQ(m.lookup<std::uint8_t>(k1).value(), std::nullopt);
    ASSERT_TRUE(m.update(k1, std::uint8_t{7}));
    EXPECT_EQ(m.lookup<std::uint8_t>(k1).value(), std::optional<std::uint8_t>(7));
    ASSERT_TRUE(m.update(k2, std::uint8_t{8}));
    EXPECT_EQ(m.update(k3, std::uint8_t{9}).error(), "bpf_map_update_elem failed: Argument list too long (os error 7)");
    EXPECT_EQ(m.update(k1, std::uint8_t{1}, BPF_NOEXIST).error(), "bpf_map_update_elem failed: File exists (os error 17)");
    EXPECT_EQ(m.remove(k1).value(), true);
    EXPECT_EQ(m.remove(k1).value(), false) << "an absent key is no error";
    EXPECT_EQ(m.keys().size(), 1u);
}

TEST_F(BpfSupportKernel, SizesAndShapesAreCheckedBeforeTheKernelReadsThem) {
    auto m = create(BPF_MAP_TYPE_HASH, "shaped", sizeof(std::uint64_t), 1, 4);
    // A 4-byte key would let the kernel read 4 bytes past it; a wide value
    // would be half written.
    EXPECT_EQ(m.update(std::uint32_t{1}, std::uint8_t{0}).error(), "a key of 4 bytes for map shaped of 8-byte keys");
    EXPECT_EQ(m.lookup<std::uint32_t>(std::uint64_t{1}).error(), "a value of 4 bytes for map shaped of 1-byte values");
    EXPECT_EQ(m.remove(std::uint16_t{1}).error(), "a key of 2 bytes for map shaped of 8-byte keys");
    EXPECT_TRUE(m.check(BPF_MAP_TYPE_HASH, 8, 1));
    EXPECT_EQ(m.check(BPF_MAP_TYPE_ARRAY, 8, 1).error(), "map has type hash, expected array");
    EXPECT_EQ(m.check(BPF_MAP_TYPE_HASH, 4, 1).error(), "map key size 8, expected 4");
    EXPECT_EQ(MapHandle().check(BPF_MAP_TYPE_HASH, 8, 1).error(), "map is not loaded");
}

TEST_F(BpfSupportKernel, ARingOpensPerCpuAndAMissingCpuIsNamed) {
    const int possible = libbpf_num_possible_cpus();
    ASSERT_GT(possible, 0);
    auto arr = create(BPF_MAP_TYPE_PERF_EVENT_ARRAY, "rings", 4, 4, static_cast<std::uint32_t>(possible));
    auto cpus = online_cpus();
    ASSERT_TRUE(cpus) << cpus.error();
    auto ring = PerfRing::open(arr.fd(), cpus->front(), 1);
    ASSERT_TRUE(ring) << ring.error();
    EXPECT_EQ((*ring)->cpu(), cpus->front());
    EXPECT_GE((*ring)->fd(), 0);
    std::size_t samples = 0;
    EXPECT_EQ((*ring)->consume([&](std::span<const std::uint8_t>) { ++samples; }).value(), 0u);
    EXPECT_EQ(samples, 0u);

    auto none = PerfRing::open(arr.fd(), static_cast<std::uint32_t>(possible), 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("perf_buffer__new_raw failed: ", 0), 0u) << none.error();
}

TEST_F(BpfSupportKernel, EgressReadersOpenOneRingPerOnlineCpuAndFailClosedWithTheirTexts) {
    using backend::ebpf::EventFamily;
    using backend::ebpf::EventReaders;
    const int possible = libbpf_num_possible_cpus();
    auto arr = create(BPF_MAP_TYPE_PERF_EVENT_ARRAY, "EVENTS", 4, 4, static_cast<std::uint32_t>(possible));

    auto readers = EventReaders::open(arr.fd(), EventFamily::V4);
    ASSERT_TRUE(readers) << readers.error();
    EXPECT_EQ((*readers)->rings(), online_cpus().value().size());
    readers->reset();

    const fs::path root = fs::temp_directory_path() / ("korvane-rings-" + std::to_string(::getpid()));
    fs::remove_all(root);
    HostPaths host;
    host.sys = root;
    const auto online = root / "devices/system/cpu/online";
    for (auto fam : {EventFamily::V4, EventFamily::V6}) {
        auto r = EventReaders::open(arr.fd(), fam, host);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Failed to get online CPUs: at " + online.string() +
                                 ": No such file or directory (os error 2)");
    }

    // The second CPU listed does not exist: the failure names it.
    fs::create_directories(online.parent_path());
    std::ofstream(online) << "0," << possible << "\n";
    auto v4 = EventReaders::open(arr.fd(), EventFamily::V4, host);
    ASSERT_FALSE(v4);
    EXPECT_EQ(v4.error().rfind("Failed to open perf buffer for CPU " + std::to_string(possible) +
                                   ": perf_buffer__new_raw failed: ",
                               0),
              0u)
        << v4.error();
    auto v6 = EventReaders::open(arr.fd(), EventFamily::V6, host);
    ASSERT_FALSE(v6);
    EXPECT_EQ(v6.error().rfind("Failed to open V6 perf buffer for CPU " + std::to_string(possible) + ": ", 0), 0u)
        << v6.error();
    fs::remove_all(root);
}

}  // namespace
}  // namespace korvane::bpf
