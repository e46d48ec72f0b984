// The BPF support layer against the running kernel: typed map calls and their
// error texts, the per-CPU rings and their drain fed by a real program, and
// the egress event readers with the start-up failures they report.

#include <linux/bpf.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "backend/ebpf/event_readers.hpp"
#include "bpf_support/cpu_list.hpp"
#include "bpf_support/libbpf_log.hpp"
#include "bpf_support/map_handle.hpp"
#include "bpf_support/perf_drain.hpp"
#include "bpf_support/perf_ring.hpp"
#include "support/netns.hpp"
#include "support/perf_fds.hpp"
#include "util/os_error.hpp"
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

// A classifier that writes one record of RECORD_SIZE bytes (each byte 0xA5)
// to its CPU's ring of `array` per run. The kernel pads a record so that it
// and its 4-byte size end on 8 bytes: 60 arrives as 60.
constexpr std::uint32_t RECORD_SIZE = 60;

UniqueFd load_record_writer(int array) {
    auto insn = [](std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
        bpf_insn i{};
        i.code = code;
        i.dst_reg = dst;
        i.src_reg = src;
        i.off = off;
        i.imm = imm;
        return i;
    };
    std::vector<bpf_insn> p;
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0));  // r6 = ctx
    for (std::int16_t off = -static_cast<std::int16_t>(RECORD_SIZE); off < 0; off += 4)
        p.push_back(insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, off, static_cast<std::int32_t>(0xA5A5A5A5u)));
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, 6, 0, 0));
    p.push_back(insn(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_MAP_FD, 0, array));
    p.push_back(insn(0, 0, 0, 0, 0));
    p.push_back(insn(BPF_ALU | BPF_MOV | BPF_K, 3, 0, 0, -1));  // BPF_F_CURRENT_CPU, zero-extended
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, 4, 10, 0, 0));
    p.push_back(insn(BPF_ALU64 | BPF_ADD | BPF_K, 4, 0, 0, -static_cast<std::int32_t>(RECORD_SIZE)));
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, 5, 0, 0, RECORD_SIZE));
    p.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_perf_event_output));
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0));
    p.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    return UniqueFd(bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "ring_writer", "GPL", p.data(), p.size(), nullptr));
}

// Runs the writer `times` times on the CPU this thread runs on.
void write_records(int prog, std::uint32_t times) {
    std::uint8_t frame[64] = {};
    bpf_test_run_opts opts{};
    opts.sz = sizeof opts;
    opts.data_in = frame;
    opts.data_size_in = sizeof frame;
    opts.repeat = times;
    ASSERT_EQ(bpf_prog_test_run_opts(prog, &opts), 0) << errno_text(errno);
}

void pin_to(std::uint32_t cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0) << errno_text(errno);
}

// The same from a thread of its own that runs on `cpu` alone.
void write_records_on(std::uint32_t cpu, int prog, std::uint32_t times) {
    std::thread([&] {
        pin_to(cpu);
        write_records(prog, times);
    }).join();
}

// What the hooks saw, per CPU; the hooks of different CPUs run at once.
struct Seen {
    std::mutex mu;
    std::map<std::uint32_t, std::uint64_t> records, lost;
    std::map<std::uint32_t, int> started, ended;
    bool well_formed = true;

    DrainHooks hooks() {
        DrainHooks h;
        h.record = [this](std::uint32_t cpu, std::span<const std::uint8_t> r) {
            std::lock_guard lk(mu);
            ++records[cpu];
            if (r.size() != RECORD_SIZE || r[0] != 0xA5 || r[RECORD_SIZE - 1] != 0xA5) well_formed = false;
        };
        h.lost = [this](std::uint32_t cpu, std::uint64_t n) {
            std::lock_guard lk(mu);
            lost[cpu] += n;
        };
        h.started = [this](std::uint32_t cpu) {
            std::lock_guard lk(mu);
            ++started[cpu];
        };
        h.ended = [this](std::uint32_t cpu) {
            std::lock_guard lk(mu);
            ++ended[cpu];
        };
        return h;
    }
    std::uint64_t total(const std::map<std::uint32_t, std::uint64_t>& m) {
        std::lock_guard lk(mu);
        std::uint64_t n = 0;
        for (const auto& [cpu, v] : m) n += v;
        return n;
    }
};

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return cond();
}

