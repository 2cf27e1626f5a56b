#include "outputs/pulse_stream.h"

#include "environment.h"
#include "latency_trace.h"
#include "qv_product.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace qv::dsound {
namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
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

std::size_t BytesForMs(int rate, int ms) {
    return static_cast<std::size_t>(rate) * ms / 1000 * kFrameBytes;
}

// The user's latency is the whole queue, split by the server as it does for
// every client that sets it.
bool UserLatency() {
    return EnvValue("PULSE_LATENCY_MSEC") != nullptr;
}

// A server that cannot say where it reads: the changes sound once the queue
// gets to them. Said once per process.
void SayAppending() {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    std::fprintf(stderr, "%s: the sound server does not say where it plays; sounds start after what is queued\n",
                 program_invocation_short_name);
}

}  // namespace

pa_proplist* NewStreamProperties(const char* role) {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, product::kStreamName);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, product::kAppId);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, product::kAppId);
    // The servers keep a stream's volume under its role before anything else,
    // and without one under the application's id.
    if (role && *role) pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, role);
    return properties;
}

// Early requests ask the sink to hold one request; with the user's latency
// the server chooses, and its answers say.
PulseStream::Connection::Connection(int rate, bool pipewire, bool userLatency)
    : rate(rate),
      pipewire(pipewire),
      start(rate, static_cast<std::uint64_t>(kQueueMs) * 1000,
            userLatency ? 0 : static_cast<std::uint64_t>(kRequestMs) * 1000, pipewire) {}

PulseStream::PulseStream() {
    changed_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

PulseStream::~PulseStream() {
    if (changed_ >= 0) ::close(changed_);
}

bool PulseStream::Open(PulseLoop& loop, RenderSource& source, PulseLoss& loss, int rate, bool pipewire,
                       PulseClock::time_point deadline) {
    loop_ = &loop;
    source_ = &source;
    loss_ = &loss;
    connection_.emplace(rate, pipewire, UserLatency());
    if (!Create() || !ConnectPlayback(deadline)) return false;
    Watch();
    return true;
}

void PulseStream::Close() {
    if (connection_ && connection_->stream) {
        pa_stream* stream = connection_->stream;
        // Ending the context below ends the stream too: that is no news.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    connection_.reset();
}

void PulseStream::Changed() noexcept {
    if (changed_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter has a wake-up pending already.
    [[maybe_unused]] const ssize_t written = ::write(changed_, &one, sizeof one);
}

bool PulseStream::Create() {
    Connection& c = *connection_;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(c.rate), 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_proplist* properties = NewStreamProperties(product::kStreamRole);
    c.stream = pa_stream_new_with_proplist(loop_->Context(), product::kStreamName, &spec, &map, properties);
    pa_proplist_free(properties);
    if (!c.stream) return false;
    pa_stream_set_state_callback(
        c.stream, [](pa_stream* stream, void* self) { static_cast<PulseStream*>(self)->OnState(stream); }, this);
    pa_stream_set_write_callback(
        c.stream,
        [](pa_stream* stream, std::size_t bytes, void* self) { static_cast<PulseStream*>(self)->Write(stream, bytes); },
        this);
    return true;
}

bool PulseStream::ConnectPlayback(PulseClock::time_point deadline) {
    Connection& c = *connection_;
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(BytesForMs(c.rate, kQueueMs));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(BytesForMs(c.rate, kRequestMs));
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    // The library moves its last timing answer on by the time since, and
    // never back: an answer that the sink's thread gave late lags, none
    // runs ahead.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    // With the user's latency the library asks for that instead.
    if (!UserLatency()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_EARLY_REQUESTS);
    // No device named: the library takes the user's PULSE_SINK, else the
    // server's default, and the stream follows the default as it moves.
    if (pa_stream_connect_playback(c.stream, nullptr, &attributes, flags, nullptr, nullptr) < 0) return false;
    const auto settled = [&c] {
        const pa_stream_state_t state = pa_stream_get_state(c.stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!loop_->WaitUntil(deadline, settled) || pa_stream_get_state(c.stream) != PA_STREAM_READY) return false;
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(c.stream)) {
        queueFrames_ = static_cast<int>(granted->tlength / kFrameBytes);
        period_ = std::max(1, static_cast<int>(granted->minreq / kFrameBytes));
    }
    return true;
}

// The callers' changes, and the timer that keeps the timing fresh; both are
// freed with the loop.
void PulseStream::Watch() {
    loop_->Api()->io_new(
        loop_->Api(), changed_, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
            static_cast<PulseStream*>(self)->OnChanged();
        },
        this);
    connection_->timingTimer = pa_context_rttime_new(
        loop_->Context(), pa_rtclock_now() + kTimingEveryUs,
        [](pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
            static_cast<PulseStream*>(self)->OnTimingTimer(event);
        },
        this);
}

void PulseStream::OnState(pa_stream* stream) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Once it played, a stream that fails or ends went with its server or sink.
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && connection_->started) loss_->Tell();
    if (state == PA_STREAM_READY) connection_->started = true;
    loop_->Signal();
}

