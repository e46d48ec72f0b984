/*
 * Checks, before file-access enforcement starts, that the agent runs as root, that neither its own
 * executable nor any ancestor's executable is a target binary, and that the kernel offers the BPF
 * LSM, BTF and the bpf_loop helper. Every failure is a PreflightError whose kind selects its text
 * in fmt_preflight_error, and is_environment_incompatible separates kernel shortcomings from the
 * other failures. File lookups go through env.paths, and the euid, own pid, kernel release and
 * probe result come from calls on PreflightEnv. check_self_protection and check_kernel_support
 * each stop at their first failure.
 */
#include "backend/fs_lsm/preflight.hpp"

#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/number.hpp"
#include "backend/fs_lsm/policy.hpp"
#include "util/host_paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::fs_lsm {

namespace {

// fmt_preflight_error joins these texts with the error's data. T1 is followed by the quoted lsm
// list, T2a and T2b wrap the IoError text, and T4a and T4b wrap the kernel release.
constexpr const char* T1 =
    "fs_lsm: BPF LSM not enabled in this kernel.\n/sys/kernel/security/lsm does not contain `bpf`. Add `bpf` to\nthe "
    "active LSM list at boot. On Debian/Ubuntu: edit\n/etc/default/grub, add "
    "`lsm=bpf,landlock,lockdown,yama,integrity,apparmor`\nto GRUB_CMDLINE_LINUX, run update-grub, reboot. On Fedora "
    "it's\nusually already enabled (CONFIG_LSM defaults include bpf).\nRead raw /sys/kernel/security/lsm contents: ";
constexpr const char* T2a = "fs_lsm: cannot read /sys/kernel/security/lsm: ";
constexpr const char* T2b =
    ".\n/sys/kernel/security must be mounted (mount -t securityfs none /sys/kernel/security)\nAND the running kernel "
    "must have CONFIG_SECURITYFS=y.";
constexpr const char* T3 =
    "fs_lsm: kernel BTF not available — /sys/kernel/btf/vmlinux is missing or empty.\nThe running kernel needs "
    "CONFIG_DEBUG_INFO_BTF=y. Most distro kernels\nenable this, but some minimal/embedded builds disable it. Without "
    "BTF,\nCO-RE relocations and tp_btf programs cannot load.";
constexpr const char* T4a =
    "fs_lsm: this kernel does not support `bpf_loop()` (helper #181), which the\nagent's BPF program uses for every "
    "per-byte path-mangling pass in\nlsm/file_open and the argv substring match in "
    "lsm/bprm_check_security.\nbpf_loop() was upstreamed in Linux 5.17 (March 2022). Your kernel\nreports `";
constexpr const char* T4b =
    "`.\n\nIf you are on Ubuntu 22.04 LTS GA (5.15.x), Canonical did NOT backport\nbpf_loop to the 5.15 series. "
    "Install the HWE kernel and reboot:\n\nsudo apt-get install linux-generic-hwe-22.04\nsudo reboot\n\nThat bumps "
    "to 5.19 / 6.2 / 6.5 / 6.8 over the LTS lifecycle, all of\nwhich have bpf_loop. Alternatively, upgrade to Ubuntu "
    "24.04 (6.8),\nDebian 12+ (6.1+), Fedora 38+ (6.2+), or RHEL 9 with the HWE kernel.\n\nThe agent will continue "
    "running with **network filtering only**\n(NFQUEUE-based DNS / SNI / IP rules). Set `[agent.fs_lsm] enabled "
    "=\nfalse` in your config to silence this error if running network-only\non this kernel is intentional.";

auto logger() { return log::get("backend::fs_lsm::preflight"); }

// realpath resolves symlinks, "." and "..", and needs the path to exist. A target binary that does
// not exist therefore fails check_self_protection with Kind::Canonicalize.
Expected<std::string, IoError> canonicalize(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return Unexpected(IoError::from_errno(errno));
    return std::string(buf);
}

Expected<std::string, IoError> read_link(const std::filesystem::path& p) {
    std::vector<char> buf(PATH_MAX + 1);
    // readlink appends no NUL, so the returned count alone sets the string's length.
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return Unexpected(IoError::from_errno(errno));
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

Expected<std::string, IoError> read_text(const std::filesystem::path& p) {
    auto s = read_file(p);
    // read_file reports an errno. Content that is not valid UTF-8 becomes custom text, which
    // display shows because its code is 0.
    if (!s) return Unexpected(IoError::from_errno(s.error()));
    if (!utf8::is_valid(*s)) return Unexpected(IoError::custom("stream did not contain valid UTF-8"));
    return std::move(*s);
}

bool in_targets(const std::string& path, const std::vector<std::string>& canon_targets) {
    // Uses component-wise equality, so "/usr/bin//tool/" matches "/usr/bin/tool".
    for (const auto& t : canon_targets)
        if (compare_path_components(path, t) == 0) return true;
    return false;
}

// Parent pid from a status file; none ends the walk.
std::optional<std::uint32_t> read_ppid(const std::filesystem::path& status) {
    auto text = read_text(status);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    // Scans the file line by line, dropping a trailing '\r'. The first "PPid:" line decides:
    // "PPid:\t1234" gives 1234. An unparsable value, or no such line, gives nullopt.
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("PPid:")) continue;
        auto v = parse_unsigned(trim_ascii_space(line.substr(5)), UINT32_MAX);
        if (!v) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    }
    return std::nullopt;
}

}  // namespace

