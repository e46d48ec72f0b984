// The rejection server on the host's 127.0.0.1 with ports chosen by the
// kernel: no root, no firewall rules, traffic only over loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "backend/rejection_server/rejection_server.hpp"
#include "support/rejection_run.hpp"
#include "support/temp_host.hpp"
#include "support/tls_client.hpp"
#include "log_capture.hpp"
#include "util/command.hpp"

#include <filesystem>
#include <fstream>

using namespace korvane;
using namespace korvane::rejection_server;
using namespace std::chrono_literals;
using test::RejectionServerRun;

namespace {

// Timeouts short enough that every time-out case ends within a few seconds; single tests widen a
// field where they measure against it.
RejectionServerLimits quick_limits() {
    RejectionServerLimits l;
    l.request_read_timeout = 300ms;
    l.tls_handshake_timeout = 300ms;
    l.write_timeout = 1000ms;
    l.drain_timeout = 1000ms;
    return l;
}

// The byte-exact answer for the default message: Content-Length 14 is the byte count of "Access
// denied.", and the body follows the blank line directly.
const std::string kExpected =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
    "Connection: close\r\n\r\nAccess denied.";

}  // namespace

// Content-Length must count UTF-8 bytes, not characters, or clients would cut the body short or
// wait for more.
TEST(RejectionResponse, ContentLengthCountsBytes) {
    EXPECT_EQ(build_rejection_response(kDefaultRejectionMessage), kExpected);
    const std::string umlaut = "Zugriff verweigert: \xc3\xbc";  // 21 characters, 22 bytes
    EXPECT_EQ(build_rejection_response(umlaut),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
              "Connection: close\r\n\r\n" + umlaut);
    // An empty message still yields a complete header block with Content-Length 0 and no body.
    EXPECT_TRUE(build_rejection_response("").ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n"));
}

TEST(RejectionServer, HttpAnswersEveryRequestWith403) {
    auto limits = quick_limits();
    limits.request_read_timeout = 1500ms;  // wide apart from "at once" on a loaded machine
    // No CA is passed, so only the HTTP listener comes up; the HTTPS port is checked to be absent
    // below.
    RejectionServerRun run("Access denied.", std::nullopt, "127.0.0.1", limits);
    ASSERT_TRUE(run.ports());
    ASSERT_TRUE(run.ports()->http_port);
    EXPECT_FALSE(run.ports()->https_port);  // no CA, no HTTPS
    const auto port = *run.ports()->http_port;

    // Each case pairs a label for failure output with the raw bytes sent on a fresh connection.
    struct Case {
        const char* name;
        std::string request;
    };
    // The third request is built with an explicit length of 12 so that the embedded NUL and the
    // byte after it are sent; the same answer is expected whatever the bytes are.
    const Case cases[] = {
        {"GET", "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n"},
        {"POST", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"},
        {"not HTTP", std::string("\x16\x03\x01\x00\x05hello\0\xff", 12)},
    };
    for (const auto& c : cases) {
        auto ex = test::tcp_exchange("127.0.0.1", port, c.request);
        EXPECT_EQ(ex.received, kExpected) << c.name;
        EXPECT_FALSE(ex.reset) << c.name;
        // With the read timeout at 1500ms, an answer in under 1000ms shows it was sent once data
        // arrived, not when the read gave up.
        EXPECT_LT(ex.elapsed, 1000ms) << c.name << ": answered after the first read, not the time-out";
    }
    // A silent client is answered when the read times out.
    auto silent = test::tcp_exchange("127.0.0.1", port, "");
    EXPECT_EQ(silent.received, kExpected);
    // Sending nothing means only the 1500ms read timeout can trigger the answer; 1400ms leaves
    // 100ms of slack for timer granularity.
    EXPECT_GE(silent.elapsed, 1400ms);
}

TEST(RejectionServer, LargeRequestBodyStillGetsTheCleanAnswer) {
    // The default limits are enough here: the request arrives at once, so no timeout is involved.
    RejectionServerRun run("Access denied.", std::nullopt, "127.0.0.1", quick_limits());
    ASSERT_TRUE(run.ports() && run.ports()->http_port);
    // Far beyond the read buffer: unread data must not turn the close into a
    // reset that destroys the answer before the client reads it.
    const std::size_t body = 8 << 20;
    auto ex = test::tcp_upload_exchange("127.0.0.1", *run.ports()->http_port,
                                        "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                            std::to_string(body) + "\r\n\r\n",
                                        body);
    EXPECT_EQ(ex.received, kExpected);
    EXPECT_FALSE(ex.reset);
}

// curl is run against both listeners, with and without "Expect: 100-continue", so both the direct
// upload and the wait-for-continue flow must end in the clean 403.
TEST(RejectionServer, CurlUploadGetsTheCleanAnswer) {
    // The test depends on an external program, so it is skipped rather than failed where curl is
    // absent.
    if (!find_system_program("curl")) GTEST_SKIP() << "curl is not installed";
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    const test::TempDir tmp("korvane-upload");
    const std::filesystem::path& dir = tmp.path();
    { std::ofstream(dir / "ca.pem") << ca->pem(); }
    { std::ofstream(dir / "body"); }
    // The body file is created empty and then grown to 4 MiB (4 << 20); resize_file fills the new
    // space with zero bytes.
    std::filesystem::resize_file(dir / "body", 4 << 20);

    RejectionServerRun run("Access denied.", std::move(*ca), "127.0.0.1", quick_limits());
    ASSERT_TRUE(run.ports() && run.ports()->http_port && run.ports()->https_port);
    const std::string https_port = std::to_string(*run.ports()->https_port);
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(*run.ports()->http_port) + "/upload",
        "https://blocked.example:" + https_port + "/upload",
    };
    for (const auto& url : urls) {
        // An "Expect:" header with no value makes curl send no Expect header at all, which gives
        // the plain upload case.
        for (const char* expect : {"", "100-continue"}) {
            auto r = run_command({"curl", "-sS", "--cacert", (dir / "ca.pem").string(), "--resolve",
                                  "blocked.example:" + https_port + ":127.0.0.1", "-H",
                                  std::string("Expect: ") + expect, "--data-binary", "@" + (dir / "body").string(),
                                  "-w", "\n%{http_code}", url});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 0) << url << " " << expect << ": " << r->stderr_text;
            // The body "Access denied." followed by the "\n403" that -w added.
            EXPECT_EQ(r->stdout_text, "Access denied.\n403") << url << " " << expect;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(RejectionServer, HttpsServesCertificateForTheRequestedName) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    const std::string ca_pem = ca->pem();
    // A message with a multi-byte character checks that the HTTPS path sends the same byte-exact
    // response as build_rejection_response.
    RejectionServerRun run("Nope \xe2\x9c\x8b", std::move(*ca), "127.0.0.1", quick_limits());
    ASSERT_TRUE(run.ports() && run.ports()->http_port && run.ports()->https_port);
    EXPECT_NE(*run.ports()->http_port, *run.ports()->https_port);
    const auto port = *run.ports()->https_port;

    // The repeated name checks that a later connection for a name already served again gets a
    // valid certificate for it.
    for (const char* host : {"blocked.example.com", "other.example.org", "blocked.example.com"}) {
        auto ex = test::tls_exchange("127.0.0.1", port, std::string(host), ca_pem, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(ex.handshake_ok) << host << ": " << ex.error;
        EXPECT_EQ(ex.verify_result, X509_V_OK) << host;
        // Two certificates, leaf first: the leaf issued for the name plus the generated CA that
        // the client was given.
        EXPECT_EQ(ex.chain_length, 2) << host;
        EXPECT_TRUE(ex.leaf_first) << host;
        EXPECT_EQ(ex.leaf_subject_cn, host);
        EXPECT_EQ(ex.received, build_rejection_response("Nope \xe2\x9c\x8b")) << host;
        // The server must end the TLS session with close_notify before closing, so the client can
        // tell a complete answer from a cut one.
        EXPECT_TRUE(ex.close_notify) << host;
    }
    // Without a server name there is no certificate and no answer.
    auto nosni = test::tls_exchange("127.0.0.1", port, std::nullopt, ca_pem, "GET /\r\n\r\n");
    // With no SNI there is no name to issue a certificate for, so the handshake fails and nothing
    // is received.
    EXPECT_FALSE(nosni.handshake_ok);
    EXPECT_TRUE(nosni.received.empty());
}

// A client that connects to the HTTPS port and never sends a ClientHello must be closed after the
// 300ms handshake timeout, with no answer and only a debug log line.
TEST(RejectionServer, StalledHandshakeIsDroppedWithoutAnswer) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    korvane::testing::LogCapture logs("backend::rejection_server");
    RejectionServerRun run("Access denied.", std::move(*ca), "127.0.0.1", quick_limits());
    ASSERT_TRUE(run.ports() && run.ports()->https_port);
    auto ex = test::tcp_exchange("127.0.0.1", *run.ports()->https_port, "");
    EXPECT_TRUE(ex.received.empty());
    // 250ms leaves slack below the 300ms timeout; 3000ms bounds it from above on a slow machine.
    EXPECT_GE(ex.elapsed, 250ms);
    EXPECT_LT(ex.elapsed, 3000ms);
    auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("debug Rejection server: TLS handshake timeout from 127.0.0.1:");
    }));
}

