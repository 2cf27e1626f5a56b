#include "mixer/mixer.h"

#include "latency_trace.h"
#include "mixer/resample.h"
#include "mixer/sinc_kernel.h"

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::dsound {
namespace {

constexpr std::uint64_t kOne = std::uint64_t{1} << kPositionBits;
// The source rates that files come in: each has an exact polyphase table.
constexpr std::uint32_t kTabledRates[] = {8000,  11025, 12000, 16000, 22050,  24000, 32000,
                                          44100, 48000, 88200, 96000, 176400, 192000};

// Source frames a block may need at rate: the block's frames times the
// widest ratio, and the widened kernel's reach on both sides (with the
// tables' padding).
std::size_t ScratchFramesFor(int rate) {
    const double ratio = std::max(1.0, static_cast<double>(kMaxSourceRate) / rate);
    const auto reach =
        static_cast<std::size_t>(std::ceil(SincKernel::kHalfTaps * ratio)) + 2 * PolyphaseTable::kPad + 2;
    return static_cast<std::size_t>(std::ceil(kBlockFrames * ratio)) + 2 * reach + 4;
}

// The mix clamped to full scale, four samples an instruction where the
// processor has them (a plain clamp compiles to compares and blends).
void ClampToFullScale(float* out, std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(1.0f);
    for (; i + 4 <= count; i += 4) _mm_storeu_ps(out + i, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(out + i), low), high));
#endif
    for (; i < count; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

// The gain of each frame of a fade at rate: a raised cosine from just below
// 1 to just above 0 over kFadeMicroseconds. Its slope is gentlest where the
// sound is loudest, so the fade adds no step larger than the sound's own.
std::vector<float> FadeFor(int rate) {
    const auto frames = static_cast<std::size_t>(static_cast<std::int64_t>(rate) * kFadeMicroseconds / 1000000);
    std::vector<float> gain(frames);
    for (std::size_t k = 0; k < frames; ++k)
        gain[k] = static_cast<float>(
            0.5 * (1 + std::cos(M_PI * static_cast<double>(k + 1) / static_cast<double>(frames + 1))));
    return gain;
}

void ZeroFrames(float* left, float* right, std::size_t count) {
    std::fill_n(left, count, 0.0f);
    if (right) std::fill_n(right, count, 0.0f);
}

// Converts frames [begin, end) of data into the planes from left (and
// left + stride), leaving zeros where an open lock may be writing.
void ConvertReadableLocked(const SoundData& data, std::uint32_t begin, std::uint32_t end, float* left,
                           std::size_t stride) {
    const SampleFormat& format = data.format;
    float* right = format.planes == 2 ? left + stride : nullptr;
    if (data.openLockCount == 0) {
        ConvertFrames(format, data.bytes.data() + static_cast<std::size_t>(begin) * format.blockAlign, end - begin,
                      left, stride);
        return;
    }
    const std::uint32_t start = begin;
    while (begin < end) {
        std::uint32_t stop = end;
        bool locked = false;
        for (int i = 0; i < data.openLockCount; ++i) {
            for (const FrameRange& region : data.openLocks[static_cast<std::size_t>(i)].regions) {
                if (region.begin >= region.end) continue;
                if (region.begin <= begin && begin < region.end) {
                    locked = true;
                    stop = std::min(stop, region.end);
                } else if (region.begin > begin) {
                    stop = std::min(stop, region.begin);
                }
            }
        }
        const std::size_t at = begin - start;
        if (locked) {
            ZeroFrames(left + at, right ? right + at : nullptr, stop - begin);
        } else {
            ConvertFrames(format, data.bytes.data() + static_cast<std::size_t>(begin) * format.blockAlign, stop - begin,
                          left + at, stride);
        }
        begin = stop;
    }
}

}  // namespace

bool Mixer::AnyFade(const Voice& voice) noexcept {
    for (const Fade& fade : voice.fades)
        if (fade.active) return true;
    return false;
}

void Mixer::Stop(Voice& voice) noexcept {
    voice.playing = false;
    voice.position = 0;
}

// At or past a sound's end (at and end in the same units): a loop wraps to
// its start, a one-shot stops and rewinds. False when it stopped.
bool Mixer::WrapOrStop(Voice& voice, std::uint64_t& at, std::uint64_t end) noexcept {
    if (at < end) return true;
    if (!voice.looping) {
        Stop(voice);
        return false;
    }
    at %= end;
    return true;
}

// How many of frames output frames a voice at at (stepping by step towards
// end) sounds: a loop all of them, a one-shot until its end.
std::uint32_t Mixer::SoundingFrames(const Voice& voice, std::uint64_t at, std::uint64_t end, std::uint64_t step,
                                    std::uint32_t frames) noexcept {
    if (voice.looping) return frames;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, (end - at + step - 1) / step));
}

