// SPDX-License-Identifier: GPL-2.0
/* Egress classifier: passes or drops outbound frames by a per-destination
 * verdict that user space writes, and reports destinations it has no verdict
 * for. Every read goes through bpf_skb_load_bytes; anything that cannot be
 * read passes. */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#include "egress_records.h"
#include "sni.h"

// tc return codes: OK passes the frame, and SHOT drops it.
#define TC_ACT_OK 0
#define TC_ACT_SHOT 2
#define ETH_HLEN 14
#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD
#define IPPROTO_TCP_ 6
#define IPPROTO_UDP_ 17
// IPv6 next-header values walked by ext_step; ICMPv6 ends handle_v6 early.
#define NEXTHDR_HOP 0
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_ICMPV6 58
#define NEXTHDR_DEST 60
#define MAX_EXT_HEADERS 8

char LICENSE[] SEC("license") = "GPL";

// The IPv4 destination as a 32-bit value in wire byte order, exactly as loaded from the header;
// presence alone counts.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KORVANE_EGRESS_LIST_ENTRIES);
    __type(key, __u32);
    __type(value, __u8);
} ALLOWED_IPS SEC(".maps");

// IPv6 keys hold the address octets reversed, as handle_v6 builds rev.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KORVANE_EGRESS_LIST_ENTRIES);
    __type(key, struct korvane_ip6_key);
    __type(value, __u8);
} ALLOWED_IPS_V6 SEC(".maps");

// Checked before the allow list, so an address in both lists is dropped.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KORVANE_EGRESS_LIST_ENTRIES);
    __type(key, __u32);
    __type(value, __u8);
} BLOCKED_IPS SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KORVANE_EGRESS_LIST_ENTRIES);
    __type(key, struct korvane_ip6_key);
    __type(value, __u8);
} BLOCKED_IPS_V6 SEC(".maps");

/* max_entries 0: the loader sizes perf arrays to the possible CPUs. */
struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, sizeof(__u32));
} EVENTS SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, sizeof(__u32));
} EVENTS_V6 SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, sizeof(__u32));
} SNI_EVENTS SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, sizeof(__u32));
} SNI_EVENTS_V6 SEC(".maps");

/* Server-name records are too large for the 512-byte stack. */
struct {
    // One slot per CPU, overwritten by each server-name event.
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct SniEvent);
} SNI_SCRATCH SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct SniEventV6);
} SNI_SCRATCH_V6 SEC(".maps");

// The key is the raw destination address shifted up 16 bits, with the host-order port below; value
// 0 passes, and any other value drops. For a loaded address X and port 443, the key is X * 65536 +
// 443.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KORVANE_EGRESS_VERDICT_ENTRIES);
    __type(key, __u64);
    __type(value, __u8);
} VERDICT_MAP SEC(".maps");

// Same verdict values, keyed by the reversed address and the port.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KORVANE_EGRESS_VERDICT_ENTRIES);
    __type(key, struct VerdictKeyV6);
    __type(value, __u8);
} VERDICT_MAP_V6 SEC(".maps");

/* By port only; user space names services by payload first and has 53 as
 * DNS ahead of its own port table (protocol/service.hpp). */
static __always_inline __u8 service_class(__u16 port)
{
    // The class sent with events; a port not listed is OTHER.
    switch (port) {
    case 20:
    case 21:
        return KORVANE_CLASS_FTP;
    case 22:
        return KORVANE_CLASS_SSH;
    case 25:
    case 465:
    case 587:
        return KORVANE_CLASS_SMTP;
    case 53:
        return KORVANE_CLASS_DNS;
    case 80:
        return KORVANE_CLASS_HTTP;
    case 443:
        return KORVANE_CLASS_HTTPS;
    default:
        return KORVANE_CLASS_OTHER;
    }
}

static __always_inline int verdict_action(const __u8 *v)
{
    return *v == 0 ? TC_ACT_OK : TC_ACT_SHOT;
}

/* Copies the name bytes of a found server name into `name`, at most `len`
 * and never more than the area leaves room for; stops at the frame's end. */
static __always_inline void copy_sni_name(struct __sk_buff *skb, __u8 *name, __u64 off, __u64 len)
{
    // One byte per load, so a name shorter than the limit or cut off by the frame's end stops
    // cleanly; bytes not copied keep the zeros the caller wrote.
    __u32 i;
    for (i = 0; i < KORVANE_SNI_COPY_MAX; i++) {
        if (i >= len)
            break;
        if (bpf_skb_load_bytes(skb, off + i, &name[i], 1) < 0)
            break;
    }
}

