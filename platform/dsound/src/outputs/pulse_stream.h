// The playback stream at the sound server, and what its callbacks do on the
// loop's thread: fill the queue as the server asks, keep the timing fresh,
// rewrite what is queued when a caller changes what is heard, and rest
// while nothing sounds.
//
// The stream keeps a deep queue at the server, so that the noise plays on
// while this process is kept from running for a while. A sound that starts
// or stops does not wait behind that queue: the stream renders the mix again
// from just ahead of where the server reads and writes it over what is
// queued there (where it may begin is RewriteStart's to say). The stream
// asks for early requests: the server then hands the sink only a short span
// at a time and keeps the rest in the stream's own queue, which it has not
// read yet, so an overwrite there never needs a sink that can rewind.
//
// While nothing sounds the stream rests: once the queue holds only silence
// it corks, and its own timer stops, so the sink may go idle and suspend.
// The next change uncorks it and rewrites what is queued from a fresh
// answer of the server, as any change does.
#ifndef QV_DSOUND_PULSE_STREAM_H
#define QV_DSOUND_PULSE_STREAM_H

#include "outputs/output.h"
#include "outputs/pulse_loop.h"
#include "outputs/rewrite_start.h"

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv::dsound {

// What the desktop's sound settings show of the stream: its name, the
// program's id and icon, and its role where it names one (empty: none).
// The caller frees it.
pa_proplist* NewStreamProperties(const char* role);

class PulseStream {
public:
    PulseStream();
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // With the loop's lock held: a stream of rate frames a second on the
    // loop's context, ready by the deadline, that renders from source and
    // tells loss when it goes once it played. pipewire: the server is
    // PipeWire's for PulseAudio clients. False where it is not ready in time.
    bool Open(PulseLoop& loop, RenderSource& source, PulseLoss& loss, int rate, bool pipewire,
              PulseClock::time_point deadline);
    // Once the loop has stopped: ends the stream, and this connection's state
    // with it.
    void Close();

    // From any thread at any time: a caller changed what is heard.
    void Changed() noexcept;

    // What the server granted the last stream it made ready.
    int QueueFrames() const { return queueFrames_; }
    int PeriodFrames() const { return period_; }

private:
    // What one connection of the stream knows; a new one starts afresh.
    struct Connection {
        Connection(int rate, bool pipewire, bool userLatency);

        const int rate;
        const bool pipewire;
        RewriteStart start;  // where a rewrite may begin
        pa_stream* stream = nullptr;
        pa_time_event* timingTimer = nullptr;  // asks for the timing while awake; freed with the loop
        bool started = false;                  // it was ready once
        std::uint64_t written = 0;             // frames of the stream written, which the mix rendered last
        bool resting = false;                  // corked while nothing sounds
        std::uint64_t quietFrames = 0;         // rendered since anything last sounded
        bool asking = false;                   // on PipeWire, a fresh timing answer is on its way for a rewrite
    };

    bool Create();
    bool ConnectPlayback(PulseClock::time_point deadline);
    void Watch();

    // The loop's thread from here on.
    void OnState(pa_stream* stream);
    void Write(pa_stream* stream, std::size_t bytes);
    void NoteRequest(std::size_t bytes);
    bool Fill(pa_stream* stream, std::size_t bytes, std::uint64_t& rendered);
    void NoteQuiet(bool sounding, std::uint64_t rendered);
    void Rest();
    void Wake();
    void OnChanged();
    void AskThenRewrite();
    void OnTimingTimer(pa_time_event* event);
    void OnTiming();
    bool LatestAnswer(pa_usec_t now, TimingAnswer& answer, bool own);
    void TraceAnswer(const TimingAnswer& answer, bool own);
    void Rewrite();
    std::uint32_t RenderAgain(std::uint64_t from, const TimingAnswer& latest);
    void TraceHeld(const RewriteFrom& start, std::uint32_t frames);

    int changed_ = -1;  // eventfd: callers' changes, to the loop
    PulseLoop* loop_ = nullptr;
    RenderSource* source_ = nullptr;
    PulseLoss* loss_ = nullptr;
    std::optional<Connection> connection_;
    int queueFrames_ = 0;
    int period_ = 0;
    // For the trace, over every connection.
    std::uint64_t tracedStamp_ = 0;  // the last answer the trace holds
    unsigned heldCount_ = 0;         // rewrites the sink's hold kept from the play position
};

}  // namespace qv::dsound

#endif
