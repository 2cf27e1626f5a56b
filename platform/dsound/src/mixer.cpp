/*
 * Renders voices into a block of interleaved stereo floats. The block is cleared, then under the
 * mutex each voice in the ring around head_ that is playing and not lost adds its sound, and the
 * sum is clamped at the end. A voice walks its source in 32.32 fixed point. Frames that line up
 * with the output are copied, slower or equal rates go through the kernel's phase table, and
 * faster ones through a widened kernel. Linking and unlinking voices expects the caller to hold
 * the same mutex.
 */
#include "mixer.h"

#include "sinc_kernel.h"

#include <algorithm>
#include <cmath>

namespace qv::dsound {
namespace {

// The top kPhaseBits of a position's fraction pick the kernel phase; the bits left over blend
// within it.
constexpr int kFractionBits = kPositionBits - SincKernel::kPhaseBits;
constexpr std::uint32_t kFractionMask = (1u << kFractionBits) - 1;
constexpr std::uint64_t kOne = std::uint64_t{1} << kPositionBits;

// Frame index of a window tap: looping sounds wrap, others see silence
// outside their frames (-1).
std::int64_t TapFrame(std::int64_t frame, std::int64_t frames, bool looping) {
    if (looping) {
        // The remainder keeps the dividend's sign: in a loop of 100 frames, -1 stays -1 and
        // becomes 99 below. frames must not be zero.
        frame %= frames;
        return frame < 0 ? frame + frames : frame;
    }
    return frame >= 0 && frame < frames ? frame : -1;
}

float Dot(const float* a, const float* b, int count) {
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

// For mono, right equals left, which lets InterpolateUp reuse the first sum.
struct Planes {
    const float* left;
    const float* right;
    std::int64_t frames;
    bool looping;
};

// Up or same rate: one kernel phase interpolated from the table.
void InterpolateUp(const Planes& in, std::uint64_t position, float* left, float* right) {
    constexpr int kTaps = SincKernel::kTaps;
    const SincKernel& kernel = SincKernel::Get();
    const std::uint32_t fraction = static_cast<std::uint32_t>(position);
    const int phase = static_cast<int>(fraction >> kFractionBits);
    const float a = static_cast<float>(fraction & kFractionMask) * (1.0f / (kFractionMask + 1.0f));
    const float* base = kernel.Phase(phase);
    const float* delta = kernel.Delta(phase);
    float coefficients[kTaps];
#pragma omp simd
    for (int t = 0; t < kTaps; ++t) coefficients[t] = base[t] + a * delta[t];

    // Tap kHalfTaps - 1 falls on the position's whole frame: at 10.25 that is frame 10, and the
    // next tap is 11.
    const std::int64_t first = static_cast<std::int64_t>(position >> kPositionBits) - SincKernel::kHalfTaps + 1;
    if (first >= 0 && first + kTaps <= in.frames) {
        *left = Dot(coefficients, in.left + first, kTaps);
        *right = in.right == in.left ? *left : Dot(coefficients, in.right + first, kTaps);
        return;
    }
    float windowLeft[kTaps], windowRight[kTaps];
    for (int t = 0; t < kTaps; ++t) {
        const std::int64_t frame = TapFrame(first + t, in.frames, in.looping);
        windowLeft[t] = frame < 0 ? 0.0f : in.left[frame];
        windowRight[t] = frame < 0 ? 0.0f : in.right[frame];
    }
    *left = Dot(coefficients, windowLeft, kTaps);
    *right = Dot(coefficients, windowRight, kTaps);
}

// Down: the kernel widened by source / device rate, so its cut-off falls at
// the device's Nyquist frequency.
void InterpolateDown(const Planes& in, std::uint64_t position, double scale, float* left, float* right) {
    const SincKernel& kernel = SincKernel::Get();
    const double at = static_cast<double>(position) / kOne;
    // At 96000 Hz into 48000, scale is 0.5, so the window reaches twice kHalfTaps source frames
    // each way.
    const double reach = SincKernel::kHalfTaps / scale;
    const std::int64_t first = static_cast<std::int64_t>(std::floor(at - reach)) + 1;
    const std::int64_t last = static_cast<std::int64_t>(std::floor(at + reach));
    float sumLeft = 0, sumRight = 0, weights = 0;
    for (std::int64_t j = first; j <= last; ++j) {
        const float weight = kernel.At((static_cast<double>(j) - at) * scale);
        // Counted before the silent frames are skipped; otherwise the division below would boost a
        // one-shot's first and last frames.
        weights += weight;
        const std::int64_t frame = TapFrame(j, in.frames, in.looping);
        if (frame < 0) continue;
        sumLeft += weight * in.left[frame];
        sumRight += weight * in.right[frame];
    }
    const float norm = weights > 0 ? 1.0f / weights : 0.0f;
    *left = sumLeft * norm;
    *right = sumRight * norm;
}

}  // namespace

Mixer::Mixer() { head_.prev = head_.next = &head_; }

void Mixer::AttachLocked(Voice* voice) {
    // Links at the tail, so voices mix in the order they were attached. The voice must not be in
    // the ring already.
    voice->prev = head_.prev;
    voice->next = &head_;
    head_.prev->next = voice;
    head_.prev = voice;
}

void Mixer::DetachLocked(Voice* voice) {
    // A null next marks a voice outside the ring, so detaching twice does nothing.
    if (!voice->next) return;
    voice->prev->next = voice->next;
    voice->next->prev = voice->prev;
    voice->prev = voice->next = nullptr;
}

void Mixer::RenderRealtime(float* out, std::uint32_t frames) noexcept {
    std::fill(out, out + 2 * static_cast<std::size_t>(frames), 0.0f);
    {
        std::lock_guard lock(mutex_);
        for (Voice* voice = head_.next; voice != &head_; voice = voice->next) {
            if (voice->playing && !voice->lost) MixVoiceLocked(*voice, out, frames);
        }
    }
    // Clamped only once all voices are summed: 0.8 + 0.7 - 0.9 must give 0.6, not 0.1.
    for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(frames); ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

void Mixer::MixVoiceLocked(Voice& voice, float* out, std::uint32_t frames) noexcept {
    const SoundData& data = *voice.data;
    // No frames would make end zero, and the wrap below would divide by it; a zero frequency would
    // never advance.
    if (data.frames == 0 || !data.samples || voice.frequency == 0) {
        voice.playing = false;
        voice.position = 0;
        return;
    }
    const float* left = data.samples.get();
    const Planes in{left, data.format.planes == 2 ? left + data.frames : left, data.frames, voice.looping};
    const std::uint64_t end = static_cast<std::uint64_t>(data.frames) << kPositionBits;
    const std::uint64_t rate = static_cast<std::uint64_t>(rate_);
    // Rounded 32.32 step: the pitch is exact to well under a part per million.
    const std::uint64_t step = ((static_cast<std::uint64_t>(voice.frequency) << kPositionBits) + rate / 2) / rate;
    const double downScale = static_cast<double>(rate_) / voice.frequency;
    const float gainLeft = voice.gainLeft, gainRight = voice.gainRight;

    // The end is tested before the frame count, so a one-shot that finishes exactly with the block
    // stops in this call.
    for (std::uint32_t k = 0;; ++k) {
        if (voice.position >= end) {
            if (!voice.looping) {
                // A one-shot that has played to its end stops and rewinds.
                voice.playing = false;
                voice.position = 0;
                return;
            }
            // A step can pass a short loop's end more than once: with 2 frames, 5.5 becomes 1.5,
            // fraction kept.
            voice.position %= end;
        }
        if (k == frames) return;
        float l, r;
        // With a step of exactly one frame the fraction never changes, so a voice on whole frames
        // stays on this copy.
        if (step == kOne && static_cast<std::uint32_t>(voice.position) == 0) {
            const std::size_t frame = static_cast<std::size_t>(voice.position >> kPositionBits);
            l = in.left[frame];
            r = in.right[frame];
        } else if (step <= kOne) {
            InterpolateUp(in, voice.position, &l, &r);
        } else {
            InterpolateDown(in, voice.position, downScale, &l, &r);
        }
        out[2 * k] += l * gainLeft;
        out[2 * k + 1] += r * gainRight;
        voice.position += step;
    }
}

}  // namespace qv::dsound