Mixer::Mixer() : loops_(&BestResampleLoops()) {
    head_.prev = head_.next = &head_;
    // The tables wait for the device's rate; until then every ratio mixes
    // without one.
    try {
        scratchFrames_ = ScratchFramesFor(rate_);
        scratch_.resize(2 * scratchFrames_);
        fade_ = FadeFor(rate_);
    } catch (const std::bad_alloc&) {
        scratchFrames_ = 0;  // every voice stops: nothing to mix with
    }
}

void Mixer::AttachLocked(Voice* voice, Retired* retired) {
    if (retired) RetireLocked(*retired);
    voice->prev = head_.prev;
    voice->next = &head_;
    head_.prev->next = voice;
    head_.prev = voice;
}

void Mixer::DetachLocked(Voice* voice, const std::shared_ptr<SoundData>& data, Retired* retired) {
    if (!voice->next) return;
    if (retired) RetireLocked(*retired);
    Released* slot = nullptr;
    if (data && data.get() == voice->data && MaySoundLocked(*voice)) {
        for (Released& free : released_) {
            if (!free.data) {
                slot = &free;
                break;
            }
        }
    }
    if (slot) {
        // The copy takes the voice's place in the mix (the order of the sum
        // stays), its history and its changes, and is stopped as a caller
        // would stop it.
        Voice& copy = slot->voice;
        copy = *voice;
        copy.released = true;
        copy.silentSince = ~std::uint64_t{0};
        slot->data = data;
        for (std::size_t i = 0; i < changeCount_; ++i) {
            if (changes_[i].voice == voice) changes_[i].voice = &copy;
        }
        copy.prev->next = &copy;
        copy.next->prev = &copy;
        voice->prev = voice->next = nullptr;
        const VoiceChange change{&copy, VoiceChange::kStop};
        AddChangeLocked(change);
        ApplyLocked(change);
        return;
    }
    // Gone from the frames rendered again too: what is queued of it is cut off.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < changeCount_; ++i) {
        if (changes_[i].voice != voice) changes_[kept++] = changes_[i];
    }
    changeCount_ = kept;
    voice->prev->next = voice->next;
    voice->next->prev = voice->prev;
    voice->prev = voice->next = nullptr;
}

bool Mixer::SetRate(int rate) {
    if (rate < kMinOutputRate) return false;
    std::array<std::uint32_t, kPreparedRates> preparedRates{};
    std::size_t preparedCount = 0;
    {
        // An output reopened at the rate it had keeps what was made for it.
        std::lock_guard lock(mutex_);
        if (rate == rate_ && !tables_.empty() && scratchFrames_ != 0) return true;
        for (; preparedCount < preparedCount_; ++preparedCount)
            preparedRates[preparedCount] = prepared_[preparedCount].sourceRate;
    }
    const std::size_t frames = ScratchFramesFor(rate);
    std::vector<float> fresh;
    std::vector<float> fade;
    std::vector<PolyphaseTable> tables;
    try {
        fresh.resize(2 * frames);
        tables.reserve(std::size(kTabledRates));
        fade = FadeFor(rate);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::uint32_t source : kTabledRates) {
        PolyphaseTable table;
        // Without one a ratio is still mixed, only slower.
        if (source != static_cast<std::uint32_t>(rate) && BuildPolyphaseTable(source, rate, &table)) {
            tables.push_back(std::move(table));
        }
    }
    std::array<PolyphaseTable, kPreparedRates> prepared;
    std::size_t count = 0;
    for (std::size_t i = 0; i < preparedCount; ++i) {
        if (BuildPolyphaseTable(preparedRates[i], rate, &prepared[count])) ++count;
    }
    {
        std::lock_guard lock(mutex_);
        rate_ = rate;
        scratch_.swap(fresh);
        scratchFrames_ = frames;
        fade_.swap(fade);
        tables_.swap(tables);
        prepared_.swap(prepared);
        preparedCount_ = count;
        preparedNext_ = 0;
    }
    return true;  // the old scratch and tables go here, outside the lock
}

