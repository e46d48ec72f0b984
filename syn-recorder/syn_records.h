/* The SYN map shared by the SYN recorder and the agent: what each new
 * connection's SYN told the receiver, by the connection's addresses and
 * ports as the SYN carried them (source: the local side). */
#ifndef KORVANE_SYN_RECORDS_H
#define KORVANE_SYN_RECORDS_H

#ifndef __bpf__
#include <linux/types.h>
#endif

#define KORVANE_SYN_RECORD_ENTRIES 65536

#define KORVANE_SYN_FAMILY_V4 4
#define KORVANE_SYN_FAMILY_V6 6

#define KORVANE_SYN_TIMESTAMPS 0x01 /* TCP option 8, tsval valid */
#define KORVANE_SYN_MD5 0x02        /* TCP option 19 */
#define KORVANE_SYN_AUTH 0x04       /* TCP option 29 (TCP-AO) */

/* Naturally aligned: no padding on either side (asserted below). */
struct korvane_syn_key {
    __u8 family; /* KORVANE_SYN_FAMILY_V4 or _V6 */
    __u8 zero[3];
    __u16 src_port; /* host order */
    __u16 dst_port;
    __u8 src[16]; /* packet order; IPv4 in the first four, the rest zero */
    __u8 dst[16];
};

struct korvane_syn_value {
    __u32 seq;   /* host order */
    __u32 tsval; /* host order, with KORVANE_SYN_TIMESTAMPS */
    __u8 ttl;    /* IPv4 TTL or IPv6 hop limit */
    __u8 ip_header_len; /* bytes before the TCP header */
    __u8 options;       /* KORVANE_SYN_* bits */
    __u8 zero;
};

#ifdef __cplusplus
#define KORVANE_SYN_ASSERT static_assert
#else
#define KORVANE_SYN_ASSERT _Static_assert
#endif

KORVANE_SYN_ASSERT(sizeof(struct korvane_syn_key) == 40, "syn key layout");
KORVANE_SYN_ASSERT(__builtin_offsetof(struct korvane_syn_key, src_port) == 4, "syn key layout");
KORVANE_SYN_ASSERT(__builtin_offsetof(struct korvane_syn_key, src) == 8, "syn key layout");
KORVANE_SYN_ASSERT(__builtin_offsetof(struct korvane_syn_key, dst) == 24, "syn key layout");
KORVANE_SYN_ASSERT(sizeof(struct korvane_syn_value) == 12, "syn value layout");
KORVANE_SYN_ASSERT(__builtin_offsetof(struct korvane_syn_value, tsval) == 4, "syn value layout");
KORVANE_SYN_ASSERT(__builtin_offsetof(struct korvane_syn_value, ttl) == 8, "syn value layout");
KORVANE_SYN_ASSERT(__builtin_offsetof(struct korvane_syn_value, options) == 10, "syn value layout");

#endif
