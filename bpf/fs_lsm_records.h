/* Keys, values and records shared by the file-access kernel object and the
 * agent. Fixed layouts in host byte order; both sides include this header, so
 * a change here changes both and the size checks below catch drift. */
#ifndef KORVANE_FS_LSM_RECORDS_H
#define KORVANE_FS_LSM_RECORDS_H

#ifndef __bpf__
#include <linux/types.h>
#endif

/* Must stay a power of two, because IDX and WORD mask indices with FS_PATH_MAX - 1 and
   FS_PATH_WORDS - 1. */
#define FS_PATH_MAX 256
/* argv bytes are also indexed through IDX, so this must not be smaller than FS_PATH_MAX. */
#define ARGV_SCRATCH_LEN 256
/* Each argument takes at most 64 bytes with its NUL. Capture stops once more than 192 bytes are
   used, so a 64-byte read never runs past the 256-byte buffer. */
#define ARGV_READ_CHUNK 64
/* 63, so that len and bytes fill 64 bytes. */
#define ARGV_PATTERN_MAX_LEN 63
#define ARGV_PATTERN_SLOTS 16
#define ARGV_MAX_ARGS 16
#define DENY_THROTTLE_WINDOW_NS 1000000000ULL
/* Denial events per task per window. */
#define DENY_THROTTLE_THRESHOLD 64
#define DEFAULT_NSEC_PER_TICK 10000000ULL
/* Policy map values: this one allows, and every other value denies. */
#define POLICY_ALLOW 0

#define FS_TARGET_INODES_MAX 64
#define FS_TARGET_CGROUPS_MAX 64
#define FS_TARGET_PIDS_MAX 1024
#define FS_EXACT_PATHS_MAX 2048
#define FS_PREFIX_TRIE_MAX 1024
#define FS_ARGV_CAPTURE_MAX 4096

/* fs_event.verdict */
#define FS_VERDICT_ALLOW 0
#define FS_VERDICT_DENY_POLICY 1
#define FS_VERDICT_DENY_UNRESOLVED 2
/* fs_event.op */
#define FS_OP_OPEN 0
#define FS_OP_EXEC 1
#define FS_OP_MPROTECT_EXEC 2
#define FS_OP_PTRACE 3 /* path: "/proc/<tgid>" of the task refused */

struct inode_key {
    __u64 dev; /* super block s_dev: (major << 20) | minor */
    __u64 ino;
};

struct path_lpm_key {
    /* prefix_len is the path length times 8, for example 80 for a 10-byte path. */
    __u32 prefix_len; /* bits */
    __u8 data[FS_PATH_MAX];
};

struct argv_pattern {
    __u8 len; /* 0 = empty slot */
    __u8 bytes[ARGV_PATTERN_MAX_LEN];
};

struct argv_scratch_entry {
    /* Arguments lie back to back, each with its NUL, and bytes_used counts all of them. */
    __u16 bytes_used;
    __u16 _pad[3];
    __u8 bytes[ARGV_SCRATCH_LEN];
};

/* Throttle state kept in each tagged task's storage. */
struct task_tag {
    __u32 denies_in_window;
    __u32 _pad0;
    __u64 last_window_start_ns;
};

struct fs_event {
    __u32 host_pid;
    __u32 ns_pid;
    __u8 verdict;
    __u8 op;
    __u8 _pad[2];
    __u8 path[FS_PATH_MAX];
};

#ifdef __cplusplus
#define FS_LSM_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define FS_LSM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#define FS_LSM_OFFSET(t, f) __builtin_offsetof(t, f)

/* The header compiles as C or C++ alike, and these checks fix the sizes and offsets both sides
   must agree on; fs_event is 4+4+1+1+2+256 = 268 bytes. */
FS_LSM_STATIC_ASSERT(sizeof(struct inode_key) == 16, "inode_key");
FS_LSM_STATIC_ASSERT(FS_LSM_OFFSET(struct inode_key, ino) == 8, "inode_key.ino");
FS_LSM_STATIC_ASSERT(sizeof(struct path_lpm_key) == 260, "path_lpm_key");
FS_LSM_STATIC_ASSERT(FS_LSM_OFFSET(struct path_lpm_key, data) == 4, "path_lpm_key.data");
FS_LSM_STATIC_ASSERT(sizeof(struct argv_pattern) == 64, "argv_pattern");
FS_LSM_STATIC_ASSERT(sizeof(struct argv_scratch_entry) == 264, "argv_scratch_entry");
FS_LSM_STATIC_ASSERT(FS_LSM_OFFSET(struct argv_scratch_entry, bytes) == 8, "argv_scratch_entry.bytes");
FS_LSM_STATIC_ASSERT(sizeof(struct task_tag) == 16, "task_tag");
FS_LSM_STATIC_ASSERT(FS_LSM_OFFSET(struct task_tag, last_window_start_ns) == 8, "task_tag.window");
FS_LSM_STATIC_ASSERT(sizeof(struct fs_event) == 268, "fs_event");
FS_LSM_STATIC_ASSERT(FS_LSM_OFFSET(struct fs_event, verdict) == 8, "fs_event.verdict");
FS_LSM_STATIC_ASSERT(FS_LSM_OFFSET(struct fs_event, op) == 9, "fs_event.op");
FS_LSM_STATIC_ASSERT(FS_LSM_OFFSET(struct fs_event, path) == 12, "fs_event.path");

#endif
