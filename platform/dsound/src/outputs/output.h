// Where the mix goes: a small interface over the audio backends.
#ifndef QV_DSOUND_OUTPUT_H
#define QV_DSOUND_OUTPUT_H

#include "mixer/mixer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qv::dsound {

// The mix, on a timeline of frames that only the output moves on.
class RenderSource {
public:
    // Real-time: the next frames frames, interleaved stereo float (and the
    // mix before its clamp to full scale into unclamped, where not null).
    virtual void RenderRealtime(float* out, std::uint32_t frames, float* unclamped) noexcept = 0;
    // Real-time: renders again from timeline frame from (or the earliest
    // frame after it that can be) up to the next frame to render, at most
    // maxFrames frames: what was rendered there, with every change made
    // since taking effect at that frame (Mixer::RerenderRealtime).
    // A source that keeps no history has nothing to render again.
    virtual Rerendered RerenderRealtime(std::uint64_t from, float* out, std::uint32_t maxFrames) noexcept {
        (void)from, (void)out, (void)maxFrames;
        return {RenderedTo(), 0};
    }
    // The next frame of the timeline to render.
    virtual std::uint64_t RenderedTo() noexcept { return 0; }
    // Real-time: whether anything sounds from the next frame rendered on. An
    // output may rest while nothing does; a source that cannot tell always
    // sounds.
    virtual bool SoundingRealtime() noexcept { return true; }
    // The open output noticed that it went away (its server or device did):
    // from its own thread, at once, so that nobody has to keep asking.
    virtual void OutputGone() noexcept {}

protected:
    ~RenderSource() = default;
};

class Output {
public:
    virtual ~Output() = default;
    // Opens the output and starts pulling from source; false when there is
    // no output to open. Never blocks for ever.
    virtual bool Open(RenderSource& source) = 0;
    // Stops pulling; after it returns source is no longer called.
    virtual void Close() = 0;
    // Whether the open output has gone away. Open, Close and IsLost come
    // from any thread, one at a time: the devices serialise them.
    virtual bool IsLost() = 0;
    // Of the open output: frames per second and frames per period.
    virtual int Rate() const = 0;
    virtual int PeriodFrames() const = 0;
    // A caller changed what is heard: an output that rewrites its queue
    // renders it again from the earliest frame it still can, and one that
    // rests wakes. From any thread at any time; returns at once.
    virtual void Changed() noexcept {}
    // Whether the open output tells its source when it goes away
    // (RenderSource::OutputGone); else it must be asked (IsLost).
    virtual bool TellsLoss() const { return false; }
    // The last Open failed because nothing listens where the sound server
    // would (rather than a server that did not answer in time).
    virtual bool NoServer() const { return false; }
};

// A sound server that has not answered an open within this long counts as
// no device.
inline constexpr std::chrono::milliseconds kOpenBound{4000};

// Frames per period on SDL's native PipeWire driver, at rate. That driver
// hands over one period per cycle of the server's graph, and the graph runs
// at the shortest latency any of its streams asks for: so the period is the
// cycle the output asks for. PipeWire's default quantum, 1024 frames (a
// shorter cycle misses deadlines on a busy machine, and then the sound
// drops out), unless the user's PIPEWIRE_LATENCY ("frames/rate", passed
// here, may be null) names another.
int PipewirePeriodFrames(const char* userLatency, int rate);

// What SDL's native PipeWire driver is told of the stream (PIPEWIRE_PROPS):
// the program's id and icon, and role, where it is not empty; else no role,
// not even the one that driver names by itself.
std::string PipewireStreamProps(const char* role);

// The default playback device of the system's sound server. Its thread is
// scheduled in real time where that is granted, and then renders short
// periods and queues less at the server; else it queues deeper and says why
// on stderr, once.
std::unique_ptr<Output> CreateSdlOutput(std::chrono::milliseconds openBound = kOpenBound);

// A stream of the PulseAudio-protocol sound server (PulseAudio, or
// PipeWire's server for its clients) that keeps a deep queue and renders it
// again from just ahead of where the server reads when a caller changes what
// is heard. While nothing sounds it rests: the stream corks, and asks the
// server nothing until a caller's change wakes it. It tells its loss. Its
// thread takes real time as SDL's output does.
std::unique_ptr<Output> CreatePulseOutput(std::chrono::milliseconds openBound = kOpenBound);

// What a real device plays through: SDL where the user chose one of its
// drivers (SDL_AUDIODRIVER), else the sound server's own stream, else, where
// no such server listens, SDL (ALSA and the rest), which it says once on
// stderr where SDL plays. A server that played and goes away is one line on
// stderr, and its coming back another, however often the device tries to
// open meanwhile (ALSA's own errors are quieted).
std::unique_ptr<Output> CreateDefaultOutput(std::chrono::milliseconds openBound = kOpenBound);

}  // namespace qv::dsound

#endif
