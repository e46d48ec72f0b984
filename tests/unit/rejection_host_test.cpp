// Trust store, loopback alias and DNAT redirects against a scripted command
// runner and private copies of the store directories: no real tool runs and
// no host path is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <openssl/x509.h>

#include "backend/rejection_server/redirects.hpp"
#include "backend/rejection_server/trust_store.hpp"
#include "log_capture.hpp"
#include "support/temp_host.hpp"

using namespace korvane;
using namespace korvane::rejection_server;
namespace fs = std::filesystem;

namespace {

// Records every command; answers by program name (first word), or by the whole
// command line when scripted that way. Unscripted programs "are not installed".
struct FakeRunner {
    // Every argv passed to the runner, in call order, for exact comparisons.
    std::vector<std::vector<std::string>> calls;
    // Scripted outputs, keyed by program name or by the full command line joined with single
    // spaces.
    std::map<std::string, CommandOutput> answers;
    // Optional hook run on each call before the answer is chosen, so a test can inspect files at
    // that moment.
    std::function<void(const std::vector<std::string>&)> on_call;

    // The returned function captures this, so the FakeRunner must outlive every use of it.
    CommandRunner runner() {
        return [this](const std::vector<std::string>& argv) -> Result<CommandOutput> {
            calls.push_back(argv);
            if (on_call) on_call(argv);
            std::string line;
            // Joins the arguments with single spaces: {"iptables", "-t", "nat", "-S", "OUTPUT"}
            // becomes "iptables -t nat -S OUTPUT", the key scripted in the stale-redirect test.
            for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
            // A whole-line answer takes precedence over the program-name answer, so one command
            // can be scripted apart from the rest of its program.
            if (auto it = answers.find(line); it != answers.end()) return it->second;
            if (auto it = answers.find(argv[0]); it != answers.end()) return it->second;
            // An unscripted program yields an error result, which is how a missing program appears
            // to the code under test.
            return fail("program not found: " + argv[0]);
        };
    }
    // True only for an exact argv match, word for word.
    bool ran(const std::vector<std::string>& argv) const {
        return std::find(calls.begin(), calls.end(), argv) != calls.end();
    }
    bool ran_program(const std::string& p) const {
        return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c[0] == p; });
    }
};

// Exit status 0 with both output texts empty.
CommandOutput ok() { return {0, "", ""}; }
// The given exit status with err as the error text; the second field stays empty.
CommandOutput status(int s, std::string err = "") { return {s, "", std::move(err)}; }

class TrustStoreTest : public ::testing::Test {
protected:
    // Recreates the store directories under a private temporary root, rebases every path there,
    // and makes a fresh CA for each test.
    void SetUp() override {
        root = tmp.path();
        for (auto d : {"etc/korvane", "usr/local/share/ca-certificates", "usr/share/ca-certificates",
                       "etc/pki/ca-trust/source/anchors"})
            fs::create_directories(root / d);
        paths.ca_pem = root / "etc/korvane/ca.pem";
        // relative_path drops the leading root, so each absolute location moves under the
        // temporary root with the same layout.
        for (auto& loc : paths.locations) loc.file = root / loc.file.relative_path();
        auto ca_r = generate_ca();
        ASSERT_TRUE(ca_r);
        ca.emplace(std::move(*ca_r));
    }

    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // symlink_status also sees a dangling symlink, so any leftover entry at a row's file counts as
    // present.
    bool row_file(int i) { return fs::exists(fs::symlink_status(paths.locations[i].file)); }

    test::TempDir tmp{"korvane-trust"};
    fs::path root;
    TrustStorePaths paths;
    std::optional<LocalCa> ca;
    FakeRunner fake;
};

}  // namespace

// When the trust tool succeeds it is the only command run, the copy holds the CA's PEM with mode
// 0644, and no row file is written.
TEST_F(TrustStoreTest, TrustAnchorWinsAndNoRowFileIsWritten) {
    korvane::testing::LogCapture logs("backend::rejection_server");
    fake.answers["trust"] = ok();
    EXPECT_TRUE(install_ca_certificate(*ca, paths, fake.runner()));
    EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"trust", "anchor", "--store", paths.ca_pem.string()}}));
    EXPECT_EQ(read(paths.ca_pem), ca->pem());
    struct stat st{};
    ASSERT_EQ(::stat(paths.ca_pem.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(row_file(i));

    // Removal after a trust installation: only the trust removal, and the copy goes.
    fake.calls.clear();
    uninstall_ca_certificate(paths, fake.runner());
    EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"trust", "anchor", "--remove", paths.ca_pem.string()}}));
    EXPECT_FALSE(fs::exists(paths.ca_pem));
    EXPECT_TRUE(logs.contains("info Installed Korvane CA via trust anchor"));
    EXPECT_TRUE(logs.contains("info Removed Korvane CA via trust anchor"));
}

