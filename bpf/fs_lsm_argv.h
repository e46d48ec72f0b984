/* Matching the arguments captured at execve against the argv patterns. */
#ifndef KORVANE_FS_LSM_ARGV_H
#define KORVANE_FS_LSM_ARGV_H

#include "fs_lsm_maps.h"
#include "fs_lsm_path.h"

/* State shared with argv_substring_cb across one bpf_loop: max_s is the last start offset at which
   the whole pattern still fits in the captured bytes, and hit is set once a match is found. */
struct argv_match_ctx {
    struct argv_scratch_entry *entry;
    struct argv_pattern *pattern;
    __u16 max_s;
    __u8 hit;
};

/* Called once per start offset s; returning 0 moves on to the next offset, and returning 1 stops
   the loop, either past max_s or on a full match. */
static long argv_substring_cb(__u64 s, void *data)
{
    struct argv_match_ctx *c = data;
    if (s > c->max_s)
        return 1;
    __u8 len = c->pattern->len;
    for (int i = 0; i < ARGV_PATTERN_MAX_LEN; i++) {
        if (i >= len)
            break;
        if (c->entry->bytes[IDX(s + i)] != c->pattern->bytes[i])
            return 0;
    }
    c->hit = 1;
    return 1;
}

static __always_inline int argv_scratch_match(struct argv_scratch_entry *entry)
{
    __u32 used = entry->bytes_used;
    if (used > ARGV_SCRATCH_LEN)
        used = ARGV_SCRATCH_LEN;
#pragma unroll
    for (__u32 p = 0; p < ARGV_PATTERN_SLOTS; p++) {
        __u32 slot = p;
        struct argv_pattern *pat = bpf_map_lookup_elem(&target_argv_patterns, &slot);
        if (!pat)
            continue;
        __u32 len = pat->len;
        /* With 20 captured bytes and a 5-byte pattern, starts 0 to 15 are tried; a pattern longer
           than the capture is skipped. */
        if (len == 0 || len > ARGV_PATTERN_MAX_LEN || len > used)
            continue;
        struct argv_match_ctx mc = {
            .entry = entry, .pattern = pat, .max_s = (__u16)(used - len), .hit = 0};
        bpf_loop(used, argv_substring_cb, &mc, 0);
        if (mc.hit)
            return 1;
    }
    return 0;
}

#endif
