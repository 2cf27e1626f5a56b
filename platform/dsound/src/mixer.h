// The software mixer: sound data shared by a buffer and its duplicates, the
// voices that play it (one per buffer), and the mix of all of them.
#ifndef QV_DSOUND_MIXER_H
#define QV_DSOUND_MIXER_H

#include "buffer_memory.h"
#include "sinc_kernel.h"
#include "wave_format.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv::dsound {

// Frames [begin, end) of a sound.
struct FrameRange {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// A Lock not yet unlocked: the frames its one or two regions touch.
struct OpenLock {
    std::size_t offset = 0;  // of the first region, in bytes: how its Unlock finds it
    FrameRange regions[2];
    std::uint32_t bytes[2] = {};  // the regions' lengths; the second starts at byte 0
    bool lost = false;            // the buffer was lost meanwhile: its Unlock zeroes the regions
};

constexpr int kMaxOpenLocks = 8;

struct SoundData {
    SampleFormat format;
    // The buffer's one copy of its bytes, as the caller wrote them: Lock hands
    // them out and the mixer converts them to float as it plays them.
    BufferMemory bytes;
    std::uint32_t frames = 0;  // whole frames in bytes
    // The caller writes into open locks with no lock of ours held, so the
    // mixer reads none of their frames (it plays silence there) until their
    // Unlock: a render never races a write. Guarded by the mixer's lock.
    std::array<OpenLock, kMaxOpenLocks> openLocks;
    int openLockCount = 0;
    // A loss left the bytes in place for a voice that plays on once the
    // output is back (Voice::resume). Guarded by the mixer's lock.
    bool kept = false;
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
    // Looped when the output was lost: plays on from its start when the
    // output is back, unless it is stopped or released before.
    bool resume = false;
};

constexpr int kPositionBits = 32;
// The slowest output the mixer renders to: its scratch area grows with the
// ratio of the fastest source to the output.
constexpr int kMinOutputRate = 8000;
constexpr std::uint32_t kMaxSourceRate = 200000;

struct ResampleLoops;

class Mixer {
public:
    Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Held only for short steps: flags, positions, linking a voice, the open
    // locks of a buffer; never for a copy into a buffer.
    std::mutex& mutex() { return mutex_; }

    void AttachLocked(Voice* voice);
    void DetachLocked(Voice* voice);
    template <class Function>
    void ForEachVoiceLocked(Function function) {
        for (Voice* voice = head_.next; voice != &head_; voice = voice->next) function(*voice);
    }
    // Mixes at rate from now on (kMinOutputRate or more), with a scratch area
    // and the polyphase tables of the usual source rates (and of the rates
    // PrepareRate added) made for it outside the lock. False when there is no
    // memory for it.
    bool SetRate(int rate);
    // A buffer at source Hz is coming: where its ratio to the mixer's rate
    // has no table yet and needs few enough phases, one is made (outside the
    // lock) for the last few such rates. Without one it is mixed all the
    // same, only slower.
    void PrepareRate(std::uint32_t source);

    // Real-time: mixes every playing voice into frames stereo frames of out
    // (interleaved), clamped to full scale. Allocates nothing.
    void RenderRealtime(float* out, std::uint32_t frames) noexcept;

private:
    void MixVoiceLocked(Voice& voice, float* out, std::uint32_t frames) noexcept;
    // On the grid of a table's phases (or, at the device's rate, of whole
    // frames); false when the voice's ratio has no table.
    bool MixExactLocked(Voice& voice, float* out, std::uint32_t frames) noexcept;
    void MixAnyRatioLocked(Voice& voice, float* out, std::uint32_t frames) noexcept;
    void FillSourceLocked(const SoundData& data, std::int64_t first, std::size_t count, bool looping) noexcept;
    const PolyphaseTable* FindTableLocked(std::uint32_t source) const noexcept;

    std::mutex mutex_;
    Voice head_;  // sentinel of the ring of attached voices
    int rate_ = 48000;
    // Float source frames of the voice being mixed, left plane then right,
    // each of scratchFrames_: enough for one block at the widest kernel.
    std::vector<float> scratch_;
    std::size_t scratchFrames_ = 0;
    // Exact polyphase tables for the usual source rates into rate_.
    std::vector<PolyphaseTable> tables_;
    // Tables for the other rates that buffers came in, the oldest replaced first.
    static constexpr std::size_t kPreparedRates = 4;
    std::array<PolyphaseTable, kPreparedRates> prepared_;
    std::size_t preparedCount_ = 0;
    std::size_t preparedNext_ = 0;
    const ResampleLoops* loops_;  // the resampler's loops for this processor
};

}  // namespace qv::dsound

#endif
