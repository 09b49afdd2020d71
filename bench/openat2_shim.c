// Preloaded into orvane_http under valgrind by bench/profile. Valgrind 3.19
// does not know the openat2 system call and answers it ENOSYS, which sends
// the server down its path for systems without openat2 (a canonical path
// read through /proc and a reopen per file) instead of the one it takes on
// this kernel. This answers syscall(SYS_openat2, ...) with openat, one
// component at a time, refusing what RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS refuse (an absolute name, "..", a link), so the server
// under the profiler opens files the way it does outside it. Every other
// call goes to the C library's syscall(). For profiling only.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static long open_beneath(int folder, const char* name, const struct open_how* how) {
    if (name[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    char path[4096];
    size_t length = strlen(name);
    if (length >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(path, name, length + 1);
    int current = folder;
    char* rest = path;
    for (;;) {
        char* slash = strchr(rest, '/');
        if (slash) *slash = '\0';
        const int last = slash == NULL;
        if (strcmp(rest, "..") == 0) {
            if (current != folder) close(current);
            errno = EXDEV;
            return -1;
        }
        int next;
        if (last) {
            next = openat(current, *rest ? rest : ".", (int)how->flags | O_NOFOLLOW,
                          (mode_t)how->mode);
        } else if (*rest == '\0' || strcmp(rest, ".") == 0) {
            rest = slash + 1;
            continue;
        } else {
            next = openat(current, rest, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        const int saved = errno;
        if (current != folder) close(current);
        errno = saved;
        if (next < 0 || last) return next;
        current = next;
        rest = slash + 1;
    }
}

long syscall(long number, ...) {
    va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(arguments, long);
    va_end(arguments);
    if (number == SYS_openat2)
        return open_beneath((int)a[0], (const char*)a[1], (const struct open_how*)a[2]);
    static long (*real)(long, ...) = NULL;
    if (real == NULL) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
