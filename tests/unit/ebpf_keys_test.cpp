/*
 * Pins the exact byte layout of the IPv4 and IPv6 egress verdict map keys, and the text produced
 * for TC cache-miss events. The keys are compared byte by byte, so any change to field order or
 * padding fails these tests.
 */
#include <gtest/gtest.h>

#include "backend/ebpf/egress_keys.hpp"

using namespace korvane::backend::ebpf;

TEST(EgressKeys, V4KeyIsPortThenPacketOrderOctets) {
    const std::uint8_t a[4] = {10, 0, 0, 5};
    // 443 is 0x01BB. The expected bytes put the port first, low byte BB first, then the four
    // octets in packet order, then two zero bytes.
    const std::uint64_t k = verdict_key_v4(addr_v4_packet_order(a), 443);
    std::uint8_t raw[8];
    std::memcpy(raw, &k, 8);
    const std::uint8_t want[8] = {0xBB, 0x01, 10, 0, 0, 5, 0, 0};
    EXPECT_EQ(0, std::memcmp(raw, want, 8));
}

TEST(EgressKeys, V6KeyReversesTheOctets) {
    std::uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8};
    a[15] = 0x42;
    // The 16 address bytes are stored in reverse. 8443 (0x20FB) follows at bytes 16 and 17, low
    // byte first. Bytes 18 to 31 must be zero, and unreverse_v6 gives back the original order.
    const auto k = verdict_key_v6(addr_v6_value(a), 8443);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&k);
    EXPECT_EQ(raw[0], 0x42);
    EXPECT_EQ(raw[12], 0xb8);
    EXPECT_EQ(raw[15], 0x20);
    EXPECT_EQ(raw[16], 8443 & 0xff);
    EXPECT_EQ(raw[17], 8443 >> 8);
    for (int i = 18; i < 32; ++i) EXPECT_EQ(raw[i], 0) << i;
    EXPECT_EQ(unreverse_v6(k.addr)[0], 0x20);
}

TEST(EgressKeys, EventLines) {
    TcEvent ev{};
    const std::uint8_t a[4] = {192, 0, 2, 10};
    std::memcpy(ev.addr, a, 4);
    ev.port = 8080;
    ev.protocol = 17;
    // Protocol 17 is shown as udp when service_class is 0.
    EXPECT_EQ(describe_tc_event(ev), "TC event: 192.0.2.10:8080 protocol=udp (cache miss at TC egress)");
    ev.protocol = 6;
    ev.service_class = 9;
    // Service class 9 gets no name of its own here, so the name falls back to the protocol: 6
    // gives tcp.
    EXPECT_EQ(tc_event_protocol_name(ev.service_class, ev.protocol), "tcp");
    ev.service_class = 6;
    EXPECT_EQ(describe_tc_event(ev), "TC event: 192.0.2.10:8080 protocol=smtp (cache miss at TC egress)");
}
