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
#include "output.h"

#include "cycle_clock.h"
#include "latency_trace.h"
#include "realtime.h"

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

namespace qv::dsound {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFallbackRate = 48000;
constexpr std::size_t kFrameBytes = 2 * sizeof(float);
constexpr const char* kAppName = "Quorvel";
constexpr const char* kStreamName = "Robot sounds";
// A robot's voice and its noise are event sounds.
constexpr const char* kStreamRole = "event";

// The queue at the server: deep enough that the noise plays on through the
// longest stall measured on a busy machine (see the latency bench), and
// requests of a few milliseconds, which is also how much the sink takes at
// a time.
constexpr int kQueueMs = 100;
constexpr int kRequestMs = 2;
// How far past the server's read index a rewrite starts besides the time
// the server has lately taken to take a request up: the way from there to
// its sink's thread, and what the sink reads meanwhile.
constexpr int kRewriteLeadUs = 2000;
// How often the timing is asked for besides the library's own (which it
// spaces out to seconds).
constexpr pa_usec_t kTimingEveryUs = 20000;
// PipeWire's default quantum, 1024 frames at its default 48 kHz.
constexpr pa_usec_t kPipewireCycleUs = 21334;
// A timing answer that took longer than this each way is not used to learn
// how the server reads.
constexpr pa_usec_t kTimingTrustedUs = 1000;

// The most of the last few values seen.
class RecentMost {
public:
    void Add(pa_usec_t value) {
        values_[next_++ % values_.size()] = value;
        most_ = *std::max_element(values_.begin(), values_.end());
    }
    pa_usec_t Most() const { return most_; }
    bool Full() const { return next_ >= values_.size(); }

private:
    std::array<pa_usec_t, 16> values_{};
    std::size_t next_ = 0;
    pa_usec_t most_ = 0;
};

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
        maxSinkUs_ = 0;
        ahead_ = request_ = transport_ = {};
        cycles_.Clear();
        answeredSerial_ = 0;
        lastStamp_ = {};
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
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, kStreamRole);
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
        pa_context_rttime_new(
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
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) lost_ = true;
        pa_threaded_mainloop_signal(mainloop_, 0);
    }

    void StreamState(pa_stream* stream) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // Once it played, a stream that fails or ends went with its server or sink.
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && started_) lost_ = true;
        if (state == PA_STREAM_READY) started_ = true;
        pa_threaded_mainloop_signal(mainloop_, 0);
    }

    void ClaimOnce() {
        if (claimed_) return;
        claimed_ = true;
        claim_ = ClaimRealtime();
    }

    // Real-time: the server asks for bytes more of the queue.
    void Write(pa_stream* stream, std::size_t bytes) {
        // Once the queue is full, PipeWire's server asks for what its graph
        // took in a cycle.
        if (pipewire_ && written_ >= static_cast<std::uint64_t>(queueFrames_)) {
            request_.Add(static_cast<pa_usec_t>(bytes / kFrameBytes) * 1000000 / static_cast<pa_usec_t>(rate_));
            cycles_.Request(pa_rtclock_now(), static_cast<std::uint32_t>(bytes / kFrameBytes), rate_);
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
            bytes -= size;
        }
        trace::Rendered();
    }

    // A caller changed what is heard: render the queue again now, from
    // where the timing kept up to date says the server is.
    void OnChanged() {
        std::uint64_t count;
        while (::read(changed_, &count, sizeof count) > 0) {
        }
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        if (pipewire_)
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
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            if (pa_operation* operation = pa_stream_update_timing_info(
                    stream_, [](pa_stream*, int ok, void* self) { if (ok) static_cast<PulseOutput*>(self)->OnTiming(); },
                    this))
                pa_operation_unref(operation);
        }
        pa_context_rttime_restart(context_, event, pa_rtclock_now() + kTimingEveryUs);
    }

    // A server may read its queue in spans of its own and not count them in
    // the sink's latency: where it plays, by its answers, then runs ahead of
    // where its last answer, moved on by the time since, puts it. (Where the
    // sink's latency counts them, as on PulseAudio, that stays smooth.) The
    // most it has been seen to run ahead goes into where a rewrite starts
    // (on PipeWire's server, which reads whole cycles, the cycles do). So do
    // the most the sink has held and the longest the server took to take the
    // question up (a busy server's main loop was seen to take 12 ms), which
    // a rewrite's write takes as well.
    void OnTiming() {
        // The library may take answers of its own too; those come later,
        // and hold as many of the server's cycles or more.
        answeredSerial_ = cycles_.Serial();
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (!timing || timing->read_index_corrupt || !timing->playing) {
            lastStamp_ = {};
            return;
        }
        maxSinkUs_ = std::max(maxSinkUs_, timing->sink_usec);
        transport_.Add(timing->transport_usec);
        const double played = PlayedAt(*timing);
        // An answer that took long to come says where the server was later
        // than its stamp: it would look ahead by that delay.
        if (timing->transport_usec > kTimingTrustedUs) return;
        if (lastStamp_.tv_sec != 0) {
            const double since = static_cast<double>(pa_timeval_diff(&timing->timestamp, &lastStamp_));
            const double ahead = played - (lastPlayed_ + since * rate_ / 1e6);
            ahead_.Add(static_cast<pa_usec_t>(std::max(0.0, ahead) * 1e6 / rate_));
        }
        lastPlayed_ = played;
        lastStamp_ = timing->timestamp;
    }

    // The frame the sink played when the server gave this answer.
    double PlayedAt(const pa_timing_info& timing) const {
        return static_cast<double>(timing.read_index / kFrameBytes) - static_cast<double>(timing.sink_usec) * rate_ / 1e6;
    }

    // Real-time: renders the queue again from just past where the server
    // reads and writes it over what is there.
    void Rewrite() {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        pa_usec_t smoothed = 0;
        if (!timing || timing->read_index_corrupt || pa_stream_get_time(stream_, &smoothed) < 0) {
            SayAppending();
            return;
        }
        // The library's smoothed time was seen up to 5 ms behind where its
        // last answer, moved on by the time since, puts the sink (right after
        // another rewrite); a rewrite from there lost the start of what it
        // added. So the later of the two counts. An answer older than the
        // queue, or one from a stream that was not playing, tells nothing of
        // where the sink is now.
        double playing = static_cast<double>(smoothed) * rate_ / 1e6;
        const pa_usec_t age = pa_timeval_age(&timing->timestamp);
        if (timing->playing && age < static_cast<pa_usec_t>(kQueueMs) * 1000)
            playing = std::max(playing, PlayedAt(*timing) + static_cast<double>(age) * rate_ / 1e6);
        // After the queue ran dry the server plays on from where it reads,
        // and what comes next goes there: the stream's frames shift against
        // the mix's.
        if (!timing->write_index_corrupt && timing->write_index >= 0)
            written_ = static_cast<std::uint64_t>(timing->write_index) / kFrameBytes;
        // The sink reads ahead of where it plays by up to its latency, in
        // spans of it: the server may hand it the frames past its read index
        // any moment. So the rewrite starts where the sink plays now, plus
        // the most the sink has been seen to hold, plus the time the write
        // takes to get there (on PipeWire's server, PastNextCycles). A
        // rewrite that starts too early loses the start of what it adds: the
        // frames the sink took already are played as they were.
        maxSinkUs_ = std::max(maxSinkUs_, timing->sink_usec);
        const pa_usec_t lead = transport_.Most() + kRewriteLeadUs;
        const double earliest =
            pipewire_ ? PastNextCycles(*timing, lead)
                      : playing + static_cast<double>(maxSinkUs_ + ahead_.Most() + lead) * rate_ / 1e6;
        if (earliest >= static_cast<double>(written_)) return;  // the changes sound at the next frame written anyway
        const auto from = static_cast<std::uint64_t>(std::ceil(earliest));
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
                          static_cast<unsigned long long>(written_ - from), static_cast<unsigned long long>(timing->sink_usec));
            trace::Note("rewrite", text);
        }
    }

    // Where a rewrite starts on PipeWire's server. Its graph takes a whole
    // cycle of the queue at a cycle's start, and neither its sink's latency
    // nor the library's smoothed time shows it (that time was seen up to
    // 24 ms behind the read index of the answer it came from). Its read
    // index moves by a cycle only when its main loop gets to that cycle,
    // which was seen up to 4.5 ms after it started: past it, each cycle
    // that started before the answer and each that starts until the write
    // is taken up (lead) is gone. Once the cycles' schedule is known from the
    // server's requests (CycleClock), those are the cycles it puts there, and
    // the rewrite starts right past them; until then, a cycle more than may
    // start from the answer until the write is taken up (of its default
    // quantum until it has asked a few times), and the lead's margin.
    double PastNextCycles(const pa_timing_info& timing, pa_usec_t lead) const {
        const double read = static_cast<double>(timing.read_index / kFrameBytes);
        if (const auto gone = cycles_.StartsAfter(answeredSerial_, static_cast<double>(pa_rtclock_now() + lead)))
            return read + static_cast<double>(*gone) * cycles_.CycleFrames();
        const pa_usec_t cycle = request_.Full() ? request_.Most() : kPipewireCycleUs;
        const pa_usec_t age = pa_timeval_age(&timing.timestamp);
        const double cycles = std::floor(static_cast<double>(age + lead) / static_cast<double>(cycle)) + 1;
        const double cycleFrames = std::ceil(static_cast<double>(cycle) * rate_ / 1e6);
        return read + cycles * cycleFrames + static_cast<double>(kRewriteLeadUs) * rate_ / 1e6;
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
    pa_usec_t maxSinkUs_ = 0;    // the most the sink held ahead of what it played
    // Over the last timing answers (OnTiming): how far the server's playing
    // ran ahead of its timing, and how long it took to take the question up.
    RecentMost ahead_;
    RecentMost transport_;
    // On PipeWire, the last requests once the queue was full, and when its
    // graph's cycles start, learned from them.
    RecentMost request_;
    CycleClock cycles_;
    std::uint64_t answeredSerial_ = 0;  // the requests that came before the last timing answer
    double lastPlayed_ = 0;
    timeval lastStamp_{};
    bool asking_ = false;  // on PipeWire, a fresh timing answer is on its way for a rewrite
};

}  // namespace

std::unique_ptr<Output> CreatePulseOutput(std::chrono::milliseconds openBound) {
    return std::make_unique<PulseOutput>(openBound);
}

}  // namespace qv::dsound