bool PreflightError::is_environment_incompatible() const {
    // True only for the five kernel-side kinds. NotRoot, SelfInTargets, AncestorInTargets,
    // SelfExeUnreadable and Canonicalize all give false.
    switch (kind) {
        case Kind::BpfLsmNotEnabled:
        case Kind::SecurityfsUnreadable:
        case Kind::BtfMissing:
        case Kind::BtfStat:
        case Kind::BpfLoopUnsupported: return true;
        default: return false;
    }
}

std::string fmt_preflight_error(const PreflightError& e) {
    using K = PreflightError::Kind;
    switch (e.kind) {
        case K::NotRoot: return fmt::format("fs_lsm requires root (geteuid() == 0); current euid is {}", e.euid);
        case K::SelfInTargets:
            return fmt::format(
                "fs_lsm self-protection: the agent's own binary path {} is in target_binaries — refusing to start "
                "(would lock the agent out of its own filesystem)",
                e.path);
        case K::AncestorInTargets:
            return fmt::format(
                "fs_lsm self-protection: ancestor process pid={} exe={} is in target_binaries — refusing to start",
                e.pid, e.path);
        case K::SelfExeUnreadable: return "fs_lsm: failed to read /proc/self/exe: " + e.io.display();
        case K::Canonicalize: return fmt::format("fs_lsm: failed to canonicalize {}: {}", e.path, e.io.display());
        case K::BpfLsmNotEnabled: return T1 + debug_quote(e.text);
        case K::SecurityfsUnreadable: return T2a + e.io.display() + T2b;
        case K::BtfMissing: return T3;
        case K::BtfStat: return "fs_lsm: BTF stat failed: " + e.io.display();
        case K::BpfLoopUnsupported: return T4a + e.text + T4b;
    }
    // Reached only for a value outside the enum.
    return "preflight error";
}

std::optional<std::string> kernel_release() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    // strnlen bounds the release by the field's size, and utf8::lossy replaces invalid bytes
    // instead of failing. nullopt means only that uname failed.
    return utf8::lossy(std::string_view(u.release, ::strnlen(u.release, sizeof u.release)));
}

// Three tests run in turn. The last one needs "unknown func" and "181" anywhere in the log, not
// next to each other.
bool bpf_loop_missing_in_log(std::string_view log) {
    if (log.find("unknown#181") != std::string_view::npos) return true;
    if (log.find("unknown func bpf_loop") != std::string_view::npos) return true;
    return log.find("unknown func") != std::string_view::npos && log.find("181") != std::string_view::npos;
}