void Mixer::PrepareRate(std::uint32_t source) {
    std::uint32_t device = 0;
    {
        std::lock_guard lock(mutex_);
        if (source == static_cast<std::uint32_t>(rate_) || FindTableLocked(source)) return;
        device = static_cast<std::uint32_t>(rate_);
    }
    PolyphaseTable table;
    if (!BuildPolyphaseTable(source, device, &table)) return;  // too many phases for a table
    PolyphaseTable replaced;
    {
        std::lock_guard lock(mutex_);
        // The rate changed meanwhile (SetRate made the prepared tables anew), or another made it.
        if (device != static_cast<std::uint32_t>(rate_) || FindTableLocked(source)) return;
        const std::size_t slot = preparedCount_ < kPreparedRates ? preparedCount_++ : preparedNext_++ % kPreparedRates;
        replaced = std::move(prepared_[slot]);
        prepared_[slot] = std::move(table);
    }
}  // what it replaced goes here, outside the lock

const PolyphaseTable* Mixer::FindTableLocked(std::uint32_t source) const noexcept {
    for (const PolyphaseTable& table : tables_) {
        if (table.sourceRate == source) return &table;
    }
    for (std::size_t i = 0; i < preparedCount_; ++i) {
        if (prepared_[i].sourceRate == source) return &prepared_[i];
    }
    return nullptr;
}

std::uint64_t Mixer::RenderedTo() {
    std::lock_guard lock(mutex_);
    return renderedTo_;
}

bool Mixer::SoundingLocked() const noexcept {
    for (const Voice* voice = head_.next; voice != &head_; voice = voice->next)
        if (voice->playing || (!voice->lost && AnyFade(*voice))) return true;
    return false;
}

std::uint64_t Mixer::ReachLocked() const noexcept {
    const std::uint64_t block = renderedTo_ / kBlockFrames;
    const std::uint64_t oldest = block + 2 > kHistoryBlocks ? block + 2 - kHistoryBlocks : 0;
    return std::max(oldest, floor_ / kBlockFrames) * kBlockFrames;
}

// Whether a voice sounds, or sounds in a span that can still be rendered again.
bool Mixer::MaySoundLocked(const Voice& voice) const noexcept {
    if (voice.lost) return false;
    if (voice.playing || AnyFade(voice)) return true;
    const std::uint64_t reach = ReachLocked();
    for (std::size_t i = 0; i < changeCount_; ++i) {
        const VoiceChange& change = changes_[i];
        if (change.voice == &voice && (change.at == VoiceChange::kPending || change.at >= reach)) return true;
    }
    for (const VoiceMark& mark : voice.marks) {
        if (mark.block != ~std::uint64_t{0} && mark.block * kBlockFrames >= reach && (mark.playing || mark.fading))
            return true;
    }
    return false;
}

// A released voice's copy goes once it is silent and no span rendered again
// can reach back to where it still sounded.
void Mixer::RetireLocked(Retired& retired) noexcept {
    const std::uint64_t reach = ReachLocked();
    for (std::size_t slot = 0; slot < kReleasedVoices; ++slot) {
        Released& released = released_[slot];
        if (!released.data) continue;
        Voice& voice = released.voice;
        if (!voice.lost && (voice.playing || AnyFade(voice) || voice.silentSince > reach)) continue;
        bool changing = false;
        for (std::size_t i = 0; i < changeCount_; ++i) {
            const VoiceChange& change = changes_[i];
            if (change.voice == &voice && !voice.lost && (change.at == VoiceChange::kPending || change.at > reach))
                changing = true;
        }
        if (changing) continue;
        // Its changes left are in the marks of every block that can be
        // rendered again; the slot is used again.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < changeCount_; ++i) {
            if (changes_[i].voice != &voice) changes_[kept++] = changes_[i];
        }
        changeCount_ = kept;
        voice.prev->next = voice.next;
        voice.next->prev = voice.prev;
        voice.prev = voice.next = nullptr;
        retired.data[slot] = std::move(released.data);
    }
}

