// Real-time scheduling for the render thread.
#include "outputs/realtime.h"

#include <SDL.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace qv::dsound {
namespace {

// Below the sound servers' own real-time threads (PulseAudio's default is 5),
// above every thread of normal scheduling.
constexpr int kRealtimePriority = 4;

// The render threads that run in real time now: one per open output, and an
// old one whose close has not come back yet. The guard demotes them by id.
constexpr int kTrackedThreads = 4;
std::atomic<pid_t> g_threads[kTrackedThreads];

std::atomic<bool> g_withdrawn{false};
std::atomic<bool> g_lineSaid{false};

// Composed when the guard is installed: the handler only writes it.
char g_overrunLine[256];
std::size_t g_overrunLength = 0;

bool ThreadIsRealtime() {
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// RLIMIT_RTTIME's soft limit in microseconds; -1 when there is none.
long long BudgetUs() {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<long long>(limit.rlim_cur);
}

bool Ample(long long budgetUs) {
    return budgetUs < 0 || budgetUs >= kLeastRealtimeBudgetUs;
}

// Keeps the reset-on-fork flag: rtkit's grant sets it, and a process without
// privileges may not take it off again (the kernel then refuses the change).
void DropToNormal(pid_t thread) {
    sched_param normal{};
    sched_setscheduler(thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
}

// The process's own right: root, CAP_SYS_NICE, or an RLIMIT_RTPRIO (up to
// which the priority is lowered).
bool SetRealtimeHere() {
    int priority = kRealtimePriority;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
        limit.rlim_cur < static_cast<rlim_t>(priority)) {
        priority = static_cast<int>(limit.rlim_cur);
    }
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

// rtkit, through SDL (on the session bus's desktop portal where there is one,
// else on the system bus). SDL first sets RLIMIT_RTTIME to the budget rtkit
// reports, as rtkit demands.
bool AskRtkit(pid_t thread) {
    return SDL_LinuxSetThreadPriorityAndPolicy(thread, SDL_THREAD_PRIORITY_TIME_CRITICAL, SCHED_RR) == 0 &&
           ThreadIsRealtime();
}

int Track(pid_t thread) {
    for (int slot = 0; slot < kTrackedThreads; ++slot) {
        pid_t empty = 0;
        if (g_threads[slot].compare_exchange_strong(empty, thread)) return slot;
    }
    return -1;
}

// Async-signal-safe: atomics, system calls and write only.
extern "C" void OnRealtimeOverrun(int) {
    const int saved = errno;
    g_withdrawn.store(true);
    for (auto& slot : g_threads) {
        const pid_t thread = slot.load();
        if (thread > 0) DropToNormal(thread);
    }
    if (!g_lineSaid.exchange(true) && g_overrunLength > 0) {
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, g_overrunLine, g_overrunLength);
    }
    errno = saved;
}

}  // namespace

void InstallRealtimeGuard() noexcept {
    static const bool installed = [] {
        const int length = std::snprintf(g_overrunLine, sizeof g_overrunLine,
                                         "%s: the audio thread's real-time scheduling is withdrawn: it ran too long "
                                         "without a pause, and the kernel warned with SIGXCPU; it plays on at normal "
                                         "priority\n",
                                         program_invocation_short_name);
        g_overrunLength = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof g_overrunLine - 1) : 0;
        struct sigaction current {};
        if (sigaction(SIGXCPU, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return false;
        struct sigaction guard {};
        guard.sa_handler = &OnRealtimeOverrun;
        sigemptyset(&guard.sa_mask);
        guard.sa_flags = SA_RESTART;
        return sigaction(SIGXCPU, &guard, nullptr) == 0;
    }();
    (void)installed;
}

RealtimeClaim ClaimRealtime() noexcept {
    RealtimeClaim claim;
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const auto refuse = [&](RealtimeRefusal why) {
        ReleaseRealtime(claim);
        if (ThreadIsRealtime()) DropToNormal(0);
        claim.refusal = why;
        return claim;
    };
    // Known to the guard before it may run in real time, so that a warning
    // at any moment from here on finds it.
    claim.slot = Track(self);
    if (claim.slot < 0) {
        claim.error = EBUSY;
        return refuse(RealtimeRefusal::kNotPermitted);
    }
    if (g_withdrawn.load()) return refuse(RealtimeRefusal::kWithdrawn);
    claim.budgetUs = BudgetUs();
    if (!Ample(claim.budgetUs)) return refuse(RealtimeRefusal::kBudget);
    if (!ThreadIsRealtime() && !SetRealtimeHere()) {
        claim.error = errno;
        if (!AskRtkit(self)) return refuse(RealtimeRefusal::kNotPermitted);
        // rtkit's grant comes with the budget that SDL set for it.
        claim.budgetUs = BudgetUs();
        if (!Ample(claim.budgetUs)) return refuse(RealtimeRefusal::kBudget);
    }
    if (g_withdrawn.load()) return refuse(RealtimeRefusal::kWithdrawn);
    claim.granted = true;
    return claim;
}

void ReleaseRealtime(RealtimeClaim& claim) noexcept {
    if (claim.slot >= 0) g_threads[claim.slot].store(0);
    claim.slot = -1;
}

void DescribeRefusal(const RealtimeClaim& claim, char* text, std::size_t size) noexcept {
    switch (claim.refusal) {
    case RealtimeRefusal::kBudget:
        std::snprintf(text, size,
                      "the process may run in real time for only %lld us without a pause (RLIMIT_RTTIME; a desktop "
                      "portal without rtkit reports 0), too little to be safe",
                      claim.budgetUs);
        break;
    case RealtimeRefusal::kWithdrawn:
        std::snprintf(text, size, "it ran too long without a pause once (SIGXCPU)");
        break;
    default:
        std::snprintf(text, size, "rtkit did not grant it and the process may not set it: %s",
                      std::strerror(claim.error ? claim.error : EPERM));
        break;
    }
}

bool TakeRealtimeLine() noexcept {
    return !g_lineSaid.exchange(true);
}

}  // namespace qv::dsound