TEST_F(TrustStoreTest, MissingCopyFolderIsMadeAndLeftAtRemoval) {
    fs::remove_all(root / "etc/korvane");
    fake.answers["trust"] = ok();
    ::umask(077);
    // Under umask 077 a plain mkdir would give 0700; the expected 0755 shows the folder's mode
    // does not depend on the umask.
    EXPECT_TRUE(install_ca_certificate(*ca, paths, fake.runner()));
    ::umask(022);
    struct stat st{};
    ASSERT_EQ(::lstat((root / "etc/korvane").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read(paths.ca_pem), ca->pem());
    uninstall_ca_certificate(paths, fake.runner());
    EXPECT_FALSE(fs::exists(paths.ca_pem));
    // Removal deletes the copy but keeps the folder that install created.
    EXPECT_TRUE(fs::is_directory(root / "etc/korvane"));
}

TEST_F(TrustStoreTest, UnwritableCopySkipsTrustAndFallsBackToRows) {
    korvane::testing::LogCapture logs("backend::rejection_server");
    // Removing etc takes away the copy folder's parent, which install does not create, so writing
    // the copy fails.
    fs::remove_all(root / "etc");  // only the copy's own folder is made, not its parents
    fake.answers["trust"] = ok();
    fake.answers["update-ca-certificates"] = ok();
    EXPECT_TRUE(install_ca_certificate(*ca, paths, fake.runner()));
    // Without a written copy the trust tool is never run, and install falls back to row 0 and its
    // update command.
    EXPECT_FALSE(fake.ran_program("trust"));
    EXPECT_FALSE(fs::exists(root / "etc"));
    EXPECT_EQ(read(paths.locations[0].file), ca->pem());
    EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"update-ca-certificates"}}));
    // The warning carries the operating system's error text and number.
    EXPECT_TRUE(logs.contains("warning Failed to write CA PEM to " + paths.ca_pem.string() +
                              ": No such file or directory (os error 2)"));
    EXPECT_TRUE(logs.contains("info Installed Korvane CA to " + paths.locations[0].file.string()));
}

TEST_F(TrustStoreTest, FailedRowsLeaveNoFileBehind) {
    // Debian tools fail, the Red Hat layout works: rows 1 and 2 are cleaned up.
    korvane::testing::LogCapture logs("backend::rejection_server");
    // Status 1 from trust and from update-ca-certificates counts as failure; only update-ca-trust
    // succeeds.
    fake.answers["trust"] = status(1);
    fake.answers["update-ca-certificates"] = status(1);
    fake.answers["update-ca-trust"] = ok();
    EXPECT_TRUE(install_ca_certificate(*ca, paths, fake.runner()));
    // A row whose update failed must not keep its file.
    EXPECT_FALSE(row_file(0));
    EXPECT_FALSE(row_file(1));
    EXPECT_EQ(read(paths.locations[2].file), ca->pem());

    // Removal after a row installation deletes the file and runs both updates.
    fake.calls.clear();
    // Removal runs the trust removal and then both update commands, in that order.
    uninstall_ca_certificate(paths, fake.runner());
    EXPECT_FALSE(row_file(2));
    EXPECT_FALSE(fs::exists(paths.ca_pem));
    EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"trust", "anchor", "--remove", paths.ca_pem.string()},
                                                                  {"update-ca-certificates"},
                                                                  {"update-ca-trust"}}));
    EXPECT_TRUE(logs.contains("info Removed Korvane CA from trust store"));
}

// No answers are scripted, so every command fails as not installed; row 2's folder is also gone,
// so its file cannot be written.
TEST_F(TrustStoreTest, NothingWorksNothingLeft) {
    korvane::testing::LogCapture logs("backend::rejection_server");
    fs::remove_all(root / "usr/share/ca-certificates");  // row 2 cannot be written
    EXPECT_FALSE(install_ca_certificate(*ca, paths, fake.runner()));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(row_file(i));
    EXPECT_TRUE(fake.ran({"trust", "anchor", "--store", paths.ca_pem.string()}));
    EXPECT_TRUE(fake.ran({"update-ca-trust"}));
    // update-ca-certificates runs exactly once during the whole install.
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), std::vector<std::string>{"update-ca-certificates"}), 1);
    EXPECT_TRUE(logs.contains("warning Could not install CA to any system trust store location"));

    // Removal with no anchor file present runs no update command.
    fake.calls.clear();
    uninstall_ca_certificate(paths, fake.runner());
    // The one remaining call is checked only by count.
    EXPECT_EQ(fake.calls.size(), 1u);
}

