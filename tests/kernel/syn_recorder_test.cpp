// The SYN recorder behind the Full tier's rules, in a fresh network
// namespace pair; pins go to the test process's private bpffs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/tcp.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "backend/queue/steering_rules.hpp"
#include "backend/queue/syn_recorder.hpp"
#include "support/netns.hpp"
#include "util/os_error.hpp"
#include "util/socket_mark.hpp"
#include "util/unique_fd.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = 5601;

std::string pin_dir() { return "/sys/fs/bpf/korvane-test-" + std::to_string(::getpid()); }

// Reads the whole file as text; a path that cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A family with the client and server address texts that go with it in a NetnsPair.
struct Endpoint {
    int family;
    const char* client;
    const char* server;
};
constexpr Endpoint kV4{AF_INET, NetnsPair::kClientV4, NetnsPair::kServerV4};
constexpr Endpoint kV6{AF_INET6, NetnsPair::kClientV6, NetnsPair::kServerV6};

// Fills a family-matched sockaddr inside a sockaddr_storage and reports its real size through
// `len`, so bind and connect get a length that fits the family.
sockaddr_storage address(const Endpoint& e, const char* text, uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (e.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, text, &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, text, &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    return ss;
}

// SO_REUSEADDR lets a later case or run bind kPort again while older connections to it linger.
// EXPECT is used instead of ASSERT because gtest's ASSERT macros cannot return a value from this
// function.
UniqueFd listener(const Endpoint& e) {
    UniqueFd fd(::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = 0;
    auto ss = address(e, e.server, kPort, len);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << errno_text(errno);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    return fd;
}

// Only the source port is read from the connected socket. The addresses come from the endpoint
// texts and the destination port is kPort, giving the tuple the recorder keys its records by.
TcpConnection connection_of(int fd, const Endpoint& e) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    TcpConnection c;
    c.src = *protocol::IpAddr::parse(e.client);
    c.dst = *protocol::IpAddr::parse(e.server);
    c.src_port = ntohs(e.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    c.dst_port = kPort;
    return c;
}

// The sequence number the connection's SYN carried: with nothing sent yet,
// the send queue's next number is one past it (read in repair mode, which
// sends nothing).
uint32_t syn_sequence(int fd) {
    int on = 1, queue = TCP_SEND_QUEUE;
    EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on), 0) << errno_text(errno);
    EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, &queue, sizeof queue), 0);
    uint32_t next = 0;
    socklen_t len = sizeof next;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, &next, &len), 0);
    int off = TCP_REPAIR_OFF_NO_WP;
    EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &off, sizeof off), 0);
    return next - 1;
}

// The conntrack mark of the connection from `local_port` to kPort, as the
// namespace's conntrack table lists it.
std::optional<uint32_t> conntrack_mark(uint16_t local_port) {
    // The conntrack table is read through thread-self, so it belongs to the namespace the calling
    // thread has entered.
    std::istringstream table(read_text("/proc/thread-self/net/nf_conntrack"));
    const std::string ports = "sport=" + std::to_string(local_port) + " dport=" + std::to_string(kPort) + " ";
    for (std::string line; std::getline(table, line);) {
        // The trailing space in `ports` keeps a port such as 56010 from matching 5601.
        if (line.find(ports) == std::string::npos) continue;
        const auto at = line.find(" mark=");
        // The first line with the ports decides the result: without a mark field it gives nullopt
        // rather than going on to search further lines.
        if (at == std::string::npos) return std::nullopt;
        // The offset 6 skips " mark="; stoul stops at the next space, so "mark=5 use=2" gives 5.
        return static_cast<uint32_t>(std::stoul(line.substr(at + 6)));
    }
    return std::nullopt;
}

// The packet counter of the first rule `iptables -v -S` shows containing `needle`.
long rule_packets(const char* program, const std::string& needle) {
    // `-v -S` adds "-c <packets> <bytes>" to each rule, so for "... -c 3 180" the number after "
    // -c " is 3.
    auto out = run_command({program, "-v", "-S", "OUTPUT"});
    std::istringstream lines(out ? out->stdout_text : "");
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) == std::string::npos) continue;
        const auto at = line.find(" -c ");
        if (at != std::string::npos) return std::stol(line.substr(at + 4));
    }
    // -1 covers both a failed command (empty output) and no matching rule, which is below any real
    // counter.
    return -1;
}

