// SPDX-License-Identifier: GPL-2.0
/* SYN recorder: run by the iptables `bpf` match (pinned mode) on each
 * outgoing SYN, with the packet starting at its IP header. It records where
 * the connection's stream begins and what the SYN agreed on (TTL, the IP
 * header's length, the timestamps, MD5 and TCP-AO options), so that the
 * agent can tell the data segments a receiver will take from decoys, without
 * the SYN crossing to user space. A SYN it cannot read completely is not
 * recorded: its connection then has no record and is refused at its first
 * payload. The match always holds, so the rule's target always runs. */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#include "syn_records.h"

#define IPPROTO_TCP_ 6
#define NEXTHDR_HOP 0
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_DEST 60
#define MAX_EXT_HEADERS 8
#define IP6_HEADER_LEN 40
#define TCP_HEADER_LEN 20
#define TCP_OPTIONS_MAX 40
#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_TIMESTAMP 8
#define TCPOPT_TIMESTAMP_LEN 10
#define TCPOPT_MD5 19
#define TCPOPT_AUTH 29
#define TCP_FLAG_SYN 0x02
#define TCP_FLAG_ACK 0x10

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, KORVANE_SYN_RECORD_ENTRIES);
    __type(key, struct korvane_syn_key);
    __type(value, struct korvane_syn_value);
} syn_records SEC(".maps");

/* The IPv4 header: addresses, TTL and where TCP begins; 0 when the packet is
 * no unfragmented TCP over IPv4. */
static __always_inline int read_ipv4(struct __sk_buff *skb, struct korvane_syn_key *key,
                                     struct korvane_syn_value *val, __u32 *tcp_off)
{
    __u8 h[20];
    if (bpf_skb_load_bytes(skb, 0, h, sizeof(h)) < 0)
        return 0;
    __u32 ihl = (__u32)(h[0] & 0x0f) * 4;
    if (ihl < 20 || h[9] != IPPROTO_TCP_)
        return 0;
    /* More fragments or a fragment offset: not a whole SYN. */
    if ((h[6] & 0x3f) != 0 || h[7] != 0)
        return 0;
    key->family = KORVANE_SYN_FAMILY_V4;
    __builtin_memcpy(key->src, &h[12], 4);
    __builtin_memcpy(key->dst, &h[16], 4);
    val->ttl = h[8];
    val->ip_header_len = (__u8)ihl;
    *tcp_off = ihl;
    return 1;
}

/* The IPv6 header and its hop-by-hop, routing and destination options
 * headers; 0 when TCP is not reached within them (a fragment header
 * included). */
static __always_inline int read_ipv6(struct __sk_buff *skb, struct korvane_syn_key *key,
                                     struct korvane_syn_value *val, __u32 *tcp_off)
{
    __u8 h[IP6_HEADER_LEN];
    if (bpf_skb_load_bytes(skb, 0, h, sizeof(h)) < 0)
        return 0;
    key->family = KORVANE_SYN_FAMILY_V6;
    __builtin_memcpy(key->src, &h[8], 16);
    __builtin_memcpy(key->dst, &h[24], 16);
    val->ttl = h[7];
    __u8 next = h[6];
    __u32 off = IP6_HEADER_LEN;
    for (int i = 0; i < MAX_EXT_HEADERS; i++) {
        if (next == IPPROTO_TCP_)
            break;
        if (next != NEXTHDR_HOP && next != NEXTHDR_ROUTING && next != NEXTHDR_DEST)
            return 0;
        __u8 ext[2];
        if (bpf_skb_load_bytes(skb, off, ext, sizeof(ext)) < 0)
            return 0;
        next = ext[0];
        off += ((__u32)ext[1] + 1) * 8;
    }
    if (next != IPPROTO_TCP_ || off > 255)
        return 0;
    val->ip_header_len = (__u8)off;
    *tcp_off = off;
    return 1;
}

/* Walks the TCP options; 0 when the list is malformed. The walk steps one
 * byte at a time and skips the rest of each option, so that the verifier
 * sees a fixed position per step and prunes the paths that differ only in
 * what was read. */
static __always_inline int read_options(struct __sk_buff *skb, __u32 off, __u32 len, struct korvane_syn_value *val)
{
    __u8 opt[64] = {};
    __u32 skip = 0;
    if (len == 0)
        return 1;
    if (len > TCP_OPTIONS_MAX)
        return 0;
    if (bpf_skb_load_bytes(skb, off, opt, len) < 0)
        return 0;
    for (__u32 pos = 0; pos < TCP_OPTIONS_MAX; pos++) {
        if (pos >= len)
            break;
        if (skip) {
            skip--;
            continue;
        }
        __u8 kind = opt[pos];
        if (kind == TCPOPT_EOL)
            break;
        if (kind == TCPOPT_NOP)
            continue;
        if (pos + 1 >= len)
            return 0;
        __u32 olen = opt[pos + 1];
        if (olen < 2 || pos + olen > len)
            return 0;
        if (kind == TCPOPT_TIMESTAMP) {
            if (olen != TCPOPT_TIMESTAMP_LEN)
                return 0;
            val->options |= KORVANE_SYN_TIMESTAMPS;
            val->tsval = ((__u32)opt[pos + 2] << 24) | ((__u32)opt[pos + 3] << 16) | ((__u32)opt[pos + 4] << 8) |
                         (__u32)opt[pos + 5];
        } else if (kind == TCPOPT_MD5) {
            val->options |= KORVANE_SYN_MD5;
        } else if (kind == TCPOPT_AUTH) {
            val->options |= KORVANE_SYN_AUTH;
        }
        skip = olen - 1;
    }
    return 1;
}

SEC("socket")
int korvane_syn_recorder(struct __sk_buff *skb)
{
    struct korvane_syn_key key = {};
    struct korvane_syn_value val = {};
    __u32 tcp_off = 0;
    __u8 version = 0;

    if (bpf_skb_load_bytes(skb, 0, &version, 1) < 0)
        return 1;
    version >>= 4;
    if (version == 4) {
        if (!read_ipv4(skb, &key, &val, &tcp_off))
            return 1;
    } else if (version == 6) {
        if (!read_ipv6(skb, &key, &val, &tcp_off))
            return 1;
    } else {
        return 1;
    }

    __u8 tcp[TCP_HEADER_LEN];
    if (bpf_skb_load_bytes(skb, tcp_off, tcp, sizeof(tcp)) < 0)
        return 1;
    if ((tcp[13] & (TCP_FLAG_SYN | TCP_FLAG_ACK)) != TCP_FLAG_SYN)
        return 1;
    __u32 doff = (__u32)(tcp[12] >> 4) * 4;
    if (doff < TCP_HEADER_LEN)
        return 1;
    if (!read_options(skb, tcp_off + TCP_HEADER_LEN, doff - TCP_HEADER_LEN, &val))
        return 1;

    key.src_port = ((__u16)tcp[0] << 8) | tcp[1];
    key.dst_port = ((__u16)tcp[2] << 8) | tcp[3];
    val.seq = ((__u32)tcp[4] << 24) | ((__u32)tcp[5] << 16) | ((__u32)tcp[6] << 8) | (__u32)tcp[7];
    bpf_map_update_elem(&syn_records, &key, &val, BPF_ANY);
    return 1;
}
