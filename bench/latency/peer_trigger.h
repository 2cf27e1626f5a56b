// What the peer players share: the trigger and its stamp, and reading a WAV file.
//
// A peer plays its noise in a loop from the start, and its tone once each time it is
// triggered: by SIGUSR1 or by a byte on standard input (end of input ends it). For every
// trigger it prints "trigger <CLOCK_MONOTONIC ns>" on standard output, stamped the moment the
// trigger reached it, before the tone is started; "ready <facts>" once the noise plays.
#ifndef QV_PEER_TRIGGER_H
#define QV_PEER_TRIGGER_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int g_peer_signal_pipe[2] = {-1, -1};

static inline long long peer_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Stamped in the handler itself, so that the stamp does not wait for the main loop.
static inline void peer_on_signal(int sig) {
    (void)sig;
    const int saved = errno;
    const long long ns = peer_now_ns();
    ssize_t written = write(g_peer_signal_pipe[1], &ns, sizeof ns);
    (void)written;
    errno = saved;
}

static inline void peer_trigger_init(void) {
    if (pipe(g_peer_signal_pipe) != 0) {
        perror("pipe");
        exit(1);
    }
    fcntl(g_peer_signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = peer_on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, NULL);
}

// Waits for the next trigger; 1 with its stamp in *ns, 0 at the end of standard input.
static inline int peer_wait_trigger(long long* ns) {
    for (;;) {
        struct pollfd fds[2] = {{0, POLLIN, 0}, {g_peer_signal_pipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        const long long now = peer_now_ns();
        if (ready < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (fds[1].revents & POLLIN) {
            if (read(g_peer_signal_pipe[0], ns, sizeof *ns) == (ssize_t)sizeof *ns) return 1;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char byte;
            const ssize_t got = read(0, &byte, 1);
            if (got == 1) {
                *ns = now;
                return 1;
            }
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return 0;
        }
    }
}

static inline void peer_report_trigger(long long ns) {
    printf("trigger %lld\n", ns);
    fflush(stdout);
}

// A 16-bit PCM WAV file, whole: its samples (interleaved), frames, channels and rate.
typedef struct {
    int16_t* samples;
    size_t frames;
    int channels;
    int rate;
} PeerWave;

static inline uint32_t peer_le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint16_t peer_le16(const unsigned char* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

static inline int peer_read_wave(const char* path, PeerWave* wave) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* data = size > 12 ? (unsigned char*)malloc((size_t)size) : NULL;
    const int whole = data && fread(data, 1, (size_t)size, f) == (size_t)size;
    fclose(f);
    if (!whole || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
        free(data);
        return 0;
    }
    int format = 0, bits = 0;
    memset(wave, 0, sizeof *wave);
    for (long pos = 12; pos + 8 <= size;) {
        const uint32_t length = peer_le32(data + pos + 4);
        const unsigned char* body = data + pos + 8;
        if ((long)length > size - pos - 8) break;
        if (memcmp(data + pos, "fmt ", 4) == 0 && length >= 16) {
            format = peer_le16(body);
            wave->channels = peer_le16(body + 2);
            wave->rate = (int)peer_le32(body + 4);
            bits = peer_le16(body + 14);
        } else if (memcmp(data + pos, "data", 4) == 0 && format == 1 && bits == 16 && wave->channels > 0) {
            wave->frames = length / (2u * (unsigned)wave->channels);
            wave->samples = (int16_t*)malloc(wave->frames * (size_t)wave->channels * 2 + 1);
            for (size_t i = 0; i < wave->frames * (size_t)wave->channels; ++i)
                wave->samples[i] = (int16_t)peer_le16(body + 2 * i);
        }
        pos += 8 + (long)length + (length & 1);
    }
    free(data);
    return wave->samples != NULL;
}

#endif
