/* A small static program that the VM tests run as a confined (or unconfined)
 * process: it opens the paths it is given and reports each outcome on
 * standard output, one line per open: "<path> ok" or "<path> <errno>".
 * Static, so that no dynamic-loader opens precede the ones under test.
 *
 *   probe open PATH...        open each path
 *   probe fork PATH...        a forked child opens them
 *   probe thread PATH...      a new thread opens them
 *   probe loop N PATH         N opens of PATH; prints "loop <failures> <ms>"
 *   probe wait CMD ARGS...    waits for one byte on stdin, then runs CMD
 *   probe exec PROG ARGS...   execs PROG (e.g. to test a tag across exec)
 *   probe in-thread CMD ARGS. runs CMD on a new thread and waits for it
 *   probe child CMD ARGS...   runs CMD in a forked child and waits for it
 *   probe uring-async PATH... opens each path through io_uring with
 *                             IOSQE_ASYNC (run by an io-wq worker)
 *   probe uring-sqpoll PATH.. opens each path through an SQPOLL ring (run by
 *                             the ring's kernel thread)
 *   probe serve               runs one command per line of stdin (the words
 *                             of the line), printing "done" after each, until
 *                             end of input: a process that lives across
 *                             agent starts and stops
 *
 * Driving another process (results "<op> ok" or "<op> <errno>"; what was
 * read from the other process follows as "<op>-data <bytes>"):
 *   probe pid                 prints "pid <own pid>"
 *   probe hold PATH           opens PATH and keeps it open: "hold <fd>"
 *   probe hold-write PATH     the same for writing: "hold-write <fd>"
 *   probe move FD             writes its own pid to FD (a cgroup.procs held
 *                             for writing): "move ok" or "move <errno>"
 *   probe load PATH           reads PATH into memory: "load <address>"
 *   probe attach PID [ADDR]   PTRACE_ATTACH (reads the word at ADDR), detach
 *   probe seize PID [ADDR]    PTRACE_SEIZE + PTRACE_INTERRUPT, the same
 *   probe vmread PID ADDR N   process_vm_readv of N bytes at ADDR
 *   probe getfd PID FD        pidfd_open of PID, then pidfd_getfd of its FD
 *   probe getfd-held PIDFD FD pidfd_getfd through a pidfd this process holds
 *   probe pidfd-exec PID NEWFD PROG ARGS...
 *                             opens a pidfd of PID as descriptor NEWFD (kept
 *                             across exec) and execs PROG with ARGS
 *   probe pidfd-wait          waits on a child through a pidfd, made with
 *                             pidfd_open and with CLONE_PIDFD
 *   probe as UID CMD ARGS...  drops to UID (as its group too), then runs CMD
 *   probe join PROCS CMD ARGS...
 *                             joins the cgroup whose cgroup.procs file is
 *                             PROCS (opened before joining), then runs CMD
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/io_uring.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

static void open_all(int n, char **paths)
{
    for (int i = 0; i < n; i++) {
        int fd = open(paths[i], O_RDONLY);
        if (fd >= 0) {
            printf("%s ok\n", paths[i]);
            close(fd);
        } else {
            printf("%s %d\n", paths[i], errno);
        }
    }
    fflush(stdout);
}

struct thread_args {
    int n;
    char **paths;
};

static void *thread_main(void *p)
{
    struct thread_args *a = p;
    open_all(a->n, a->paths);
    return NULL;
}

static int run(int argc, char **argv);

/* A minimal io_uring, raw system calls only (no liburing in the guest). */
struct ring {
    int fd;
    unsigned *sq_tail, *sq_mask, *sq_array, *sq_flags;
    unsigned *cq_head, *cq_tail, *cq_mask;
    struct io_uring_sqe *sqes;
    struct io_uring_cqe *cqes;
    int sqpoll;
};

static int ring_setup(struct ring *r, int sqpoll)
{
    struct io_uring_params p;
    memset(&p, 0, sizeof p);
    if (sqpoll) {
        p.flags = IORING_SETUP_SQPOLL;
        p.sq_thread_idle = 2000;
    }
    r->sqpoll = sqpoll;
    r->fd = (int)syscall(__NR_io_uring_setup, 4, &p);
    if (r->fd < 0)
        return -errno;
    size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
    char *sq = mmap(NULL, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQ_RING);
    char *cq = mmap(NULL, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_CQ_RING);
    void *sqes = mmap(NULL, p.sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQES);
    if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED)
        return -errno;
    r->sq_tail = (unsigned *)(sq + p.sq_off.tail);
    r->sq_mask = (unsigned *)(sq + p.sq_off.ring_mask);
    r->sq_array = (unsigned *)(sq + p.sq_off.array);
    r->sq_flags = (unsigned *)(sq + p.sq_off.flags);
    r->cq_head = (unsigned *)(cq + p.cq_off.head);
    r->cq_tail = (unsigned *)(cq + p.cq_off.tail);
    r->cq_mask = (unsigned *)(cq + p.cq_off.ring_mask);
    r->cqes = (struct io_uring_cqe *)(cq + p.cq_off.cqes);
    r->sqes = sqes;
    return 0;
}

