// The software mixer: sound data shared by a buffer and its duplicates, the
// voices that play it (one per buffer), and the mix of all of them.
#ifndef QV_DSOUND_MIXER_H
#define QV_DSOUND_MIXER_H

#include "mixer/buffer_memory.h"
#include "mixer/sinc_kernel.h"
#include "mixer/wave_format.h"
#include "qv_product.h"

#include "mixer/pi_mutex.h"

#include <array>
#include <cstdint>
#include <memory>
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

// Output frames mixed at a time; the mix's timeline is cut into blocks of
// this many frames, and where each voice stood at the start of each of the
// last kHistoryBlocks blocks is kept, so that a span can be rendered again.
// A block holds three or four outputs of each row of a table of many phases
// (160 at 44100 Hz into 48000 Hz): the resampler loads a row once for all of
// them, and with half as many it loads a row for nearly every output.
constexpr std::uint32_t kBlockFrames = 512;
constexpr std::size_t kHistoryBlocks = 64;

// A sound cut off before its end (stopped, moved, released) fades out from
// where it was cut, over a few milliseconds, beside whatever the voice plays
// next, instead of dropping to silence in one sample.
struct Fade {
    std::uint64_t position = 0;  // in source frames, 32 fractional bits
    std::uint32_t done = 0;      // output frames of the fade rendered
    bool looping = false;
    bool active = false;
};
// A voice cut again while this many of its cuts still fade ends the one
// furthest faded at once.
constexpr std::size_t kFadesPerVoice = 3;

// What the render moves on of a voice, as it stood when a block began.
struct VoiceMark {
    std::uint64_t block = ~std::uint64_t{0};  // of the timeline; none yet
    std::uint64_t position = 0;
    bool playing = false;
    bool looping = false;
    bool fresh = false;
    bool fading = false;                       // any of fades
    std::array<Fade, kFadesPerVoice> fades{};  // as they stood, while fading
};

class Mixer;

// One buffer's playing state, guarded by the mixer's lock. Only the mixer
// writes it: a caller changes a voice through the mixer's operations, each a
// step of bounded length under the lock, and reads it here.
class Voice {
public:
    Voice() = default;
    // A buffer's voice over data, at the data's rate, stopped at its start.
    explicit Voice(SoundData* data) : data(data), frequency(data->format.rate) {}

    std::uint64_t Position() const { return position; }  // in source frames, 32 fractional bits
    std::uint32_t Frequency() const { return frequency; }
    bool Playing() const { return playing; }
    bool Looping() const { return looping; }
    bool Lost() const { return lost; }

private:
    friend class Mixer;
    // Only the mixer copies one (its own copy of a released buffer's voice).
    Voice(const Voice&) = default;
    Voice& operator=(const Voice&) = default;

    Voice* prev = nullptr;
    Voice* next = nullptr;
    SoundData* data = nullptr;    // fixed at creation
    std::uint64_t position = 0;   // in source frames, 32 fractional bits
    std::uint32_t frequency = 0;  // source frames per second
    float gainLeft = 1;
    float gainRight = 1;
    bool playing = false;
    bool looping = false;
    bool lost = false;
    // Looped when the output was lost: plays on from its start when the
    // output is back, unless it is stopped or released before.
    bool resume = false;
    // Started or moved at the frame rendered next: nothing of where it stands
    // has sounded yet, so cutting it there leaves nothing to fade.
    bool fresh = false;
    std::array<Fade, kFadesPerVoice> fades{};
    // The mixer's own copy of a released buffer's voice, kept while it may
    // still sound (see Mixer::DetachLocked); silent for good from silentSince.
    bool released = false;
    std::uint64_t silentSince = ~std::uint64_t{0};
    std::array<VoiceMark, kHistoryBlocks> marks;  // by block, modulo their count
};

// What a caller did to a voice: kept while the frames from its moment on may
// still be rendered again, so that a span rendered again has it too.
struct VoiceChange {
    enum Kind : std::uint8_t { kPlay, kStop, kSetPosition };
    static constexpr std::uint64_t kPending = ~std::uint64_t{0};

    Voice* voice = nullptr;
    Kind kind = kPlay;
    bool looping = false;         // kPlay
    bool fromStopped = false;     // kPlay: the caller found it stopped, at position
    std::uint64_t position = 0;   // kPlay from stopped, kSetPosition
    std::uint64_t at = kPending;  // the timeline's frame it took effect at; pending until rendered
};
constexpr std::size_t kMaxChanges = 64;

