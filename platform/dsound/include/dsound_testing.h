// Test hooks of the sound layer: script what DirectSoundCreate returns, or
// make a real device whose output the test pulls by hand (no sound card).
#ifndef QV_DSOUND_TESTING_H
#define QV_DSOUND_TESTING_H

#include "dsound.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace qv::testing {
// Replaces what DirectSoundCreate does; null restores the real device.
using DirectSoundFactory = std::function<HRESULT(LPDIRECTSOUND* device)>;
void SetDirectSoundFactory(DirectSoundFactory factory);

// The output of a pull device: the test renders the mix itself.
class PullOutput {
public:
    // Renders frames stereo float frames (interleaved L, R) into out. While
    // the output is closed or gone the frames are silence.
    virtual void Render(float* out, std::uint32_t frames) = 0;
    // Render, and the mix before its clamp to full scale into unclamped.
    virtual void RenderUnclamped(float* out, float* unclamped, std::uint32_t frames) = 0;
    // Renders again, as an output that rewrites its queue does, the last
    // frames frames rendered, or fewer where the mix's history does not reach
    // so far back: into out, the last of them from out[0] on. How many.
    virtual std::uint32_t RenderAgain(float* out, std::uint32_t frames) = 0;
    // How many times the callers' changes asked the output to render again.
    virtual int Changes() const = 0;
    // false: the output goes away (as when the sound server dies) and every
    // reopen fails; true: it can be opened again.
    virtual void SetAvailable(bool available) = 0;
    // How many times the device has tried to open this output.
    virtual int OpenAttempts() const = 0;

protected:
    ~PullOutput() = default;
};

// A real device mixing at rate Hz into a pull output, which stays valid
// while the device or any of its buffers lives.
HRESULT CreatePullDevice(int rate, LPDIRECTSOUND* device, PullOutput** output);

// The least time between two tries to reopen a lost output (default 250 ms).
void SetReopenInterval(LPDIRECTSOUND device, std::chrono::milliseconds interval);

// Makes a pull device watch its output as a real device does: a thread of
// its own notices a loss and reopens the output when it can, and the loops
// that the loss cut off play on once it is back. Until then a pull device
// reopens only when a call finds its output lost.
void WatchOutput(LPDIRECTSOUND device);

// Asks the device's watcher to look now; true once the output is up, false
// if it is still down after timeout.
bool WaitForOutput(LPDIRECTSOUND device, std::chrono::milliseconds timeout);
}  // namespace qv::testing

#endif
