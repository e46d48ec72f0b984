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
#include "fs_lsm_maps.h"
#include "fs_lsm_tags.h"
#include "fs_lsm_path.h"
#include "fs_lsm_deny.h"
#include "fs_lsm_argv.h"

char LICENSE[] SEC("license") = "GPL";

/* Kernel-internal constants that BTF does not carry: include/linux/ptrace.h
 * and include/uapi/linux/magic.h (the same on 6.1 and 6.12). */
#define PTRACE_MODE_ATTACH 0x02
#define PID_FS_MAGIC 0x50494446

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