/* One IORING_OP_OPENAT; the completion's result (an fd or -errno). */
static int ring_open(struct ring *r, const char *path, unsigned char sqe_flags)
{
    unsigned tail = *r->sq_tail;
    unsigned idx = tail & *r->sq_mask;
    struct io_uring_sqe *sqe = &r->sqes[idx];
    memset(sqe, 0, sizeof *sqe);
    sqe->opcode = IORING_OP_OPENAT;
    sqe->fd = AT_FDCWD;
    sqe->addr = (unsigned long)path;
    sqe->open_flags = O_RDONLY;
    sqe->flags = sqe_flags;
    sqe->user_data = 1;
    r->sq_array[idx] = idx;
    __atomic_store_n(r->sq_tail, tail + 1, __ATOMIC_RELEASE);
    unsigned enter = IORING_ENTER_GETEVENTS;
    unsigned submit = 1;
    if (r->sqpoll) {
        submit = 0; /* the ring's thread submits */
        if (__atomic_load_n(r->sq_flags, __ATOMIC_ACQUIRE) & IORING_SQ_NEED_WAKEUP)
            enter |= IORING_ENTER_SQ_WAKEUP;
    }
    for (;;) {
        unsigned head = *r->cq_head;
        if (head != __atomic_load_n(r->cq_tail, __ATOMIC_ACQUIRE)) {
            int res = r->cqes[head & *r->cq_mask].res;
            __atomic_store_n(r->cq_head, head + 1, __ATOMIC_RELEASE);
            return res;
        }
        if (syscall(__NR_io_uring_enter, r->fd, submit, 1, enter, NULL, 0) < 0 && errno != EINTR)
            return -errno;
        submit = 0;
        if (r->sqpoll && (__atomic_load_n(r->sq_flags, __ATOMIC_ACQUIRE) & IORING_SQ_NEED_WAKEUP))
            enter |= IORING_ENTER_SQ_WAKEUP;
    }
}

static int uring_open_all(int n, char **paths, int sqpoll)
{
    struct ring r = {0};
    int err = ring_setup(&r, sqpoll);
    if (err < 0) {
        printf("uring-setup %d\n", -err);
        fflush(stdout);
        return 7;
    }
    for (int i = 0; i < n; i++) {
        int res = ring_open(&r, paths[i], sqpoll ? 0 : IOSQE_ASYNC);
        if (res >= 0) {
            printf("%s ok\n", paths[i]);
            close(res);
        } else {
            printf("%s %d\n", paths[i], -res);
        }
    }
    fflush(stdout);
    close(r.fd);
    return 0;
}


/* ---- driving another process -------------------------------------------- */

static char loaded[64];

static void print_data(const char *op, const char *data, size_t n)
{
    printf("%s-data ", op);
    for (size_t i = 0; i < n && data[i]; i++)
        putchar(data[i] == ' ' || data[i] == '\n' ? '_' : data[i]);
    printf("\n");
}

static void result(const char *op, int err)
{
    if (err)
        printf("%s %d\n", op, err);
    else
        printf("%s ok\n", op);
    fflush(stdout);
}

/* PTRACE_ATTACH or PTRACE_SEIZE; once stopped, reads the word at addr
 * (when given) and detaches. */
static int trace(const char *op, pid_t pid, const char *addr, int seize)
{
    long r = seize ? ptrace(PTRACE_SEIZE, pid, 0, 0) : ptrace(PTRACE_ATTACH, pid, 0, 0);
    if (r != 0) {
        result(op, errno);
        return 0;
    }
    if (seize && ptrace(PTRACE_INTERRUPT, pid, 0, 0) != 0) {
        result(op, errno);
        return 0;
    }
    int st = 0;
    if (waitpid(pid, &st, __WALL) != pid) {
        result(op, errno);
        return 0;
    }
    if (addr) {
        errno = 0;
        long word = ptrace(PTRACE_PEEKDATA, pid, (void *)strtoul(addr, NULL, 0), 0);
        if (errno == 0) {
            char text[sizeof word + 1] = {0};
            memcpy(text, &word, sizeof word);
            print_data(op, text, sizeof word);
        }
    }
    ptrace(PTRACE_DETACH, pid, 0, 0);
    result(op, 0);
    return 0;
}

