// SPDX-License-Identifier: GPL-2.0
/* File-access confinement: tags the tasks to be confined, decides every file
 * open of a tagged task by the path policy held in maps, and refuses a tagged
 * task attach-mode access (ptrace, process_vm_readv/writev, pidfd_getfd) to
 * an untagged one, which would let it open files through that process.
 * Untagged tasks are never restricted. */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

#include "fs_lsm_records.h"

char LICENSE[] SEC("license") = "GPL";

#define EPERM 1
#define IDX(i) ((i) & (FS_PATH_MAX - 1))

/* Kernel-internal constants that BTF does not carry: include/linux/ptrace.h
 * and include/uapi/linux/magic.h (the same on 6.1 and 6.12). */
#define PTRACE_MODE_ATTACH 0x02
#define PID_FS_MAGIC 0x50494446

/* ---- maps ---------------------------------------------------------------- */

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, FS_TARGET_INODES_MAX);
    __type(key, struct inode_key);
    __type(value, __u8);
} target_inodes SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, FS_TARGET_CGROUPS_MAX);
    __type(key, __u64);
    __type(value, __u8);
} target_cgroup_ids SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, FS_TARGET_PIDS_MAX);
    __type(key, __u32);
    __type(value, __u64);
} target_pids SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} nsec_per_tick_map SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct task_tag);
} tagged_tasks SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, ARGV_PATTERN_SLOTS);
    __type(key, __u32);
    __type(value, struct argv_pattern);
} target_argv_patterns SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, FS_ARGV_CAPTURE_MAX);
    __type(key, __u64);
    __type(value, struct argv_scratch_entry);
} argv_capture SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, FS_EXACT_PATHS_MAX);
    __type(key, __u8[FS_PATH_MAX]);
    __type(value, __u8);
} fs_exact_paths SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __uint(max_entries, FS_PREFIX_TRIE_MAX);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, struct path_lpm_key);
    __type(value, __u8);
} fs_prefix_trie_a SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __uint(max_entries, FS_PREFIX_TRIE_MAX);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, struct path_lpm_key);
    __type(value, __u8);
} fs_prefix_trie_b SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u8);
} fs_trie_selector SEC(".maps");

#define PERCPU_COUNTER(name)                      \
    struct {                                      \
        __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);  \
        __uint(max_entries, 1);                   \
        __type(key, __u32);                       \
        __type(value, __u64);                     \
    } name SEC(".maps")

PERCPU_COUNTER(fs_open_counter);
PERCPU_COUNTER(fs_deny_counter);
PERCPU_COUNTER(fs_tail_dirty_counter);
PERCPU_COUNTER(fs_throttle_drop_counter);

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u8[FS_PATH_MAX]);
} fs_path_scratch SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u8[FS_PATH_MAX]);
} fs_rewrite_scratch SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct path_lpm_key);
} fs_lpm_key_scratch SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct fs_event);
} fs_event_scratch SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, sizeof(__u32));
} fs_events SEC(".maps");

/* ---- small helpers -------------------------------------------------------- */

static __always_inline void bump(void *counter)
{
    __u32 zero = 0;
    __u64 *v = bpf_map_lookup_elem(counter, &zero);
    if (v)
        __sync_fetch_and_add(v, 1);
}

static __always_inline void bump_deny(void) { bump(&fs_deny_counter); }
static __always_inline void bump_throttle_drop(void) { bump(&fs_throttle_drop_counter); }

static __always_inline __u64 nsec_per_tick(void)
{
    __u32 zero = 0;
    __u64 *v = bpf_map_lookup_elem(&nsec_per_tick_map, &zero);
    if (v && *v)
        return *v;
    return DEFAULT_NSEC_PER_TICK;
}

/* 1: the task's process started within its start-time window; 0: it did not
 * and the stale entry was dropped (a reused pid); -1: the process has no
 * entry. The thread-group leader's start time is compared, so threads created
 * later than one tick after the leader are tagged as well. */
static __always_inline int pid_window(struct task_struct *task)
{
    __u32 tgid = bpf_get_current_pid_tgid() >> 32;
    __u64 *expected = bpf_map_lookup_elem(&target_pids, &tgid);
    if (!expected)
        return -1;
    __u64 e = *expected;
    __u64 t = nsec_per_tick();
    __u64 start = task->group_leader->start_boottime;
    if (e <= start && start < e + t)
        return 1;
    bpf_map_delete_elem(&target_pids, &tgid);
    return 0;
}

static __always_inline int in_dynamic_target(struct task_struct *task)
{
    __u64 cg = bpf_get_current_cgroup_id();
    if (bpf_map_lookup_elem(&target_cgroup_ids, &cg))
        return 1;
    return pid_window(task) == 1;
}