void Mixer::RenderRealtime(float* out, std::uint32_t frames, float* unclamped) noexcept {
    std::lock_guard lock(mutex_);
    // What the callers changed since the last render takes effect here.
    for (std::size_t i = 0; i < changeCount_; ++i) {
        if (changes_[i].at == VoiceChange::kPending) changes_[i].at = renderedTo_;
    }
    RenderLocked(out, frames, unclamped);
}

// Mixes the voices from renderedTo_ on, block by block of the timeline, and
// marks where each voice stood as each block begins.
void Mixer::RenderLocked(float* out, std::uint32_t frames, float* unclamped) noexcept {
    std::fill(out, out + 2 * static_cast<std::size_t>(frames), 0.0f);
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint64_t at = renderedTo_ + done;
        const std::uint32_t intoBlock = static_cast<std::uint32_t>(at % kBlockFrames);
        if (intoBlock == 0) MarkLocked(at / kBlockFrames);
        const std::uint32_t block = std::min(kBlockFrames - intoBlock, frames - done);
        float* into = out + 2 * static_cast<std::size_t>(done);
        for (Voice* voice = head_.next; voice != &head_; voice = voice->next) MixSpanLocked(*voice, into, at, block);
        done += block;
    }
    renderedTo_ += frames;
    if (unclamped) std::copy(out, out + 2 * static_cast<std::size_t>(frames), unclamped);
    ClampToFullScale(out, 2 * static_cast<std::size_t>(frames));
}

// A voice's sound and fades over frames frames from timeline frame at, all
// within one block.
void Mixer::MixSpanLocked(Voice& voice, float* out, std::uint64_t at, std::uint32_t frames) noexcept {
    if (voice.lost) return;
    if (voice.playing) {
        MixVoiceLocked(voice, out, frames);
        voice.fresh = false;
    }
    for (Fade& fade : voice.fades) {
        if (fade.active) MixFadeLocked(voice, fade, out, frames);
    }
    if (voice.released) {
        if (voice.playing || AnyFade(voice)) {
            voice.silentSince = ~std::uint64_t{0};
        } else if (voice.silentSince == ~std::uint64_t{0}) {
            voice.silentSince = at + frames;
        }
    }
}

void Mixer::MarkLocked(std::uint64_t block) noexcept {
    for (Voice* voice = head_.next; voice != &head_; voice = voice->next) {
        // Field by field, and the fades only while there are any: this runs
        // for every voice at every block.
        VoiceMark& mark = voice->marks[block % kHistoryBlocks];
        mark.block = block;
        mark.position = voice->position;
        mark.playing = voice->playing;
        mark.looping = voice->looping;
        mark.fresh = voice->fresh;
        mark.fading = AnyFade(*voice);
        if (mark.fading) mark.fades = voice->fades;
    }
}

bool Mixer::RestoreLocked(std::uint64_t at) noexcept {
    const std::uint64_t block = at / kBlockFrames;
    // The marks of a block kept that long ago may have been written over.
    if (renderedTo_ / kBlockFrames >= block + kHistoryBlocks - 1) return false;
    for (Voice* voice = head_.next; voice != &head_; voice = voice->next) {
        const VoiceMark& mark = voice->marks[block % kHistoryBlocks];
        if (mark.block == block) {
            voice->position = mark.position;
            voice->playing = mark.playing;
            voice->looping = mark.looping;
            voice->fresh = mark.fresh;
            if (mark.fading) {
                voice->fades = mark.fades;
            } else {
                voice->fades = {};
            }
        } else {
            // Made since: it stood at its start, as every buffer is made, and
            // each change of it since then is applied again below.
            voice->position = 0;
            voice->playing = false;
            voice->fresh = false;
            voice->fades = {};
        }
        if (voice->released) {
            voice->silentSince = voice->playing || AnyFade(*voice) ? ~std::uint64_t{0}
                                                                   : std::min(voice->silentSince, block * kBlockFrames);
        }
    }
    renderedTo_ = block * kBlockFrames;
    return true;
}