static int vmread(pid_t pid, const char *addr, size_t n)
{
    char buf[64] = {0};
    if (n >= sizeof buf)
        n = sizeof buf - 1;
    struct iovec local = {buf, n};
    struct iovec remote = {(void *)strtoul(addr, NULL, 0), n};
    if (syscall(SYS_process_vm_readv, pid, &local, 1, &remote, 1, 0) < 0) {
        result("vmread", errno);
        return 0;
    }
    print_data("vmread", buf, n);
    result("vmread", 0);
    return 0;
}

static int getfd_with(int pidfd, int fd)
{
    int got = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    if (got < 0) {
        result("getfd", errno);
        return 0;
    }
    char buf[64] = {0};
    ssize_t n = pread(got, buf, sizeof buf - 1, 0);
    if (n > 0)
        print_data("getfd", buf, (size_t)n);
    close(got);
    result("getfd", 0);
    return 0;
}

static int pidfd_open_of(pid_t pid)
{
    return (int)syscall(SYS_pidfd_open, pid, 0);
}

/* Waits for the child behind pidfd: readable once it has exited, then
 * reaped by waitid(P_PIDFD). */
static int wait_by_pidfd(int pidfd)
{
    struct pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return ETIMEDOUT;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid((idtype_t)P_PIDFD, (id_t)pidfd, &info, WEXITED) != 0)
        return errno;
    return info.si_code == CLD_EXITED && info.si_status == 7 ? 0 : EPROTO;
}

static int pidfd_wait(void)
{
    pid_t child = fork();
    if (child < 0)
        return 3;
    if (child == 0)
        _exit(7);
    int pidfd = pidfd_open_of(child);
    if (pidfd < 0) {
        result("pidfd_open", errno);
        waitpid(child, NULL, 0);
    } else {
        result("pidfd_open", wait_by_pidfd(pidfd));
        close(pidfd);
    }

    /* fork() with CLONE_PIDFD: the pidfd comes back in the parent-tid slot. */
    int cfd = -1;
    long r = syscall(SYS_clone, (unsigned long)(CLONE_PIDFD | SIGCHLD), 0, &cfd, 0, 0);
    if (r == 0)
        _exit(7);
    if (r < 0) {
        result("clone_pidfd", errno);
        return 0;
    }
    result("clone_pidfd", wait_by_pidfd(cfd));
    close(cfd);
    return 0;
}

struct command {
    int argc;
    char **argv;
    int rc;
};

static void *command_main(void *p)
{
    struct command *c = p;
    c->rc = run(c->argc, c->argv);
    return NULL;
}

static int serve(void)
{
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        char *words[64];
        int n = 0;
        for (char *w = strtok(line, " \t\n"); w && n < 63; w = strtok(NULL, " \t\n"))
            words[n++] = w;
        words[n] = NULL;
        if (n > 0)
            run(n, words);
        printf("done\n");
        fflush(stdout);
    }
    return 0;
}

