// Real-time scheduling for the thread that renders the mix: who grants it,
// within what budget, and what happens when the kernel says the thread ran
// too long.
#ifndef QV_DSOUND_REALTIME_H
#define QV_DSOUND_REALTIME_H

#include <cstddef>

namespace qv::dsound {

// Why a render thread runs without real time.
enum class RealtimeRefusal {
    kNone,
    kNotPermitted,  // the process may not set it and rtkit did not grant it
    kBudget,        // the kernel would allow it too little time at a stretch
    kWithdrawn,     // a thread of ours overran its budget once: never again
};

struct RealtimeClaim {
    bool granted = false;
    RealtimeRefusal refusal = RealtimeRefusal::kNone;
    int error = 0;           // kNotPermitted: errno of the process's own try
    long long budgetUs = 0;  // kBudget: RLIMIT_RTTIME's soft limit
    int slot = -1;           // where a granted thread is known to the guard
};

// The least RLIMIT_RTTIME (its soft limit, in microseconds) under which a
// render thread takes real time. A render blocks after every period, having
// run for well under a millisecond; but the kernel counts every scheduler
// tick that finds a real-time thread running (up to 10 ms each) and kills
// the process when the count passes the hard limit. With a budget this
// large a render never comes near it; rtkit grants 100 ms (SIGXCPU) and
// 200 ms (SIGKILL). A desktop portal that cannot reach rtkit reports a
// budget of 0, and SDL sets that as the limit before it asks.
inline constexpr long long kLeastRealtimeBudgetUs = 50000;

// Installs, once per process, what handles the kernel's warning (SIGXCPU)
// that a real-time thread ran too long without blocking: every render thread
// drops to normal scheduling, the process says so once on stderr, and no
// thread of the output takes real time again. Call before any claim. A
// handler the program set itself, or SIGXCPU ignored, is left alone.
void InstallRealtimeGuard() noexcept;

// On the render thread, once, before it renders any sound (so a slow ask of
// rtkit costs no sound). Real time where the budget allows it: the thread
// may be real-time already (a sound library's thread, made so by that
// library), or the process may set it (root, CAP_SYS_NICE, RLIMIT_RTPRIO),
// else rtkit is asked. A thread that is real-time where the budget is too
// short is dropped to normal scheduling.
RealtimeClaim ClaimRealtime() noexcept;

// Once the thread of a granted claim has ended (its device is closed).
void ReleaseRealtime(RealtimeClaim& claim) noexcept;

// Why it was refused, in words, for stderr.
void DescribeRefusal(const RealtimeClaim& claim, char* text, std::size_t size) noexcept;

// One line per process on stderr about real time, whoever says it first.
bool TakeRealtimeLine() noexcept;

}  // namespace qv::dsound

#endif
