// Secondary buffers: what a description and a format may be, Lock's
// regions, and the controls.
#include "dsound_test_support.h"

#include <gtest/gtest.h>

using namespace dsound_test;

namespace {

// Holds secondary buffers to their rules from creation to release. Tables of formats and
// descriptions go through CreateSoundBuffer, with accepted limits and the refused values just past
// them. The tests of sound fill a buffer, start it, call Render for a number of output frames and
// read back floats or the play position, so no real output takes part. The Lock tests follow bytes
// through one or two regions and across a loss. Each test makes its own device, so nothing passes
// from one to the next.
struct FormatCase {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    HRESULT expected;
};

WAVEFORMATEXTENSIBLE With(WAVEFORMATEX format) {
    WAVEFORMATEXTENSIBLE out{};
    out.Format = format;
    return out;
}

// The format comes in by value, so the change touches a copy: a table row can take a good format,
// alter one field and show that this field alone decides the result.
template <class Change>
WAVEFORMATEXTENSIBLE Changed(WAVEFORMATEXTENSIBLE format, Change change) {
    change(format);
    return format;
}

}  // namespace

TEST(CreateSoundBuffer, AcceptsTheFormatsInUseAndRefusesTheRest) {
    // Limits are tried from both sides: 8 channels and 9, 100 Hz and 99, 200000 Hz and 200001. For
    // block align, stereo 16-bit needs 2 * 2 = 4 bytes a frame, so 8 is refused although it is a
    // multiple.
    const FormatCase cases[] = {
        {"pcm 8 mono", With(Pcm(1, 44100, 8)), DS_OK},
        {"pcm 16 mono", With(Pcm(1, 16000, 16)), DS_OK},
        {"pcm 24 stereo", With(Pcm(2, 96000, 24)), DS_OK},
        {"pcm 32 stereo", With(Pcm(2, 48000, 32)), DS_OK},
        {"float 32", With(Pcm(1, 44100, 32, WAVE_FORMAT_IEEE_FLOAT)), DS_OK},
        {"8 channels", With(Pcm(8, 48000, 16)), DS_OK},
        {"100 Hz", With(Pcm(1, 100, 16)), DS_OK},
        {"200000 Hz", With(Pcm(1, 200000, 16)), DS_OK},
        {"extensible pcm", Extensible(2, 48000, 24, WAVE_FORMAT_PCM, 0x3), DS_OK},
        {"extensible float", Extensible(6, 48000, 32, WAVE_FORMAT_IEEE_FLOAT, 0x3F), DS_OK},
        {"extensible 20 of 24 bits",
         Changed(Extensible(1, 48000, 24, WAVE_FORMAT_PCM), [](auto& f) { f.Samples.wValidBitsPerSample = 20; }),
         DS_OK},
        // Only informational, and often wrong in files.
        {"wrong byte rate", Changed(With(Pcm(1, 44100, 16)), [](auto& f) { f.Format.nAvgBytesPerSec = 7; }), DS_OK},
        // cbSize is not read for the basic form.
        {"garbage cbSize", Changed(With(Pcm(1, 44100, 16)), [](auto& f) { f.Format.cbSize = 0x6164; }), DS_OK},

        {"pcm 12 bits", Changed(With(Pcm(1, 44100, 16)), [](auto& f) { f.Format.wBitsPerSample = 12; }),
         DSERR_BADFORMAT},
        {"float 64", With(Pcm(1, 44100, 64, WAVE_FORMAT_IEEE_FLOAT)), DSERR_BADFORMAT},
        {"float 16", With(Pcm(1, 44100, 16, WAVE_FORMAT_IEEE_FLOAT)), DSERR_BADFORMAT},
        {"adpcm", With(Pcm(1, 44100, 4, 0x0002)), DSERR_BADFORMAT},
        {"0 channels", With(Pcm(0, 44100, 16)), DSERR_BADFORMAT},
        {"9 channels", With(Pcm(9, 44100, 16)), DSERR_BADFORMAT},
        {"99 Hz", With(Pcm(1, 99, 16)), DSERR_BADFORMAT},
        {"200001 Hz", With(Pcm(1, 200001, 16)), DSERR_BADFORMAT},
        {"block align too big", Changed(With(Pcm(2, 44100, 16)), [](auto& f) { f.Format.nBlockAlign = 8; }),
         DSERR_BADFORMAT},
        {"block align 0", Changed(With(Pcm(1, 44100, 16)), [](auto& f) { f.Format.nBlockAlign = 0; }), DSERR_BADFORMAT},
        {"extensible unknown subformat", Extensible(2, 48000, 16, 0x0002), DSERR_BADFORMAT},
        {"extensible too short",
         Changed(Extensible(2, 48000, 16, WAVE_FORMAT_PCM), [](auto& f) { f.Format.cbSize = 0; }), DSERR_BADFORMAT},
        {"extensible valid bits above container",
         Changed(Extensible(1, 48000, 16, WAVE_FORMAT_PCM), [](auto& f) { f.Samples.wValidBitsPerSample = 24; }),
         DSERR_BADFORMAT},
    };
    PullDevice pull;
    for (const FormatCase& c : cases) {
        const DSBUFFERDESC description = Description(&c.format, 4800);
        // Starts as a non-null value, so a refusal passes only if CreateSoundBuffer writes null
        // itself.
        LPDIRECTSOUNDBUFFER buffer = reinterpret_cast<LPDIRECTSOUNDBUFFER>(1);
        EXPECT_EQ(pull.device->CreateSoundBuffer(&description, &buffer, nullptr), c.expected) << c.name;
        EXPECT_EQ(buffer != nullptr, c.expected == DS_OK) << c.name;
        if (buffer) buffer->Release();
    }
}

