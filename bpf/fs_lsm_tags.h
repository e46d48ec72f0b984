/* Which tasks are confined: a task is tagged when it runs in a target
 * cgroup or pid window, or belongs to a tagged process. */
#ifndef KORVANE_FS_LSM_TAGS_H
#define KORVANE_FS_LSM_TAGS_H

#include "fs_lsm_maps.h"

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

#endif