void Mixer::ApplyLocked(const VoiceChange& change) noexcept {
    Voice& voice = *change.voice;
    switch (change.kind) {
    case VoiceChange::kPlay:
        if (change.fromStopped) voice.position = change.position;
        if (!voice.playing) {
            // Played again where it was just stopped, before anything of its
            // fade sounded: it plays on, and the fade is taken back.
            voice.fresh = true;
            for (Fade& fade : voice.fades) {
                if (fade.active && fade.done == 0 && fade.position == voice.position) {
                    fade.active = false;
                    voice.fresh = false;
                    break;
                }
            }
        }
        voice.playing = true;
        voice.looping = change.looping;
        break;
    case VoiceChange::kStop:
        if (voice.playing && !voice.fresh) CutLocked(voice);
        voice.playing = false;
        break;
    case VoiceChange::kSetPosition:
        // A playing voice plays on from there at once; where it was fades out.
        if (voice.playing && change.position != voice.position) {
            if (!voice.fresh) CutLocked(voice);
            voice.fresh = true;
        }
        voice.position = change.position;
        break;
    }
}

void Mixer::CutLocked(Voice& voice) noexcept {
    if (fade_.empty()) return;
    Fade* slot = &voice.fades[0];
    for (Fade& fade : voice.fades) {
        if (!fade.active) {
            slot = &fade;
            break;
        }
        if (fade.done > slot->done) slot = &fade;
    }
    *slot = {voice.position, 0, voice.looping, true};
}

void Mixer::SkipLocked(std::uint32_t frames) noexcept {
    while (frames != 0) {
        const std::uint32_t now =
            std::min(frames, kBlockFrames - static_cast<std::uint32_t>(renderedTo_ % kBlockFrames));
        RenderLocked(skipped_.data(), now, nullptr);
        frames -= now;
    }
}

Rerendered Mixer::RerenderRealtime(std::uint64_t from, float* out, std::uint32_t maxFrames) noexcept {
    std::lock_guard lock(mutex_);
    const std::uint64_t end = renderedTo_;
    // Not before the history's reach, nor by more than out holds.
    const std::uint64_t oldestBlock =
        end / kBlockFrames + 2 > kHistoryBlocks ? end / kBlockFrames + 2 - kHistoryBlocks : 0;
    from = std::max({from, floor_, oldestBlock * kBlockFrames, end > maxFrames ? end - maxFrames : 0});
    if (from >= end || !RestoreLocked(from)) return {end, 0};
    // From the block's start up to from, the changes that took effect in
    // between happen again where they did; those from then on (or not yet
    // rendered) take effect at from. Settled changes have no more use.
    const std::uint64_t block = renderedTo_;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < changeCount_; ++i) {
        VoiceChange& change = changes_[i];
        if (change.at != VoiceChange::kPending && change.at <= block) continue;  // in the block's marks
        const std::uint64_t at = change.at == VoiceChange::kPending ? from : std::min(change.at, from);
        if (at > renderedTo_) SkipLocked(static_cast<std::uint32_t>(at - renderedTo_));
        ApplyLocked(change);
        change.at = at;
        changes_[kept++] = change;
    }
    changeCount_ = kept;
    // The marks from that block on hold the changes dropped here.
    floor_ = std::max(floor_, block);
    if (from > renderedTo_) SkipLocked(static_cast<std::uint32_t>(from - renderedTo_));
    const auto frames = static_cast<std::uint32_t>(end - from);
    RenderLocked(out, frames, nullptr);
    return {from, frames};
}

void Mixer::AddChangeLocked(const VoiceChange& change) {
    if (changeCount_ == kMaxChanges) {
        // A caller changing voices faster than anyone can hear: the oldest
        // change goes, and nothing from where it took effect (or from here,
        // when it has not yet) is rendered again without it.
        const VoiceChange& oldest = changes_[0];
        floor_ = std::max(floor_, oldest.at == VoiceChange::kPending ? renderedTo_ : oldest.at + 1);
        std::copy(changes_.begin() + 1, changes_.end(), changes_.begin());
        --changeCount_;
    }
    changes_[changeCount_++] = change;
}

bool Mixer::PlayLocked(Voice& voice, bool looping) {
    const bool starts = !voice.playing;
    VoiceChange change{&voice, VoiceChange::kPlay};
    change.looping = looping;
    change.fromStopped = starts;
    change.position = voice.position;
    AddChangeLocked(change);
    ApplyLocked(change);
    return starts;
}

bool Mixer::StopLocked(Voice& voice) {
    const bool stops = voice.playing;
    const VoiceChange change{&voice, VoiceChange::kStop};
    AddChangeLocked(change);
    ApplyLocked(change);
    return stops;
}

void Mixer::SetPositionLocked(Voice& voice, std::uint64_t position) {
    VoiceChange change{&voice, VoiceChange::kSetPosition};
    change.position = position;
    AddChangeLocked(change);
    ApplyLocked(change);
}