TEST(CreateSoundBuffer, ChecksTheDescription) {
    const WAVEFORMATEX format = Pcm(1, 44100, 16);
    struct Case {
        const char* name;
        DSBUFFERDESC description;
        HRESULT expected;
    } cases[] = {
        {"program's form", Description(&format, 88200), DS_OK},
        {"4 bytes", Description(&format, 4), DS_OK},
        {"odd size", Description(&format, 4801), DS_OK},
        {"long form",
         [&] {
             auto d = Description(&format, 100);
             d.dwSize = 36;
             return d;
         }(),
         DS_OK},
        {"3 bytes", Description(&format, 3), DSERR_INVALIDPARAM},
        {"too large", Description(&format, DSBSIZE_MAX + 1), DSERR_INVALIDPARAM},
        {"no format", Description(nullptr, 100), DSERR_INVALIDPARAM},
        {"size field 16",
         [&] {
             auto d = Description(&format, 100);
             d.dwSize = 16;
             return d;
         }(),
         DSERR_INVALIDPARAM},
        {"size field 0",
         [&] {
             auto d = Description(&format, 100);
             d.dwSize = 0;
             return d;
         }(),
         DSERR_INVALIDPARAM},
        {"primary", Description(&format, 100, DSBCAPS_PRIMARYBUFFER), DSERR_INVALIDPARAM},
    };
    PullDevice pull;
    for (const Case& c : cases) {
        LPDIRECTSOUNDBUFFER buffer = nullptr;
        EXPECT_EQ(pull.device->CreateSoundBuffer(&c.description, &buffer, nullptr), c.expected) << c.name;
        if (buffer) buffer->Release();
    }
    const DSBUFFERDESC good = Description(&format, 100);
    LPDIRECTSOUNDBUFFER buffer = nullptr;
    // Just an address that is not null. No interface stands behind it, so CreateSoundBuffer has to
    // refuse an outer object without calling it.
    int outer = 0;
    EXPECT_EQ(pull.device->CreateSoundBuffer(nullptr, &buffer, nullptr), DSERR_INVALIDPARAM);
    EXPECT_EQ(pull.device->CreateSoundBuffer(&good, nullptr, nullptr), DSERR_INVALIDPARAM);
    EXPECT_EQ(pull.device->CreateSoundBuffer(&good, &buffer, reinterpret_cast<LPUNKNOWN>(&outer)), DSERR_NOAGGREGATION);
    EXPECT_EQ(buffer, nullptr);
}

TEST(CreateSoundBuffer, KeepsItsOwnCopyOfTheFormat) {
    PullDevice pull;
    WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, std::vector<BYTE>(960, 0));
    // The caller's struct changes after creation. Both formats have 2-byte frames, so the rate has
    // to tell them apart: at 8000 Hz the 100 output frames would use up about 17 source frames,
    // some 33 bytes, not the 200 expected below.
    format = Pcm(2, 8000, 8);
    DWORD frequency = 0;
    EXPECT_EQ(buffer->GetFrequency(&frequency), DS_OK);
    EXPECT_EQ(frequency, 48000u);
    // Rendered before Play, these frames must not move the position; if they did, it would read
    // 400 at the end.
    pull.Render(100);
    EXPECT_EQ(buffer->Play(0, 0, 0), DS_OK);
    pull.Render(100);
    DWORD position = 0;
    EXPECT_EQ(buffer->GetCurrentPosition(&position, nullptr), DS_OK);
    EXPECT_EQ(position, 200u);  // 100 frames of 2 bytes
    buffer->Release();
}