// A span rendered again: frames frames from timeline frame from, which ends
// where the render had got to.
struct Rerendered {
    std::uint64_t from = 0;
    std::uint32_t frames = 0;
};

constexpr int kPositionBits = 32;
// The slowest output the mixer renders to: its scratch area grows with the
// ratio of the fastest source to the output.
constexpr int kMinOutputRate = 8000;
constexpr std::uint32_t kMaxSourceRate = 200000;
// A cut fades out over this long (raised cosine).
constexpr int kFadeMicroseconds = product::kFadeUs;
// Released buffers whose sound the mixer keeps at once; one released past
// that while sounding is cut off in one sample, as it was queued.
constexpr std::size_t kReleasedVoices = 16;

struct ResampleLoops;

class Mixer {
public:
    Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // The callers' threads hold it only for steps of bounded length: the
    // operations below, linking a voice, the open locks of a buffer; never
    // for a copy into a buffer, nor to zero one while the output renders.
    // The render holds it while it mixes. mixer_bench's
    // BM_RenderBesideCallers shows the worst period with callers busy beside
    // the render: a long hold shows there as a period that long.
    PiMutex& mutex() { return mutex_; }

    // The bytes of released buffers the mixer no longer needs: the caller
    // declares it before taking the lock, so that they go after it is let go.
    struct Retired {
        std::array<std::shared_ptr<SoundData>, kReleasedVoices> data;
    };

    void AttachLocked(Voice* voice, Retired* retired = nullptr);
    // A voice goes (its buffer is released). Given the voice's bytes, a voice
    // that sounds, or may sound in a span rendered again, is kept as the
    // mixer's own copy holding them: its release takes effect where a Stop
    // would, and fades, and the copy and bytes go once nothing can render it
    // again (into retired, at a later AttachLocked or DetachLocked). Without
    // them, or past kReleasedVoices, what is queued of it is cut off.
    void DetachLocked(Voice* voice, const std::shared_ptr<SoundData>& data = nullptr, Retired* retired = nullptr);

    // A caller's Play, Stop or SetCurrentPosition. Each takes effect at the
    // next frame rendered, or, when the output renders again from an earlier
    // frame, from that frame. True when it changes what is heard.
    bool PlayLocked(Voice& voice, bool looping);
    bool StopLocked(Voice& voice);
    void SetPositionLocked(Voice& voice, std::uint64_t position);
    // A caller's pan and volume, and frequency: from the next frame rendered.
    void SetGainsLocked(Voice& voice, float left, float right);
    void SetFrequencyLocked(Voice& voice, std::uint32_t frequency);
    // The buffer is lost (made while the output is down, or a duplicate of a
    // lost one): it stops and is not mixed until it is restored.
    void LoseLocked(Voice& voice);
    // Restored: mixed again, its bytes as they are (zero until refilled).
    void RegainLocked(Voice& voice);
    // From here on nothing before the frame rendered next is rendered again
    // (the output reopened, or the voices were changed behind the history's back).
    void ForgetHistoryLocked();

    // The output went away: every voice is lost, and every buffer's bytes
    // are zeroed, except, when keepLoops, those of the voices that loop (and
    // are not being written to): these play on from their start once the
    // output is back. Nothing renders from here until OutputBackLocked, so
    // zeroing bytes under the lock keeps no render waiting.
    void OutputLostLocked(bool keepLoops);
    // The output renders again: a new stream, and the loops kept play on.
    void OutputBackLocked();
    // The voice no longer plays on after an outage (it was stopped or is
    // going away): its bytes go unless another voice plays them.
    void DropResumeLocked(Voice& voice);
    // A one-shot played while the output is down: lost at once, as if the
    // loss had found it playing.
    void CutOffLocked(Voice& voice);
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

