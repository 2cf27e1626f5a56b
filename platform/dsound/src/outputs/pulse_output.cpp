// Output through a PulseAudio-protocol sound server (PulseAudio itself, or
// PipeWire's server for PulseAudio clients), over its client library.
//
// The stream keeps a deep queue at the server, so that the noise plays on
// while this process is kept from running for a while. A sound that starts
// or stops does not wait behind that queue: the output renders the mix again
// from just ahead of where the server reads and writes it over what is
// queued there. The stream asks for early requests: the server then hands
// the sink only a short span at a time and keeps the rest in the stream's
// own queue, which it has not read yet, so an overwrite there never needs a
// sink that can rewind.
//
// While nothing sounds the stream rests: once the queue holds only silence
// it corks, and its own timer stops, so the sink may go idle and suspend.
// The next change uncorks it and rewrites what is queued from a fresh
// answer of the server, as any change does.
#include "outputs/output.h"
#include "qv_product.h"

#include "latency_trace.h"
#include "outputs/realtime.h"
#include "outputs/rewrite_start.h"

#include <pulse/pulseaudio.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qv::dsound {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFallbackRate = 48000;
constexpr std::size_t kFrameBytes = 2 * sizeof(float);
constexpr const char* kAppName = product::kAppName;
constexpr const char* kStreamName = product::kStreamName;
// The stream names no role. The servers keep a stream's volume under its
// role before anything else (PulseAudio's stream-restore, WirePlumber's
// restore-stream): as an "event" it would share the one volume of every
// system sound. Without a role they keep it under the application's id.

// The queue at the server: deep enough that the noise plays on through the
// longest stall measured on a busy machine (see the latency bench), and
// requests of a few milliseconds, which is also how much the sink takes at
// a time.
constexpr int kQueueMs = product::kPulseQueueMs;
constexpr int kRequestMs = product::kPulseRequestMs;
// How often the timing is asked for besides the library's own (which it
// spaces out to seconds).
constexpr pa_usec_t kTimingEveryUs = 20000;
// A rewrite that what the sink holds keeps further than this from where the
// sink plays is counted in the trace.
constexpr int kHeldNoteUs = 4000;
// The stream rests once it has written this much silence since anything
// last sounded: the queue has played out by then, and the operator's next
// click within the second finds it awake.
constexpr int kRestAfterMs = product::kPulseRestAfterMs;

std::size_t BytesForMs(int rate, int ms) { return static_cast<std::size_t>(rate) * ms / 1000 * kFrameBytes; }

bool UserLatency() {
    const char* value = std::getenv("PULSE_LATENCY_MSEC");
    return value && *value;
}

