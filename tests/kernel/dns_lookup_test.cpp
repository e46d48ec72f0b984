// The agent's own look-ups in a client namespace whose OUTPUT chain drops
// every DNS query that does not carry the agent's mark: they are answered
// only when their sockets are marked, /etc/hosts names need no query, and
// the deadline bounds a server that never answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "http_transport/dns_lookup.hpp"
#include "support/netns.hpp"
#include "support/run_async.hpp"
#include "support/test_servers.hpp"
#include "util/socket_mark.hpp"

using namespace korvane;
using namespace korvane::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Lookup = Expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>;

namespace {

class DnsLookup : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        dir_ = fs::temp_directory_path() / ("korvane-lookup-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        pair_ = std::make_unique<NetnsPair>();
        servers_ = std::make_unique<TestServers>(pair_->server(), std::vector<std::string>{NetnsPair::kServerV4});
        auto r = pair_->client().exec({"iptables", "-A", "OUTPUT", "-p", "udp", "--dport", "53", "-m", "mark", "!",
                                       "--mark", kAgentSocketMarkText, "-j", "DROP"});
        ASSERT_EQ(r.status, 0) << r.stderr_text;
    }
    void TearDown() override {
        servers_.reset();
        pair_.reset();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    std::string resolv_conf(const std::string& server, int timeout_secs) {
        fs::path p = dir_ / ("resolv-" + server + ".conf");
        std::ofstream(p) << "nameserver " << server << "\noptions timeout:" << timeout_secs << " attempts:1\n";
        return p.string();
    }

    Lookup lookup(const std::string& host, const std::string& conf, std::chrono::milliseconds within) {
        Lookup out = Unexpected(std::string("not run"));
        pair_->client().run([&] {
            out = korvane::testing::run_async(
                http_transport::lookup_host(host, 443, Clock::now() + within, http_transport::LookupOptions{conf}));
        });
        return out;
    }

    fs::path dir_;
    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<TestServers> servers_;
};

std::vector<std::string> texts(const Lookup& r) {
    std::vector<std::string> out;
    for (const auto& ep : *r) out.push_back(ep.address().to_string() + " " + std::to_string(ep.port()));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(DnsLookup, MarkedQueriesPassWhereUnmarkedOnesAreDropped) {
    const std::string conf = resolv_conf(NetnsPair::kServerV4, 1);
    // The system resolver's query from the same namespace is dropped.
    DnsResult plain;
    pair_->client().run([&] { plain = dns_query(NetnsPair::kServerV4, "service.test", 1, 500); });
    EXPECT_FALSE(plain.answered);

    auto r = lookup("service.test", conf, std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(texts(r), (std::vector<std::string>{"10.77.0.2 443", "fd77::2 443"}));
}

TEST_F(DnsLookup, HostsFileAndLiteralsNeedNoServer) {
    // A server address where nothing answers: only what needs no query resolves.
    const std::string conf = resolv_conf("10.77.0.9", 1);
    auto local = lookup("localhost", conf, std::chrono::seconds(3));
    ASSERT_TRUE(local) << local.error();
    const auto local_texts = texts(local);
    EXPECT_NE(std::find(local_texts.begin(), local_texts.end(), "127.0.0.1 443"), local_texts.end());
    auto literal = lookup("fd77::2", conf, std::chrono::seconds(3));
    ASSERT_TRUE(literal) << literal.error();
    EXPECT_EQ(texts(literal), (std::vector<std::string>{"fd77::2 443"}));
}

TEST_F(DnsLookup, DeadlineEndsALookupNobodyAnswers) {
    const std::string conf = resolv_conf("10.77.0.9", 30);
    // c-ares on its own would wait 30 s and then report its own time-out.
    auto r = lookup("service.test", conf, std::chrono::milliseconds(800));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "operation timed out");
}

}  // namespace