static __always_inline int handle_v4(struct __sk_buff *skb)
{
    __u8 vihl, proto, doff;
    __u32 daddr;
    __u16 port_be;

    // The first byte of the IPv4 header holds the version and header length; offsets 9 and 16 give
    // the protocol and the destination.
    if (bpf_skb_load_bytes(skb, ETH_HLEN, &vihl, 1) < 0)
        return TC_ACT_OK;
    if (bpf_skb_load_bytes(skb, ETH_HLEN + 9, &proto, 1) < 0)
        return TC_ACT_OK;
    if (bpf_skb_load_bytes(skb, ETH_HLEN + 16, &daddr, 4) < 0)
        return TC_ACT_OK;

    // The lists apply to every protocol, so they come before the TCP/UDP check.
    if (bpf_map_lookup_elem(&BLOCKED_IPS, &daddr))
        return TC_ACT_SHOT;
    if (bpf_map_lookup_elem(&ALLOWED_IPS, &daddr))
        return TC_ACT_OK;
    // Other protocols pass without an event.
    if (proto != IPPROTO_TCP_ && proto != IPPROTO_UDP_)
        return TC_ACT_OK;

    // The header length counts 32-bit words: IHL 5 puts the transport header at 14 + 20 = 34, and
    // its destination port at 36.
    __u32 l4 = ETH_HLEN + (__u32)(vihl & 0x0f) * 4;
    if (bpf_skb_load_bytes(skb, l4 + 2, &port_be, 2) < 0)
        return TC_ACT_OK;
    __u16 port = bpf_ntohs(port_be);
    __u8 cls = service_class(port);

    __u64 key = ((__u64)daddr << 16) | port;
    __u8 *v = bpf_map_lookup_elem(&VERDICT_MAP, &key);
    // A known destination produces no event.
    if (v)
        return verdict_action(v);

    // Destinations without a verdict are reported from here; the frame itself passes.
    struct TcEvent ev;
    __builtin_memset(&ev, 0, sizeof(ev));
    __builtin_memcpy(ev.addr, &daddr, 4);
    ev.port = port;
    ev.service_class = cls;
    ev.kind = KORVANE_TC_EVENT_KIND;
    ev.protocol = proto;

    if (proto == IPPROTO_TCP_) {
        // The data offset is the high nibble, in 32-bit words: 0x50 means 20 bytes, so the payload
        // starts at l4 + 20. A frame too short for this byte passes with no event.
        if (bpf_skb_load_bytes(skb, l4 + 12, &doff, 1) < 0)
            return TC_ACT_OK;
        if (port == 443) {
            __u32 payload = l4 + (__u32)(doff >> 4) * 4;
            __u8 first;
            // 22 is the TLS handshake record type, which a ClientHello starts with.
            if (bpf_skb_load_bytes(skb, payload, &first, 1) == 0 && first == 22) {
                __u32 zero = 0;
                struct SniEvent *sni = bpf_map_lookup_elem(&SNI_SCRATCH, &zero);
                // Zeroed, so found reads 0 unless the search sets it.
                struct korvane_sni_result res = {};
                find_sni_in_client_hello(skb, payload, &res);
                if (sni && res.found) {
                    __builtin_memcpy(sni->addr, &daddr, 4);
                    sni->port = 443;
                    sni->name_len = (__u16)res.length;
                    __builtin_memset(sni->name, 0, sizeof(sni->name));
                    copy_sni_name(skb, sni->name, res.offset, res.length);
                    // With a name found, the destination event and the name event go out together;
                    // otherwise only the destination event does.
                    bpf_perf_event_output(skb, &EVENTS, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
                    bpf_perf_event_output(skb, &SNI_EVENTS, BPF_F_CURRENT_CPU, sni, sizeof(*sni));
                    return TC_ACT_OK;
                }
            }
        }
    }
    // Also reached by UDP, by TCP to other ports and by ClientHellos with no name found.
    bpf_perf_event_output(skb, &EVENTS, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
    return TC_ACT_OK;
}

/* One extension-header step: advances *off and *nh, or returns -1 when the
 * walk ends (the frame passes). Returns 1 when nh is a transport. */
static __always_inline int ext_step(struct __sk_buff *skb, __u32 *off, __u8 *nh)
{
    __u8 hdr[2];
    // TCP or UDP ends the walk with 1.
    switch (*nh) {
    case IPPROTO_TCP_:
    case IPPROTO_UDP_:
        return 1;
    case NEXTHDR_HOP:
    case NEXTHDR_ROUTING:
    case NEXTHDR_DEST:
        // Hop-by-hop, routing and destination-options headers give their length in 8-octet units
        // beyond the first 8: a length byte of 0 means 8 bytes, and 2 means 24.
        if (bpf_skb_load_bytes(skb, *off, hdr, 2) < 0)
            return -1;
        *nh = hdr[0];
        *off += ((__u32)hdr[1] + 1) * 8;
        return 0;
    case NEXTHDR_FRAGMENT:
        // A fragment header is always 8 bytes.
        if (bpf_skb_load_bytes(skb, *off, hdr, 1) < 0)
            return -1;
        *nh = hdr[0];
        *off += 8;
        return 0;
    // Any other header ends the walk, and the frame passes.
    default:
        return -1;
    }
}

static __always_inline int handle_v6(struct __sk_buff *skb)
{
    __u8 nh;
    __u8 a[16];
    struct korvane_ip6_key rev;
    __u16 port_be;

    // The next header is at offset 6 of the fixed IPv6 header, and the destination is at 24.
    if (bpf_skb_load_bytes(skb, ETH_HLEN + 6, &nh, 1) < 0)
        return TC_ACT_OK;
    if (bpf_skb_load_bytes(skb, ETH_HLEN + 24, a, 16) < 0)
        return TC_ACT_OK;

    /* multicast, link-local and loopback never leave through a decision */
    if (a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80))
        return TC_ACT_OK;
    {
        // ::1 is fifteen zero octets followed by 1.
        __u8 acc = 0;
#pragma unroll
        for (int i = 0; i < 15; i++)
            acc |= a[i];
        if (acc == 0 && a[15] == 1)
            return TC_ACT_OK;
    }
    // Checked only against the first next header; ICMPv6 behind extension headers reaches the
    // lists and, if not blocked, passes at the transport check.
    if (nh == NEXTHDR_ICMPV6)
        return TC_ACT_OK;

#pragma unroll
    // The map keys use this reversed octet order.
    for (int i = 0; i < 16; i++)
        rev.octets[i] = a[15 - i];

    if (bpf_map_lookup_elem(&BLOCKED_IPS_V6, &rev))
        return TC_ACT_SHOT;
    if (bpf_map_lookup_elem(&ALLOWED_IPS_V6, &rev))
        return TC_ACT_OK;

    // Transport or extension headers start after the 40-byte fixed header.
    __u32 off = ETH_HLEN + 40;
    /* at most eight extension headers, written out step by step */
#define EXT_STEP()                                   \
    do {                                             \
        int r_ = ext_step(skb, &off, &nh);           \
        if (r_ < 0)                                  \
            return TC_ACT_OK;                        \
        if (r_ > 0)                                  \
            goto transport;                          \
    } while (0)
    // After eight steps with no transport found, nh is still an extension header, and the check
    // below passes the frame.
    EXT_STEP(); EXT_STEP(); EXT_STEP(); EXT_STEP();
    EXT_STEP(); EXT_STEP(); EXT_STEP(); EXT_STEP();
#undef EXT_STEP
transport:
    if (nh != IPPROTO_TCP_ && nh != IPPROTO_UDP_)
        return TC_ACT_OK;

    __u32 l4 = off;
    if (bpf_skb_load_bytes(skb, l4 + 2, &port_be, 2) < 0)
        return TC_ACT_OK;
    __u16 port = bpf_ntohs(port_be);

    // Cleared first, so any padding in the key is zero and hash look-ups match byte for byte.
    struct VerdictKeyV6 key;
    __builtin_memset(&key, 0, sizeof(key));
    __builtin_memcpy(key.addr, rev.octets, 16);
    key.port = port;
    __u8 *v = bpf_map_lookup_elem(&VERDICT_MAP_V6, &key);
    if (v)
        return verdict_action(v);

    struct TcEventV6 ev;
    __builtin_memset(&ev, 0, sizeof(ev));
    __builtin_memcpy(ev.addr, rev.octets, 16);
    ev.port = port;
    ev.service_class = service_class(port);
    ev.kind = KORVANE_TC_EVENT_KIND;
    ev.protocol = nh;

    // Unlike IPv4, the data offset is read only for TCP to port 443.
    if (nh == IPPROTO_TCP_ && port == 443) {
        __u8 doff, first;
        if (bpf_skb_load_bytes(skb, l4 + 12, &doff, 1) < 0)
            return TC_ACT_OK;
        __u32 payload = l4 + (__u32)(doff >> 4) * 4;
        if (bpf_skb_load_bytes(skb, payload, &first, 1) == 0 && first == 22) {
            __u32 zero = 0;
            struct SniEventV6 *sni = bpf_map_lookup_elem(&SNI_SCRATCH_V6, &zero);
            struct korvane_sni_result res = {};
            find_sni_in_client_hello(skb, payload, &res);
            if (sni && res.found) {
                __builtin_memcpy(sni->addr, rev.octets, 16);
                sni->port = 443;
                sni->name_len = (__u16)res.length;
                __builtin_memset(sni->name, 0, sizeof(sni->name));
                copy_sni_name(skb, sni->name, res.offset, res.length);
                bpf_perf_event_output(skb, &EVENTS_V6, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
                bpf_perf_event_output(skb, &SNI_EVENTS_V6, BPF_F_CURRENT_CPU, sni, sizeof(*sni));
                return TC_ACT_OK;
            }
        }
    }
    bpf_perf_event_output(skb, &EVENTS_V6, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
    return TC_ACT_OK;
}

SEC("classifier")
int korvane_egress(struct __sk_buff *skb)
{
    // The EtherType is at offset 12; a VLAN-tagged frame carries 0x8100 there and passes like any
    // other type.
    __u16 proto_be;
    if (bpf_skb_load_bytes(skb, 12, &proto_be, 2) < 0)
        return TC_ACT_OK;
    __u16 proto = bpf_ntohs(proto_be);
    if (proto == ETH_P_IP)
        return handle_v4(skb);
    if (proto == ETH_P_IPV6)
        return handle_v6(skb);
    return TC_ACT_OK;
}
