// Output through a PulseAudio-protocol sound server (PulseAudio itself, or
// PipeWire's server for PulseAudio clients), over its client library: the
// loop and the context (pulse_loop.h), the stream that plays (pulse_stream.h),
// and here what an open finds out of the server first, and what the output
// tells of it.
#include "outputs/output.h"

#include "environment.h"
#include "latency_trace.h"
#include "outputs/pulse_loop.h"
#include "outputs/pulse_stream.h"
#include "outputs/realtime.h"

#include <pulse/pulseaudio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::dsound {
namespace {

constexpr int kFallbackRate = 48000;
constexpr int kHighestRate = 384000;

class PulseOutput final : public Output {
public:
    explicit PulseOutput(std::chrono::milliseconds bound) : bound_(bound) {}
    ~PulseOutput() override { Close(); }

    bool Open(RenderSource& source) override {
        Close();
        refused_ = false;
        InstallRealtimeGuard();
        loss_.Arm(source);
        trace::Note("connect", "");
        if (!Connect(source, PulseClock::now() + bound_)) {
            Close();
            return false;
        }
        if (trace::Enabled()) {
            char text[96];
            std::snprintf(text, sizeof text, "driver=pulse period=%d rate=%d realtime=%d queue=%d",
                          stream_.PeriodFrames(), rate_, thread_.claim.granted ? 1 : 0, stream_.QueueFrames());
            trace::Note("output", text);
        }
        return true;
    }

    void Close() override {
        if (!loop_.IsOpen()) return;
        // Once the loop has stopped nothing calls back: the source is not
        // called after this.
        loop_.Stop();
        stream_.Close();
        loop_.Close();
        ReleaseRealtime(thread_.claim);
        thread_ = {};
        loss_.Clear();
    }

    bool IsLost() override { return loop_.IsOpen() && loss_.Lost(); }
    int Rate() const override { return rate_; }
    int PeriodFrames() const override { return stream_.PeriodFrames(); }
    void Changed() noexcept override { stream_.Changed(); }
    bool NoServer() const override { return refused_; }
    bool TellsLoss() const override { return true; }

private:
    // The loop's thread and its real-time scheduling, for one open.
    struct LoopThread {
        bool claimed = false;
        RealtimeClaim claim;
    };

    bool Connect(RenderSource& source, PulseClock::time_point deadline) {
        if (!loop_.Open("quorvel-sound", loss_)) return false;
        if (!loop_.Connect()) {
            refused_ = true;
            return false;
        }
        if (!loop_.Start()) return false;
        bool ready = false;
        {
            PulseLoop::Locked locked(loop_);
            ready = ClaimOnLoop(deadline) && ConnectLocked(source, deadline);
        }
        if (ready && !thread_.claim.granted) SayNoRealtime(thread_.claim);
        return ready;
    }

    // The loop's thread takes real time first, before any sound.
    bool ClaimOnLoop(PulseClock::time_point deadline) {
        pa_mainloop_api_once(
            loop_.Api(),
            [](pa_mainloop_api*, void* self) {
                auto* output = static_cast<PulseOutput*>(self);
                if (!output->thread_.claimed) {
                    output->thread_.claimed = true;
                    output->thread_.claim = ClaimRealtime();
                }
                output->loop_.Signal();
            },
            this);
        return loop_.WaitUntil(deadline, [this] { return thread_.claimed; });
    }

    // One line per process, however often the output reopens.
    static void SayNoRealtime(const RealtimeClaim& claim) {
        if (!TakeRealtimeLine()) return;
        char reason[224];
        DescribeRefusal(claim, reason, sizeof reason);
        std::fprintf(stderr,
                     "%s: the audio thread has no real-time scheduling (%s); the queue at the sound server "
                     "keeps the sound going\n",
                     program_invocation_short_name, reason);
    }

    bool ConnectLocked(RenderSource& source, PulseClock::time_point deadline) {
        const PulseLoop::Connected connected = loop_.WaitConnected(deadline);
        // Nobody listens there: no server, as opposed to a server that is slow.
        refused_ = connected == PulseLoop::Connected::kRefused;
        if (connected != PulseLoop::Connected::kReady) return false;
        rate_ = SinkRate(deadline);
        return stream_.Open(loop_, source, loss_, rate_, OnPipewire(deadline), deadline);
    }

    // The rate of the sink the stream will play on, so that the server need
    // not resample; the usual rate where it cannot be had in time.
    int SinkRate(PulseClock::time_point deadline) {
        PulseQuery<int> query(loop_, kFallbackRate);
        const char* sink = EnvValue("PULSE_SINK");
        pa_operation* operation = pa_context_get_sink_info_by_name(
            loop_.Context(), sink ? sink : "@DEFAULT_SINK@",
            [](pa_context*, const pa_sink_info* info, int last, void* data) {
                auto* query = static_cast<PulseQuery<int>*>(data);
                if (info && info->sample_spec.rate >= static_cast<std::uint32_t>(kMinOutputRate) &&
                    info->sample_spec.rate <= static_cast<std::uint32_t>(kHighestRate))
                    query->answer = static_cast<int>(info->sample_spec.rate);
                if (last) query->Finish();
            },
            &query);
        return query.Await(operation, deadline);
    }

    // Whether the server is PipeWire's for PulseAudio clients (it names
    // itself "PulseAudio (on PipeWire ...)").
    bool OnPipewire(PulseClock::time_point deadline) {
        PulseQuery<bool> query(loop_, false);
        pa_operation* operation = pa_context_get_server_info(
            loop_.Context(),
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* query = static_cast<PulseQuery<bool>*>(data);
                query->answer = info && info->server_name && std::strstr(info->server_name, "PipeWire");
                query->Finish();
            },
            &query);
        return query.Await(operation, deadline);
    }

    const std::chrono::milliseconds bound_;
    PulseLoop loop_;
    PulseStream stream_;
    PulseLoss loss_;
    LoopThread thread_;
    bool refused_ = false;
    int rate_ = kFallbackRate;
};

}  // namespace

std::unique_ptr<Output> CreatePulseOutput(std::chrono::milliseconds openBound) {
    return std::make_unique<PulseOutput>(openBound);
}

}  // namespace qv::dsound