TEST(Lock, GivesASecondRegionWhenTheRangeWrapsPastTheEnd) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, std::vector<BYTE>(1000, 0));
    struct Case {
        // The range runs from offset for bytes and wraps at 1000. For {800, 500} the first region
        // is 1000 - 800 = 200 bytes and the other 300 start again at offset 0.
        // DSBLOCK_ENTIREBUFFER overrides the 1 byte asked for, and an offset of 1000 is already
        // past the last byte.
        DWORD offset, bytes, flags;
        DWORD first, second;  // 0xFFFFFFFF: refused
    } cases[] = {
        {0, 1000, 0, 1000, 0},
        {200, 300, 0, 300, 0},
        {800, 500, 0, 200, 300},
        {999, 1000, 0, 1, 999},
        {0, 1, DSBLOCK_ENTIREBUFFER, 1000, 0},
        {1000, 10, 0, 0xFFFFFFFF, 0},
        {0, 0, 0, 0xFFFFFFFF, 0},
        {0, 1001, 0, 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        void *first = nullptr, *second = nullptr;
        // No row expects 7, so both counts must be written by Lock, the second one as 0 when the
        // range does not wrap.
        DWORD firstBytes = 7, secondBytes = 7;
        const HRESULT result = buffer->Lock(c.offset, c.bytes, &first, &firstBytes, &second, &secondBytes, c.flags);
        if (c.first == 0xFFFFFFFF) {
            EXPECT_EQ(result, DSERR_INVALIDPARAM) << c.offset << "+" << c.bytes;
            continue;
        }
        ASSERT_EQ(result, DS_OK) << c.offset << "+" << c.bytes;
        EXPECT_EQ(firstBytes, c.first);
        EXPECT_EQ(secondBytes, c.second);
        EXPECT_EQ(second == nullptr, c.second == 0);
        if (second) {
            // When the range wraps, first + firstBytes is the end of the buffer, so 1000 bytes
            // back is its start, where the second region has to begin.
            EXPECT_EQ(static_cast<BYTE*>(first) + firstBytes - 1000, static_cast<BYTE*>(second));
        }
        EXPECT_EQ(buffer->Unlock(first, firstBytes, second, secondBytes), DS_OK);
    }
    // Wrapping needs a place for the second region.
    void* first = nullptr;
    DWORD firstBytes = 0;
    // 300 of the 500 bytes have nowhere to go, and the call is refused as a whole rather than cut
    // to the 200 that fit.
    EXPECT_EQ(buffer->Lock(800, 500, &first, &firstBytes, nullptr, nullptr, 0), DSERR_INVALIDPARAM);
    buffer->Release();
}

TEST(Lock, BytesWrittenInTwoRegionsAllSound) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, std::vector<BYTE>(400, 0));
    void *first = nullptr, *second = nullptr;
    DWORD firstBytes = 0, secondBytes = 0;
    // The buffer has 200 frames. From byte 300 the first region is 100 bytes, frames 150 to 199,
    // and the second is 300 bytes, frames 0 to 149, so the second region's -0.5 is heard first.
    ASSERT_EQ(buffer->Lock(300, 400, &first, &firstBytes, &second, &secondBytes, 0), DS_OK);
    for (DWORD i = 0; i < firstBytes; i += 2) EncodeSample(0.5, 16, false, static_cast<BYTE*>(first) + i);
    for (DWORD i = 0; i < secondBytes; i += 2) EncodeSample(-0.5, 16, false, static_cast<BYTE*>(second) + i);
    ASSERT_EQ(buffer->Unlock(first, firstBytes, second, secondBytes), DS_OK);
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    const std::vector<float> left = Channel(pull.Render(200), 0);
    for (int i = 0; i < 200; ++i) EXPECT_FLOAT_EQ(left[i], i < 150 ? -0.5f : 0.5f) << i;
    // Regions that are not the buffer's are refused.
    BYTE elsewhere[4];
    EXPECT_EQ(buffer->Unlock(elsewhere, 4, nullptr, 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->Unlock(first, 401, nullptr, 0), DSERR_INVALIDPARAM);
    buffer->Release();
}

