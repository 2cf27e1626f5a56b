// Stamps a recording as it arrives: reads raw sound on standard input and writes it to DATA,
// and, for every piece read, a record of two little-endian int64 to STAMPS: the
// CLOCK_MONOTONIC nanoseconds when the piece was read, and the bytes recorded up to its end.
//   parec ... | stamp_recorder DATA STAMPS [REALTIME_PRIORITY]
// With a priority (and the right to it) it runs SCHED_FIFO and locked in memory, so that its
// stamps do not wait for a loaded machine.
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static int write_all(int fd, const void* data, size_t length) {
    const char* p = (const char*)data;
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n <= 0) return 0;
        p += n;
        length -= (size_t)n;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA STAMPS [REALTIME_PRIORITY]\n", argv[0]);
        return 2;
    }
    const int data = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int stamps = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (data < 0 || stamps < 0) {
        perror("open");
        return 1;
    }
    if (argc > 3) {
        struct sched_param param = {.sched_priority = atoi(argv[3])};
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
            perror("stamp_recorder: no real-time priority");
        else
            mlockall(MCL_CURRENT | MCL_FUTURE);
    }
    static char buffer[1 << 16];
    int64_t total = 0;
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t record[2] = {(int64_t)now.tv_sec * 1000000000LL + now.tv_nsec, total + n};
        if (!write_all(data, buffer, (size_t)n)) return 1;
        total += n;
        if (!write_all(stamps, record, sizeof record)) return 1;
    }
    return 0;
}
