// Where the mix goes: a small interface over the audio backends.
#ifndef QV_DSOUND_OUTPUT_H
#define QV_DSOUND_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <memory>

namespace qv::dsound {

class RenderSource {
public:
    // Real-time: fills frames interleaved stereo float frames.
    virtual void RenderRealtime(float* out, std::uint32_t frames) noexcept = 0;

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
};

// A sound server that has not answered an open within this long counts as
// no device.
inline constexpr std::chrono::milliseconds kSdlOpenBound{4000};

// Frames per period on SDL's native PipeWire driver, at rate. That driver
// hands over one period per cycle of the server's graph, and the graph runs
// at the shortest latency any of its streams asks for: so the period is the
// cycle the output asks for. PipeWire's default quantum, 1024 frames (a
// shorter cycle misses deadlines on a busy machine, and then the sound
// drops out), unless the user's PIPEWIRE_LATENCY ("frames/rate", passed
// here, may be null) names another.
int PipewirePeriodFrames(const char* userLatency, int rate);

// The default playback device of the system's sound server. Its thread is
// scheduled in real time where that is granted, and then renders short
// periods and queues less at the server; else it queues deeper and says why
// on stderr, once.
std::unique_ptr<Output> CreateSdlOutput(std::chrono::milliseconds openBound = kSdlOpenBound);

}  // namespace qv::dsound

#endif