// With one connection slot, a second client must wait in the listen backlog instead of being
// served or refused.
TEST(RejectionServer, ConnectionsBeyondTheLimitWaitTheirTurn) {
    auto limits = quick_limits();
    limits.max_connections = 1;
    limits.request_read_timeout = 1000ms;
    RejectionServerRun run("Access denied.", std::nullopt, "127.0.0.1", limits);
    ASSERT_TRUE(run.ports() && run.ports()->http_port);
    const auto port = *run.ports()->http_port;

    // A silent client holds the one slot until its read times out; the backlog
    // is first come first served, so it is accepted before the second one.
    int holder = test::tcp_connect("127.0.0.1", port);
    ASSERT_GE(holder, 0);
    // This exchange can only be served once the holder's read has timed out and freed the slot.
    auto ex = test::tcp_exchange("127.0.0.1", port, "GET / HTTP/1.1\r\n\r\n");
    ::close(holder);
    EXPECT_EQ(ex.received, kExpected);
    // 700ms leaves 300ms of slack below the 1000ms read timeout the second client had to wait out.
    EXPECT_GE(ex.elapsed, 700ms) << "served while the slot was taken";
}

TEST(RejectionServer, ShutdownClosesTheListeners) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    korvane::testing::LogCapture logs("backend::rejection_server");
    RejectionServerRun run("Access denied.", std::move(*ca), "127.0.0.1", quick_limits());
    ASSERT_TRUE(run.ports() && run.ports()->http_port && run.ports()->https_port);
    EXPECT_TRUE(logs.contains("info Rejection server HTTP listening on 127.0.0.1:" +
                              std::to_string(*run.ports()->http_port)));
    EXPECT_TRUE(logs.contains("info Rejection server HTTPS listening on 127.0.0.1:" +
                              std::to_string(*run.ports()->https_port)));
    // The server task is still running before shut_down, so the later checks see the effect of the
    // shutdown itself.
    EXPECT_FALSE(run.ended());
    ASSERT_TRUE(run.shut_down());
    EXPECT_TRUE(logs.contains("info Rejection server shutting down"));
    // After shutdown both ports must refuse connections; tcp_connect reports a refusal with a
    // negative value.
    for (auto port : {*run.ports()->http_port, *run.ports()->https_port}) {
        int fd = test::tcp_connect("127.0.0.1", port);
        EXPECT_LT(fd, 0) << "port " << port << " still accepts";
        // Closes the socket only if the connection unexpectedly succeeded.
        if (fd >= 0) ::close(fd);
    }
}