class PerfDrainKernel : public BpfSupportKernel {
protected:
    void SetUp() override {
        BpfSupportKernel::SetUp();
        if (IsSkipped()) return;
        const int possible = libbpf_num_possible_cpus();
        array_ = create(BPF_MAP_TYPE_PERF_EVENT_ARRAY, "drained", 4, 4, static_cast<std::uint32_t>(possible));
        writer_ = load_record_writer(array_.fd());
        ASSERT_TRUE(writer_.valid()) << syscall_error_text("bpf_prog_load", errno);
        cpu_ = online_cpus().value().front();
        fds_before_ = test::perf_fds();
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    // Runs the drain's stop on the runtime; false when it has not completed
    // within a time far beyond any wake-up of the drain.
    bool stop(PerfDrain& drain) {
        auto done = boost::asio::co_spawn(io_, drain.stop(), boost::asio::use_future);
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    MapHandle array_;
    UniqueFd writer_;
    std::uint32_t cpu_ = 0;
    int fds_before_ = 0;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::thread threads_[2];
};

// A ring of one page holds a few dozen records; what the kernel could not
// write is reported as lost once the next record finds room, and every record
// written is either read or counted lost.
TEST_F(PerfDrainKernel, ReadsEveryRecordAndCountsWhatAFullRingLost) {
    auto drain = PerfDrain::open(array_.fd(), {1, 1, std::chrono::milliseconds(50)});
    ASSERT_TRUE(drain) << drain.error().text;
    EXPECT_EQ((*drain)->rings(), online_cpus().value().size());
    write_records_on(cpu_, writer_.get(), 500);  // before any reader: the ring overflows
    Seen seen;
    (*drain)->start(io_.get_executor(), seen.hooks());
    ASSERT_TRUE(eventually([&] { return seen.total(seen.records) > 0; }));
    EXPECT_EQ(seen.total(seen.lost), 0u) << "a loss is known only once a record finds room again";
    write_records_on(cpu_, writer_.get(), 1);
    ASSERT_TRUE(eventually([&] { return seen.total(seen.records) + seen.total(seen.lost) == 501; }))
        << seen.total(seen.records) << " read, " << seen.total(seen.lost) << " lost";
    EXPECT_GT(seen.lost[cpu_], 0u);
    EXPECT_EQ(seen.records.size(), 1u) << "every record came from the writer's CPU";
    EXPECT_TRUE(seen.well_formed);

    ASSERT_TRUE(stop(**drain));
    const auto cpus = online_cpus().value();
    for (auto cpu : cpus) {
        EXPECT_EQ(seen.started[cpu], 1) << cpu;
        EXPECT_EQ(seen.ended[cpu], 1) << cpu;
    }
    drain->reset();
    EXPECT_EQ(test::perf_fds(), fds_before_);
}

// Stop ends every task at once, the one busy reading and the idle ones that
// no record and, for a minute, no interval would wake; nothing is read after
// it completed, and dropping the drain closes every ring.
TEST_F(PerfDrainKernel, StopEndsEveryTaskPromptlyWhileRecordsArrive) {
    auto drain = PerfDrain::open(array_.fd(), {8, 1, std::chrono::minutes(1)});
    ASSERT_TRUE(drain) << drain.error().text;
    Seen seen;
    (*drain)->start(io_.get_executor(), seen.hooks());
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        pin_to(cpu_);
        while (writing) write_records(writer_.get(), 10);
    });
    // A failed assertion below still ends the writer, so the test reports.
    struct Join {
        std::atomic<bool>& writing;
        std::thread& writer;
        ~Join() {
            writing = false;
            if (writer.joinable()) writer.join();
        }
    } join{writing, writer};
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(seen.mu);
        return seen.started.size() == (*drain)->rings();
    }));
    ASSERT_TRUE(eventually([&] { return seen.total(seen.records) > 1000; })) << seen.total(seen.records) << " read";
    EXPECT_TRUE(stop(**drain));
    const auto read_by_stop = seen.total(seen.records);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writing = false;
    writer.join();
    EXPECT_EQ(seen.total(seen.records), read_by_stop);
    {
        std::lock_guard lk(seen.mu);
        EXPECT_EQ(seen.ended.size(), (*drain)->rings());
    }
    drain->reset();
    EXPECT_EQ(test::perf_fds(), fds_before_);
}

// The agent's shutdown ends the tasks like stop does.
TEST_F(PerfDrainKernel, ShutdownEndsTheTasks) {
    auto drain = PerfDrain::open(array_.fd(), {1, 1, std::chrono::minutes(1)});
    ASSERT_TRUE(drain) << drain.error().text;
    auto shutdown = std::make_shared<ShutdownWatch>();
    Seen seen;
    (*drain)->start(io_.get_executor(), seen.hooks(), shutdown);
    shutdown->trigger();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(seen.mu);
        return seen.ended.size() == (*drain)->rings();
    }));
    EXPECT_TRUE(stop(**drain));
}

// A CPU whose ring cannot open is named, and the rings opened before it are
// closed again; a missing CPU list has no CPU to name.
TEST_F(PerfDrainKernel, ACpuWhoseRingFailsIsNamedAndNoRingStaysOpen) {
    const fs::path root = fs::temp_directory_path() / ("korvane-drain-" + std::to_string(::getpid()));
    fs::remove_all(root);
    HostPaths host;
    host.sys = root;
    auto none = PerfDrain::open(array_.fd(), {}, host);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().cpu, std::nullopt);
    EXPECT_EQ(none.error().text.rfind("at " + (root / "devices/system/cpu/online").string() + ": ", 0), 0u);

    const auto possible = static_cast<std::uint32_t>(libbpf_num_possible_cpus());
    fs::create_directories(root / "devices/system/cpu");
    std::ofstream(root / "devices/system/cpu/online") << cpu_ << "," << possible << "\n";
    auto bad = PerfDrain::open(array_.fd(), {}, host);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().cpu, std::optional<std::uint32_t>(possible));
    EXPECT_EQ(bad.error().text.rfind("perf_buffer__new_raw failed: ", 0), 0u) << bad.error().text;
    EXPECT_EQ(test::perf_fds(), fds_before_);
    fs::remove_all(root);
}

}  // namespace
}  // namespace korvane::bpf
