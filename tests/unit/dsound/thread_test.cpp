// The layer called from several threads at once: one thread loses and
// restores the output in a loop, another makes, fills, plays and releases
// buffers (and now and then a device of its own), and the output's thread
// renders all the while. Run under
// ThreadSanitizer too, where any unguarded access fails the run.
#include "dsound_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <random>
#include <thread>

using namespace dsound_test;

namespace {

// The storm lasts kStorm, and longer where the machine is slow (ThreadSanitizer
// beside other tests), until each thread has done enough to have raced the
// others: a storm with a handful of plays proves little. kStormAtMost bounds it.
constexpr auto kStorm = std::chrono::seconds(3);
constexpr auto kStormAtMost = std::chrono::seconds(60);
constexpr long kEnough = 10;

// The byte a buffer filled with pattern seed holds at i.
BYTE PatternByte(unsigned seed, std::size_t i) {
    return static_cast<BYTE>((i * 31 + seed) | 1);
}

// Fills bytes [offset, offset + bytes) with the pattern; false when the lock
// was refused with a code a lost buffer may give.
bool FillPattern(LPDIRECTSOUNDBUFFER buffer, DWORD offset, DWORD bytes, unsigned seed) {
    void *first = nullptr, *second = nullptr;
    DWORD firstBytes = 0, secondBytes = 0;
    const HRESULT result = buffer->Lock(offset, bytes, &first, &firstBytes, &second, &secondBytes, 0);
    if (result != DS_OK) {
        EXPECT_EQ(result, DSERR_BUFFERLOST);
        EXPECT_EQ(first, nullptr);
        return false;
    }
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(firstBytes + secondBytes, bytes);
    for (DWORD i = 0; i < firstBytes; ++i) static_cast<BYTE*>(first)[i] = PatternByte(seed, offset + i);
    for (DWORD i = 0; i < secondBytes; ++i) static_cast<BYTE*>(second)[i] = PatternByte(seed, i);
    EXPECT_EQ(buffer->Unlock(first, firstBytes, second, secondBytes), DS_OK);
    return true;
}

// Every byte is the pattern's or, where a loss took it, zero: nothing else.
void ExpectPatternOrZero(LPDIRECTSOUNDBUFFER buffer, DWORD size, unsigned seed) {
    void* region = nullptr;
    DWORD length = 0;
    const HRESULT result = buffer->Lock(0, size, &region, &length, nullptr, nullptr, 0);
    if (result != DS_OK) {
        EXPECT_EQ(result, DSERR_BUFFERLOST);
        return;
    }
    ASSERT_EQ(length, size);
    const BYTE* bytes = static_cast<const BYTE*>(region);
    for (DWORD i = 0; i < size; ++i) {
        if (bytes[i] != 0 && bytes[i] != PatternByte(seed, i)) {
            ADD_FAILURE() << "byte " << i << " of " << size << " is " << int(bytes[i]);
            break;
        }
    }
    buffer->Unlock(region, length, nullptr, 0);
}

struct Held {
    LPDIRECTSOUNDBUFFER buffer;
    DWORD size;
    unsigned seed;
};

// The three threads' work and what they share.
struct Storm {
    PullDevice pull;
    const WAVEFORMATEX mono = Pcm(1, 44100, 16);
    const WAVEFORMATEX stereo = Pcm(2, 32000, 8);
    std::atomic<bool> stop{false}, rendering{true};
    std::atomic<long> losses{0}, plays{0}, renders{0};
    std::vector<Held> held;  // the caller's, until it is joined

