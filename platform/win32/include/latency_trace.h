// Timestamps of a click's way to the sound server, for the latency
// benchmark. Off unless the environment variable QUORVEL_TRACE_FD names a
// file descriptor that is open when the process starts; then each event is
// one line "<event> <CLOCK_MONOTONIC nanoseconds>" written to it. The program
// opens, creates and stores nothing for it.
#ifndef QV_LATENCY_TRACE_H
#define QV_LATENCY_TRACE_H

#include "environment.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace qv::trace {
namespace detail {

inline int ReadFd() {
    const char* text = qv::EnvValue("QUORVEL_TRACE_FD");
    if (!text) return -1;
    int fd = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || fd > 100000) return -1;
        fd = fd * 10 + (*c - '0');
    }
    return fcntl(fd, F_GETFD) == -1 ? -1 : fd;
}

// Read while the process starts, before any thread could change the environment.
inline const int g_fd = ReadFd();
inline std::atomic<bool> g_voiceStarted{false};

// One write of a short line: safe from the audio thread (no allocation, no lock).
inline void Write(const char* event, const char* detail = nullptr) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[160];
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    const int length = detail ? std::snprintf(line, sizeof line, "%s %lld %s\n", event, ns, detail)
                              : std::snprintf(line, sizeof line, "%s %lld\n", event, ns);
    if (length > 0) {
        [[maybe_unused]] const ssize_t written =
            ::write(g_fd, line, static_cast<std::size_t>(length) < sizeof line ? length : sizeof line - 1);
    }
}

}  // namespace detail

inline bool Enabled() noexcept {
    return detail::g_fd >= 0;
}

// GUI thread: a button's click has been received.
inline void Click() noexcept {
    if (Enabled()) detail::Write("click");
}

// Real-time: the mixer is rendering the first frame of a one-shot voice
// that was just started.
inline void VoiceStarted() noexcept {
    if (Enabled()) detail::g_voiceStarted.store(true, std::memory_order_relaxed);
}

// Real-time: a period has left the mixer; stamped when it holds the first
// frame of a voice started since the last one.
inline void Rendered() noexcept {
    if (Enabled() && detail::g_voiceStarted.exchange(false, std::memory_order_relaxed)) detail::Write("mixed");
}

// Any thread: a fact worth a line of its own, such as how the output opened.
inline void Note(const char* event, const char* text) noexcept {
    if (Enabled()) detail::Write(event, text);
}

}  // namespace qv::trace

#endif
