/* Preloaded into the console by the soak bench to plant a fault that the soak must catch: each
 * time the program opens a wave file (a name ending in .wav, in any case), it leaks
 * QUORVEL_SOAK_LEAK_KB kilobytes of memory that it has written to (so that they are resident),
 * and with QUORVEL_SOAK_LEAK_FDS=1 a descriptor, a duplicate of the one it opened. Opening
 * works as before; only what is left behind differs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

typedef int (*Open)(const char*, int, ...);
typedef int (*OpenChecked)(const char*, int);

static int is_wave(const char* path) {
    const size_t n = path ? strlen(path) : 0;
    return n >= 4 && strcasecmp(path + n - 4, ".wav") == 0;
}

/* What was leaked stays reachable from here, so that the compiler cannot leave out an
 * allocation that nothing reads; nothing frees it. */
static void* volatile last_leaked;

static void leave_behind(const char* path, int fd) {
    if (fd < 0 || !is_wave(path)) return;
    const char* kb = getenv("QUORVEL_SOAK_LEAK_KB");
    const long size = kb ? atol(kb) * 1024L : 0;
    if (size > (long)sizeof(void*)) {
        void** lost = malloc((size_t)size);
        if (lost) {
            memset(lost, 0x5a, (size_t)size);
            *lost = last_leaked;
            last_leaked = lost;
        }
    }
    const char* fds = getenv("QUORVEL_SOAK_LEAK_FDS");
    if (fds && strcmp(fds, "1") == 0) (void)dup(fd);
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define WRAP_OPEN(name)                                  \
    int name(const char* path, int flags, ...) {         \
        static Open real;                                \
        if (!real) real = (Open)dlsym(RTLD_NEXT, #name); \
        va_list args;                                    \
        va_start(args, flags);                           \
        const mode_t mode = mode_of(flags, args);        \
        va_end(args);                                    \
        const int fd = real(path, flags, mode);          \
        leave_behind(path, fd);                          \
        return fd;                                       \
    }

#define WRAP_OPEN_CHECKED(name)                                 \
    int name(const char* path, int flags) {                     \
        static OpenChecked real;                                \
        if (!real) real = (OpenChecked)dlsym(RTLD_NEXT, #name); \
        const int fd = real(path, flags);                       \
        leave_behind(path, fd);                                 \
        return fd;                                              \
    }

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPEN_CHECKED(__open_2)
WRAP_OPEN_CHECKED(__open64_2)