class PulseOutput final : public Output {
public:
    explicit PulseOutput(std::chrono::milliseconds bound) : bound_(bound) {
        changed_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~PulseOutput() override {
        Close();
        if (changed_ >= 0) ::close(changed_);
    }

    bool Open(RenderSource& source) override {
        Close();
        refused_ = false;
        InstallRealtimeGuard();
        source_ = &source;
        trace::Note("connect", "");
        const Clock::time_point deadline = Clock::now() + bound_;
        mainloop_ = pa_threaded_mainloop_new();
        if (!mainloop_) return false;
        pa_threaded_mainloop_set_name(mainloop_, "quorvel-sound");
        if (!Connect(deadline)) {
            Close();
            return false;
        }
        if (trace::Enabled()) {
            char text[96];
            std::snprintf(text, sizeof text, "driver=pulse period=%d rate=%d realtime=%d queue=%d", period_, rate_,
                          claim_.granted ? 1 : 0, queueFrames_);
            trace::Note("output", text);
        }
        return true;
    }

    void Close() override {
        if (!mainloop_) return;
        // Once the loop has stopped nothing calls back: the source is not
        // called after this.
        pa_threaded_mainloop_stop(mainloop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
        ReleaseRealtime(claim_);
        claim_ = {};
        claimed_ = false;
        started_ = false;
        written_ = 0;
        timingTimer_ = nullptr;  // freed with the loop
        resting_ = false;
        quietFrames_ = 0;
        start_.reset();
        asking_ = false;
        lost_ = false;
    }

    bool IsLost() override { return mainloop_ && lost_.load(); }
    int Rate() const override { return rate_; }
    int PeriodFrames() const override { return period_; }

    void Changed() noexcept override {
        if (changed_ < 0) return;
        const std::uint64_t one = 1;
        // A full counter has a wake-up pending already.
        [[maybe_unused]] const ssize_t written = ::write(changed_, &one, sizeof one);
    }

    bool NoServer() const override { return refused_; }
    bool TellsLoss() const override { return true; }

private:
    // Waits, with the loop's lock held, until done says so or the deadline
    // passes; false then.
    template <class Done>
    bool WaitUntil(Clock::time_point deadline, Done done) {
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            // Wakes the wait below at the deadline at the latest.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            pa_time_event* alarm = pa_context_rttime_new(
                context_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<long long>(left.count(), 0)) + 1000,
                [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
                    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
                },
                mainloop_);
            pa_threaded_mainloop_wait(mainloop_);
            if (alarm) pa_threaded_mainloop_get_api(mainloop_)->time_free(alarm);
        }
        return true;
    }

    bool Connect(Clock::time_point deadline) {
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kAppName);
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, QV_APP_ID);
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, QV_APP_ID);
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), kAppName, properties);
        pa_proplist_free(properties);
        if (!context_) return false;
        pa_context_set_state_callback(
            context_, [](pa_context* context, void* self) { static_cast<PulseOutput*>(self)->ContextState(context); },
            this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            refused_ = true;
            return false;
        }
        if (pa_threaded_mainloop_start(mainloop_) < 0) return false;
        pa_threaded_mainloop_lock(mainloop_);
        // The loop's thread takes real time first, before any sound.
        pa_mainloop_api_once(
            pa_threaded_mainloop_get_api(mainloop_),
            [](pa_mainloop_api*, void* self) {
                auto* output = static_cast<PulseOutput*>(self);
                output->ClaimOnce();
                pa_threaded_mainloop_signal(output->mainloop_, 0);
            },
            this);
        const bool ready = WaitUntil(deadline, [this] { return claimed_; }) && ConnectLocked(deadline);
        pa_threaded_mainloop_unlock(mainloop_);
        if (ready && !claim_.granted) SayNoRealtime(claim_);
        return ready;
    }

    // One line per process, however often the output reopens.
    static void SayNoRealtime(const RealtimeClaim& claim) {
        if (!TakeRealtimeLine()) return;
        char reason[224];
        DescribeRefusal(claim, reason, sizeof reason);
        std::fprintf(stderr, "%s: the audio thread has no real-time scheduling (%s); the queue at the sound server "
                     "keeps the sound going\n", program_invocation_short_name, reason);
    }

    bool ConnectLocked(Clock::time_point deadline) {
        const auto contextSettled = [this] {
            const pa_context_state_t state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        };
        if (!WaitUntil(deadline, contextSettled)) return false;
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            // Nobody listens there: no server, as opposed to a server that is slow.
            refused_ = pa_context_errno(context_) == PA_ERR_CONNECTIONREFUSED;
            return false;
        }
        rate_ = SinkRateLocked(deadline);
        pipewire_ = OnPipewireLocked(deadline);
        return OpenStreamLocked(deadline);
    }

    // The rate of the sink the stream will play on, so that the server need
    // not resample; the usual rate where it cannot be had in time.
    int SinkRateLocked(Clock::time_point deadline) {
        struct Query {
            PulseOutput* self;
            int rate = 0;
            bool done = false;
        } query{this};
        const char* sink = std::getenv("PULSE_SINK");
        pa_operation* operation = pa_context_get_sink_info_by_name(
            context_, sink && *sink ? sink : "@DEFAULT_SINK@",
            [](pa_context*, const pa_sink_info* info, int last, void* data) {
                auto* q = static_cast<Query*>(data);
                if (info && info->sample_spec.rate >= static_cast<std::uint32_t>(kMinOutputRate) &&
                    info->sample_spec.rate <= 384000)
                    q->rate = static_cast<int>(info->sample_spec.rate);
                if (last) {
                    q->done = true;
                    pa_threaded_mainloop_signal(q->self->mainloop_, 0);
                }
            },
            &query);
        if (!operation) return kFallbackRate;
        const bool answered = WaitUntil(deadline, [&] { return query.done; });
        if (!answered) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return query.rate != 0 ? query.rate : kFallbackRate;
    }

    // Whether the server is PipeWire's for PulseAudio clients (it names
    // itself "PulseAudio (on PipeWire ...)").
    bool OnPipewireLocked(Clock::time_point deadline) {
        struct Query {
            PulseOutput* self;
            bool pipewire = false;
            bool done = false;
        } query{this};
        pa_operation* operation = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* q = static_cast<Query*>(data);
                q->pipewire = info && info->server_name && std::strstr(info->server_name, "PipeWire");
                q->done = true;
                pa_threaded_mainloop_signal(q->self->mainloop_, 0);
            },
            &query);
        if (!operation) return false;
        if (!WaitUntil(deadline, [&] { return query.done; })) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return query.pipewire;
    }

    bool OpenStreamLocked(Clock::time_point deadline) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate_), 2};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, kStreamName);
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, QV_APP_ID);
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, QV_APP_ID);
        stream_ = pa_stream_new_with_proplist(context_, kStreamName, &spec, &map, properties);
        pa_proplist_free(properties);
        if (!stream_) return false;
        pa_stream_set_state_callback(
            stream_, [](pa_stream* stream, void* self) { static_cast<PulseOutput*>(self)->StreamState(stream); }, this);
        pa_stream_set_write_callback(
            stream_,
            [](pa_stream* stream, std::size_t bytes, void* self) { static_cast<PulseOutput*>(self)->Write(stream, bytes); },
            this);

        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(BytesForMs(rate_, kQueueMs));
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(BytesForMs(rate_, kRequestMs));
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        // The library moves its last timing answer on by the time since, and
        // never back: an answer that the sink's thread gave late lags, none
        // runs ahead.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        // The user's latency is the whole queue, split by the server as it
        // does for every client that sets it; the library asks for that.
        if (!UserLatency()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_EARLY_REQUESTS);
        // No device named: the library takes the user's PULSE_SINK, else the
        // server's default, and the stream follows the default as it moves.
        // Early requests ask the sink to hold one request; with the user's
        // latency the server chooses, and its answers say.
        start_.emplace(rate_, static_cast<std::uint64_t>(kQueueMs) * 1000,
                       UserLatency() ? 0 : static_cast<std::uint64_t>(kRequestMs) * 1000, pipewire_);
        if (pa_stream_connect_playback(stream_, nullptr, &attributes, flags, nullptr, nullptr) < 0) return false;
        const auto streamSettled = [this] {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        };
        if (!WaitUntil(deadline, streamSettled) || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
        if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_)) {
            queueFrames_ = static_cast<int>(granted->tlength / kFrameBytes);
            period_ = std::max(1, static_cast<int>(granted->minreq / kFrameBytes));
        }
        // Freed with the loop, as the timer below is.
        pa_threaded_mainloop_get_api(mainloop_)->io_new(
            pa_threaded_mainloop_get_api(mainloop_), changed_, PA_IO_EVENT_INPUT,
            [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
                static_cast<PulseOutput*>(self)->OnChanged();
            },
            this);
        timingTimer_ = pa_context_rttime_new(
            context_, pa_rtclock_now() + kTimingEveryUs,
            [](pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
                static_cast<PulseOutput*>(self)->OnTimingTimer(event);
            },
            this);
        return true;
    }

    // The loop's thread from here on.

    void ContextState(pa_context* context) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) Lose();
        pa_threaded_mainloop_signal(mainloop_, 0);
    }

    void StreamState(pa_stream* stream) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // Once it played, a stream that fails or ends went with its server or sink.
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && started_) Lose();
        if (state == PA_STREAM_READY) started_ = true;
        pa_threaded_mainloop_signal(mainloop_, 0);
    }

    void Lose() {
        if (lost_.exchange(true)) return;
        source_->OutputGone();
    }

    void ClaimOnce() {
        if (claimed_) return;
        claimed_ = true;
        claim_ = ClaimRealtime();
    }

    // Real-time: the server asks for bytes more of the queue.
    void Write(pa_stream* stream, std::size_t bytes) {
        // Whether anything sounds in what is rendered now: before the render
        // (a sound that ends in it) or after it (one that a caller started).
        const bool sounding = source_->SoundingRealtime();
        std::uint64_t rendered = 0;
        // Once the queue is full, PipeWire's server asks for what its graph
        // took in a cycle.
        if (pipewire_ && written_ >= static_cast<std::uint64_t>(queueFrames_)) {
            const auto frames = static_cast<std::uint32_t>(bytes / kFrameBytes);
            start_->Requested(frames, pa_rtclock_now());
            if (trace::Enabled()) {
                char text[48];
                std::snprintf(text, sizeof text, "frames=%u", frames);
                trace::Note("request", text);
            }
        }
        while (bytes >= kFrameBytes) {
            void* data = nullptr;
            std::size_t size = bytes - bytes % kFrameBytes;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
            size -= size % kFrameBytes;
            if (size == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            source_->RenderRealtime(static_cast<float*>(data), static_cast<std::uint32_t>(size / kFrameBytes), nullptr);
            if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            written_ += size / kFrameBytes;
            rendered += size / kFrameBytes;
            bytes -= size;
        }
        trace::Rendered();
        if (sounding || source_->SoundingRealtime())
            quietFrames_ = 0;
        else
            quietFrames_ += rendered;
        if (!resting_ && quietFrames_ >= static_cast<std::uint64_t>(rate_) * kRestAfterMs / 1000) Rest();
    }

    // Nothing has sounded for a while, and what is queued is silence: the
    // stream corks and its timer stops, and it asks the server nothing more.
    void Rest() {
        resting_ = true;
        if (pa_operation* operation = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(operation);
        if (timingTimer_) pa_context_rttime_restart(context_, timingTimer_, PA_USEC_INVALID);
        trace::Note("rest", "");
    }

    // A change wakes a resting stream: it plays on from where it stood.
    void Wake() {
        resting_ = false;
        quietFrames_ = 0;
        if (pa_operation* operation = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(operation);
        if (timingTimer_) pa_context_rttime_restart(context_, timingTimer_, pa_rtclock_now() + kTimingEveryUs);
        start_->Resumed();
        trace::Note("wake", "");
    }

    // A caller changed what is heard: render the queue again now, from
    // where the timing kept up to date says the server is.
    void OnChanged() {
        std::uint64_t count;
        while (::read(changed_, &count, sizeof count) > 0) {
        }
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        // The answers before the rest say nothing of where the server reads
        // now: the rewrite waits for one that comes after the uncork.
        if (resting_) {
            Wake();
            AskThenRewrite();
        } else if (pipewire_)
            AskThenRewrite();
        else
            Rewrite();
    }

    // PipeWire's graph takes the queue a whole cycle at a time. From an
    // answer some milliseconds old it cannot be told whether a cycle has
    // started since, and after a late cycle the next comes early: a rewrite
    // from there lost up to 1.6 ms of a sound's start. So there a rewrite
    // waits for a fresh answer, one round trip; what changes meanwhile goes
    // into the same rewrite.
    void AskThenRewrite() {
        if (asking_) return;
        pa_operation* operation = pa_stream_update_timing_info(
            stream_,
            [](pa_stream* stream, int ok, void* self) {
                auto* output = static_cast<PulseOutput*>(self);
                output->asking_ = false;
                if (ok) output->OnTiming();
                // Unanswered, the last answer is the best there is.
                if (pa_stream_get_state(stream) == PA_STREAM_READY) output->Rewrite();
            },
            this);
        if (!operation) {
            Rewrite();
            return;
        }
        asking_ = true;
        pa_operation_unref(operation);
    }

    // Keeps the timing fresh: a rewrite then need not ask the server first.
    void OnTimingTimer(pa_time_event* event) {
        if (resting_) return;
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            if (pa_operation* operation = pa_stream_update_timing_info(
                    stream_, [](pa_stream*, int ok, void* self) { if (ok) static_cast<PulseOutput*>(self)->OnTiming(); },
                    this))
                pa_operation_unref(operation);
        }
        pa_context_rttime_restart(context_, event, pa_rtclock_now() + kTimingEveryUs);
    }

    // An answer to one of the stream's own questions.
    void OnTiming() {
        TimingAnswer answer;
        const pa_usec_t now = pa_rtclock_now();
        if (!LatestAnswer(now, answer, true)) return;
        start_->Answered(answer);
    }

    // The stream's latest timing answer, its stamp on the loop's clock
    // (pa_rtclock_now); false where there is none. own: it answers the
    // stream's own question (for the trace).
    bool LatestAnswer(pa_usec_t now, TimingAnswer& answer, bool own) {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (!timing) return false;
        const pa_usec_t age = pa_timeval_age(&timing->timestamp);
        answer.stampUs = now > age ? now - age : 0;
        answer.readFrame = timing->read_index > 0 ? static_cast<std::uint64_t>(timing->read_index) / kFrameBytes : 0;
        answer.writeFrame = !timing->write_index_corrupt && timing->write_index >= 0
                                ? timing->write_index / static_cast<std::int64_t>(kFrameBytes)
                                : -1;
        answer.sinkUs = timing->sink_usec;
        answer.transportUs = timing->transport_usec;
        answer.readCorrupt = timing->read_index_corrupt;
        answer.playing = timing->playing;
        if (trace::Enabled() && answer.stampUs != tracedStamp_) {
            tracedStamp_ = answer.stampUs;
            char text[160];
            std::snprintf(text, sizeof text, "stamp_us=%llu read=%llu write=%lld sink_us=%llu transport_us=%llu "
                          "corrupt=%d playing=%d own=%d", static_cast<unsigned long long>(answer.stampUs),
                          static_cast<unsigned long long>(answer.readFrame), static_cast<long long>(answer.writeFrame),
                          static_cast<unsigned long long>(answer.sinkUs),
                          static_cast<unsigned long long>(answer.transportUs), answer.readCorrupt ? 1 : 0,
                          answer.playing ? 1 : 0, own ? 1 : 0);
            trace::Note("timing", text);
        }
        return true;
    }

    // Real-time: renders the queue again from just past where the server
    // reads and writes it over what is there.
    void Rewrite() {
        const pa_usec_t now = pa_rtclock_now();
        TimingAnswer latest;
        pa_usec_t smoothed = 0;
        std::optional<RewriteFrom> start;
        if (LatestAnswer(now, latest, false) && pa_stream_get_time(stream_, &smoothed) >= 0)
            start = start_->From(latest, smoothed, now);
        if (!start) {
            SayAppending();
            return;
        }
        // After the queue ran dry the server plays on from where it reads,
        // and what comes next goes there: the stream's frames shift against
        // the mix's.
        if (latest.writeFrame >= 0) written_ = static_cast<std::uint64_t>(latest.writeFrame);
        const bool held = start->heldFrames > static_cast<double>(rate_) * kHeldNoteUs / 1e6;
        if (start->frame >= static_cast<double>(written_)) {
            // The changes sound at the next frame written anyway.
            if (held) TraceHeld(*start, 0);
            return;
        }
        const auto from = static_cast<std::uint64_t>(std::ceil(start->frame));
        void* data = nullptr;
        std::size_t size = (written_ - from) * kFrameBytes;
        if (pa_stream_begin_write(stream_, &data, &size) < 0 || !data) return;
        const std::uint64_t end = source_->RenderedTo();
        const Rerendered again = source_->RerenderRealtime(end - (written_ - from), static_cast<float*>(data),
                                                           static_cast<std::uint32_t>(size / kFrameBytes));
        if (again.frames == 0) {
            pa_stream_cancel_write(stream_);
            return;
        }
        const std::size_t bytes = again.frames * kFrameBytes;
        pa_stream_write(stream_, data, bytes, nullptr, -static_cast<std::int64_t>(bytes), PA_SEEK_RELATIVE);
        trace::Rendered();
        if (trace::Enabled()) {
            char text[96];
            std::snprintf(text, sizeof text, "frames=%u asked=%llu sink_us=%llu", again.frames,
                          static_cast<unsigned long long>(written_ - from), static_cast<unsigned long long>(latest.sinkUs));
            trace::Note("rewrite", text);
        }
        if (held) TraceHeld(*start, again.frames);
    }

    // For the trace: a rewrite that had to start further from where the sink
    // plays than kHeldNoteUs because of what the sink held lately (frames: what
    // it rendered again; 0 where it could not start before what is queued).
    void TraceHeld(const RewriteFrom& start, std::uint32_t frames) {
        if (!trace::Enabled()) return;
        ++heldCount_;
        char text[96];
        std::snprintf(text, sizeof text, "held_us=%.0f frames=%u count=%u", start.heldFrames * 1e6 / rate_, frames,
                      heldCount_);
        trace::Note("held", text);
    }

    // A server that cannot say where it reads: the changes sound once the
    // queue gets to them. Said once per process.
    static void SayAppending() {
        static std::atomic<bool> said{false};
        if (said.exchange(true)) return;
        std::fprintf(stderr, "%s: the sound server does not say where it plays; sounds start after what is queued\n",
                     program_invocation_short_name);
    }

    const std::chrono::milliseconds bound_;
    int changed_ = -1;  // eventfd: callers' changes, to the loop
    RenderSource* source_ = nullptr;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> lost_{false};
    bool refused_ = false;
    bool pipewire_ = false;
    int rate_ = kFallbackRate;
    int period_ = 0;
    int queueFrames_ = 0;
    // The loop's thread only.
    bool started_ = false;
    bool claimed_ = false;
    RealtimeClaim claim_;
    std::uint64_t written_ = 0;  // frames of the stream written, which the mix rendered last
    pa_time_event* timingTimer_ = nullptr;  // asks for the timing every kTimingEveryUs while awake
    bool resting_ = false;                  // corked while nothing sounds
    std::uint64_t quietFrames_ = 0;         // rendered since anything last sounded
    std::optional<RewriteStart> start_;  // where a rewrite may begin, for this connection
    std::uint64_t tracedStamp_ = 0;      // the last answer the trace holds
    unsigned heldCount_ = 0;             // rewrites the sink's hold kept from the play position
    bool asking_ = false;  // on PipeWire, a fresh timing answer is on its way for a rewrite
};

}  // namespace

std::unique_ptr<Output> CreatePulseOutput(std::chrono::milliseconds openBound) {
    return std::make_unique<PulseOutput>(openBound);
}

}  // namespace qv::dsound
