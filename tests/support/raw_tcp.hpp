#pragma once
// TCP segments written by hand on the tuple of a connect()ed socket, as a
// program with CAP_NET_RAW can: the connection's numbers are read from its
// SYN and SYN/ACK, captured on the client's link, and each segment goes out
// through a raw socket with its own IP header (so through the OUTPUT hook
// like the socket's own segments).
//
//   HandshakeCapture cap("kvc0");          // before connect()
//   int fd = tcp_connect(server, 8080);
//   auto hs = cap.handshake_of(fd, 1s);
//   RawSegment s = hs->next_segment("GET / ...");
//   send_raw_segment(*hs, s);

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::test {

struct Handshake {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> src{}, dst{};  // IPv4 in the first 4 bytes
    std::uint16_t src_port = 0, dst_port = 0;
    std::uint32_t isn = 0;       // the SYN's sequence number: the stream begins at isn + 1
    std::uint32_t peer_isn = 0;  // the SYN/ACK's
    std::uint8_t ttl = 0;        // the SYN's TTL or hop limit
    std::optional<std::uint32_t> tsval;       // the SYN's TSval, when it carried timestamps
    std::optional<std::uint32_t> peer_tsval;  // the SYN/ACK's
};

// A segment of the connection: by default an ACK with PSH, acknowledging the
// SYN/ACK, with the SYN's TTL and a correct checksum.
struct RawSegment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0x18;  // ACK | PSH
    std::uint16_t window = 1024;
    std::string options;  // TCP options, padded with NOPs to a multiple of four
    std::string payload;
    std::uint8_t ttl = 64;
    bool bad_checksum = false;
};

// TCP options.
std::string tcp_timestamps_option(std::uint32_t tsval, std::uint32_t tsecr);
std::string tcp_md5_option();  // kind 19 with a signature of zeros
std::string tcp_sack_option(std::uint32_t left, std::uint32_t right);

// The timestamp clock of the socket `fd` now (TCP_TIMESTAMP), in the same
// numbers as its own segments' TSval.
std::optional<std::uint32_t> socket_tsval(int fd);

// A segment that continues `hs` at the stream's first byte (seq isn + 1,
// acknowledging the SYN/ACK), carrying the timestamps a segment of the
// socket `fd` would carry now when the handshake agreed on them.
RawSegment first_segment(const Handshake& hs, int fd, std::string payload);

// A packet socket on one interface that keeps what crosses it from creation
// on; made before connect() it sees the connection's handshake.
class HandshakeCapture {
public:
    explicit HandshakeCapture(const std::string& interface);  // throws when it cannot open
    ~HandshakeCapture();
    HandshakeCapture(const HandshakeCapture&) = delete;
    HandshakeCapture& operator=(const HandshakeCapture&) = delete;

    // The SYN and SYN/ACK of the connected socket `fd`; none when they did
    // not show within `timeout`.
    std::optional<Handshake> handshake_of(int fd, std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
};

// Sends `s` on the tuple of `hs` from a raw socket with IP header inclusion;
// false (errno set) when the kernel refused it.
bool send_raw_segment(const Handshake& hs, const RawSegment& s);

}  // namespace korvane::test
