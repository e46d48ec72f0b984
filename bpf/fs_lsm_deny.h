/* Refusals: the -EPERM answer, its counters, and the denial record sent to
 * user space, throttled per tagged task. */
#ifndef KORVANE_FS_LSM_DENY_H
#define KORVANE_FS_LSM_DENY_H

#include "fs_lsm_maps.h"
#include "fs_lsm_path.h"

/* The errno value is defined here because the BTF-generated headers carry types, not macros. */
#define EPERM 1

static __always_inline void bump_deny(void) { bump(&fs_deny_counter); }
static __always_inline void bump_throttle_drop(void) { bump(&fs_throttle_drop_counter); }

/* Gives the pid as the task's innermost pid namespace sees it, which is the entry at the struct
   pid's own level; returns 0 when the task has no struct pid. */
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

/* Fixed one-second windows per task: the first 64 denials in a window report an event, and later
   ones only count as throttle drops until a new window opens. A newly created tag has zero fields,
   so its first denial opens a window. */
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
    /* n counts the digits: for 4321, rest becomes 432, 43, 4 and then 0, so n is 4 and the digits
       land at indices 6 to 9, leaving "/proc/4321" followed by the zeros already there. */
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
static __always_inline void emit_deny_event(void *ctx, struct task_struct *task, __u8 verdict,
                                            __u8 op, __u8 *buf, __u32 target)
{
    __u32 zero = 0;
    struct fs_event *ev = bpf_map_lookup_elem(&fs_event_scratch, &zero);
    if (!ev)
        return;
    /* The scratch event is reused on each CPU, so its path is cleared first; otherwise bytes of an
       earlier event would follow a shorter path. */
    struct event_zero_ctx zc = {.ev = ev};
    bpf_loop(FS_PATH_MAX, event_zero_cb, &zc, 0);
    ev->_pad[0] = 0;
    ev->_pad[1] = 0;
    ev->host_pid = bpf_get_current_pid_tgid() >> 32;
    ev->ns_pid = ns_pid_of_current(task);
    ev->verdict = verdict;
    ev->op = op;
    /* Unresolved opens are reported with an empty path. */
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
    /* Throttling only holds back the event; every refusal is still counted and returns -EPERM. */
    if (should_emit_deny(tag))
        emit_deny_event(ctx, task, verdict, op, buf, target);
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

#endif