// Succeeds only if the value could be written and flushed; a missing or read-only sysctl file
// gives false.
bool write_sysctl(const std::string& path, const char* value) {
    std::ofstream f(path);
    f << value;
    return static_cast<bool>(f.flush());
}

}  // namespace

TEST(SynRecorderKernel, RecordsEachNewConnectionsSynAndMarksItsConnection) {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    NetnsPair pair;
    UniqueFd l4, l6;
    // The listeners are made inside the server namespace and stay open after the lambda returns;
    // they must outlive every connect below.
    pair.server().run([&] {
        l4 = listener(kV4);
        l6 = listener(kV6);
    });
    const std::string dir = pin_dir();
    pair.client().run([&] {
        // A snapshot for the final check that removal restores the IPv4 rules exactly.
        const std::string before_v4 = run_command({"iptables", "-S"})->stdout_text;
        // A run that ended without its release left a pin (of another
        // program) where this one pins: the start replaces it.
        auto stale = SynRecorder::load(dir + "-stale");
        ASSERT_TRUE(stale) << stale.error();
        {
            // The stale recorder's program is pinned again at the path the next load uses. The
            // directory is made first because bpf_obj_pin does not create parent folders. The fd
            // closes at the end of the scope while the pin keeps the program.
            UniqueFd prog(::bpf_obj_get((*stale)->program_pin().c_str()));
            ASSERT_TRUE(prog.valid());
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(::bpf_obj_pin(prog.get(), (dir + "/syn_recorder").c_str()), 0);
        }
        // The load has to replace the pin that is already there, so the stale recorder is released
        // only afterwards, while its program is still in use.
        auto rec = SynRecorder::load(dir);
        ASSERT_TRUE(rec) << rec.error();
        stale->reset();
        EXPECT_EQ((*rec)->program_pin(), dir + "/syn_recorder");

        // Full needs the recorder's pin for the bpf match; the test stops here if any lower tier
        // came back.
        auto tier = install_nfqueue_rules({}, 100, SteeringHost{}, {(*rec)->program_pin(), {}});
        ASSERT_TRUE(tier) << tier.error().message();
        ASSERT_EQ(*tier, SteeringTier::Full);
        // Both families must get the same chain, the jump into it from OUTPUT, and the bpf-matched
        // CONNMARK rule pointing at this run's pin.
        for (const char* program : {"iptables", "ip6tables"}) {
            const std::string listing = run_command({program, "-S"})->stdout_text;
            EXPECT_NE(listing.find("-N KORVANE-SYN\n"), std::string::npos) << listing;
            EXPECT_NE(listing.find("-A OUTPUT ! -o lo -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state "
                                   "NEW -j KORVANE-SYN\n"),
                      std::string::npos)
                << listing;
            EXPECT_NE(listing.find("-A KORVANE-SYN -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW "
                                   "-m bpf --object-pinned " +
                                   dir + "/syn_recorder -j CONNMARK --set-xmark 0x8000000/0x8000000\n"),
                      std::string::npos)
                << listing;
        }

        // Each case sets its own hop limit on the socket, so finding the recorded TTL equal to it
        // shows the record came from this connection's SYN. The timestamps sysctl is set per case,
        // and the last case leaves it off for the blocks after the loop.
        struct Case {
            const Endpoint& e;
            int level, option, hops;
            bool timestamps;
        } cases[] = {{kV4, IPPROTO_IP, IP_TTL, 77, true},
                     {kV6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 55, true},
                     {kV4, IPPROTO_IP, IP_TTL, 66, false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.e.client) + (c.timestamps ? "" : " without timestamps"));
            ASSERT_TRUE(write_sysctl("/proc/sys/net/ipv4/tcp_timestamps", c.timestamps ? "1" : "0"));
            UniqueFd fd(::socket(c.e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(::setsockopt(fd.get(), c.level, c.option, &c.hops, sizeof c.hops), 0);
            socklen_t len = 0;
            auto server = address(c.e, c.e.server, kPort, len);
            // A blocking connect returns only after the handshake, so the SYN has already passed
            // OUTPUT and the recorder when find runs.
            ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), len), 0) << errno_text(errno);
            const TcpConnection conn = connection_of(fd.get(), c.e);
            auto r = (*rec)->find(conn);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->seq, syn_sequence(fd.get()));
            EXPECT_EQ(r->ttl, c.hops);
            // With no IP options, an IPv4 header is 20 bytes and the fixed IPv6 header is 40.
            EXPECT_EQ(r->ip_header_len, c.e.family == AF_INET ? 20 : 40);
            EXPECT_EQ(r->timestamps, c.timestamps);
            if (!c.timestamps) EXPECT_EQ(r->tsval, 0u);
            EXPECT_FALSE(r->md5);
            EXPECT_FALSE(r->auth);
            // The far side's view of the same connection is not a record.
            EXPECT_FALSE((*rec)->find({conn.dst, conn.src, conn.dst_port, conn.src_port}));
            auto mark = conntrack_mark(conn.src_port);
            ASSERT_TRUE(mark) << read_text("/proc/thread-self/net/nf_conntrack");
            EXPECT_EQ(*mark & 0x38000000u, kSynSeenMark);  // recorded, no verdict yet
        }

        // A SYN signed with TCP MD5 (the far side, without the key, never
        // answers it) is recorded with the option.
        {
            // Non-blocking because the far side never answers: connect only starts the handshake,
            // and the SYN may be recorded some time later.
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            tcp_md5sig sig{};
            socklen_t len = 0;
            auto server = address(kV4, kV4.server, kPort, len);
            // The key is bound to the server's address; `len` bytes are copied so the
            // family-specific layout lands in tcpm_addr as is.
            std::memcpy(&sig.tcpm_addr, &server, len);
            sig.tcpm_keylen = 4;
            std::memcpy(sig.tcpm_key, "key!", 4);
            ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_TCP, TCP_MD5SIG, &sig, sizeof sig), 0) << errno_text(errno);
            (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), len);
            const TcpConnection conn = connection_of(fd.get(), kV4);
            std::optional<SynRecord> r;
            // Polls up to 100 times, 10 ms apart, about 1 s in all, for the SYN to be seen.
            for (int i = 0; i < 100 && !r; ++i, std::this_thread::sleep_for(10ms)) r = (*rec)->find(conn);
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->md5);
            EXPECT_FALSE(r->auth);
        }

        // Payload of a recorded, undecided connection carries the SYN-seen
        // bit on its way to the queue (nobody reads it here: it is dropped).
        {
            const std::string copy_rule = "--mark 0x8000000/0x38000000";
            // The packet count of the rule that matches this mark, taken before the connection, so
            // only a rise counts.
            const long before = rule_packets("iptables", copy_rule);
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            socklen_t len = 0;
            auto server = address(kV4, kV4.server, kPort, len);
            ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), len), 0);
            // One byte of payload is enough to make a data segment pass the rules.
            ASSERT_EQ(::send(fd.get(), "x", 1, 0), 1);
            bool counted = false;
            // The counter is polled because the segment may still be in flight when send returns.
            for (int i = 0; i < 100 && !counted; ++i, std::this_thread::sleep_for(10ms))
                counted = rule_packets("iptables", copy_rule) > before;
            EXPECT_TRUE(counted);
        }

        // Stop: the rules go, then the pin.
        remove_nfqueue_rules({}, 100);
        EXPECT_EQ(run_command({"iptables", "-S"})->stdout_text, before_v4);
        // Releasing the recorder removes its pin, and with its last pin the per-process folder.
        rec->reset();
        struct stat st {};
        EXPECT_NE(::stat((dir + "/syn_recorder").c_str(), &st), 0);
        EXPECT_NE(::stat(dir.c_str(), &st), 0);  // the folder went with its last pin
    });
}