// A symlink planted at the copy's path must be replaced by a regular file, and the file it points
// to keeps its content.
TEST_F(TrustStoreTest, SymlinkAtTheCopyIsReplacedNotFollowed) {
    fs::path victim = root / "victim";
    { std::ofstream(victim) << "keep me"; }
    fs::create_symlink(victim, paths.ca_pem);
    ::umask(077);
    fake.answers["trust"] = ok();
    EXPECT_TRUE(install_ca_certificate(*ca, paths, fake.runner()));
    ::umask(022);
    EXPECT_EQ(read(victim), "keep me");
    // The copy ends up a regular file holding the PEM, with mode 0644 despite umask 077.
    EXPECT_FALSE(fs::is_symlink(paths.ca_pem));
    EXPECT_EQ(read(paths.ca_pem), ca->pem());
    struct stat st{};
    ASSERT_EQ(::stat(paths.ca_pem.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // No temporary file is left beside it.
    std::size_t entries = std::distance(fs::directory_iterator(root / "etc/korvane"), {});
    EXPECT_EQ(entries, 1u);
}

TEST_F(TrustStoreTest, TrustSeesTheCompleteFile) {
    // The copy is complete by the time trust reads it (written before, not during).
    std::string seen;
    // Reads the copy at the moment the trust tool is invoked, before the fake answers.
    fake.on_call = [&](const auto& argv) {
        if (argv[0] == "trust") seen = read(paths.ca_pem);
    };
    fake.answers["trust"] = ok();
    ASSERT_TRUE(install_ca_certificate(*ca, paths, fake.runner()));
    EXPECT_EQ(seen, ca->pem());
}

// A run that never shut down left its CA behind: the next start finds it by
// the agent's file names holding the agent CA's subject, and nothing else.
TEST_F(TrustStoreTest, LeftoverCaIsRemovedOnlyWhereItIsTheAgents) {
    // The copy and row 0 hold the agent's CA, while row 2 will hold a foreign certificate under
    // the agent's file name.
    const std::string pem = ca->pem();
    std::ofstream(paths.ca_pem) << pem;
    std::ofstream(paths.locations[0].file) << pem;
    // An administrator's own certificate under the agent's file name stays.
    auto other = generate_ca();
    ASSERT_TRUE(other);
    std::string foreign = other->pem();
    {
        // Same layout, another subject: made by hand from a leaf of the CA.
        auto leaf = issue_leaf(*other, "corp.example");
        ASSERT_TRUE(leaf);
        // The first call only measures the DER length; the second writes the bytes and advances p.
        int len = i2d_X509(leaf->cert.get(), nullptr);
        std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        i2d_X509(leaf->cert.get(), &p);
        // The leaf's subject differs from the agent CA's, so row 2 must not be taken for the
        // agent's.
        foreign = der_to_pem(der);
    }
    std::ofstream(paths.locations[2].file) << foreign;
    // The trust removal fails yet must still be attempted; row 0's update command must still run.
    fake.answers["trust"] = status(1);
    fake.answers["update-ca-certificates"] = ok();
    fake.answers["update-ca-trust"] = ok();

    // Returns true when something of the agent's was found and removed.
    EXPECT_TRUE(remove_leftover_ca(paths, fake.runner()));
    EXPECT_TRUE(fake.ran({"trust", "anchor", "--remove", paths.ca_pem.string()}));
    EXPECT_FALSE(row_file(0));
    EXPECT_TRUE(row_file(2));
    EXPECT_EQ(read(paths.locations[2].file), foreign);
    EXPECT_FALSE(fs::exists(paths.ca_pem));
    EXPECT_TRUE(fake.ran({"update-ca-certificates"}));

    FakeRunner again;
    // On a second pass nothing matches, so it returns false without running any command.
    EXPECT_FALSE(remove_leftover_ca(paths, again.runner()));
    EXPECT_TRUE(again.calls.empty()) << "nothing of the agent's is left: nothing to run";
}

// A table of ip responses, each with the outcome and log line it must produce; a fresh log capture
// and runner per case keep the cases apart.
TEST(LoopbackAlias, OutcomesOfIp) {
    const auto addr = Ipv4::from_string("127.127.127.127");
    const std::vector<std::string> add = {"ip", "addr", "add", "127.127.127.127/32", "dev", "lo", "label", "lo:korvane"};
    struct Case {
        const char* name;
        std::optional<CommandOutput> answer;  // none: ip not installed
        AliasOutcome expected;
        std::string log;
    };
    // "File exists" and "Address already assigned" with status 2 mean the alias is present; the
    // same text with status 1 is a failure, so the exit status counts as well as the text.
    const Case cases[] = {
        {"added", ok(), AliasOutcome::added, "info Added loopback alias 127.127.127.127/32"},
        {"old iproute2", status(2, "RTNETLINK answers: File exists\n"), AliasOutcome::already_present,
         "debug Loopback alias 127.127.127.127/32 already exists"},
        {"this distribution", status(2, "Error: ipv4: Address already assigned.\n"), AliasOutcome::already_present,
         "debug Loopback alias 127.127.127.127/32 already exists"},
        {"not permitted", status(2, "RTNETLINK answers: Operation not permitted\n"), AliasOutcome::failed,
         "warning Failed to add loopback alias 127.127.127.127/32: RTNETLINK answers: Operation not permitted"},
        {"text without netlink status", status(1, "Address already assigned"), AliasOutcome::failed,
         "warning Failed to add loopback alias 127.127.127.127/32: Address already assigned"},
        {"no device", status(1, "Cannot find device \"lo\"\n"), AliasOutcome::failed,
         "warning Failed to add loopback alias 127.127.127.127/32: Cannot find device \"lo\""},
        {"not installed", std::nullopt, AliasOutcome::failed,
         "warning Failed to run 'ip addr add': program not found: ip"},
    };
    for (const auto& c : cases) {
        korvane::testing::LogCapture logs("backend::rejection_server");
        FakeRunner fake;
        // Without an answer ip is unscripted and the runner fails, which is the not-installed
        // case.
        if (c.answer) fake.answers["ip"] = *c.answer;
        EXPECT_EQ(add_loopback_alias(addr, fake.runner()), c.expected) << c.name;
        // Every case runs the same single add command with the agent's label.
        EXPECT_EQ(fake.calls, std::vector<std::vector<std::string>>{add}) << c.name;
        EXPECT_TRUE(logs.contains(c.log)) << c.name;
    }
    // An alias that is already present is usable; a failed one is not.
    EXPECT_TRUE(alias_usable(AliasOutcome::already_present));
    EXPECT_FALSE(alias_usable(AliasOutcome::failed));
}

TEST(LoopbackAlias, RemovalRunsIpDelAndNeverFails) {
    const auto addr = Ipv4::from_string("10.1.2.3");
    // Whatever ip answers, removal issues one del command and reports nothing back.
    for (auto answer : {ok(), status(2, "Error: ipv4: Address not found.\n"),
                        status(2, "RTNETLINK answers: Cannot assign requested address\n"), status(1, "boom")}) {
        FakeRunner fake;
        fake.answers["ip"] = answer;
        remove_loopback_alias(addr, fake.runner());
        EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"ip", "addr", "del", "10.1.2.3/32", "dev", "lo"}}));
    }
    // Only status 2 with ip's not-found text counts as not assigned.
    EXPECT_TRUE(ip_reports_not_assigned(status(2, "Error: ipv4: Address not found.\n")));
    EXPECT_FALSE(ip_reports_not_assigned(status(1, "boom")));
}