    // Real-time: mixes every playing voice into the next frames stereo frames
    // of the timeline, interleaved in out and clamped to full scale; the mix
    // before the clamp also into unclamped, where given. Allocates nothing.
    void RenderRealtime(float* out, std::uint32_t frames, float* unclamped = nullptr) noexcept;
    // Real-time: renders again from timeline frame from (or the earliest
    // frame after it that can be) up to where the render had got to, at most
    // maxFrames frames into out: the voices as they were at that frame, with
    // every change made since taking effect there. The noise of a voice that
    // nobody changed comes out sample for sample as it did. Nothing to
    // render again when from is at or past the end.
    Rerendered RerenderRealtime(std::uint64_t from, float* out, std::uint32_t maxFrames) noexcept;
    // The next frame of the timeline to render.
    std::uint64_t RenderedTo();
    // Whether anything sounds from the next frame rendered on: a voice plays
    // or a cut still fades.
    bool SoundingLocked() const noexcept;

private:
    // Whether a voice other than this one still needs these bytes (it plays,
    // or plays on after the outage).
    bool BytesNeededLocked(const Voice& voice) const noexcept;
    // The bytes of a voice lost for good go, unless another voice needs
    // them; only while the output is down (else the loss under way does it).
    void LoseUnneededBytesLocked(const Voice& voice) noexcept;
    static void Stop(Voice& voice) noexcept;
    static bool WrapOrStop(Voice& voice, std::uint64_t& at, std::uint64_t end) noexcept;
    static std::uint32_t SoundingFrames(const Voice& voice, std::uint64_t at, std::uint64_t end, std::uint64_t step,
                                        std::uint32_t frames) noexcept;
    static bool AnyFade(const Voice& voice) noexcept;

    void RenderLocked(float* out, std::uint32_t frames, float* unclamped) noexcept;
    void MixSpanLocked(Voice& voice, float* out, std::uint64_t at, std::uint32_t frames) noexcept;
    void MarkLocked(std::uint64_t block) noexcept;
    // Back to where every voice stood at frame at; false when that is not known.
    bool RestoreLocked(std::uint64_t at) noexcept;
    void ApplyLocked(const VoiceChange& change) noexcept;
    // Mixes frames of the voices into a scratch area only to move them on.
    void SkipLocked(std::uint32_t frames) noexcept;
    void AddChangeLocked(const VoiceChange& change);

    void MixVoiceLocked(Voice& voice, float* out, std::uint32_t frames) noexcept;
    void MixSoundLocked(Voice& voice, float* out, std::uint32_t frames) noexcept;
    void MixFadeLocked(Voice& voice, Fade& fade, float* out, std::uint32_t frames) noexcept;
    // The voice's sound where it stands starts to fade out.
    void CutLocked(Voice& voice) noexcept;
    // The earliest block start a span rendered again can go back to.
    std::uint64_t ReachLocked() const noexcept;
    bool MaySoundLocked(const Voice& voice) const noexcept;
    void RetireLocked(Retired& retired) noexcept;
    // On the grid of a table's phases (or, at the device's rate, of whole
    // frames); false when the voice's ratio has no table.
    bool MixExactLocked(Voice& voice, float* out, std::uint32_t frames) noexcept;
    void MixAnyRatioLocked(Voice& voice, float* out, std::uint32_t frames) noexcept;
    void FillSourceLocked(const SoundData& data, std::int64_t first, std::size_t count, bool looping) noexcept;
    const PolyphaseTable* FindTableLocked(std::uint32_t source) const noexcept;

    PiMutex mutex_;
    Voice head_;                    // sentinel of the ring of attached voices
    std::uint64_t renderedTo_ = 0;  // the timeline: frames rendered since the mixer was made
    // Nothing before this frame is rendered again.
    std::uint64_t floor_ = 0;
    bool down_ = false;  // between OutputLostLocked and OutputBackLocked
    // The callers' changes, oldest first, while they may still be rendered again.
    std::array<VoiceChange, kMaxChanges> changes_;
    std::size_t changeCount_ = 0;
    std::array<float, 2 * kBlockFrames> skipped_;  // what SkipLocked mixes
    std::array<float, 2 * kBlockFrames> fadeMix_;  // a fade before its gain
    int rate_ = 48000;
    std::vector<float> fade_;  // the gain of a fade, frame by frame, at rate_
    struct Released {
        Voice voice;
        std::shared_ptr<SoundData> data;  // null: the slot is free
    };
    std::array<Released, kReleasedVoices> released_;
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

// The bytes of a lost buffer are gone: all of them become zero, except those
// of locks still open, which their writer owns until its Unlock zeroes them.
void LoseBytesLocked(SoundData& data);

}  // namespace qv::dsound

#endif
