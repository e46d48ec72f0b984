/* Server name of a TLS ClientHello, read byte by byte from the frame.
 * Any byte that cannot be loaded ends the search with nothing found. */
#ifndef KORVANE_EGRESS_SNI_H
#define KORVANE_EGRESS_SNI_H

#include "egress_records.h"

#define KORVANE_SNI_MAX_EXTENSIONS 32

static __always_inline int sni_load_u8(struct __sk_buff *skb, __u32 off, __u32 *out)
{
    __u8 b;
    if (bpf_skb_load_bytes(skb, off, &b, 1) < 0)
        return -1;
    *out = b;
    return 0;
}

static __always_inline int sni_load_be16(struct __sk_buff *skb, __u32 off, __u32 *out)
{
    __u32 hi, lo;
    if (sni_load_u8(skb, off, &hi) < 0 || sni_load_u8(skb, off + 1, &lo) < 0)
        return -1;
    *out = (hi << 8) | lo;
    return 0;
}

/* rec: frame offset of the TLS record. The result's offset and length are
 * written only when a host name is found. */
static __noinline int find_sni_in_client_hello(struct __sk_buff *skb, __u32 rec, struct korvane_sni_result *res)
{
    __u32 v, p, end, i;

    res->found = 0;
    if (sni_load_u8(skb, rec, &v) < 0 || v != 22)
        return 0;
    /* The record length must be present; its value is not trusted. */
    if (sni_load_u8(skb, rec + 3, &v) < 0 || sni_load_u8(skb, rec + 4, &v) < 0)
        return 0;
    if (sni_load_u8(skb, rec + 5, &v) < 0 || v != 1)
        return 0;
    /* record header 5, handshake header 4, version 2, random 32 */
    if (sni_load_u8(skb, rec + 43, &v) < 0)
        return 0;
    p = rec + 44 + v;
    if (sni_load_be16(skb, p, &v) < 0)
        return 0;
    p += 2 + v;
    if (sni_load_u8(skb, p, &v) < 0)
        return 0;
    p += 1 + v;
    if (sni_load_be16(skb, p, &v) < 0)
        return 0;
    p += 2;
    end = p + v;

    for (i = 0; i < KORVANE_SNI_MAX_EXTENSIONS; i++) {
        __u32 type, len, name_type, name_len;
        if (p + 4 > end)
            return 0;
        if (sni_load_be16(skb, p, &type) < 0 || sni_load_be16(skb, p + 2, &len) < 0)
            return 0;
        if (type == 0) {
            /* only the first entry of the server-name list counts */
            if (sni_load_u8(skb, p + 6, &name_type) < 0 || name_type != 0)
                return 0;
            if (sni_load_be16(skb, p + 7, &name_len) < 0 || name_len < 1 || name_len > 253)
                return 0;
            res->found = 1;
            res->offset = p + 9;
            res->length = name_len;
            return 0;
        }
        p += 4 + len;
    }
    return 0;
}

#endif
