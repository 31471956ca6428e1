/* Loaded into kivo-desktop with LD_PRELOAD by an end-to-end test, to play a disk that hangs: once
 * the file named by KIVO_E2E_HANG_STORE_WHEN exists, a flush of the capture store's files to disk
 * (the commit of every write) never returns, and the file named by that path plus ".hung" is made
 * so that the test knows. Every other file flushes as it should. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_store_file(int fd) {
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return strstr(target, "/captures.sqlite") != NULL;
}

static void hang_if_asked(int fd) {
    const char* when = getenv("KIVO_E2E_HANG_STORE_WHEN");
    struct stat info;
    if (!when || stat(when, &info) != 0 || !is_store_file(fd))
        return;
    char hung[PATH_MAX];
    snprintf(hung, sizeof hung, "%s.hung", when);
    int marker = open(hung, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0)
        close(marker);
    /* A signal ends the pause, never the hang. */
    for (;;)
        pause();
}

static int flush(const char* name, int fd) {
    hang_if_asked(fd);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
    return real(fd);
}

int fsync(int fd) {
    return flush("fsync", fd);
}

int fdatasync(int fd) {
    return flush("fdatasync", fd);
}
