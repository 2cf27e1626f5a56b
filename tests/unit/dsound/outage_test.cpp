// A watched device through an outage of its output: what plays on once the
// output is back by itself, and what the outage cut off for good.
#include "dsound_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace dsound_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kBack = 2s;  // the watcher is up again well within this

std::vector<BYTE> Constant16(std::size_t frames, double value) {
    std::vector<BYTE> bytes(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) EncodeSample(value, 16, false, &bytes[2 * i]);
    return bytes;
}

DWORD Status(LPDIRECTSOUNDBUFFER buffer) {
    DWORD status = 0xFFFFFFFF;
    EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
    return status;
}

bool AllZero(LPDIRECTSOUNDBUFFER buffer, DWORD size) {
    void* region = nullptr;
    DWORD length = 0;
    EXPECT_EQ(buffer->Lock(0, size, &region, &length, nullptr, nullptr, 0), DS_OK);
    const bool zero = region && std::all_of(static_cast<BYTE*>(region), static_cast<BYTE*>(region) + length,
                                            [](BYTE b) { return b == 0; });
    buffer->Unlock(region, length, nullptr, 0);
    return zero;
}

// A pull device that watches its output as a real one does: the noise loops
// on the left, as the console's does.
struct Watched : PullDevice {
    Watched() { qv::testing::WatchOutput(device); }

    LPDIRECTSOUNDBUFFER Noise(double value = 0.25) {
        LPDIRECTSOUNDBUFFER buffer = Buffer(&format, Constant16(4800, value));
        EXPECT_EQ(buffer->SetPan(DSBPAN_LEFT), DS_OK);
        return buffer;
    }
    // The output goes, and a call notices it, as the console's next status query would.
    void Lose(LPDIRECTSOUNDBUFFER any) {
        output->SetAvailable(false);
        EXPECT_TRUE(Status(any) & DSBSTATUS_BUFFERLOST);
    }
    bool Return() {
        output->SetAvailable(true);
        return qv::testing::WaitForOutput(device, kBack);
    }
    float Left() { return Render(512)[0]; }

    const WAVEFORMATEX format = Pcm(1, 48000, 16);
};

}  // namespace

