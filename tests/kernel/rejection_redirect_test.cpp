// The rejection server behind its loopback alias and DNAT redirects, with the
// real `ip`, `iptables`, curl and openssl, inside network namespaces that each
// test creates and removes. Nothing here runs in the host's namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/rejection_server/redirects.hpp"
#include "backend/rejection_server/server.hpp"
#include "support/netns.hpp"
#include "support/rejection_run.hpp"
#include "support/temp_host.hpp"
#include "util/command.hpp"

using namespace korvane;
using namespace korvane::rejection_server;
using namespace std::chrono_literals;
using test::Netns;

namespace {

const auto kRedirect = Ipv4::from_string("127.127.127.127");
const std::string kRedirectText = "127.127.127.127";
const std::string kMessage = "Blocked by policy \xe2\x80\x94 ask your admin.";

// GTEST_SKIP returns from the test body, so nothing after a failed check runs; program is joined
// to the message by literal concatenation, so it must be a string literal.
#define KORVANE_NEED(program) \
    if (!find_system_program(program)) GTEST_SKIP() << program " is not installed"

// An empty reason means namespaces can be made here; any other text becomes the skip message.
#define KORVANE_NEED_NETNS() \
    if (auto why = test::netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why

// Only these two timeouts are set; every other limit keeps the default of RejectionServerLimits.
RejectionServerLimits quick_limits() {
    RejectionServerLimits l;
    l.request_read_timeout = 300ms;
    l.tls_handshake_timeout = 1000ms;
    return l;
}

CommandOutput run(const std::vector<std::string>& argv) {
    auto r = run_command(argv);
    // A command that cannot be started becomes status -1 with the error in stderr_text, so
    // assertions print it instead of dereferencing a failed result.
    if (!r) return CommandOutput{-1, "", r.error().to_string()};
    return *r;
}

// The -S form prints each rule as the iptables arguments that created it, which is the text the
// searches below match.
std::string nat_rules() { return run({"iptables", "-t", "nat", "-S", "OUTPUT"}).stdout_text; }

// A private directory with the CA copy and a large request body.
struct Scratch {
    test::TempDir tmp{"korvane-rejk"};
    std::filesystem::path dir = tmp.path();
    explicit Scratch(const std::string& ca_pem) {
        std::ofstream(dir / "ca.pem") << ca_pem;
        { std::ofstream(dir / "body"); }
        // The body file is created empty in the scope above because resize_file needs an existing
        // file; 2 << 20 grows it to 2,097,152 zero bytes, far more than one read of the request.
        std::filesystem::resize_file(dir / "body", 2 << 20);
    }
    std::string ca() const { return (dir / "ca.pem").string(); }
    std::string body() const { return "@" + (dir / "body").string(); }
};

// curl printing the body, a newline and the status code.
CommandOutput curl(const Scratch& s, const std::string& url, const std::vector<std::string>& extra = {}) {
    // -w appends a newline and the status code to the body, so a blocked request reads as kMessage
    // + "\n403"; --max-time keeps a hung server from stalling the test.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "--cacert", s.ca(), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return run(argv);
}

}  // namespace

TEST(RejectionKernel, LoopbackAliasLifecycle) {
    KORVANE_NEED_NETNS();
    Netns ns("krja");
    ns.run([&] {
        // Searches the address with its /32 prefix as `ip addr show` prints it.
        auto has_alias = [] { return run({"ip", "-4", "addr", "show", "dev", "lo"}).stdout_text.find("127.127.127.127/32") != std::string::npos; };
        EXPECT_EQ(add_loopback_alias(kRedirect), AliasOutcome::added);
        EXPECT_TRUE(has_alias());
        // A second add meets this distribution's "already assigned" answer.
        EXPECT_EQ(add_loopback_alias(kRedirect), AliasOutcome::already_present);
        remove_loopback_alias(kRedirect);
        EXPECT_FALSE(has_alias());
        // Removing an address that is gone must neither fail nor throw.
        remove_loopback_alias(kRedirect);  // already gone: silent
        // A direct delete of the missing address must fail in the way ip_reports_not_assigned
        // recognises; status and stderr are printed if it does not.
        auto r = run({"ip", "addr", "del", "127.127.127.127/32", "dev", "lo"});
        EXPECT_TRUE(ip_reports_not_assigned(r)) << r.status << " " << r.stderr_text;
    });
}

// An alias of a run that never shut down is found by its label; an
// administrator's addresses on lo, the same address included, stay.
TEST(RejectionKernel, LeftoverAliasesAreTheLabelledOnesOnly) {
    KORVANE_NEED_NETNS();
    Netns ns("krjc");
    ns.run([&] {
        auto lo = [] { return run({"ip", "-4", "addr", "show", "dev", "lo"}).stdout_text; };
        // An unlabelled address added by hand plays the administrator's own address on lo.
        ASSERT_EQ(run({"ip", "addr", "add", "127.55.0.1/32", "dev", "lo"}).status, 0);
        ASSERT_EQ(add_loopback_alias(kRedirect), AliasOutcome::added);
        // The alias carries the lo:korvane label, which is what remove_leftover_aliases looks for.
        EXPECT_NE(lo().find("127.127.127.127/32 scope host lo:korvane"), std::string::npos) << lo();
        EXPECT_EQ(remove_leftover_aliases(), 1u);
        EXPECT_EQ(lo().find("127.127.127.127"), std::string::npos) << lo();
        EXPECT_NE(lo().find("127.55.0.1/32"), std::string::npos) << lo();

        // The same address added by hand has no label: add_loopback_alias sees it as present, and
        // the leftover sweep must remove nothing.
        ASSERT_EQ(run({"ip", "addr", "add", "127.127.127.127/32", "dev", "lo"}).status, 0);
        EXPECT_EQ(add_loopback_alias(kRedirect), AliasOutcome::already_present);
        EXPECT_EQ(remove_leftover_aliases(), 0u);
        EXPECT_NE(lo().find("127.127.127.127/32"), std::string::npos) << lo();
    });
}

TEST(RejectionKernel, HttpsAndHttpThroughDnat) {
    KORVANE_NEED_NETNS();
    KORVANE_NEED("iptables");
    KORVANE_NEED("curl");
    KORVANE_NEED("openssl");
    Netns ns("krjb");
    ns.run([&] {
        ASSERT_EQ(add_loopback_alias(kRedirect), AliasOutcome::added);
        auto ca = generate_ca();
        ASSERT_TRUE(ca);
        Scratch scratch(ca->pem());
        test::RejectionServerRun server(kMessage, std::move(*ca), kRedirectText, quick_limits());
        // Both listeners must be up, since the checks below use the HTTP and the HTTPS port.
        ASSERT_TRUE(server.ports() && server.ports()->http_port && server.ports()->https_port);
        const std::string http_port = std::to_string(*server.ports()->http_port);
        const std::string https_port = std::to_string(*server.ports()->https_port);

        // The listener itself: curl, with only the test's CA trusted.
        auto direct = curl(scratch, "https://blocked.example.com:" + https_port + "/",
                           {"--resolve", "blocked.example.com:" + https_port + ":" + kRedirectText});
        EXPECT_EQ(direct.status, 0) << direct.stderr_text;
        EXPECT_EQ(direct.stdout_text, kMessage + "\n403");
        // Plain HTTP to the listener's own port, without DNAT, must give the same page.
        auto plain = curl(scratch, "http://" + kRedirectText + ":" + http_port + "/path");
        EXPECT_EQ(plain.stdout_text, kMessage + "\n403") << plain.stderr_text;

        // openssl, verifying strictly: the chain must satisfy -x509_strict and
        // name the requested host.
        auto sc = run({"openssl", "s_client", "-connect", kRedirectText + ":" + https_port, "-servername",
                       "api.blocked.example", "-verify_hostname", "api.blocked.example", "-CAfile", scratch.ca(),
                       "-x509_strict", "-verify_return_error", "-showcerts", "-ign_eof"});
        EXPECT_EQ(sc.status, 0) << sc.stdout_text << sc.stderr_text;
        EXPECT_NE(sc.stdout_text.find("Verify return code: 0 (ok)"), std::string::npos) << sc.stdout_text;
        // With -showcerts, depth 0 is the leaf, which must be issued for the requested name, and
        // depth 1 is the test's CA.
        EXPECT_NE(sc.stdout_text.find("0 s:CN = api.blocked.example"), std::string::npos) << sc.stdout_text;
        EXPECT_NE(sc.stdout_text.find("1 s:CN = Korvane Agent CA, O = Korvane"), std::string::npos);
        EXPECT_NE(sc.stdout_text.find(kMessage), std::string::npos);
        // A CA the client does not know is refused.
        auto other = generate_ca();
        ASSERT_TRUE(other);
        Scratch other_scratch(other->pem());
        // With only another CA trusted, -verify_return_error makes s_client stop with a nonzero
        // status.
        auto untrusted = run({"openssl", "s_client", "-connect", kRedirectText + ":" + https_port, "-servername",
                              "api.blocked.example", "-CAfile", other_scratch.ca(), "-verify_return_error"});
        EXPECT_NE(untrusted.status, 0);

        // The redirects: ports 80 and 443 of the redirect address.
        ASSERT_TRUE(add_dnat_redirect(kRedirect, 80, *server.ports()->http_port));
        ASSERT_TRUE(add_dnat_redirect(kRedirect, 443, *server.ports()->https_port));
        const std::string rules = nat_rules();
        // The rule rewrites only TCP to port 80 of the redirect address, keeping the address and
        // changing the port.
        EXPECT_NE(rules.find("-A OUTPUT -d 127.127.127.127/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination "
                             "127.127.127.127:" + http_port),
                  std::string::npos)
            << rules;
        const std::vector<std::string> resolve = {"--resolve", "blocked.example.com:443:" + kRedirectText,
                                                  "--resolve", "blocked.example.com:80:" + kRedirectText};
        // No port in the URL means port 80, so this reaches the server only through the DNAT rule.
        auto via80 = curl(scratch, "http://" + kRedirectText + "/");
        EXPECT_EQ(via80.stdout_text, kMessage + "\n403") << via80.stderr_text;
        // --resolve keeps the host name in the URL, so curl sends it as SNI and checks the
        // certificate against it while connecting to the redirect address on 443.
        auto via443 = curl(scratch, "https://blocked.example.com/", resolve);
        EXPECT_EQ(via443.stdout_text, kMessage + "\n403") << via443.stderr_text;

        // A POST far larger than the read buffer still gets the page cleanly.
        for (const char* scheme : {"http", "https"}) {
            std::vector<std::string> extra = resolve;
            extra.insert(extra.end(), {"--data-binary", scratch.body()});
            auto post = curl(scratch, std::string(scheme) + "://blocked.example.com/upload", extra);
            EXPECT_EQ(post.status, 0) << scheme << ": " << post.stderr_text;
            EXPECT_EQ(post.stdout_text, kMessage + "\n403") << scheme;
        }

        remove_dnat_redirect(kRedirect, 80, *server.ports()->http_port);
        // The second overload takes the same three values packed in a DnatRedirect.
        remove_dnat_redirect(DnatRedirect{kRedirect, 443, *server.ports()->https_port});
        // No DNAT rule of any kind may remain in OUTPUT.
        EXPECT_EQ(nat_rules().find("DNAT"), std::string::npos) << nat_rules();
        // With the rules gone nothing listens on port 80 of the address, so curl must fail; the
        // shorter --max-time bounds the wait.
        EXPECT_NE(curl(scratch, "http://" + kRedirectText + "/", {"--max-time", "2"}).status, 0)
            << "port 80 still reaches the server after removal";

        // The server is shut down before its alias is removed.
        ASSERT_TRUE(server.shut_down());
        remove_loopback_alias(kRedirect);
    });
}

TEST(RejectionKernel, StaleRedirectsOfAnEarlierRunAreReplaced) {
    KORVANE_NEED_NETNS();
    KORVANE_NEED("iptables");
    KORVANE_NEED("curl");
    Netns ns("krjc");
    ns.run([&] {
        ASSERT_EQ(add_loopback_alias(kRedirect), AliasOutcome::added);
        // An earlier run crashed and left its redirects to ports nobody serves,
        // plus a rule of someone else's that must stay.
        ASSERT_EQ(run(dnat_command("-I", kRedirect, 80, 1)).status, 0);
        ASSERT_EQ(run(dnat_command("-I", kRedirect, 80, 2)).status, 0);
        ASSERT_EQ(run(dnat_command("-I", kRedirect, 443, 3)).status, 0);
        // A rule for another address stands for someone else's and must survive.
        ASSERT_EQ(run({"iptables", "-t", "nat", "-I", "OUTPUT", "-d", "127.0.0.9", "-p", "tcp", "--dport", "80", "-j",
                       "DNAT", "--to-destination", "127.0.0.9:4"})
                      .status,
                  0);

        // No CA is given, and only the HTTP port is asserted.
        test::RejectionServerRun server(kMessage, std::nullopt, kRedirectText, quick_limits());
        ASSERT_TRUE(server.ports() && server.ports()->http_port);
        ASSERT_TRUE(add_dnat_redirect(kRedirect, 80, *server.ports()->http_port));

        // curl always passes --cacert, so an empty CA file is written even though only HTTP is
        // used.
        Scratch scratch("");
        auto r = curl(scratch, "http://" + kRedirectText + "/");
        EXPECT_EQ(r.stdout_text, kMessage + "\n403") << r.stderr_text;
        const std::string rules = nat_rules();
        // Adding the port 80 redirect replaced both stale port 80 rules, leaving only the server's
        // port.
        EXPECT_EQ(find_dnat_redirects(rules, kRedirect, 80),
                  std::vector<std::uint16_t>{*server.ports()->http_port});
        // Only port 80 was redirected anew; 443's leftover goes when 443 is.
        EXPECT_EQ(find_dnat_redirects(rules, kRedirect, 443), std::vector<std::uint16_t>{3});
        EXPECT_NE(rules.find("127.0.0.9:4"), std::string::npos);
        EXPECT_EQ(remove_stale_dnat_redirects(kRedirect, 443), 1u);
        EXPECT_TRUE(find_dnat_redirects(nat_rules(), kRedirect, 443).empty());
    });
}
