/* Path buffers of the open check: the bpf_loop passes over them and the
 * normalisation of a resolved path before its policy look-up. */
#ifndef KORVANE_FS_LSM_PATH_H
#define KORVANE_FS_LSM_PATH_H

#include "fs_lsm_maps.h"

#define IDX(i) ((i) & (FS_PATH_MAX - 1))

/* The 256-byte passes run over 8-byte words (32 callbacks instead of 256);
 * the buffers are per-CPU map values, so word loads and stores stay inside
 * them. */
#define FS_PATH_WORDS (FS_PATH_MAX / 8)
#define WORD(w) (((__u32)(w) & (FS_PATH_WORDS - 1)) * 8)

struct tail_zero_ctx {
    __u8 *buf;
    __u32 n;
};

/* Zeroes every byte at index n and above. */
static long tail_zero_cb(__u64 w, void *data)
{
    struct tail_zero_ctx *c = data;
    __u32 base = WORD(w);
    if (base >= c->n) {
        *(__u64 *)(c->buf + base) = 0;
        return 0;
    }
    __u32 keep = c->n - base; /* 1..7 bytes of this word stay */
    if (keep >= 8)
        return 0;
    /* Little-endian: the bytes kept are the word's low ones. */
    *(__u64 *)(c->buf + base) &= (1ULL << (keep * 8)) - 1;
    return 0;
}

struct lpm_copy_ctx {
    __u8 *buf;
    struct path_lpm_key *key;
};

static long lpm_copy_cb(__u64 w, void *data)
{
    struct lpm_copy_ctx *c = data;
    __u32 base = WORD(w);
    *(__u64 *)(c->key->data + base) = *(__u64 *)(c->buf + base);
    return 0;
}

struct scratch_zero_ctx {
    __u8 *scratch;
};

static long scratch_zero_cb(__u64 i, void *data)
{
    struct scratch_zero_ctx *c = data;
    c->scratch[IDX(i)] = 0;
    return 0;
}

struct rewrite_tail_ctx {
    __u8 *buf;
    __u8 *scratch;
    __u32 effective_end;
    __u32 tail_len;
};

static long rewrite_tail_cb(__u64 i, void *data)
{
    struct rewrite_tail_ctx *c = data;
    if (i >= c->tail_len)
        return 1;
    c->scratch[IDX(10 + i)] = c->buf[IDX(c->effective_end + i)];
    return 0;
}

struct rewrite_back_ctx {
    __u8 *buf;
    __u8 *scratch;
};

static long rewrite_back_cb(__u64 i, void *data)
{
    struct rewrite_back_ctx *c = data;
    c->buf[IDX(i)] = c->scratch[IDX(i)];
    return 0;
}
static __always_inline __u32 strip_deleted_suffix(__u8 *buf, __u32 path_len)
{
    if (path_len < 10)
        return path_len;
    __u32 b = path_len - 10;
    if (buf[IDX(b + 0)] != ' ' || buf[IDX(b + 1)] != '(' || buf[IDX(b + 2)] != 'd' ||
        buf[IDX(b + 3)] != 'e' || buf[IDX(b + 4)] != 'l' || buf[IDX(b + 5)] != 'e' ||
        buf[IDX(b + 6)] != 't' || buf[IDX(b + 7)] != 'e' || buf[IDX(b + 8)] != 'd' ||
        buf[IDX(b + 9)] != ')')
        return path_len;
#pragma unroll
    for (int k = 0; k < 10; k++)
        buf[IDX(b + k)] = 0;
    return b;
}

/* Reads up to 10 decimal digits from index start, none at or past path_len.
 * Returns the number of digits read; *end is the index after the last one. */
static __always_inline __u32 parse_digits(__u8 *buf, __u32 start, __u32 path_len, __u64 *val,
                                          __u32 *end)
{
    __u64 v = 0;
    __u32 count = 0;
#pragma unroll
    for (int k = 0; k < 10; k++) {
        __u32 idx = start + k;
        if (idx >= path_len)
            break;
        __u8 ch = buf[IDX(idx)];
        if (ch < '0' || ch > '9')
            break;
        v = v * 10 + (ch - '0');
        count++;
    }
    *val = v;
    *end = start + count;
    return count;
}

static __always_inline __u32 rewrite_proc_self_bpf(__u8 *buf, __u32 path_len)
{
    __u32 zero = 0;
    __u8 *scratch = bpf_map_lookup_elem(&fs_rewrite_scratch, &zero);
    if (!scratch)
        return path_len;
    if (path_len < 7)
        return path_len;
    if (buf[0] != '/' || buf[1] != 'p' || buf[2] != 'r' || buf[3] != 'o' || buf[4] != 'c' ||
        buf[5] != '/')
        return path_len;

    __u64 pid_tgid = bpf_get_current_pid_tgid();
    __u32 host_tgid = pid_tgid >> 32;
    __u32 host_tid = (__u32)pid_tgid;

    __u64 value = 0;
    __u32 tgid_end = 0;
    if (parse_digits(buf, 6, path_len, &value, &tgid_end) == 0 || value != host_tgid)
        return path_len;

    __u32 effective_end = tgid_end;
    if (tgid_end + 6 <= path_len && buf[IDX(tgid_end)] == '/' && buf[IDX(tgid_end + 1)] == 't' &&
        buf[IDX(tgid_end + 2)] == 'a' && buf[IDX(tgid_end + 3)] == 's' &&
        buf[IDX(tgid_end + 4)] == 'k' && buf[IDX(tgid_end + 5)] == '/') {
        __u64 tid = 0;
        __u32 tid_end = 0;
        if (parse_digits(buf, tgid_end + 6, path_len, &tid, &tid_end) > 0 && tid == host_tid)
            effective_end = tid_end;
    }

    __u32 tail_len = path_len - effective_end;
    __u32 new_len = 10 + tail_len;
    if (new_len > FS_PATH_MAX)
        return path_len;

    struct scratch_zero_ctx zc = {.scratch = scratch};
    bpf_loop(FS_PATH_MAX, scratch_zero_cb, &zc, 0);
    scratch[0] = '/';
    scratch[1] = 'p';
    scratch[2] = 'r';
    scratch[3] = 'o';
    scratch[4] = 'c';
    scratch[5] = '/';
    scratch[6] = 's';
    scratch[7] = 'e';
    scratch[8] = 'l';
    scratch[9] = 'f';
    struct rewrite_tail_ctx tc = {
        .buf = buf, .scratch = scratch, .effective_end = effective_end, .tail_len = tail_len};
    bpf_loop(FS_PATH_MAX, rewrite_tail_cb, &tc, 0);
    struct rewrite_back_ctx bc = {.buf = buf, .scratch = scratch};
    bpf_loop(FS_PATH_MAX, rewrite_back_cb, &bc, 0);
    return new_len;
}

#endif