// Nothing calls into the device during the outage: its watcher notices the
// loss, tries again a few times a second at most, and once the output is
// back the loop plays on from its start, with the bytes it had.
TEST(Outage, ALoopCutOffPlaysOnFromItsStartOnceTheOutputIsBackByItself) {
    Watched pull;
    qv::testing::SetReopenInterval(pull.device, 250ms);
    std::vector<BYTE> ramp(2 * 4800);
    for (std::size_t i = 0; i < 4800; ++i) EncodeSample(0.5 * i / 4800.0 + 0.1, 16, false, &ramp[2 * i]);
    LPDIRECTSOUNDBUFFER noise = pull.Buffer(&pull.format, ramp);
    ASSERT_EQ(noise->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    pull.Render(1000);

    const int opened = pull.output->OpenAttempts();
    pull.output->SetAvailable(false);
    std::this_thread::sleep_for(1s);
    const int tries = pull.output->OpenAttempts() - opened;
    EXPECT_GE(tries, 1) << "the loss went unnoticed";
    EXPECT_LE(tries, 5) << "more than a few tries a second";

    pull.output->SetAvailable(true);
    const auto until = std::chrono::steady_clock::now() + kBack;
    while (Status(noise) != DWORD(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Status(noise), DWORD(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
    EXPECT_NEAR(pull.Render(16)[0], 0.1f, 1e-4);  // its first frame (at the loss it stood at 0.2)
    noise->Release();
}

// What each event of an outage leaves once the output is back: the noise
// loops on the left at 0.25 unless stopped; a voice cut off stays silent.
TEST(Outage, WhatSoundsOnceTheOutputIsBack) {
    struct Case {
        const char* what;
        // During the outage, with the noise and a one-shot voice (right) that
        // both played when the output went; returns the buffer that should loop.
        std::function<LPDIRECTSOUNDBUFFER(Watched&, LPDIRECTSOUNDBUFFER noise, LPDIRECTSOUNDBUFFER voice)> during;
        float left;
        DWORD noiseStatus;
    };
    const Case cases[] = {
        {"nothing", [](Watched&, LPDIRECTSOUNDBUFFER noise, LPDIRECTSOUNDBUFFER) { return noise; }, 0.25f,
         DSBSTATUS_PLAYING | DSBSTATUS_LOOPING},
        {"Power Off (the noise stopped)",
         [](Watched&, LPDIRECTSOUNDBUFFER noise, LPDIRECTSOUNDBUFFER) {
             EXPECT_EQ(noise->Stop(), DS_OK);
             EXPECT_EQ(noise->SetCurrentPosition(0), DS_OK);
             return LPDIRECTSOUNDBUFFER{nullptr};
         },
         0.0f, DSBSTATUS_BUFFERLOST},
        {"Power Off, then Power Up (a new noise)",
         [](Watched& pull, LPDIRECTSOUNDBUFFER noise, LPDIRECTSOUNDBUFFER) {
             EXPECT_EQ(noise->Stop(), DS_OK);
             // Made, filled and set looping while there is no output.
             LPDIRECTSOUNDBUFFER fresh = pull.Noise();
             EXPECT_EQ(Status(fresh), 0u);
             EXPECT_EQ(fresh->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
             EXPECT_EQ(Status(fresh), DWORD(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
             return fresh;
         },
         0.25f, DSBSTATUS_BUFFERLOST},
        {"a voice played during the outage",
         [](Watched& pull, LPDIRECTSOUNDBUFFER noise, LPDIRECTSOUNDBUFFER) {
             LPDIRECTSOUNDBUFFER late = pull.Buffer(&pull.format, Constant16(48000, 0.5));
             EXPECT_EQ(late->SetPan(DSBPAN_RIGHT), DS_OK);
             // It would sound late: the outage cuts it off at once.
             EXPECT_EQ(late->Play(0, 0, 0), DSERR_BUFFERLOST);
             EXPECT_EQ(Status(late), DWORD{DSBSTATUS_BUFFERLOST});
             late->Release();
             return noise;
         },
         0.25f, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watched pull;
        LPDIRECTSOUNDBUFFER noise = pull.Noise();
        LPDIRECTSOUNDBUFFER voice = pull.Buffer(&pull.format, Constant16(48000, 0.5));
        ASSERT_EQ(voice->SetPan(DSBPAN_RIGHT), DS_OK);
        ASSERT_EQ(noise->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        ASSERT_EQ(voice->Play(0, 0, 0), DS_OK);
        pull.Render(512);

        pull.Lose(noise);
        LPDIRECTSOUNDBUFFER looping = c.during(pull, noise, voice);
        ASSERT_TRUE(pull.Return());

        const std::vector<float> out = pull.Render(512);
        EXPECT_FLOAT_EQ(out[0], c.left);
        EXPECT_EQ(Peak(Channel(out, 1)), 0.0) << "the voice cut off by the outage sounded again";
        EXPECT_EQ(Status(noise), c.noiseStatus);
        EXPECT_EQ(Status(voice), DWORD{DSBSTATUS_BUFFERLOST});
        // What the outage took is gone: restored, it holds zeros until refilled.
        ASSERT_EQ(voice->Restore(), DS_OK);
        EXPECT_TRUE(AllZero(voice, 2 * 48000));
        if (c.noiseStatus & DSBSTATUS_BUFFERLOST) {
            ASSERT_EQ(noise->Restore(), DS_OK);
            EXPECT_TRUE(AllZero(noise, 2 * 4800));
        }
        if (looping && looping != noise) looping->Release();
        voice->Release();
        noise->Release();
    }
}

// The console's own click after the outage finds the noise playing, not
// lost: restoring, refilling and playing it again still sounds it once.
TEST(Outage, TheProgramsRestoreAndPlayAfterTheReturnKeepOneNoise) {
    Watched pull;
    LPDIRECTSOUNDBUFFER noise = pull.Noise();
    ASSERT_EQ(noise->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    pull.Lose(noise);
    ASSERT_TRUE(pull.Return());
    EXPECT_FALSE(Status(noise) & DSBSTATUS_BUFFERLOST);
    ASSERT_EQ(noise->Restore(), DS_OK);
    PullDevice::Fill(noise, Constant16(4800, 0.25));
    ASSERT_EQ(noise->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_FLOAT_EQ(pull.Left(), 0.25f);
    noise->Release();
}

// A loop being written to when the output went loses what the lock held, so
// it does not play on half lost: it is lost like a stopped buffer.
TEST(Outage, ALoopWithALockOpenAtTheLossIsLostForGood) {
    Watched pull;
    LPDIRECTSOUNDBUFFER noise = pull.Noise();
    ASSERT_EQ(noise->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    void* region = nullptr;
    DWORD length = 0;
    ASSERT_EQ(noise->Lock(0, 100, &region, &length, nullptr, nullptr, 0), DS_OK);
    pull.Lose(noise);
    ASSERT_TRUE(pull.Return());
    EXPECT_EQ(Status(noise), DWORD{DSBSTATUS_BUFFERLOST});
    EXPECT_EQ(pull.Left(), 0.0f);
    noise->Unlock(region, length, nullptr, 0);
    noise->Release();
}