TEST(RejectionServer, NoListenerReportsNoPortsAndEnds) {
    auto ca = generate_ca();
    ASSERT_TRUE(ca);
    korvane::testing::LogCapture logs("backend::rejection_server");
    // 192.0.2.1 (TEST-NET-1) is not an address of this host: both binds fail.
    RejectionServerRun run("Access denied.", std::move(*ca), "192.0.2.1", quick_limits());
    ASSERT_TRUE(run.ports());
    // A port report still arrives, with both ports empty, so a waiting caller is not left hanging
    // when every bind fails.
    EXPECT_EQ(*run.ports(), BoundPorts{});
    // Polls for at most 200 × 10ms = 2s for the server task to end by itself.
    for (int i = 0; i < 200 && !run.ended(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(run.ended());
    EXPECT_TRUE(logs.contains(
        "warning Failed to bind rejection HTTP server on 192.0.2.1: Cannot assign requested address (os error 99)"));
    EXPECT_TRUE(logs.contains(
        "warning Failed to bind rejection HTTPS server on 192.0.2.1: Cannot assign requested address (os error 99)"));
    EXPECT_TRUE(logs.contains("error Rejection server: no listeners could be started"));
}

// The channel carries one port report; if the sender goes away unsent, the receiver must wake with
// an empty result instead of waiting forever.
TEST(BoundPortsChannel, DroppedSenderClosesWithoutReport) {
    boost::asio::io_context io;
    std::optional<std::optional<BoundPorts>> got;
    {
        // tx lives only in this block, so leaving it drops the sender without a send.
        auto [tx, rx] = make_bound_ports_channel(io.get_executor());
        boost::asio::co_spawn(
            io, [rx = std::move(rx)]() mutable { return rx.receive(); },
            [&](std::exception_ptr, std::optional<BoundPorts> p) { got = p; });
        // poll runs only handlers that are ready; the receive is still waiting, so nothing may be
        // delivered yet.
        io.poll();
        EXPECT_FALSE(got);
    }  // tx dropped unsent
    // With the sender gone the receive completes: got holds an empty inner optional, meaning
    // "closed without a report".
    io.run();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);

    // run() returned because it ran out of work, which stops the io_context; it must be restarted
    // before it runs again.
    io.restart();
    auto [tx, rx] = make_bound_ports_channel(io.get_executor());
    // Both sends happen before anyone receives, so the first report must be held until the
    // receiver asks for it.
    tx.send(BoundPorts{8080, std::nullopt});
    tx.send(BoundPorts{1, 2});  // only the first report counts
    got.reset();
    boost::asio::co_spawn(
        io, [rx = std::move(rx)]() mutable { return rx.receive(); },
        [&](std::exception_ptr, std::optional<BoundPorts> p) { got = p; });
    io.run();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (BoundPorts{8080, std::nullopt}));
}
