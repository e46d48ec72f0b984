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
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
