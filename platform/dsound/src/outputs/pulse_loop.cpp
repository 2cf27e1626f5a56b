/*
 * Keeps the connection to the sound server on a thread of its own and lets another thread wait for
 * it. Open only builds the loop and its context; connecting and starting the thread are separate
 * calls, and the wait for the context comes after them. Each state change signals the loop, which
 * wakes the waiter to test its condition again.
 */
#include "outputs/pulse_loop.h"

#include "qv_product.h"

namespace qv::dsound {

bool PulseLoop::Open(const char* threadName, PulseLoss& loss) {
    loss_ = &loss;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    pa_threaded_mainloop_set_name(loop_, threadName);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, product::kAppName);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, product::kAppId);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, product::kAppId);
    context_ = pa_context_new_with_proplist(Api(), product::kAppName, properties);
    pa_proplist_free(properties);
    // The loop stays allocated here; Close frees it, and copes with a null context.
    if (!context_) return false;
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<PulseLoop*>(self)->OnContextState(); }, this);
    return true;
}

void PulseLoop::Close() {
    if (!loop_) return;
    // The thread ends first because the context is then taken apart without the lock; so the
    // caller must not hold that lock.
    Stop();
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

PulseLoop::Connected PulseLoop::WaitConnected(PulseClock::time_point deadline) {
    const auto settled = [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!WaitUntil(deadline, settled)) return Connected::kFailed;
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) return Connected::kReady;
    return pa_context_errno(context_) == PA_ERR_CONNECTIONREFUSED ? Connected::kRefused : Connected::kFailed;
}

void PulseLoop::WaitOnce(PulseClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - PulseClock::now());
    pa_time_event* alarm = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<long long>(left.count(), 0)) + 1000,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    // Gives up the lock while it sleeps, and any signal ends it, not just the alarm.
    pa_threaded_mainloop_wait(loop_);
    if (alarm) Api()->time_free(alarm);
}

// The loop's thread.
void PulseLoop::OnContextState() {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) loss_->Tell();
    Signal();
}

}  // namespace qv::dsound