BpfLoopProbeResult run_bpf_loop_probe() {
    // 56 bytes at 8 bytes per instruction gives the insn_cnt of 7 set below.
    static const std::array<std::uint8_t, 56> insns = {
        0xb7, 0x01, 0, 0, 0, 0, 0, 0,  // r1 = 0
        0xb7, 0x02, 0, 0, 0, 0, 0, 0,  // r2 = 0
        0xb7, 0x03, 0, 0, 0, 0, 0, 0,  // r3 = 0
        0xb7, 0x04, 0, 0, 0, 0, 0, 0,  // r4 = 0
        0x85, 0x00, 0, 0, 0xb5, 0, 0, 0,  // call bpf_loop (#181)
        0xb7, 0x00, 0, 0, 0, 0, 0, 0,  // r0 = 0
        0x95, 0x00, 0, 0, 0, 0, 0, 0,  // exit
    };
    static const char license[] = "GPL";
    // The zeroed buffer makes a log the kernel never wrote read as empty.
    std::vector<char> log(8192, 0);
    // Only the labelled fields are set, and every other byte of attr stays zero.
    std::array<std::uint8_t, 144> attr{};
    auto put32 = [&](std::size_t off, std::uint32_t v) { std::memcpy(attr.data() + off, &v, 4); };
    auto put64 = [&](std::size_t off, std::uint64_t v) { std::memcpy(attr.data() + off, &v, 8); };
    put32(0, BPF_PROG_TYPE_KPROBE);                          // prog_type
    put32(4, 7);                                             // insn_cnt
    put64(8, reinterpret_cast<std::uintptr_t>(insns.data()));  // insns
    put64(16, reinterpret_cast<std::uintptr_t>(license));    // license
    put32(24, 1);                                            // log_level
    put32(28, static_cast<std::uint32_t>(log.size()));       // log_size
    put64(32, reinterpret_cast<std::uintptr_t>(log.data()));  // log_buf

    BpfLoopProbeResult r;
    long fd = ::syscall(__NR_bpf, BPF_PROG_LOAD, attr.data(), attr.size());
    // The loaded program is closed at once, but ret keeps the nonnegative descriptor number so
    // that ret >= 0 marks success.
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        r.ret = static_cast<int>(fd);
        return r;
    }
    r.ret = static_cast<int>(fd);
    // errno is saved before strnlen and the UTF-8 conversion run.
    r.err = errno;
    // strnlen stops at the buffer's end if the kernel filled all 8192 bytes.
    std::size_t n = ::strnlen(log.data(), log.size());
    r.verifier_log = utf8::lossy(std::string_view(log.data(), n));
    return r;
}

Expected<void, PreflightError> check_self_protection(std::span<const std::string> target_binaries,
                                                     const PreflightEnv& env) {
    using K = PreflightError::Kind;
    auto log = logger();
    uid_t euid = env.euid();
    // Root is checked first, so a non-root euid fails even when target_binaries is empty.
    if (euid != 0) {
        PreflightError e{K::NotRoot};
        e.euid = static_cast<std::uint32_t>(euid);
        return Unexpected(std::move(e));
    }
    // With no targets, every path check is skipped.
    if (target_binaries.empty()) {
        log->debug("fs_lsm: target_binaries is empty, skipping self-protection check");
        return {};
    }
    std::vector<std::string> canon;
    // Every target must canonicalize. The first failure aborts and names the target as written in
    // the config.
    for (const auto& t : target_binaries) {
        auto c = canonicalize(t);
        if (!c) {
            PreflightError e{K::Canonicalize};
            e.path = t;
            e.io = c.error();
            return Unexpected(std::move(e));
        }
        canon.push_back(*c);
    }
    // The agent's own executable comes from the proc root's self/exe link. It is canonicalized
    // too, so both sides are compared in resolved form.
    auto link = read_link(env.paths.proc / "self/exe");
    if (!link) {
        PreflightError e{K::SelfExeUnreadable};
        e.io = link.error();
        return Unexpected(std::move(e));
    }
    auto self = canonicalize(*link);
    if (!self) {
        PreflightError e{K::Canonicalize};
        e.path = *link;
        e.io = self.error();
        return Unexpected(std::move(e));
    }
    if (in_targets(*self, canon)) {
        PreflightError e{K::SelfInTargets};
        e.path = *self;
        return Unexpected(std::move(e));
    }

    std::uint32_t pid = static_cast<std::uint32_t>(env.self_pid());
    std::size_t visited = 0;
    // Walks at most 64 ancestors, stopping at an unreadable status, a missing or unparsable PPid,
    // or PPid 0. For agent → shell → pid 1, it checks the shell and pid 1, then stops at pid 1's
    // PPid of 0, with visited = 2.
    for (int step = 0; step < 64; ++step) {
        auto ppid = read_ppid(env.paths.proc / std::to_string(pid) / "status");
        if (!ppid || *ppid == 0) break;
        ++visited;
        auto exe = read_link(env.paths.proc / std::to_string(*ppid) / "exe");
        // An ancestor whose exe link or canonicalization fails is passed over, not treated as an
        // error.
        if (exe) {
            auto canon_exe = canonicalize(*exe);
            if (canon_exe && in_targets(*canon_exe, canon)) {
                PreflightError e{K::AncestorInTargets};
                e.pid = *ppid;
                e.path = *canon_exe;
                return Unexpected(std::move(e));
            }
        }
        pid = *ppid;
    }
    log->info("fs_lsm: self-protection check passed (euid=0, self-exe and {} ancestor(s) not in target_binaries)",
              visited);
    return {};
}

