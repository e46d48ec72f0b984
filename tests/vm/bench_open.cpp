// Cost of the file-access programs on open()+close(), measured inside the VM
// guest (not part of ctest; run by hand, see tests/vm/README.md). The static
// probe does the opens, so the figures exclude this program's sanitizers.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "backend/fs_lsm/bpf_object.hpp"
#include "bpf/fs_lsm_records.h"
#include "bpf_support/libbpf_log.hpp"

using namespace korvane;
using namespace korvane::fs_lsm;

namespace {

const std::string kProbe = KORVANE_VM_PROBE;
const std::string kFile = "/tmp/fsk-bench/data/file";

// Any failed map write ends the process with status 1, so no figures are printed for a partly
// filled policy.
void must(const Expected<void, std::string>& r) {
    if (!r) {
        std::fprintf(stderr, "map write failed: %s\n", r.error().c_str());
        std::exit(1);
    }
}

// Milliseconds for n opens by the probe (best of `rounds`).
long probe_loop_ms(int n, int rounds) {
    // Stays -1 until a round finishes; with `rounds` of 0 or less the function returns -1.
    long best = -1;
    for (int r = 0; r < rounds; ++r) {
        int out[2];
        if (::pipe(out) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            std::string count = std::to_string(n);
            ::execl(kProbe.c_str(), kProbe.c_str(), "loop", count.c_str(), kFile.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails; the parent then reads no output and reports the run
            // as failed.
            _exit(9);
        }
        ::close(out[1]);
        char buf[256] = {};
        // A single read of at most 255 bytes must hold the probe's whole "loop <failures> <ms>"
        // line; the zero-filled buffer keeps it terminated for sscanf.
        ssize_t len = ::read(out[0], buf, sizeof buf - 1);
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        int failures = -1;
        long ms = -1;
        // Empty output, an unparsable line or any failed open ends the whole measurement with -1
        // instead of a partial best.
        if (len <= 0 || std::sscanf(buf, "loop %d %ld", &failures, &ms) != 2 || failures != 0) {
            std::fprintf(stderr, "probe run failed: %s\n", buf);
            return -1;
        }
        // Keeps the fastest round, e.g. rounds of 120, 115 and 130 ms give 115.
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}

void fill_policy(FsLsmObject& obj, int rules) {
    // Half exact paths, half prefixes, none of them the file itself, plus the
    // prefix that allows it: the open misses the exact map and hits the trie.
    auto exact = obj.maps().exact_paths;
    auto trie = obj.maps().prefix_trie_a;
    std::uint8_t allow = 0;
    // With rules = 10 this writes 5 exact keys, the loop below 4 prefixes, and the allowing prefix
    // makes 10; with 1000 it is 500 + 499 + 1.
    for (int i = 0; i < rules / 2; ++i) {
        std::uint8_t key[256];
        encode_path_key("/srv/rule/" + std::to_string(i) + "/file", key);
        must(exact.update(key, allow));
    }
    for (int i = 0; i < rules - rules / 2 - 1; ++i) {
        std::string p = "/srv/prefix/" + std::to_string(i) + "/";
        path_lpm_key k{};
        // The trie length counts bits: "/srv/prefix/3/" is 14 bytes, so 112.
        k.prefix_len = static_cast<std::uint32_t>(p.size() * 8);
        std::memcpy(k.data, p.data(), p.size());
        must(trie.update(k, allow));
    }
    std::string p = "/tmp/fsk-bench/data/";
    path_lpm_key k{};
    k.prefix_len = static_cast<std::uint32_t>(p.size() * 8);
    std::memcpy(k.data, p.data(), p.size());
    must(trie.update(k, allow));
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    ::mkdir("/tmp/fsk-bench", 0755);
    ::mkdir("/tmp/fsk-bench/data", 0755);
    // Gives the probe an existing file to open on every iteration.
    std::ofstream(kFile) << "x";

    // Measured before any program is loaded, as the baseline for every ratio and per-open cost.
    long base = probe_loop_ms(n, rounds);
    bpf::install_libbpf_log();
    auto loaded = FsLsmObject::load();
    if (!loaded) {
        std::fprintf(stderr, "load failed: %s\n", fmt_fs_lsm_error(loaded.error()).c_str());
        return 1;
    }
    std::unique_ptr<FsLsmObject> obj = std::move(*loaded);
    // Floor: an LSM program on file_open that does nothing.
    if (!obj->attach(FsProgram::ProbeLsm)) return 1;
    long empty_lsm = probe_loop_ms(n, rounds);
    // Detaching the empty program first keeps its cost out of the next figure.
    obj->detach_all();
    if (!obj->attach_all()) return 1;
    long unconfined = probe_loop_ms(n, rounds);

    struct stat st {};
    ::stat(kProbe.c_str(), &st);
    // Packs the device as major shifted left 20 bits ORed with minor (major 8, minor 1 gives
    // 0x800001), next to the inode number.
    inode_key key{(static_cast<std::uint64_t>(major(st.st_dev)) << 20) | minor(st.st_dev), st.st_ino};
    std::uint8_t one = 1;
    // Marks the probe binary as a target, so its opens are checked against the policy.
    must(obj->maps().target_inodes.update(key, one));
    fill_policy(*obj, 10);
    long confined10 = probe_loop_ms(n, rounds);
    // The 10-rule keys reappear in the 1000-rule fill because the same loop indices produce the
    // same paths.
    fill_policy(*obj, 1000);
    long confined1000 = probe_loop_ms(n, rounds);

    // Subtracts the baseline per open: 1500 ms against 1000 ms over 20000 opens gives 25 us;
    // either run having failed gives -1.
    auto per_open_us = [&](long ms) { return ms < 0 || base < 0 ? -1.0 : (ms - base) * 1000.0 / n; };
    std::printf("opens per run: %d (best of %d)\n", n, rounds);
    // Dividing by at least 1 ms keeps a zero or failed (-1) time from dividing by zero or going
    // negative.
    std::printf("no programs:          %6ld ms  %9.0f opens/s\n", base, n * 1000.0 / std::max(base, 1L));
    std::printf("empty LSM program:    %6ld ms  %9.0f opens/s  ratio %.3f\n", empty_lsm,
                n * 1000.0 / std::max(empty_lsm, 1L), static_cast<double>(empty_lsm) / std::max(base, 1L));
    std::printf("unconfined, attached: %6ld ms  %9.0f opens/s  ratio %.3f\n", unconfined,
                n * 1000.0 / std::max(unconfined, 1L), static_cast<double>(unconfined) / std::max(base, 1L));
    std::printf("confined, 10 rules:   %6ld ms  %9.0f opens/s  ratio %.3f  +%.2f us/open\n", confined10,
                n * 1000.0 / std::max(confined10, 1L), static_cast<double>(confined10) / std::max(base, 1L),
                per_open_us(confined10));
    std::printf("confined, 1000 rules: %6ld ms  %9.0f opens/s  ratio %.3f  +%.2f us/open\n", confined1000,
                n * 1000.0 / std::max(confined1000, 1L), static_cast<double>(confined1000) / std::max(base, 1L),
                per_open_us(confined1000));
    return 0;
}