void Mixer::SetGainsLocked(Voice& voice, float left, float right) {
    voice.gainLeft = left;
    voice.gainRight = right;
}

void Mixer::SetFrequencyLocked(Voice& voice, std::uint32_t frequency) {
    voice.frequency = frequency;
}

void Mixer::LoseLocked(Voice& voice) {
    voice.playing = false;
    voice.lost = true;
}

void Mixer::RegainLocked(Voice& voice) {
    voice.lost = false;
}

bool Mixer::BytesNeededLocked(const Voice& voice) const noexcept {
    for (const Voice* other = head_.next; other != &head_; other = other->next) {
        if (other != &voice && other->data == voice.data && (other->playing || other->resume)) return true;
    }
    return false;
}

void Mixer::LoseUnneededBytesLocked(const Voice& voice) noexcept {
    if (down_ && !BytesNeededLocked(voice)) {
        voice.data->kept = false;
        LoseBytesLocked(*voice.data);
    }
}

void Mixer::DropResumeLocked(Voice& voice) {
    // Only a loss sets it, and the output's return clears it: set, the
    // output is down.
    if (!voice.resume) return;
    voice.resume = false;
    LoseUnneededBytesLocked(voice);  // they were kept only for the voices that play on
}

void Mixer::CutOffLocked(Voice& voice) {
    LoseLocked(voice);
    LoseUnneededBytesLocked(voice);
}

// Under the mixer's lock no buffer can go, or be made, while its voice and
// bytes are touched here. A loop plays on after the outage, with the bytes
// it shares; a lock open across the loss would lose its part of them at its
// Unlock, so a buffer being written to is lost like the rest.
void Mixer::OutputLostLocked(bool keepLoops) {
    down_ = true;
    for (Voice* voice = head_.next; voice != &head_; voice = voice->next) voice->data->kept = false;
    for (Voice* voice = head_.next; voice != &head_; voice = voice->next) {
        voice->resume = keepLoops && voice->playing && voice->looping && voice->data->openLockCount == 0;
        if (voice->resume) voice->data->kept = true;
    }
    for (Voice* voice = head_.next; voice != &head_; voice = voice->next) {
        LoseLocked(*voice);
        // A duplicate's shared bytes are zeroed once per voice: harmless.
        if (!voice->data->kept) LoseBytesLocked(*voice->data);
    }
}

// The loops that the loss cut off sound again from their start, exactly
// where the output comes back.
void Mixer::OutputBackLocked() {
    down_ = false;
    // A new stream: nothing of the old one is rendered again.
    ForgetHistoryLocked();
    for (Voice* voice = head_.next; voice != &head_; voice = voice->next) {
        voice->data->kept = false;
        if (!voice->resume) continue;
        voice->resume = false;
        voice->lost = false;
        voice->position = 0;
        voice->playing = true;
    }
}