TEST(Lock, KeepsAFewLocksOpenAtOnceAndUnlockReleasesThem) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, std::vector<BYTE>(1600, 0));
    std::vector<void*> regions;
    // Opens 100-byte locks side by side until one is refused. The assertion stops the loop at 16,
    // so the offset never passes 1500 and a refusal is about the number of locks, not a bad range.
    for (;;) {
        void* region = nullptr;
        DWORD length = 0;
        const HRESULT result =
            buffer->Lock(static_cast<DWORD>(regions.size() * 100), 100, &region, &length, nullptr, nullptr, 0);
        if (result != DS_OK) {
            EXPECT_EQ(result, DSERR_INVALIDCALL);
            break;
        }
        regions.push_back(region);
        ASSERT_LT(regions.size(), 16u);
    }
    EXPECT_GE(regions.size(), 4u);
    // An Unlock frees its place; one of an unknown region frees none.
    EXPECT_EQ(buffer->Unlock(static_cast<BYTE*>(regions[0]) + 2, 2, nullptr, 0), DS_OK);
    void* region = nullptr;
    DWORD length = 0;
    // The Unlock two bytes into region 0 was answered with DS_OK but freed nothing, since no open
    // lock starts there. Bytes 1500 to 1599 are not under an open lock, so overlap cannot be the
    // reason for this refusal.
    EXPECT_EQ(buffer->Lock(1500, 100, &region, &length, nullptr, nullptr, 0), DSERR_INVALIDCALL);
    EXPECT_EQ(buffer->Unlock(regions[1], 100, nullptr, 0), DS_OK);
    ASSERT_EQ(buffer->Lock(1500, 100, &region, &length, nullptr, nullptr, 0), DS_OK);
    EXPECT_EQ(buffer->Unlock(region, length, nullptr, 0), DS_OK);
    // Region 0 and those from 2 on are still locked here; the buffer can be released without
    // closing them.
    buffer->Release();
}

// The memory of a lost buffer is gone, also under a lock that was open at
// the loss: what its writer puts there after the loss is gone at its Unlock.
TEST(Lock, ALockOpenAcrossALossKeepsNothingOfItsWrites) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    // 0x11 before the loss and 0x22 after it: neither is 0, so a byte that survives from either
    // time shows in the final count.
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, std::vector<BYTE>(1000, 0x11));
    void *first = nullptr, *second = nullptr;
    DWORD firstBytes = 0, secondBytes = 0;
    ASSERT_EQ(buffer->Lock(900, 300, &first, &firstBytes, &second, &secondBytes, 0), DS_OK);
    pull.output->SetAvailable(false);
    DWORD status = 0;
    ASSERT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DWORD{DSBSTATUS_BUFFERLOST});
    std::memset(first, 0x22, firstBytes);
    std::memset(second, 0x22, secondBytes);
    pull.output->SetAvailable(true);
    ASSERT_EQ(buffer->Restore(), DS_OK);
    // Restore comes first, so this Unlock reaches a buffer that is usable again; it succeeds, yet
    // the old writes must not enter the restored memory.
    EXPECT_EQ(buffer->Unlock(first, firstBytes, second, secondBytes), DS_OK);
    void* region = nullptr;
    DWORD length = 0;
    ASSERT_EQ(buffer->Lock(0, 1000, &region, &length, nullptr, nullptr, 0), DS_OK);
    // Before, the lock's bytes 900 to 999 and 0 to 199 were written with 0x22, and 200 to 899 held
    // 0x11; all 1000 must now read 0.
    EXPECT_EQ(std::count(static_cast<BYTE*>(region), static_cast<BYTE*>(region) + length, 0), 1000);
    buffer->Unlock(region, length, nullptr, 0);
    buffer->Release();
}