// A segment with payload that conntrack cannot place (data on addresses and
// ports it has no entry for, where it takes no connection up from the
// middle) is dropped before it leaves; without the rules it reaches the far side.
TEST(SynRecorderKernel, PayloadConntrackCallsInvalidNeverLeaves) {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    NetnsPair pair;
    UniqueFd capture;
    pair.server().run([&] {
        // A packet socket in the server namespace on "kvs0". SOCK_DGRAM with ETH_P_IP delivers
        // IPv4 packets without the link header, so the payload marker can be found in the raw
        // bytes. It is bound before anything is sent so it sees both segments.
        capture = UniqueFd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(::if_nametoindex("kvs0"));
        ASSERT_EQ(::bind(capture.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    });
    ASSERT_TRUE(capture.valid());
    // Reads every packet that arrives for up to 500 ms, waiting 50 ms per poll; true as soon as
    // any packet contains the marker, false if none did in time.
    auto arrived = [&](const std::string& marker) {
        char buf[2048];
        const auto until = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{capture.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(capture.get(), buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(marker) != std::string::npos) return true;
        }
        return false;
    };

    const std::string dir = pin_dir();
    pair.client().run([&] {
        // Without IP_HDRINCL the kernel builds the IP header, so only the TCP header and payload
        // are written, and the segment goes through OUTPUT like any other local packet.
        UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP));
        ASSERT_TRUE(raw.valid());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, NetnsPair::kServerV4, &to.sin_addr);
        // An ACK with data in the middle of a connection nobody opened, with
        // its checksum right: the far side's stack would read it.
        auto send_segment = [&](uint16_t sport, const std::string& payload) {
            std::string seg(20, '\0');
            seg[0] = static_cast<char>(sport >> 8), seg[1] = static_cast<char>(sport & 0xff);
            seg[2] = static_cast<char>(kPort >> 8), seg[3] = static_cast<char>(kPort & 0xff);
            seg[4] = 0x12, seg[8] = 0x34, seg[12] = 0x50, seg[13] = 0x18, seg[14] = 0x20;
            seg += payload;
            uint32_t sum = 0;
            // The TCP checksum covers a pseudo-header as well as the segment. Its last byte holds
            // the segment length, which fits only segments shorter than 256 bytes: "decoy-after"
            // gives 20 + 11 = 31.
            uint8_t pseudo[12] = {10, 77, 0, 1, 10, 77, 0, 2, 0, 6, 0, static_cast<uint8_t>(seg.size())};
            for (size_t i = 0; i < 12; i += 2) sum += (pseudo[i] << 8) | pseudo[i + 1];
            // The sum is made over 16-bit big-endian words; an odd last byte is padded with zero.
            for (size_t i = 0; i < seg.size(); i += 2)
                sum += (static_cast<uint8_t>(seg[i]) << 8) | (i + 1 < seg.size() ? static_cast<uint8_t>(seg[i + 1]) : 0);
            while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
            const uint16_t check = static_cast<uint16_t>(~sum);
            seg[16] = static_cast<char>(check >> 8), seg[17] = static_cast<char>(check & 0xff);
            // A drop in OUTPUT reports EPERM to the local sender.
            const ssize_t n = ::sendto(raw.get(), seg.data(), seg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // 0 when the whole segment was sent, otherwise the errno of the failed send.
            return n == static_cast<ssize_t>(seg.size()) ? 0 : errno;
        };
        // Before any rule exists the same kind of segment must reach the far side; otherwise the
        // later missing arrival would prove nothing.
        ASSERT_EQ(send_segment(40000, "decoy-before"), 0);
        EXPECT_TRUE(arrived("decoy-before"));

        auto rec = SynRecorder::load(dir);
        ASSERT_TRUE(rec) << rec.error();
        auto tier = install_nfqueue_rules({}, 100, SteeringHost{}, {(*rec)->program_pin(), {}});
        ASSERT_TRUE(tier) << tier.error().message();
        ASSERT_EQ(*tier, SteeringTier::Full);
        // Conntrack takes no connection up from its middle here.
        ASSERT_TRUE(write_sysctl("/proc/sys/net/netfilter/nf_conntrack_tcp_loose", "0"));
        // A fresh source port, so the tuple is not one conntrack may already have taken up from
        // the first segment.
        const int err = send_segment(40001, "decoy-after");  // a tuple conntrack never saw
        // The drop may show up as EPERM to the sender, or the send may appear to succeed; either
        // way nothing must arrive.
        EXPECT_TRUE(err == 0 || err == EPERM) << errno_text(err);
        EXPECT_FALSE(arrived("decoy-after"));
        // The INVALID rule with the bpf match must have counted the dropped segment.
        EXPECT_GE(rule_packets("iptables", "--state INVALID -m bpf"), 1);
        remove_nfqueue_rules({}, 100);
    });
}
