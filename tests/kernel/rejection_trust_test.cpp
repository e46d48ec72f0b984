// The CA through the distribution's real update-ca-certificates, and curl with
// only the system bundle reaching the 403 page. Runs on a thread that has its
// own network namespace and its own mount namespace (made private first), in
// which copies of the store directories are bind-mounted over the real ones
// and the update hooks are masked: the machine's trust store is never written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/rejection_server/rejection_server.hpp"
#include "support/host_guard.hpp"
#include "support/netns.hpp"
#include "support/rejection_run.hpp"
#include "support/temp_host.hpp"
#include "util/os_error.hpp"

using namespace korvane;
using namespace korvane::rejection_server;
namespace fs = std::filesystem;

namespace {

const auto kRedirect = Ipv4::from_string("127.127.127.127");

CommandOutput run(const std::vector<std::string>& argv) {
    auto r = run_command(argv);
    if (!r) return CommandOutput{-1, "", r.error().to_string()};
    return *r;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned long mnt_ns_inode() {
    struct stat st{};
    if (::stat("/proc/thread-self/ns/mnt", &st) != 0) return 0;
    return static_cast<unsigned long>(st.st_ino);
}

// Private copies of what update-ca-certificates writes or runs.
struct StoreCopies {
    test::TempDir tmp{"korvane-store"};
    fs::path root = tmp.path();
    std::vector<std::pair<fs::path, fs::path>> binds;  // copy -> real path
    std::string error;

    StoreCopies() {
        for (const char* real : {"/etc/ssl/certs", "/usr/local/share/ca-certificates"}) {
            fs::path copy = root / fs::path(real).filename();
            fs::create_directory(copy);
            if (run({"cp", "-a", std::string(real) + "/.", copy.string()}).status != 0) error = "cannot copy " + std::string(real);
            binds.emplace_back(copy, real);
        }
        fs::copy_file("/etc/ca-certificates.conf", root / "ca-certificates.conf");
        binds.emplace_back(root / "ca-certificates.conf", "/etc/ca-certificates.conf");
    }
};

// Leaves the calling thread in a private mount namespace with the copies bound
// over the real paths; an empty result means success.
std::string enter_private_store(const StoreCopies& copies) {
    unsigned long before = mnt_ns_inode();
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + errno_text(errno);
    if (mnt_ns_inode() == before) return "mount namespace not entered";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + errno_text(errno);
    for (const auto& [copy, real] : copies.binds)
        if (::mount(copy.c_str(), real.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind " + real.string() + ": " + errno_text(errno);
    if (auto why = test::mask_trust_store_hooks(); !why.empty()) return why;
    // Writes must land in the copy.
    const fs::path marker = "/usr/local/share/ca-certificates/.korvane-marker";
    { std::ofstream(marker) << "x"; }
    bool in_copy = fs::exists(copies.root / "ca-certificates" / ".korvane-marker");
    fs::remove(marker);
    return in_copy ? "" : "bind mount not in effect";
}

// The system's tools, except `trust` (p11-kit keeps its store elsewhere).
CommandRunner without_trust_tool() {
    return [](const std::vector<std::string>& argv) -> Result<CommandOutput> {
        if (argv[0] == "trust") return fail("program not found: trust");
        return run_command(argv);
    };
}

}  // namespace

TEST(RejectionTrust, SystemBundleTrustsThePageUntilRemoval) {
    if (auto why = test::netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    for (const char* p : {"update-ca-certificates", "iptables", "curl", "cp"})
        if (!find_system_program(p)) GTEST_SKIP() << p << " is not installed";
    if (!fs::exists("/etc/ca-certificates.conf") || !fs::is_directory("/usr/local/share/ca-certificates"))
        GTEST_SKIP() << "not a Debian-style trust store";

    const auto host_before = test::HostSnapshot::take();
    StoreCopies copies;
    ASSERT_TRUE(copies.error.empty()) << copies.error;
    const std::string bundle_before = file_text(copies.root / "certs" / "ca-certificates.crt");
    test::Netns ns("krjt");
    std::string skip;
    std::thread worker = ns.spawn([&] {
        if (skip = enter_private_store(copies); !skip.empty()) return;

        ASSERT_EQ(add_loopback_alias(kRedirect), AliasOutcome::added);
        auto ca = generate_ca();
        ASSERT_TRUE(ca);
        const std::string pem = ca->pem();
        TrustStorePaths paths;
        paths.ca_pem = copies.root / "ca.pem";
        ASSERT_TRUE(install_ca_certificate(*ca, paths, without_trust_tool()));
        EXPECT_EQ(file_text(copies.root / "ca-certificates" / "korvane-ca.crt"), pem);
        EXPECT_NE(file_text("/etc/ssl/certs/ca-certificates.crt").find(pem), std::string::npos);

        test::RejectionServerRun server("Access denied.", std::move(*ca), "127.127.127.127");
        ASSERT_TRUE(server.ports() && server.ports()->https_port);
        ASSERT_TRUE(add_dnat_redirect(kRedirect, 443, *server.ports()->https_port));

        const std::vector<std::string> curl = {"curl",  "-sS", "--max-time", "10", "-w", "\n%{http_code}",
                                               "--resolve", "blocked.example.com:443:127.127.127.127",
                                               "https://blocked.example.com/"};
        auto trusted = run(curl);
        EXPECT_EQ(trusted.status, 0) << trusted.stderr_text;
        EXPECT_EQ(trusted.stdout_text, "Access denied.\n403");

        uninstall_ca_certificate(paths, without_trust_tool());
        EXPECT_FALSE(fs::exists(copies.root / "ca-certificates" / "korvane-ca.crt"));
        EXPECT_FALSE(fs::exists(paths.ca_pem));
        EXPECT_EQ(file_text("/etc/ssl/certs/ca-certificates.crt").find(pem), std::string::npos);
        auto untrusted = run(curl);
        EXPECT_EQ(untrusted.status, 60) << "certificate problem expected: " << untrusted.stderr_text;

        remove_dnat_redirect(kRedirect, 443, *server.ports()->https_port);
        remove_loopback_alias(kRedirect);
    });
    worker.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    // The copy was rebuilt by the tool; the real store was never in reach.
    EXPECT_EQ(file_text(copies.root / "certs" / "ca-certificates.crt"), bundle_before);
    EXPECT_EQ(test::HostSnapshot::take().changes_since(host_before), std::vector<std::string>{});
}
