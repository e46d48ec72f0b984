/*
 * Checks that a NetnsPair gives a client and a server namespace that reach each other over TCP,
 * with the client's link kvc0 holding fd77::1. It also checks that once the pair is destroyed, `ip
 * netns list` names neither namespace and kvc0 never showed up in the test's own namespace.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/netns.hpp"

using namespace korvane::test;

namespace {
// Slurps the whole file. A path that cannot be opened gives an empty string, so a later find sees
// no match.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

TEST(NetnsFixture, PairIsReachableAndRemovedAfterwards) {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    std::string client_name, server_name;
    {
        NetnsPair pair;
        client_name = pair.client().name();
        server_name = pair.server().name();
        // The socket is made inside the server namespace and stays there after run returns, so the
        // client's connect below reaches it without any accept.
        int listen_fd = -1;
        pair.server().run([&] {
            listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(7000);
            ::inet_pton(AF_INET, NetnsPair::kServerV4, &a.sin_addr);
            ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(listen_fd, 4), 0);
        });
        pair.client().run([&] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(7000);
            ::inet_pton(AF_INET, NetnsPair::kServerV4, &a.sin_addr);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ::close(fd);
            // Read through thread-self so the device list is that of the namespace the lambda runs
            // in.
            EXPECT_NE(read_file("/proc/thread-self/net/dev").find("kvc0"), std::string::npos);
        });
        ::close(listen_fd);
        EXPECT_TRUE(pair.client().exec({"ip", "-6", "addr", "show", "dev", "kvc0"}).stdout_text.find("fd77::1") !=
                    std::string::npos);
    }
    // Runs in the test's own namespace, after the pair's destructor has run.
    auto list = korvane::run_command({"ip", "netns", "list"});
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->stdout_text.find(client_name), std::string::npos);
    EXPECT_EQ(list->stdout_text.find(server_name), std::string::npos);
    // Nothing of the pair was ever visible in the machine's own namespace.
    EXPECT_EQ(read_file("/proc/self/net/dev").find("kvc0"), std::string::npos);
}