TEST(LoopbackAlias, LeftoversAreFoundByTheAgentsLabel) {
    // Each line is one address in ip's one-line form; only entries carrying exactly the agent's
    // label are taken, so plain lo and the label with an extra letter are skipped, and a line
    // ending right after the label still matches.
    const std::string listing =
        "1: lo    inet 127.127.127.127/32 scope host lo:korvane\\       valid_lft forever preferred_lft forever\n"
        "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
        "1: lo    inet 127.9.9.9/32 scope host lo:korvanex\\       valid_lft forever preferred_lft forever\n"
        "1: lo    inet 127.8.8.8/32 scope host lo:korvane\n";
    EXPECT_EQ(find_labelled_aliases(listing), (std::vector<std::string>{"127.127.127.127/32", "127.8.8.8/32"}));

    FakeRunner fake;
    fake.answers["ip"] = CommandOutput{0, listing, ""};
    // Lists aliases filtered by the label, then deletes each found address in listing order and
    // returns how many it removed.
    EXPECT_EQ(remove_leftover_aliases(fake.runner()), 2u);
    EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{
                              {"ip", "-o", "-4", "addr", "show", "dev", "lo", "label", "lo:korvane"},
                              {"ip", "addr", "del", "127.127.127.127/32", "dev", "lo"},
                              {"ip", "addr", "del", "127.8.8.8/32", "dev", "lo"}}));
}