// Real-time: the server asks for bytes more of the queue.
void PulseStream::Write(pa_stream* stream, std::size_t bytes) {
    // Whether anything sounds in what is rendered now: before the render (a
    // sound that ends in it) or after it (one that a caller started).
    const bool sounding = source_->SoundingRealtime();
    NoteRequest(bytes);
    std::uint64_t rendered = 0;
    if (!Fill(stream, bytes, rendered)) return;
    trace::Rendered();
    NoteQuiet(sounding || source_->SoundingRealtime(), rendered);
}

// Once the queue is full, PipeWire's server asks for what its graph took in
// a cycle.
void PulseStream::NoteRequest(std::size_t bytes) {
    Connection& c = *connection_;
    if (!c.pipewire || c.written < static_cast<std::uint64_t>(queueFrames_)) return;
    const auto frames = static_cast<std::uint32_t>(bytes / kFrameBytes);
    c.start.Requested(frames, pa_rtclock_now());
    if (trace::Enabled()) {
        char text[48];
        std::snprintf(text, sizeof text, "frames=%u", frames);
        trace::Note("request", text);
    }
}

// Renders bytes more into the queue (rendered: the frames of it); false
// where the library would take no more.
bool PulseStream::Fill(pa_stream* stream, std::size_t bytes, std::uint64_t& rendered) {
    Connection& c = *connection_;
    while (bytes >= kFrameBytes) {
        void* data = nullptr;
        std::size_t size = bytes - bytes % kFrameBytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return false;
        size -= size % kFrameBytes;
        if (size == 0) {
            pa_stream_cancel_write(stream);
            return false;
        }
        source_->RenderRealtime(static_cast<float*>(data), static_cast<std::uint32_t>(size / kFrameBytes), nullptr);
        if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return false;
        c.written += size / kFrameBytes;
        rendered += size / kFrameBytes;
        bytes -= size;
    }
    return true;
}

void PulseStream::NoteQuiet(bool sounding, std::uint64_t rendered) {
    Connection& c = *connection_;
    c.quietFrames = sounding ? 0 : c.quietFrames + rendered;
    if (!c.resting && c.quietFrames >= static_cast<std::uint64_t>(c.rate) * kRestAfterMs / 1000) Rest();
}

// Nothing has sounded for a while, and what is queued is silence: the
// stream corks and its timer stops, and it asks the server nothing more.
void PulseStream::Rest() {
    Connection& c = *connection_;
    c.resting = true;
    if (pa_operation* operation = pa_stream_cork(c.stream, 1, nullptr, nullptr)) pa_operation_unref(operation);
    if (c.timingTimer) pa_context_rttime_restart(loop_->Context(), c.timingTimer, PA_USEC_INVALID);
    trace::Note("rest", "");
}

// A change wakes a resting stream: it plays on from where it stood.
void PulseStream::Wake() {
    Connection& c = *connection_;
    c.resting = false;
    c.quietFrames = 0;
    if (pa_operation* operation = pa_stream_cork(c.stream, 0, nullptr, nullptr)) pa_operation_unref(operation);
    if (c.timingTimer) pa_context_rttime_restart(loop_->Context(), c.timingTimer, pa_rtclock_now() + kTimingEveryUs);
    c.start.Resumed();
    trace::Note("wake", "");
}

// A caller changed what is heard: render the queue again now, from where
// the timing kept up to date says the server is.
void PulseStream::OnChanged() {
    std::uint64_t count;
    while (::read(changed_, &count, sizeof count) > 0) {
    }
    if (!connection_ || !connection_->stream || pa_stream_get_state(connection_->stream) != PA_STREAM_READY) return;
    // The answers before the rest say nothing of where the server reads
    // now: the rewrite waits for one that comes after the uncork.
    if (connection_->resting) {
        Wake();
        AskThenRewrite();
    } else if (connection_->pipewire)
        AskThenRewrite();
    else
        Rewrite();
}

// PipeWire's graph takes the queue a whole cycle at a time. From an answer
// some milliseconds old it cannot be told whether a cycle has started since,
// and after a late cycle the next comes early: a rewrite from there lost up
// to 1.6 ms of a sound's start. So there a rewrite waits for a fresh answer,
// one round trip; what changes meanwhile goes into the same rewrite.
void PulseStream::AskThenRewrite() {
    Connection& c = *connection_;
    if (c.asking) return;
    pa_operation* operation = pa_stream_update_timing_info(
        c.stream,
        [](pa_stream* stream, int ok, void* self) {
            auto* output = static_cast<PulseStream*>(self);
            output->connection_->asking = false;
            if (ok) output->OnTiming();
            // Unanswered, the last answer is the best there is.
            if (pa_stream_get_state(stream) == PA_STREAM_READY) output->Rewrite();
        },
        this);
    if (!operation) {
        Rewrite();
        return;
    }
    c.asking = true;
    pa_operation_unref(operation);
}

