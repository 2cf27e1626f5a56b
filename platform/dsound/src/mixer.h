// The software mixer: sound data shared by a buffer and its duplicates, the
// voices that play it (one per buffer), and the mix of all of them.
#ifndef QV_DSOUND_MIXER_H
#define QV_DSOUND_MIXER_H

#include "wave_format.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::dsound {

struct SoundData {
    SampleFormat format;
    std::vector<BYTE> bytes;  // what Lock hands out; only the calling thread touches them
    std::uint32_t frames = 0; // whole frames in bytes
    // The frames as float planes (left, then right for two planes), which is
    // all the mixer reads. Replaced whole, under the mixer's lock, after an
    // Unlock; converted outside it.
    std::unique_ptr<float[]> samples;
};

// One buffer's playing state. Every field is guarded by the mixer's lock.
struct Voice {
    Voice* prev = nullptr;
    Voice* next = nullptr;
    SoundData* data = nullptr;  // fixed at creation
    std::uint64_t position = 0;       // in source frames, 32 fractional bits
    std::uint32_t frequency = 0;      // source frames per second
    float gainLeft = 1;
    float gainRight = 1;
    bool playing = false;
    bool looping = false;
    bool lost = false;
};

constexpr int kPositionBits = 32;

class Mixer {
public:
    Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Held only for short steps: flags, positions, linking a voice, or
    // swapping in converted samples; never for a copy or a conversion.
    std::mutex& mutex() { return mutex_; }

    void AttachLocked(Voice* voice);
    void DetachLocked(Voice* voice);
    template <class Function>
    void ForEachVoiceLocked(Function function) {
        for (Voice* voice = head_.next; voice != &head_; voice = voice->next) function(*voice);
    }
    void SetRateLocked(int rate) { rate_ = rate; }

    // Real-time: mixes every playing voice into frames stereo frames of out
    // (interleaved), clamped to full scale. Allocates nothing.
    void RenderRealtime(float* out, std::uint32_t frames) noexcept;

private:
    void MixVoiceLocked(Voice& voice, float* out, std::uint32_t frames) noexcept;

    std::mutex mutex_;
    Voice head_;  // sentinel of the ring of attached voices
    int rate_ = 48000;
};

}  // namespace qv::dsound

#endif