static int run(int argc, char **argv)
{
    if (argc < 1)
        return 2;
    const char *cmd = argv[0];
    if (strcmp(cmd, "open") == 0) {
        open_all(argc - 1, argv + 1);
        return 0;
    }
    if (strcmp(cmd, "fork") == 0) {
        pid_t pid = fork();
        if (pid < 0)
            return 3;
        if (pid == 0) {
            open_all(argc - 1, argv + 1);
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 4;
    }
    if (strcmp(cmd, "thread") == 0) {
        pthread_t t;
        struct thread_args a = {argc - 1, argv + 1};
        if (pthread_create(&t, NULL, thread_main, &a) != 0)
            return 3;
        pthread_join(t, NULL);
        return 0;
    }
    if (strcmp(cmd, "loop") == 0 && argc == 3) {
        int n = atoi(argv[1]);
        int failures = 0;
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        for (int i = 0; i < n; i++) {
            int fd = open(argv[2], O_RDONLY);
            if (fd >= 0)
                close(fd);
            else
                failures++;
        }
        clock_gettime(CLOCK_MONOTONIC, &b);
        long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
        printf("loop %d %ld\n", failures, ms);
        fflush(stdout);
        return 0;
    }
    if (strcmp(cmd, "wait") == 0) {
        char c;
        if (read(0, &c, 1) != 1)
            return 5;
        return run(argc - 1, argv + 1);
    }
    if (strcmp(cmd, "child") == 0 && argc >= 2) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0)
            return 3;
        if (pid == 0)
            _exit(run(argc - 1, argv + 1));
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 4;
    }
    if (strcmp(cmd, "in-thread") == 0 && argc >= 2) {
        pthread_t t;
        struct command c = {argc - 1, argv + 1, 0};
        if (pthread_create(&t, NULL, command_main, &c) != 0)
            return 3;
        pthread_join(t, NULL);
        return c.rc;
    }
    if (strcmp(cmd, "uring-async") == 0)
        return uring_open_all(argc - 1, argv + 1, 0);
    if (strcmp(cmd, "uring-sqpoll") == 0)
        return uring_open_all(argc - 1, argv + 1, 1);
    if (strcmp(cmd, "serve") == 0)
        return serve();
    if (strcmp(cmd, "pid") == 0) {
        printf("pid %d\n", (int)getpid());
        fflush(stdout);
        return 0;
    }
    if ((strcmp(cmd, "hold") == 0 || strcmp(cmd, "hold-write") == 0) && argc == 2) {
        int fd = open(argv[1], cmd[4] ? O_WRONLY : O_RDONLY);
        if (fd < 0)
            result(cmd, errno);
        else
            printf("%s %d\n", cmd, fd);
        fflush(stdout);
        return 0;
    }
    if (strcmp(cmd, "move") == 0 && argc == 2) {
        char pid[32];
        int len = snprintf(pid, sizeof pid, "%d", (int)getpid());
        result("move", write(atoi(argv[1]), pid, (size_t)len) == len ? 0 : errno);
        return 0;
    }
    if (strcmp(cmd, "load") == 0 && argc == 2) {
        int fd = open(argv[1], O_RDONLY);
        if (fd < 0 || read(fd, loaded, sizeof loaded - 1) < 0) {
            result("load", errno);
        } else {
            printf("load %p\n", (void *)loaded);
            fflush(stdout);
        }
        if (fd >= 0)
            close(fd);
        return 0;
    }
    if ((strcmp(cmd, "attach") == 0 || strcmp(cmd, "seize") == 0) && argc >= 2)
        return trace(cmd, (pid_t)atoi(argv[1]), argc > 2 ? argv[2] : NULL, cmd[0] == 's');
    if (strcmp(cmd, "vmread") == 0 && argc == 4)
        return vmread((pid_t)atoi(argv[1]), argv[2], (size_t)atoi(argv[3]));
    if (strcmp(cmd, "getfd") == 0 && argc == 3) {
        int pidfd = pidfd_open_of((pid_t)atoi(argv[1]));
        if (pidfd < 0) {
            result("pidfd_open", errno);
            return 0;
        }
        result("pidfd_open", 0);
        getfd_with(pidfd, atoi(argv[2]));
        close(pidfd);
        return 0;
    }
    if (strcmp(cmd, "getfd-held") == 0 && argc == 3)
        return getfd_with(atoi(argv[1]), atoi(argv[2]));
    if (strcmp(cmd, "pidfd-exec") == 0 && argc >= 4) {
        int pidfd = pidfd_open_of((pid_t)atoi(argv[1]));
        int want = atoi(argv[2]);
        /* pidfds are close-on-exec; dup2 (or clearing the flag) keeps it. */
        if (pidfd < 0 || (pidfd != want ? dup2(pidfd, want) != want : fcntl(want, F_SETFD, 0) != 0)) {
            result("pidfd-exec", errno);
            return 6;
        }
        fflush(stdout);
        execv(argv[3], argv + 3);
        result("pidfd-exec", errno);
        return 6;
    }
    if (strcmp(cmd, "pidfd-wait") == 0)
        return pidfd_wait();
    if (strcmp(cmd, "as") == 0 && argc >= 3) {
        uid_t id = (uid_t)atoi(argv[1]);
        if (setgroups(0, NULL) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            result("as", errno);
            return 6;
        }
        return run(argc - 2, argv + 2);
    }
    if (strcmp(cmd, "join") == 0 && argc >= 3) {
        char pid[32];
        int len = snprintf(pid, sizeof pid, "%d", (int)getpid());
        int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, pid, (size_t)len) != len) {
            result("join", errno);
            return 6;
        }
        close(fd);
        return run(argc - 2, argv + 2);
    }
    if (strcmp(cmd, "exec") == 0 && argc >= 2) {
        execv(argv[1], argv + 1);
        printf("exec %d\n", errno);
        return 6;
    }
    return 2;
}

int main(int argc, char **argv)
{
    return run(argc - 1, argv + 1);
}