// Keeps the timing fresh: a rewrite then need not ask the server first.
void PulseStream::OnTimingTimer(pa_time_event* event) {
    Connection& c = *connection_;
    if (c.resting) return;
    if (c.stream && pa_stream_get_state(c.stream) == PA_STREAM_READY) {
        if (pa_operation* operation = pa_stream_update_timing_info(
                c.stream,
                [](pa_stream*, int ok, void* self) {
                    if (ok) static_cast<PulseStream*>(self)->OnTiming();
                },
                this))
            pa_operation_unref(operation);
    }
    pa_context_rttime_restart(loop_->Context(), event, pa_rtclock_now() + kTimingEveryUs);
}

// An answer to one of the stream's own questions.
void PulseStream::OnTiming() {
    TimingAnswer answer;
    const pa_usec_t now = pa_rtclock_now();
    if (!LatestAnswer(now, answer, true)) return;
    connection_->start.Answered(answer);
}

// The stream's latest timing answer, its stamp on the loop's clock
// (pa_rtclock_now); false where there is none. own: it answers the stream's
// own question (for the trace).
bool PulseStream::LatestAnswer(pa_usec_t now, TimingAnswer& answer, bool own) {
    const pa_timing_info* timing = pa_stream_get_timing_info(connection_->stream);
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
    TraceAnswer(answer, own);
    return true;
}

// Each answer once.
void PulseStream::TraceAnswer(const TimingAnswer& answer, bool own) {
    if (!trace::Enabled() || answer.stampUs == tracedStamp_) return;
    tracedStamp_ = answer.stampUs;
    char text[160];
    std::snprintf(text, sizeof text,
                  "stamp_us=%llu read=%llu write=%lld sink_us=%llu transport_us=%llu "
                  "corrupt=%d playing=%d own=%d",
                  static_cast<unsigned long long>(answer.stampUs), static_cast<unsigned long long>(answer.readFrame),
                  static_cast<long long>(answer.writeFrame), static_cast<unsigned long long>(answer.sinkUs),
                  static_cast<unsigned long long>(answer.transportUs), answer.readCorrupt ? 1 : 0,
                  answer.playing ? 1 : 0, own ? 1 : 0);
    trace::Note("timing", text);
}

// Real-time: renders the queue again from just past where the server reads
// and writes it over what is there.
void PulseStream::Rewrite() {
    Connection& c = *connection_;
    const pa_usec_t now = pa_rtclock_now();
    TimingAnswer latest;
    pa_usec_t smoothed = 0;
    std::optional<RewriteFrom> start;
    if (LatestAnswer(now, latest, false) && pa_stream_get_time(c.stream, &smoothed) >= 0)
        start = c.start.From(latest, smoothed, now);
    if (!start) {
        SayAppending();
        return;
    }
    // After the queue ran dry the server plays on from where it reads, and
    // what comes next goes there: the stream's frames shift against the mix's.
    if (latest.writeFrame >= 0) c.written = static_cast<std::uint64_t>(latest.writeFrame);
    const bool held = start->heldFrames > static_cast<double>(c.rate) * kHeldNoteUs / 1e6;
    if (start->frame >= static_cast<double>(c.written)) {
        // The changes sound at the next frame written anyway.
        if (held) TraceHeld(*start, 0);
        return;
    }
    const std::uint32_t frames = RenderAgain(static_cast<std::uint64_t>(std::ceil(start->frame)), latest);
    if (frames > 0 && held) TraceHeld(*start, frames);
}

// Renders the queue again from its frame from up to what is written, over
// what is there: the frames it rendered again (0: none).
std::uint32_t PulseStream::RenderAgain(std::uint64_t from, const TimingAnswer& latest) {
    Connection& c = *connection_;
    void* data = nullptr;
    std::size_t size = (c.written - from) * kFrameBytes;
    if (pa_stream_begin_write(c.stream, &data, &size) < 0 || !data) return 0;
    const std::uint64_t end = source_->RenderedTo();
    const Rerendered again = source_->RerenderRealtime(end - (c.written - from), static_cast<float*>(data),
                                                       static_cast<std::uint32_t>(size / kFrameBytes));
    if (again.frames == 0) {
        pa_stream_cancel_write(c.stream);
        return 0;
    }
    const std::size_t bytes = again.frames * kFrameBytes;
    pa_stream_write(c.stream, data, bytes, nullptr, -static_cast<std::int64_t>(bytes), PA_SEEK_RELATIVE);
    trace::Rendered();
    if (trace::Enabled()) {
        char text[96];
        std::snprintf(text, sizeof text, "frames=%u asked=%llu sink_us=%llu", again.frames,
                      static_cast<unsigned long long>(c.written - from),
                      static_cast<unsigned long long>(latest.sinkUs));
        trace::Note("rewrite", text);
    }
    return again.frames;
}

// For the trace: a rewrite that had to start further from where the sink
// plays than kHeldNoteUs because of what the sink held lately (frames: what
// it rendered again; 0 where it could not start before what is queued).
void PulseStream::TraceHeld(const RewriteFrom& start, std::uint32_t frames) {
    if (!trace::Enabled()) return;
    ++heldCount_;
    char text[96];
    std::snprintf(text, sizeof text, "held_us=%.0f frames=%u count=%u", start.heldFrames * 1e6 / connection_->rate,
                  frames, heldCount_);
    trace::Note("held", text);
}

}  // namespace qv::dsound