Expected<void, PreflightError> check_kernel_support(const PreflightEnv& env) {
    using K = PreflightError::Kind;
    auto log = logger();
    // Any read failure here, including invalid UTF-8, becomes SecurityfsUnreadable.
    auto lsm = read_text(env.paths.sys / "kernel/security/lsm");
    if (!lsm) {
        PreflightError e{K::SecurityfsUnreadable};
        e.io = lsm.error();
        return Unexpected(std::move(e));
    }
    std::string_view list = trim_ascii_space(*lsm);
    bool has_bpf = false;
    std::string_view rest = list;
    // Splits the trimmed list on commas and trims each piece. "lockdown, capability,bpf" yields
    // "bpf" for its last piece, because substr with npos takes the rest.
    for (;;) {
        auto comma = rest.find(',');
        if (trim_ascii_space(rest.substr(0, comma)) == "bpf") has_bpf = true;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    if (!has_bpf) {
        PreflightError e{K::BpfLsmNotEnabled};
        // The trimmed list is kept for the quoted text in the T1 message.
        e.text = std::string(list);
        return Unexpected(std::move(e));
    }

    struct stat st {};
    // A missing file (ENOENT) and an empty file both count as BtfMissing. Any other stat errno
    // becomes BtfStat.
    if (::stat((env.paths.sys / "kernel/btf/vmlinux").c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT) return Unexpected(PreflightError{K::BtfMissing});
        PreflightError e{K::BtfStat};
        e.io = IoError::from_errno(err);
        return Unexpected(std::move(e));
    }
    if (st.st_size == 0) return Unexpected(PreflightError{K::BtfMissing});

    auto probe = env.probe_bpf_loop();
    if (probe.ret >= 0) {
        log->debug("fs_lsm: bpf_loop probe load succeeded (helper supported)");
    } else {
        // A failed load counts as a missing helper only when the verifier log matches. Any other
        // rejection is treated as supported, and the preflight passes.
        bool missing = bpf_loop_missing_in_log(probe.verifier_log);
        log->debug("fs_lsm: bpf_loop probe load returned {} (errno={}); verifier log:\n{}", probe.ret,
                   IoError::from_errno(probe.err).display(), probe.verifier_log);
        if (missing) {
            log->debug("fs_lsm: bpf_loop probe → helper NOT supported (matched 'unknown#181' in verifier log)");
            PreflightError e{K::BpfLoopUnsupported};
            // Uses UNKNOWN_RELEASE_TEXT when the release cannot be read.
            e.text = env.release().value_or(UNKNOWN_RELEASE_TEXT);
            return Unexpected(std::move(e));
        }
        log->debug("fs_lsm: bpf_loop probe → helper supported (verifier rejected for non-helper-id reason)");
    }
    log->info("fs_lsm: kernel preflight passed (active lsm list: {}, BTF size: {} bytes)", list,
              static_cast<std::uint64_t>(st.st_size));
    return {};
}

}  // namespace korvane::fs_lsm
