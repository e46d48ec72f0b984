/* The maps of the file-access object: what user space fills (targets,
 * path policy, argv patterns), what the programs keep per task and per CPU
 * (tags, scratch buffers), and what they report (counters, denial events).
 * Names and value layouts are read by the agent through the skeleton. */
#ifndef KORVANE_FS_LSM_MAPS_H
#define KORVANE_FS_LSM_MAPS_H

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#include "fs_lsm_records.h"

/* Executables by device and inode; an exec of one tags the task. The value is not read, and
   presence alone is the hit. */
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

/* Maps a process id to the expected start time of its leader in boot-time nanoseconds. pid_window
   removes an entry whose start falls outside the window, and the leader's exit removes it as well. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, FS_TARGET_PIDS_MAX);
    __type(key, __u32);
    __type(value, __u64);
} target_pids SEC(".maps");

/* Width of the start-time window in nanoseconds; a missing or zero value falls back to
   DEFAULT_NSEC_PER_TICK. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} nsec_per_tick_map SEC(".maps");

/* Having storage at all marks a task as confined; the value only carries its denial-throttle
   state. */
struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct task_tag);
} tagged_tasks SEC(".maps");

/* Capture at execve starts only when slot 0 holds a pattern, so a pattern set only in a later slot
   never matches. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, ARGV_PATTERN_SLOTS);
    __type(key, __u32);
    __type(value, struct argv_pattern);
} target_argv_patterns SEC(".maps");

/* Keyed by the pid_tgid of the exec'ing thread. bprm_check_security deletes an entry once it has
   read it, and entries left behind are evicted when the map fills. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, FS_ARGV_CAPTURE_MAX);
    __type(key, __u64);
    __type(value, struct argv_scratch_entry);
} argv_capture SEC(".maps");

/* Keys are whole 256-byte buffers with zeros after the path; a value of POLICY_ALLOW allows, and
   any other value denies. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, FS_EXACT_PATHS_MAX);
    __type(key, __u8[FS_PATH_MAX]);
    __type(value, __u8);
} fs_exact_paths SEC(".maps");

/* There are two tries, and fs_trie_selector chooses the one read: 0 reads trie a, and any other
   value reads trie b. */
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

/* One slot per CPU, so a total is the sum over all CPUs. */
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

/* Per-CPU buffers keep the 256-byte path, the 260-byte key and the event off the 512-byte program
   stack. */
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

/* Adds one to a per-CPU counter. */
static __always_inline void bump(void *counter)
{
    __u32 zero = 0;
    __u64 *v = bpf_map_lookup_elem(counter, &zero);
    if (v)
        __sync_fetch_and_add(v, 1);
}

#endif
