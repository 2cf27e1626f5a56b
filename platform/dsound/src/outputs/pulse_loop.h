// The client library's threaded main loop and the program's context to the
// sound server on it: the loop's lock, a wait with a deadline, the signal
// that ends a wait, and the one shape of a question to the server.
#ifndef QV_DSOUND_PULSE_LOOP_H
#define QV_DSOUND_PULSE_LOOP_H

#include "outputs/output.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace qv::dsound {

using PulseClock = std::chrono::steady_clock;

// That the server or the sink went away since the output opened, told to
// the source once (from the loop's thread, at once).
class PulseLoss {
public:
    void Arm(RenderSource& source) {
        source_ = &source;
        lost_ = false;
    }
    void Tell() noexcept {
        if (!lost_.exchange(true)) source_->OutputGone();
    }
    bool Lost() const { return lost_.load(); }
    void Clear() { lost_ = false; }

private:
    RenderSource* source_ = nullptr;
    std::atomic<bool> lost_{false};
};

class PulseLoop {
public:
    enum class Connected { kReady, kRefused, kFailed };

    // The lock of the loop for a scope; the loop's own callbacks run with it.
    class Locked {
    public:
        explicit Locked(PulseLoop& loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_.loop_); }
        ~Locked() { pa_threaded_mainloop_unlock(loop_.loop_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        PulseLoop& loop_;
    };

    PulseLoop() = default;
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;
    ~PulseLoop() { Close(); }

    // Makes the loop, its thread named threadName and not started yet, and
    // the program's context on it; loss hears of the context failing or
    // ending. False where either cannot be had.
    bool Open(const char* threadName, PulseLoss& loss);
    // Begins to connect to the server; false where it cannot even begin.
    bool Connect() { return pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0; }
    bool Start() { return pa_threaded_mainloop_start(loop_) >= 0; }
    // Stops the loop's thread: once it returns, nothing calls back.
    void Stop() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
    }
    // Stops the loop, ends the context and frees the loop with what it
    // still holds (the timers and watches made on it).
    void Close();

    bool IsOpen() const { return loop_ != nullptr; }
    pa_context* Context() const { return context_; }
    pa_mainloop_api* Api() const { return pa_threaded_mainloop_get_api(loop_); }
    // From the loop's thread: wakes a wait.
    void Signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // With the lock held: waits until done says so or the deadline passes
    // (false then).
    template <class Done>
    bool WaitUntil(PulseClock::time_point deadline, Done done) {
        while (!done()) {
            if (PulseClock::now() >= deadline) return false;
            WaitOnce(deadline);
        }
        return true;
    }

    // With the lock held: until the context is ready or has failed, by the
    // deadline. Refused: nobody listens where the server would, as opposed
    // to a server that is slow or failed otherwise.
    Connected WaitConnected(PulseClock::time_point deadline);

private:
    // One wait of the loop, woken at the deadline at the latest.
    void WaitOnce(PulseClock::time_point deadline);
    void OnContextState();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    PulseLoss* loss_ = nullptr;
};

// A question to the server, whose answer comes to a callback on the loop's
// thread: the callback sets answer and calls Finish once it has all of it.
template <class Answer>
class PulseQuery {
public:
    PulseQuery(PulseLoop& loop, Answer fallback) : answer(fallback), loop_(loop) {}

    Answer answer;
    void Finish() {
        done_ = true;
        loop_.Signal();
    }

    // With the lock held: waits for the answer to operation (null: the
    // question could not be asked) by the deadline, and gives it up then.
    // The answer as it stands, the fallback where none came.
    Answer Await(pa_operation* operation, PulseClock::time_point deadline) {
        if (!operation) return answer;
        if (!loop_.WaitUntil(deadline, [this] { return done_; })) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return answer;
    }

private:
    PulseLoop& loop_;
    bool done_ = false;
};

}  // namespace qv::dsound

#endif