/* A thread of a tagged process counts as tagged: the kernel adds threads
 * to a process outside the clone path (io_uring's io-wq workers and SQPOLL
 * threads), and user space can tag a running process only through its
 * thread-group leader on kernels without thread pidfds. */
static __always_inline int leader_is_tagged(struct task_struct *task)
{
    struct task_struct *leader = task->group_leader;
    return leader && leader != task && bpf_task_storage_get(&tagged_tasks, leader, 0, 0);
}

static __always_inline int task_is_tagged(struct task_struct *task)
{
    return bpf_task_storage_get(&tagged_tasks, task, 0, 0) || leader_is_tagged(task);
}

/* The tag of the current task when it is confined, created at its first
 * check for a task of a target cgroup or pid window and for a thread of a
 * tagged process. *confined tells a confined task whose tag could not be
 * created (NULL returned) from one that is not confined. */
static __always_inline struct task_tag *confined_tag(struct task_struct *task, int *confined)
{
    struct task_tag *tag = bpf_task_storage_get(&tagged_tasks, task, 0, 0);
    *confined = 1;
    if (tag)
        return tag;
    if (!leader_is_tagged(task) && !in_dynamic_target(task)) {
        *confined = 0;
        return 0;
    }
    return bpf_task_storage_get(&tagged_tasks, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
}

static __always_inline __u32 ns_pid_of_current(struct task_struct *task)
{
    struct pid *p = task->thread_pid;
    if (!p)
        return 0;
    unsigned int level = p->level & 255;
    struct upid up = {};
    bpf_probe_read_kernel(&up, sizeof(up), &p->numbers[level]);
    return (__u32)up.nr;
}

/* ---- bpf_loop callbacks --------------------------------------------------- */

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

struct event_zero_ctx {
    struct fs_event *ev;
};

static long event_zero_cb(__u64 i, void *data)
{
    struct event_zero_ctx *c = data;
    c->ev->path[IDX(i)] = 0;
    return 0;
}

struct event_copy_ctx {
    struct fs_event *ev;
    __u8 *buf;
};

static long event_copy_cb(__u64 i, void *data)
{
    struct event_copy_ctx *c = data;
    c->ev->path[IDX(i)] = c->buf[IDX(i)];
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

struct argv_match_ctx {
    struct argv_scratch_entry *entry;
    struct argv_pattern *pattern;
    __u16 max_s;
    __u8 hit;
};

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

/* ---- path normalisation --------------------------------------------------- */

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

/* ---- denial --------------------------------------------------------------- */

static __always_inline int should_emit_deny(struct task_tag *tag)
{
    __u64 now = bpf_ktime_get_ns();
    if (now - tag->last_window_start_ns >= DENY_THROTTLE_WINDOW_NS) {
        tag->last_window_start_ns = now;
        tag->denies_in_window = 0;
    }
    if (tag->denies_in_window >= DENY_THROTTLE_THRESHOLD)
        return 0;
    tag->denies_in_window += 1;
    return 1;
}

/* Writes "/proc/<pid>" at the start of an all-zero path. */
static __always_inline void write_proc_pid(__u8 *path, __u32 pid)
{
    __u32 n = 1, rest = pid;
#pragma unroll
    for (int k = 0; k < 9; k++) {
        rest /= 10;
        if (rest)
            n++;
    }
    path[0] = '/';
    path[1] = 'p';
    path[2] = 'r';
    path[3] = 'o';
    path[4] = 'c';
    path[5] = '/';
    /* Last digit first, at 6 + n - 1 and down. */
#pragma unroll
    for (int k = 0; k < 10; k++) {
        if (k < n)
            path[IDX(5 + n - k)] = '0' + pid % 10;
        pid /= 10;
    }
}

/* buf: the path looked up (opens); target: the task refused (ptrace). */
static __always_inline void emit_event_throttled(void *ctx, struct task_struct *task, __u8 verdict,
                                                 __u8 op, __u8 *buf, __u32 target)
{
    __u32 zero = 0;
    struct fs_event *ev = bpf_map_lookup_elem(&fs_event_scratch, &zero);
    if (!ev)
        return;
    struct event_zero_ctx zc = {.ev = ev};
    bpf_loop(FS_PATH_MAX, event_zero_cb, &zc, 0);
    ev->_pad[0] = 0;
    ev->_pad[1] = 0;
    ev->host_pid = bpf_get_current_pid_tgid() >> 32;
    ev->ns_pid = ns_pid_of_current(task);
    ev->verdict = verdict;
    ev->op = op;
    if (op == FS_OP_PTRACE) {
        write_proc_pid(ev->path, target);
    } else if (verdict == FS_VERDICT_DENY_POLICY && buf) {
        struct event_copy_ctx cc = {.ev = ev, .buf = buf};
        bpf_loop(FS_PATH_MAX, event_copy_cb, &cc, 0);
    }
    bpf_perf_event_output(ctx, &fs_events, BPF_F_CURRENT_CPU, ev, sizeof(*ev));
}

static __always_inline int deny_op(void *ctx, struct task_struct *task, struct task_tag *tag,
                                   __u8 verdict, __u8 op, __u8 *buf, __u32 target)
{
    if (should_emit_deny(tag))
        emit_event_throttled(ctx, task, verdict, op, buf, target);
    else
        bump_throttle_drop();
    bump_deny();
    return -EPERM;
}

static __always_inline int deny(void *ctx, struct task_struct *task, struct task_tag *tag,
                                __u8 verdict, __u8 *buf)
{
    return deny_op(ctx, task, tag, verdict, FS_OP_OPEN, buf, 0);
}

/* ---- programs ------------------------------------------------------------- */

/* Proves at start that an LSM program can be loaded and attached; allows all. */
SEC("lsm/file_open")
int BPF_PROG(korvane_probe_lsm, struct file *file)
{
    return 0;
}

SEC("lsm/file_open")
int BPF_PROG(korvane_file_open, struct file *file)
{
    struct task_struct *task = bpf_get_current_task_btf();
    int confined;
    struct task_tag *tag = confined_tag(task, &confined);
    if (!tag)
        return 0;

    bump(&fs_open_counter);
    if (!file)
        return 0;

    /* A pidfd (a pidfs file since 6.9, opened like a file) names a process,
     * not file content; what it can reach of that process is decided by
     * ptrace_access_check. pidfs has no mount a task could put files on. */
    if (file->f_inode && file->f_inode->i_sb && file->f_inode->i_sb->s_magic == PID_FS_MAGIC)
        return 0;

    __u32 zero = 0;
    __u8 *buf = bpf_map_lookup_elem(&fs_path_scratch, &zero);
    if (!buf)
        return 0;

    long n = bpf_d_path((struct path *)&file->f_path, (char *)buf, FS_PATH_MAX);
    if (n <= 1 || n > FS_PATH_MAX)
        return deny(ctx, task, tag, FS_VERDICT_DENY_UNRESOLVED, 0);

    /* bpf_d_path leaves stale bytes from earlier paths past the NUL; the
     * exact-map key is all 256 bytes, so they must be zero. */
    struct tail_zero_ctx tz = {.buf = buf, .n = (__u32)n};
    bpf_loop(FS_PATH_WORDS, tail_zero_cb, &tz, 0);
    __u32 path_len = (__u32)n - 1;

    __u8 dirty = 0;
#pragma unroll
    for (int i = 248; i < FS_PATH_MAX; i++) {
        if (i >= n)
            dirty |= buf[i];
    }
    if (dirty)
        bump(&fs_tail_dirty_counter);

    path_len = strip_deleted_suffix(buf, path_len);
    path_len = rewrite_proc_self_bpf(buf, path_len);

    __u8 *policy = bpf_map_lookup_elem(&fs_exact_paths, buf);
    if (policy) {
        if (*policy == POLICY_ALLOW)
            return 0;
        return deny(ctx, task, tag, FS_VERDICT_DENY_POLICY, buf);
    }

    __u8 *selp = bpf_map_lookup_elem(&fs_trie_selector, &zero);
    __u8 sel = selp ? *selp : 0;
    struct path_lpm_key *key = bpf_map_lookup_elem(&fs_lpm_key_scratch, &zero);
    if (!key)
        return 0;
    key->prefix_len = path_len * 8;
    struct lpm_copy_ctx lc = {.buf = buf, .key = key};
    bpf_loop(FS_PATH_WORDS, lpm_copy_cb, &lc, 0);

    if (sel == 0)
        policy = bpf_map_lookup_elem(&fs_prefix_trie_a, key);
    else
        policy = bpf_map_lookup_elem(&fs_prefix_trie_b, key);
    if (policy && *policy == POLICY_ALLOW)
        return 0;
    return deny(ctx, task, tag, FS_VERDICT_DENY_POLICY, buf);
}

/* Attach-mode access (ptrace attach and seize, process_vm_readv/writev,
 * pidfd_getfd, /proc/<pid>/mem) from a tagged task to an untagged one would
 * let the tagged task open and read files through it. Read-mode access (ps,
 * /proc/<pid>/stat) stays allowed, and so does access among tagged tasks. */
SEC("lsm/ptrace_access_check")
int BPF_PROG(korvane_ptrace_access_check, struct task_struct *child, unsigned int mode, int ret)
{
    if (ret)
        return ret;
    if (!(mode & PTRACE_MODE_ATTACH))
        return 0;
    struct task_struct *task = bpf_get_current_task_btf();
    /* Tagged here as at its first open: a process of a target cgroup that
     * was running before the agent may attach before it opens. */
    int confined;
    struct task_tag *tag = confined_tag(task, &confined);
    if (!confined)
        return 0;
    if (task_is_tagged(child))
        return 0;
    if (!tag) {
        bump_deny();
        return -EPERM;
    }
    return deny_op(ctx, task, tag, FS_VERDICT_DENY_POLICY, FS_OP_PTRACE, 0, child->tgid);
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

/* Tags at exec; never refuses an exec. */
SEC("lsm/bprm_check_security")
int BPF_PROG(korvane_bprm_check_security, struct linux_binprm *bprm)
{
    struct task_struct *task = bpf_get_current_task_btf();
    int hit = 0;

    struct file *f = bprm->file;
    if (f) {
        struct inode *inode = f->f_inode;
        if (inode) {
            struct super_block *sb = inode->i_sb;
            if (sb) {
                struct inode_key key = {};
                key.dev = (__u64)sb->s_dev;
                key.ino = inode->i_ino;
                if (bpf_map_lookup_elem(&target_inodes, &key))
                    hit = 1;
            }
        }
    }

    if (!hit) {
        __u64 cg = bpf_get_current_cgroup_id();
        if (bpf_map_lookup_elem(&target_cgroup_ids, &cg))
            hit = 1;
    }

    if (!hit && pid_window(task) == 1)
        hit = 1;

    if (!hit) {
        __u64 id = bpf_get_current_pid_tgid();
        struct argv_scratch_entry *entry = bpf_map_lookup_elem(&argv_capture, &id);
        if (entry) {
            if (entry->bytes_used > 0 && argv_scratch_match(entry))
                hit = 1;
            bpf_map_delete_elem(&argv_capture, &id);
        }
    }

    if (hit)
        bpf_task_storage_get(&tagged_tasks, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(korvane_sched_process_fork, struct task_struct *parent, struct task_struct *child)
{
    if (task_is_tagged(parent))
        bpf_task_storage_get(&tagged_tasks, child, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    return 0;
}

/* Every new task, whichever kernel path creates it (create_io_thread for
 * io_uring workers and SQPOLL threads never reaches the fork tracepoint).
 * It fires inside copy_process once the task can no longer fail, before it
 * first runs; the creator is the current task. */
SEC("tp_btf/task_newtask")
int BPF_PROG(korvane_task_newtask, struct task_struct *task, __u64 clone_flags)
{
    if (task_is_tagged(bpf_get_current_task_btf()))
        bpf_task_storage_get(&tagged_tasks, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(korvane_sched_process_exit, struct task_struct *task)
{
    __u32 tgid = task->tgid;
    __u32 pid = task->pid;
    if (tgid == pid)
        bpf_map_delete_elem(&target_pids, &tgid);
    return 0;
}

/* Captures the arguments of every execve while at least one pattern is set;
 * the following bprm_check_security of the same thread matches them. */
SEC("tracepoint/syscalls/sys_enter_execve")
int korvane_sys_enter_execve(struct trace_event_raw_sys_enter *ctx)
{
    __u32 zero = 0;
    struct argv_pattern *first = bpf_map_lookup_elem(&target_argv_patterns, &zero);
    if (!first || first->len == 0)
        return 0;

    const char *const *argv = (const char *const *)ctx->args[1];
    if (!argv)
        return 0;

    __u64 id = bpf_get_current_pid_tgid();
    struct argv_scratch_entry *entry = bpf_map_lookup_elem(&argv_capture, &id);
    if (!entry) {
        struct argv_scratch_entry fresh;
        __builtin_memset(&fresh, 0, sizeof(fresh));
        bpf_map_update_elem(&argv_capture, &id, &fresh, BPF_ANY);
        entry = bpf_map_lookup_elem(&argv_capture, &id);
        if (!entry)
            return 0;
    }
    entry->bytes_used = 0;

    __u64 used = 0;
#pragma unroll
    for (int i = 0; i < ARGV_MAX_ARGS; i++) {
        const char *arg = 0;
        if (bpf_probe_read_user(&arg, sizeof(arg), &argv[i]))
            break;
        if (!arg)
            break;
        if (used > ARGV_SCRATCH_LEN - ARGV_READ_CHUNK)
            break;
        long n = bpf_probe_read_user_str(&entry->bytes[used], ARGV_READ_CHUNK, arg);
        if (n <= 0)
            break;
        used += n;
        entry->bytes_used = (__u16)used;
    }
    return 0;
}