TEST(Controls, KeepTheirRangesAndNeedTheirCapabilities) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 22050, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, std::vector<BYTE>(1000, 0));
    LONG value = 1;
    DWORD frequency = 0;
    // Pan runs from -10000 to 10000 and volume from -10000 to 0, in hundredths of a decibel, so
    // volume can only attenuate. The refused pans, volumes and frequencies here are each one past
    // a limit.
    EXPECT_EQ(buffer->SetPan(-10001), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->SetPan(10001), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->SetPan(-2500), DS_OK);
    EXPECT_EQ(buffer->GetPan(&value), DS_OK);
    EXPECT_EQ(value, -2500);
    EXPECT_EQ(buffer->SetVolume(1), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->SetVolume(-10001), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->SetVolume(-1200), DS_OK);
    EXPECT_EQ(buffer->GetVolume(&value), DS_OK);
    EXPECT_EQ(value, -1200);
    EXPECT_EQ(buffer->SetFrequency(99), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->SetFrequency(200001), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->SetFrequency(44100), DS_OK);
    EXPECT_EQ(buffer->GetFrequency(&frequency), DS_OK);
    EXPECT_EQ(frequency, 44100u);
    EXPECT_EQ(buffer->SetFrequency(0), DS_OK);  // back to the format's rate
    EXPECT_EQ(buffer->GetFrequency(&frequency), DS_OK);
    EXPECT_EQ(frequency, 22050u);
    EXPECT_EQ(buffer->SetCurrentPosition(999), DS_OK);
    EXPECT_EQ(buffer->SetCurrentPosition(1000), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->Play(1, 0, 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->GetStatus(nullptr), DSERR_INVALIDPARAM);
    buffer->Release();

    // Without the control flags even values within range are refused, so the error comes from the
    // missing capability, not from the number.
    const DSBUFFERDESC plain = Description(&format, 1000, DSBCAPS_STATIC);
    ASSERT_EQ(pull.device->CreateSoundBuffer(&plain, &buffer, nullptr), DS_OK);
    EXPECT_EQ(buffer->SetPan(0), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(buffer->SetVolume(0), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(buffer->SetFrequency(8000), DSERR_CONTROLUNAVAIL);
    buffer->Release();
}

TEST(Controls, VolumeAndFrequencyChangeWhatIsHeard) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    std::vector<BYTE> bytes(9600);
    for (std::size_t i = 0; i < 4800; ++i) EncodeSample(0.5, 16, false, &bytes[2 * i]);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, bytes);
    ASSERT_EQ(buffer->SetVolume(-600), DS_OK);
    ASSERT_EQ(buffer->SetPan(600), DS_OK);  // pan and volume add up on the left
    ASSERT_EQ(buffer->SetFrequency(24000), DS_OK);
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    const std::vector<float> out = pull.Render(1000);
    // Render returns interleaved stereo, so index 1000 is the left sample of frame 500 and 1001
    // the right. Levels are hundredths of a decibel, and 2000 of them are a factor of ten: the
    // left gets -1200, 0.5 * 0.251 = 0.126, the right only the volume's -600, 0.5 * 0.501 = 0.251.
    EXPECT_NEAR(out[1000], 0.5 * std::pow(10.0, -1200 / 2000.0), 1e-5);
    EXPECT_NEAR(out[1001], 0.5 * std::pow(10.0, -600 / 2000.0), 1e-5);
    DWORD position = 0;
    ASSERT_EQ(buffer->GetCurrentPosition(&position, nullptr), DS_OK);
    EXPECT_EQ(position, 500u * 2);  // half speed
    buffer->Release();
}

TEST(DuplicateSoundBuffer, RefusesWhatIsNotOneOfItsBuffers) {
    PullDevice pull, other;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER theirs = other.Buffer(&format, std::vector<BYTE>(100, 0));
    LPDIRECTSOUNDBUFFER duplicate = nullptr;
    EXPECT_EQ(pull.device->DuplicateSoundBuffer(theirs, &duplicate), DSERR_INVALIDPARAM);
    EXPECT_EQ(pull.device->DuplicateSoundBuffer(nullptr, &duplicate), DSERR_INVALIDPARAM);
    EXPECT_EQ(pull.device->DuplicateSoundBuffer(theirs, nullptr), DSERR_INVALIDPARAM);
    EXPECT_EQ(duplicate, nullptr);
    theirs->Release();
}

TEST(Buffers, OutliveTheirDeviceAndCountReferences) {
    LPDIRECTSOUND device = nullptr;
    qv::testing::PullOutput* output = nullptr;
    ASSERT_EQ(qv::testing::CreatePullDevice(48000, &device, &output), DS_OK);
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    const DSBUFFERDESC description = Description(&format, 100);
    LPDIRECTSOUNDBUFFER buffer = nullptr;
    ASSERT_EQ(device->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
    // The device's count does not include the living buffer, so giving up the caller's one
    // reference returns 0 while the buffer goes on.
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(buffer->AddRef(), 2u);
    EXPECT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    std::vector<float> out(64);
    // output is used after the device's count reached 0, so what the buffer plays through has to
    // live on while the buffer is held.
    output->Render(out.data(), 32);
    EXPECT_EQ(buffer->Release(), 1u);
    EXPECT_EQ(buffer->Release(), 0u);
}
