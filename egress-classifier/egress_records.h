/* Keys, values and records shared by the egress classifier and the agent.
 * Both sides depend on these layouts byte for byte; every multi-byte integer
 * is little-endian (host order on the supported hosts). */
#ifndef KORVANE_EGRESS_RECORDS_H
#define KORVANE_EGRESS_RECORDS_H

#ifndef __bpf__
#include <linux/types.h>
#endif

#define KORVANE_EGRESS_LIST_ENTRIES 10000
#define KORVANE_EGRESS_VERDICT_ENTRIES 65536
#define KORVANE_SNI_NAME_BYTES 256
/* Names are copied at most this long; the last byte of the area stays zero. */
#define KORVANE_SNI_COPY_MAX 255
#define KORVANE_TC_EVENT_KIND 2

/* ServiceClass numbering shared with protocol classification. */
enum korvane_service_class {
    KORVANE_CLASS_OTHER = 0,
    KORVANE_CLASS_HTTP = 1,
    KORVANE_CLASS_HTTPS = 2,
    KORVANE_CLASS_FTP = 3,
    KORVANE_CLASS_DNS = 4,
    KORVANE_CLASS_SSH = 5,
    KORVANE_CLASS_SMTP = 6,
};

#pragma pack(push, 1)

/* IPv6 list key: the address octets in reverse order (the address read as a
 * 128-bit integer, first octet most significant, stored little-endian). */
struct korvane_ip6_key {
    __u8 octets[16];
};

/* VERDICT_MAP key is a __u64: (address << 16) | port, where the address is
 * the 32-bit value whose in-memory bytes are the octets in packet order. */

struct VerdictKeyV6 {
    __u8 addr[16]; /* reversed octets, as korvane_ip6_key */
    __u16 port;
    __u8 zero[14];
};

struct TcEvent {
    __u32 zero0;
    __u8 addr[4]; /* packet order */
    __u16 zero1;
    __u16 port;
    __u8 service_class;
    __u8 kind; /* always KORVANE_TC_EVENT_KIND */
    __u8 protocol;
    __u8 zero2[5];
};

struct TcEventV6 {
    __u8 zero0[16];
    __u8 addr[16]; /* reversed octets */
    __u16 zero1;
    __u16 port;
    __u8 service_class;
    __u8 kind;
    __u8 protocol;
    __u8 zero2[9];
};

struct SniEvent {
    __u8 addr[4];
    __u16 port;
    __u16 name_len; /* declared length, 1 to 253 */
    __u8 name[KORVANE_SNI_NAME_BYTES];
};

struct SniEventV6 {
    __u8 addr[16];
    __u16 port;
    __u16 name_len;
    __u8 zero[4];
    __u8 name[KORVANE_SNI_NAME_BYTES];
    __u8 tail[8];
};

#pragma pack(pop)

/* What the server-name search hands back to its caller. */
struct korvane_sni_result {
    __u64 found;
    __u64 offset;
    __u64 length;
};

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(korvane_ip6_key) == 16);
static_assert(sizeof(VerdictKeyV6) == 32 && offsetof(VerdictKeyV6, port) == 16);
static_assert(sizeof(TcEvent) == 20 && offsetof(TcEvent, addr) == 4 && offsetof(TcEvent, port) == 10 &&
              offsetof(TcEvent, service_class) == 12 && offsetof(TcEvent, kind) == 13 &&
              offsetof(TcEvent, protocol) == 14);
static_assert(sizeof(TcEventV6) == 48 && offsetof(TcEventV6, addr) == 16 && offsetof(TcEventV6, port) == 34 &&
              offsetof(TcEventV6, service_class) == 36 && offsetof(TcEventV6, protocol) == 38);
static_assert(sizeof(SniEvent) == 264 && offsetof(SniEvent, name_len) == 6 && offsetof(SniEvent, name) == 8);
static_assert(sizeof(SniEventV6) == 288 && offsetof(SniEventV6, port) == 16 && offsetof(SniEventV6, name_len) == 18 &&
              offsetof(SniEventV6, name) == 24 && offsetof(SniEventV6, tail) == 280);
#else
_Static_assert(sizeof(struct VerdictKeyV6) == 32, "VerdictKeyV6 layout");
_Static_assert(sizeof(struct TcEvent) == 20, "TcEvent layout");
_Static_assert(sizeof(struct TcEventV6) == 48, "TcEventV6 layout");
_Static_assert(sizeof(struct SniEvent) == 264, "SniEvent layout");
_Static_assert(sizeof(struct SniEventV6) == 288, "SniEventV6 layout");
#endif

#endif