TEST(DnatRedirect, CommandLines) {
    const auto addr = Ipv4::from_string("127.127.127.127");
    // Arguments are the action flag, address, original port and target port; the target address is
    // the same address.
    EXPECT_EQ(dnat_command("-I", addr, 80, 41234),
              (std::vector<std::string>{"iptables", "-t", "nat", "-I", "OUTPUT", "-d", "127.127.127.127", "-p", "tcp",
                                        "--dport", "80", "-j", "DNAT", "--to-destination", "127.127.127.127:41234"}));
    FakeRunner fake;
    fake.answers["iptables"] = ok();
    // Removal runs the same rule with -D in place of -I.
    remove_dnat_redirect(DnatRedirect{addr, 443, 5000}, fake.runner());
    EXPECT_EQ(fake.calls, std::vector<std::vector<std::string>>{dnat_command("-D", addr, 443, 5000)});
}

TEST(DnatRedirect, FindsOnlyOwnRulesForAddressAndPort) {
    const auto addr = Ipv4::from_string("127.127.127.127");
    // Only rules in exactly the agent's form match: the same address and port, DNAT back to the
    // same address, and a target port that fits in 16 bits; the other address, another target
    // address, the extra comment match, the out-of-range target and port 8080 are all skipped, and
    // results keep listing order.
    const std::string listing =
        "-P OUTPUT ACCEPT\n"
        "-A OUTPUT -d 127.127.127.127/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 127.127.127.127:40001\n"
        "-A OUTPUT -d 127.127.127.127/32 -p tcp -m tcp --dport 443 -j DNAT --to-destination 127.127.127.127:40002\n"
        "-A OUTPUT -d 127.127.127.127/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 127.127.127.127:40003\n"
        "-A OUTPUT -d 127.0.0.5/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 127.0.0.5:40004\n"
        "-A OUTPUT -d 127.127.127.127/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 10.0.0.1:40005\n"
        "-A OUTPUT -d 127.127.127.127/32 -p tcp -m tcp --dport 80 -m comment --comment x -j DNAT --to-destination "
        "127.127.127.127:40006\n"
        "-A OUTPUT -d 127.127.127.127/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 127.127.127.127:99999\n"
        "-A OUTPUT -d 127.127.127.127/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 127.127.127.127:40007\n";
    EXPECT_EQ(find_dnat_redirects(listing, addr, 80), (std::vector<std::uint16_t>{40001, 40003}));
    EXPECT_EQ(find_dnat_redirects(listing, addr, 443), (std::vector<std::uint16_t>{40002}));
    // An empty listing yields no ports.
    EXPECT_TRUE(find_dnat_redirects("", addr, 80).empty());
}

TEST(DnatRedirect, AddRemovesStaleRedirectsFirst) {
    const auto addr = Ipv4::from_string("127.127.127.127");
    FakeRunner fake;
    // Only the listing command gets this answer; every other iptables call falls back to success.
    fake.answers["iptables -t nat -S OUTPUT"] = {
        0, "-A OUTPUT -d 127.127.127.127/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 127.127.127.127:111\n",
        ""};
    fake.answers["iptables"] = ok();
    korvane::testing::LogCapture logs("backend::rejection_server");
    EXPECT_TRUE(add_dnat_redirect(addr, 80, 222, fake.runner()));
    EXPECT_TRUE(logs.contains("info Added DNAT redirect: 127.127.127.127:80 -> 127.127.127.127:222"));
    // Three calls in order: the listing, the delete of the stale redirect to 111, then the insert
    // to 222.
    ASSERT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(fake.calls[1], dnat_command("-D", addr, 80, 111));
    EXPECT_EQ(fake.calls[2], dnat_command("-I", addr, 80, 222));
}

TEST(DnatRedirect, FailedInsertReportsFalse) {
    const auto addr = Ipv4::from_string("127.127.127.127");
    FakeRunner fake;
    // Every iptables call fails with status 4, and the error text appears in the warning without
    // its trailing newline.
    fake.answers["iptables"] = status(4, "iptables v1.8.9 (nf_tables): Could not fetch rule set generation id\n");
    korvane::testing::LogCapture logs("backend::rejection_server");
    EXPECT_FALSE(add_dnat_redirect(addr, 443, 1, fake.runner()));
    EXPECT_TRUE(logs.contains("warning Failed to add DNAT redirect 127.127.127.127:443 -> 127.127.127.127:1: iptables "
                              "v1.8.9 (nf_tables): Could not fetch rule set generation id"));
    FakeRunner missing;
    // With iptables not installed, the add also fails.
    EXPECT_FALSE(add_dnat_redirect(addr, 443, 1, missing.runner()));
}