    // The output's thread, as a real output would pull.
    void Render() {
        std::vector<float> out(2 * 256), unclamped(2 * 256), again(2 * 1024);
        while (rendering) {
            pull.output->RenderUnclamped(out.data(), unclamped.data(), 256);
            // Before the clamp, which would turn a NaN into full scale.
            for (float v : unclamped) {
                if (!std::isfinite(v)) {
                    ADD_FAILURE() << "mixed " << v;
                    rendering = false;
                }
            }
            // Every so often the queue is rendered again, as on a click.
            if (renders % 8 == 0) pull.output->RenderAgain(again.data(), 1024);
            ++renders;
            // A real output pulls a period at a time and leaves the lock free
            // between; one that pulls flat out would starve the callers of it.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // Loses the output, notices it through a call, brings it back and
    // restores a buffer of its own, over and over.
    void LoseAndRestore() {
        LPDIRECTSOUNDBUFFER own = pull.Buffer(&mono, std::vector<BYTE>(882, 0));
        std::minstd_rand random(7);
        while (!stop) {
            pull.output->SetAvailable(false);
            DWORD status = 0;
            EXPECT_EQ(own->GetStatus(&status), DS_OK);
            EXPECT_TRUE(status & DSBSTATUS_BUFFERLOST);
            if (random() % 2) std::this_thread::yield();
            pull.output->SetAvailable(true);
            const HRESULT restored = own->Restore();
            EXPECT_TRUE(restored == DS_OK || restored == DSERR_BUFFERLOST) << restored;
            if (restored == DS_OK && FillPattern(own, 0, 882, 3)) {
                const HRESULT played = own->Play(0, 0, DSBPLAY_LOOPING);
                EXPECT_TRUE(played == DS_OK || played == DSERR_BUFFERLOST) << played;
            }
            ++losses;
        }
        own->Release();
    }

    // Makes, duplicates, fills, plays, controls and releases buffers; a few
    // are large enough for memory of their own from the system.
    void CallBuffers() {
        std::minstd_rand random(11);
        unsigned seed = 0;
        while (!stop) {
            const unsigned what = random() % 8;
            if (held.size() < 3 || what == 0) {
                Make(random, ++seed);
                continue;
            }
            const std::size_t at = random() % held.size();
            ActOn(held[at], what, random);
            if (what == 7 || held.size() > 12) {
                held[at].buffer->Release();
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
    }

    void Make(std::minstd_rand& random, unsigned seed) {
        const bool large = random() % 16 == 0;
        const DWORD size = large ? (1u << 20) + 2 * (random() % 4096) : 4 + 2 * (random() % 3000);
        const DSBUFFERDESC description = Description(random() % 2 ? &mono : &stereo, size);
        LPDIRECTSOUNDBUFFER buffer = nullptr;
        ASSERT_EQ(pull.device->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
        ASSERT_NE(buffer, nullptr);
        const HRESULT restored = buffer->Restore();
        EXPECT_TRUE(restored == DS_OK || restored == DSERR_BUFFERLOST) << restored;
        held.push_back({buffer, size, seed});
        FillPattern(buffer, 0, size, seed);
    }

    // One call (or a few) on a held buffer; h holds until the next push_back.
    void ActOn(const Held& h, unsigned what, std::minstd_rand& random) {
        switch (what) {
        case 1: {
            LPDIRECTSOUNDBUFFER duplicate = nullptr;
            ASSERT_EQ(pull.device->DuplicateSoundBuffer(h.buffer, &duplicate), DS_OK);
            ASSERT_NE(duplicate, nullptr);
            held.push_back({duplicate, h.size, h.seed});
            break;
        }
        case 2: {
            const HRESULT played = h.buffer->Play(0, 0, random() % 2 ? DSBPLAY_LOOPING : 0);
            EXPECT_TRUE(played == DS_OK || played == DSERR_BUFFERLOST) << played;
            ++plays;
            break;
        }
        case 3: {
            DWORD status = 0;
            EXPECT_EQ(h.buffer->GetStatus(&status), DS_OK);
            EXPECT_EQ(status & ~DWORD(DSBSTATUS_PLAYING | DSBSTATUS_BUFFERLOST | DSBSTATUS_LOOPING), 0u);
            if (status & DSBSTATUS_BUFFERLOST) {
                if (h.buffer->Restore() == DS_OK) FillPattern(h.buffer, 0, h.size, h.seed);
            }
            break;
        }
        case 4:
            EXPECT_EQ(h.buffer->SetPan(static_cast<LONG>(random() % 20001) - 10000), DS_OK);
            EXPECT_EQ(h.buffer->SetVolume(-static_cast<LONG>(random() % 3000)), DS_OK);
            EXPECT_EQ(h.buffer->SetFrequency(8000 + random() % 90000), DS_OK);
            break;
        case 5: {
            // A wrapping lock over part of the bytes, then what they hold.
            const DWORD offset = 2 * static_cast<DWORD>(random() % (h.size / 2));
            FillPattern(h.buffer, offset, h.size - offset + (offset > 0 ? 2 : 0), h.seed);
            ExpectPatternOrZero(h.buffer, h.size, h.seed);
            break;
        }
        case 6:
            EXPECT_EQ(h.buffer->Stop(), DS_OK);
            EXPECT_EQ(h.buffer->SetCurrentPosition(0), DS_OK);
            if (random() % 8 == 0) OtherDevice();
            break;
        default:
            break;
        }
    }

    // A device of its own made and released meanwhile, its buffer outliving it.
    void OtherDevice() {
        LPDIRECTSOUND other = nullptr;
        qv::testing::PullOutput* otherOutput = nullptr;
        ASSERT_EQ(qv::testing::CreatePullDevice(32000, &other, &otherOutput), DS_OK);
        const DSBUFFERDESC description = Description(&mono, 400);
        LPDIRECTSOUNDBUFFER buffer = nullptr;
        ASSERT_EQ(other->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
        EXPECT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        EXPECT_EQ(other->Release(), 0u);
        std::vector<float> out(2 * 64);
        otherOutput->Render(out.data(), 64);
        EXPECT_EQ(buffer->Release(), 0u);
    }

    // Until each thread has done enough, within kStorm to kStormAtMost.
    void Wait() {
        const auto begun = std::chrono::steady_clock::now();
        const auto done = [&] {
            const auto lasted = std::chrono::steady_clock::now() - begun;
            return lasted >= kStormAtMost ||
                   (lasted >= kStorm && losses > kEnough && plays > kEnough && renders > kEnough);
        };
        while (!done() && rendering) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

}  // namespace

TEST(Threads, LossRestoreAndBufferCallsRaceWithTheRenderAndEachOther) {
    Storm storm;
    std::thread render([&] { storm.Render(); });
    std::thread loser([&] { storm.LoseAndRestore(); });
    std::thread caller([&] { storm.CallBuffers(); });
    storm.Wait();
    storm.stop = true;
    loser.join();
    caller.join();
    EXPECT_GT(storm.losses.load(), kEnough);
    EXPECT_GT(storm.plays.load(), kEnough);

    // After the storm, with the output back, every buffer restores and
    // sounds what it is given.
    PullDevice& pull = storm.pull;
    const WAVEFORMATEX check = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER last = pull.Buffer(&check, std::vector<BYTE>(960, 0));
    for (const Held& h : storm.held) {
        EXPECT_EQ(h.buffer->Stop(), DS_OK);
        EXPECT_EQ(h.buffer->Restore(), DS_OK);
    }
    storm.rendering = false;
    render.join();
    EXPECT_GT(storm.renders.load(), kEnough);
    ASSERT_EQ(last->Restore(), DS_OK);
    std::vector<BYTE> half(960);
    for (std::size_t i = 0; i < 480; ++i) EncodeSample(0.5, 16, false, &half[2 * i]);
    PullDevice::Fill(last, half);
    ASSERT_EQ(last->Play(0, 0, 0), DS_OK);
    EXPECT_FLOAT_EQ(pull.Render(16)[0], 0.5f);

    // The device goes first; the buffers keep what they share alive.
    pull.device->Release();
    pull.device = nullptr;
    for (const Held& h : storm.held) h.buffer->Release();
    last->Release();
}