void LoseBytesLocked(SoundData& data) {
    // Byte spans of the open locks, in order; the bytes between them go.
    struct Span {
        std::size_t begin, end;
    };
    Span spans[2 * kMaxOpenLocks];
    int count = 0;
    for (int i = 0; i < data.openLockCount; ++i) {
        OpenLock& open = data.openLocks[static_cast<std::size_t>(i)];
        open.lost = true;
        spans[count++] = {open.offset, open.offset + open.bytes[0]};
        if (open.bytes[1] != 0) spans[count++] = {0, open.bytes[1]};
    }
    std::sort(spans, spans + count, [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        data.bytes.Zero(at, spans[i].begin);
        at = std::max(at, spans[i].end);
    }
    data.bytes.Zero(at, data.bytes.size());
}

void Mixer::ForgetHistoryLocked() {
    floor_ = renderedTo_;
    changeCount_ = 0;
    // A new stream: what faded in the old one is gone with it.
    for (Voice* voice = head_.next; voice != &head_; voice = voice->next) {
        voice->fades = {};
        voice->fresh = false;
        if (voice->released && !voice->playing) voice->silentSince = std::min(voice->silentSince, renderedTo_);
    }
}

// Mixes at most kBlockFrames frames: converts the source frames that the
// block's kernel windows cover into the scratch area, then resamples from it.
void Mixer::MixVoiceLocked(Voice& voice, float* out, std::uint32_t frames) noexcept {
    const SoundData& data = *voice.data;
    if (data.frames == 0 || voice.frequency == 0) {
        Stop(voice);
        return;
    }
    // A one-shot just started: its first frame leaves the mixer in this period.
    if (!voice.looping && voice.position == 0) trace::VoiceStarted();
    MixSoundLocked(voice, out, frames);
}

void Mixer::MixSoundLocked(Voice& voice, float* out, std::uint32_t frames) noexcept {
    if (!MixExactLocked(voice, out, frames)) MixAnyRatioLocked(voice, out, frames);
}

// The voice's sound from where the fade stands, as the voice would have
// played it on, times the fade's gain. A one-shot's end ends it too.
void Mixer::MixFadeLocked(Voice& voice, Fade& fade, float* out, std::uint32_t frames) noexcept {
    const auto length = static_cast<std::uint32_t>(fade_.size());
    const SoundData& data = *voice.data;
    if (fade.done >= length || data.frames == 0 || voice.frequency == 0) {
        fade.active = false;
        return;
    }
    const std::uint32_t count = std::min(frames, length - fade.done);
    float* mix = fadeMix_.data();
    std::fill_n(mix, 2 * static_cast<std::size_t>(count), 0.0f);
    const std::uint64_t position = voice.position;
    const bool playing = voice.playing, looping = voice.looping;
    voice.position = fade.position;
    voice.looping = fade.looping;
    voice.playing = true;
    MixSoundLocked(voice, mix, count);
    const bool ended = !voice.playing;
    fade.position = voice.position;
    voice.position = position;
    voice.playing = playing;
    voice.looping = looping;
    const float* gain = fade_.data() + fade.done;
    for (std::uint32_t k = 0; k < count; ++k) {
        out[2 * k] += mix[2 * k] * gain[k];
        out[2 * k + 1] += mix[2 * k + 1] * gain[k];
    }
    fade.done += count;
    if (ended || fade.done >= length) fade.active = false;
}

// The position is kept on the grid of 1 / phases of a source frame that the
// ratio's output frames fall on, so the pitch is exact and every output uses
// one of the table's rows as it stands.
bool Mixer::MixExactLocked(Voice& voice, float* out, std::uint32_t frames) noexcept {
    const std::uint32_t rate = static_cast<std::uint32_t>(rate_);
    const PolyphaseTable* table = nullptr;
    if (voice.frequency != rate) {
        table = FindTableLocked(voice.frequency);
        if (!table) return false;
    }
    using Wide = unsigned __int128;
    const SoundData& data = *voice.data;
    const std::uint64_t phases = table ? table->phases : 1;
    const std::uint64_t step = table ? table->step : 1;  // in 1 / phases of a frame
    const std::uint64_t end = static_cast<std::uint64_t>(data.frames) * phases;
    std::uint64_t at =
        static_cast<std::uint64_t>((static_cast<Wide>(voice.position) * phases + kOne / 2) >> kPositionBits);
    if (!WrapOrStop(voice, at, end)) return true;  // within half a phase of the end
    const std::uint32_t count = SoundingFrames(voice, at, end, step, frames);

    // The window's source frames, numbered on past a loop's end (which wraps
    // to its start) and before a one-shot's start or past its end (zeros).
    const std::int64_t reach = table ? table->halfTaps + PolyphaseTable::kPad + 1 : 0;
    const auto firstFrame = static_cast<std::int64_t>(at / phases);
    const auto lastFrame = static_cast<std::int64_t>((at + (count - 1) * step) / phases);
    const std::int64_t origin = firstFrame - reach;
    const auto span = static_cast<std::size_t>(lastFrame - firstFrame + 2 * reach + 2);
    if (span > scratchFrames_) {  // not with a scratch area sized for this rate
        Stop(voice);
        return true;
    }
    FillSourceLocked(data, origin, span, voice.looping);

    const float* left = scratch_.data();
    const float* right = data.format.planes == 2 ? left + scratchFrames_ : nullptr;
    if (!table) {  // the device's rate: the frames as they are
        const float* r = right ? right : left;
        for (std::uint32_t k = 0; k < count; ++k) {
            out[2 * k] += left[k] * voice.gainLeft;
            out[2 * k + 1] += r[k] * voice.gainRight;
        }
    } else {
        const ExactRun run{table,
                           left,
                           right,
                           static_cast<std::size_t>(reach - table->halfTaps + 1),
                           static_cast<std::uint32_t>(at % phases),
                           static_cast<std::uint32_t>(step / phases),
                           static_cast<std::uint32_t>(step % phases),
                           voice.gainLeft,
                           voice.gainRight};
        loops_->exact(run, out, count);
    }
    at += count * step;
    if (!WrapOrStop(voice, at, end)) return true;
    voice.position = static_cast<std::uint64_t>(((static_cast<Wide>(at) << kPositionBits) + phases / 2) / phases);
    return true;
}

void Mixer::MixAnyRatioLocked(Voice& voice, float* out, std::uint32_t frames) noexcept {
    const SoundData& data = *voice.data;
    const std::uint64_t end = static_cast<std::uint64_t>(data.frames) << kPositionBits;
    const std::uint64_t rate = static_cast<std::uint64_t>(rate_);
    // Rounded 32.32 step: the pitch is exact to well under a part per million.
    const std::uint64_t step = ((static_cast<std::uint64_t>(voice.frequency) << kPositionBits) + rate / 2) / rate;
    const bool down = step > kOne;
    const double downScale = static_cast<double>(rate_) / voice.frequency;
    if (!WrapOrStop(voice, voice.position, end)) return;
    const std::uint32_t count = SoundingFrames(voice, voice.position, end, step, frames);

    const std::int64_t reach =
        down ? static_cast<std::int64_t>(std::ceil(SincKernel::kHalfTaps / downScale)) + 2 : SincKernel::kHalfTaps;
    const auto firstFrame = static_cast<std::int64_t>(voice.position >> kPositionBits);
    const auto lastFrame = static_cast<std::int64_t>((voice.position + (count - 1) * step) >> kPositionBits);
    const std::int64_t origin = firstFrame - reach;
    const auto span = static_cast<std::size_t>(lastFrame - firstFrame + 2 * reach + 2);
    if (span > scratchFrames_) {  // not with a scratch area sized for this rate
        Stop(voice);
        return;
    }
    FillSourceLocked(data, origin, span, voice.looping);

    const float* left = scratch_.data();
    const bool stereo = data.format.planes == 2;
    const std::uint64_t at = voice.position - (static_cast<std::uint64_t>(origin) << kPositionBits);
    const SincKernel& kernel = SincKernel::Get();  // once: its guard costs per call
    if (!down) {
        const InterpolatedRun run{&kernel,        left,           stereo ? left + scratchFrames_ : nullptr, at, step,
                                  voice.gainLeft, voice.gainRight};
        loops_->interpolated(run, out, count);
    } else {
        // The kernel widened by source / device rate, so that its band limit
        // falls at the device's Nyquist frequency.
        const WidenedRun run{&kernel,
                             left,
                             stereo ? left + scratchFrames_ : nullptr,
                             at,
                             step,
                             static_cast<float>(downScale),
                             static_cast<int>(std::ceil(SincKernel::kHalfTaps / downScale)) + 1,
                             voice.gainLeft,
                             voice.gainRight};
        loops_->widened(run, out, count);
    }
    voice.position += count * step;
    WrapOrStop(voice, voice.position, end);
}

// Real-time: count source frames from first into the scratch planes.
void Mixer::FillSourceLocked(const SoundData& data, std::int64_t first, std::size_t count, bool looping) noexcept {
    float* left = scratch_.data();
    float* right = data.format.planes == 2 ? left + scratchFrames_ : nullptr;
    const std::int64_t frames = data.frames;
    std::int64_t frame = first;
    if (looping) {
        frame %= frames;
        if (frame < 0) frame += frames;
    }
    for (std::size_t at = 0; at < count;) {
        std::size_t run;
        if (frame < 0 || frame >= frames) {  // around a one-shot
            run = frame < 0 ? std::min(count - at, static_cast<std::size_t>(-frame)) : count - at;
            ZeroFrames(left + at, right ? right + at : nullptr, run);
        } else {
            run = std::min(count - at, static_cast<std::size_t>(frames - frame));
            ConvertReadableLocked(data, static_cast<std::uint32_t>(frame), static_cast<std::uint32_t>(frame + run),
                                  left + at, scratchFrames_);
        }
        at += run;
        frame += static_cast<std::int64_t>(run);
        if (looping && frame == frames) frame = 0;
    }
}

}  // namespace qv::dsound
