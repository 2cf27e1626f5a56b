// Buffers made from wave images and recordings, and the fill that copies
// sample data into them.
#include "SoundBuffer.h"

#include "FakeSound.h"

#include <gtest/gtest.h>

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

using fake::Chunk;
using fake::PcmFormat;
using fake::Samples;
using fake::Wave;

// The samples of the "GOODWAV" test recording.
std::vector<BYTE> RecordingSamples(std::size_t count) {
    std::vector<BYTE> s(count);
    // The sum is cut to eight bits: 3, 10, 17 and so on up to 255 at i = 36, then 6 at i = 37. The
    // formula has to match the bytes inside the recording itself, so the two can only be changed
    // together.
    for (std::size_t i = 0; i < count; ++i) s[i] = BYTE(i * 7 + 3);
    return s;
}

// The fake's own Lock hands back a single region, so the two-part lock is scripted here: 5 and 11
// bytes add up to the 16 asked for. The fill has to carry its source position over, so the second
// region starts at sample 5 and not at 0.
TEST(SoundBufferFill, CopiesAcrossBothLockedRegions) {
    fake::NiceBuffer buffer(0);
    const std::vector<BYTE> samples = Samples(16);
    std::vector<BYTE> first(5), second(11);
    EXPECT_CALL(buffer, Lock(0, 16, _, _, _, _, 0))
        .WillOnce(DoAll(SetArgPointee<2>(first.data()), SetArgPointee<3>(5), SetArgPointee<4>(second.data()),
                        SetArgPointee<5>(11), Return(DS_OK)));
    EXPECT_CALL(buffer, Unlock(first.data(), 5, second.data(), 11)).WillOnce(Return(DSERR_INVALIDCALL));

    const fake::ExactImage data(samples);
    EXPECT_EQ(SoundBufferFill(&buffer, data.data(), 16), 1);  // a failed unlock is ignored
    EXPECT_EQ(first, std::vector<BYTE>(samples.begin(), samples.begin() + 5));
    EXPECT_EQ(second, std::vector<BYTE>(samples.begin() + 5, samples.end()));
}

TEST(SoundBufferFill, NeverCopiesMoreThanTheData) {
    // A lock that reports more room than was asked for gets only the data.
    fake::NiceBuffer buffer(0);
    // 0xEE marks untouched room. Samples(8) runs 1, 14, 27 and on to 92, so no copied byte can
    // pass for the marker.
    std::vector<BYTE> first(64, 0xEE), second(64, 0xEE);
    EXPECT_CALL(buffer, Lock(0, 8, _, _, _, _, 0))
        .WillOnce(DoAll(SetArgPointee<2>(first.data()), SetArgPointee<3>(64), SetArgPointee<4>(second.data()),
                        SetArgPointee<5>(64), Return(DS_OK)));
    EXPECT_CALL(buffer, Unlock(first.data(), 64, second.data(), 64));  // as the lock reported them
    const fake::ExactImage data(Samples(8));
    EXPECT_EQ(SoundBufferFill(&buffer, data.data(), 8), 1);
    EXPECT_EQ(std::vector<BYTE>(first.begin(), first.begin() + 8), Samples(8));
    // All 8 bytes fit in the first region, which leaves none for the second, so the byte after
    // them and the start of the second region keep their marker.
    EXPECT_EQ(first[8], 0xEE);
    EXPECT_EQ(second[0], 0xEE);
}

TEST(SoundBufferFill, RefusesWithoutLockingOrAfterAFailedLock) {
    fake::NiceBuffer buffer(16);
    const std::vector<BYTE> samples = Samples(16);
    EXPECT_CALL(buffer, Lock).Times(0);
    EXPECT_EQ(SoundBufferFill(nullptr, samples.data(), 16), 0);
    EXPECT_EQ(SoundBufferFill(&buffer, nullptr, 16), 0);
    EXPECT_EQ(SoundBufferFill(&buffer, samples.data(), 0), 0);
    ::testing::Mock::VerifyAndClearExpectations(&buffer);

    EXPECT_CALL(buffer, Lock).WillOnce(Return(DSERR_BUFFERLOST));
    EXPECT_CALL(buffer, Unlock).Times(0);
    EXPECT_EQ(SoundBufferFill(&buffer, samples.data(), 16), 0);
}

TEST(SoundBufferFromImage, DescribesAStaticBufferOfTheSamplesAndFillsIt) {
    fake::NiceDevice device;
    // The image has 12 bytes of RIFF header, 8 of chunk header, the 16-byte format at offset 20,
    // another chunk header, and the samples from offset 44 to 84.
    const fake::ExactImage image(Wave({{"fmt ", PcmFormat(16)}, {"data", Samples(40)}}));

    LPDIRECTSOUNDBUFFER buffer = SoundBufferFromImage(&device, image.data(), image.size());

    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(device.descriptions.size(), 1u);
    const DSBUFFERDESC& d = device.descriptions[0];
    EXPECT_EQ(d.dwSize, 20u);
    EXPECT_EQ(d.dwFlags, 0xE2u);
    EXPECT_EQ(d.dwBufferBytes, 40u);
    EXPECT_EQ(d.dwReserved, 0u);
    // With this format the description points straight into the image, at 12 + 8 = 20, so the
    // image must stay alive until the create call returns.
    EXPECT_EQ(reinterpret_cast<const BYTE*>(d.lpwfxFormat), image.data() + 20);
    EXPECT_EQ(device.made[0]->bytes, Samples(40));
    EXPECT_EQ(device.made[0]->status, 0u);
    buffer->Release();
}

TEST(SoundBufferFromImage, TruncatedImageGivesTheSamplesItHolds) {
    fake::NiceDevice device;
    // The data chunk claims 5000 bytes but holds 30, and the RIFF size agrees with the claim: 4 +
    // 24 + 8 + 5000 = 5036. That is the head of a longer file, cut off after 74 bytes.
    const fake::ExactImage image(Wave({{"fmt ", PcmFormat(16)}, {"data", Samples(30), 5000}}, 5036));
    LPDIRECTSOUNDBUFFER buffer = SoundBufferFromImage(&device, image.data(), image.size());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(device.descriptions[0].dwBufferBytes, 30u);
    EXPECT_EQ(device.made[0]->bytes, Samples(30));
    buffer->Release();
}

// Each create copies the whole format record the device is handed into seen.
void CaptureFormat(fake::NiceDevice& device, WAVEFORMATEX& seen) {
    // This default replaces the one from the fake's constructor, so descriptions stays empty for
    // this device. The lambda holds device and seen by reference, and both must outlive the create
    // calls.
    ON_CALL(device, CreateSoundBuffer(_, _, _))
        .WillByDefault([&](LPCDSBUFFERDESC d, LPDIRECTSOUNDBUFFER* out, LPUNKNOWN) {
            // The copy takes the full record whatever the image held, so the pointer in the
            // description must have that many readable bytes behind it.
            std::memcpy(&seen, d->lpwfxFormat, sizeof seen);
            *out = device.Make(d->dwBufferBytes);
            return DS_OK;
        });
}

TEST(SoundBufferFromImage, AShortFormatEndingTheImageIsReadNoFurther) {
    // A 14-byte "fmt " body ends the image; the device reads a whole format
    // record (under the address sanitizer a read past the image fails here).
    fake::NiceDevice device;
    const fake::ExactImage image(Wave({{"data", Samples(40)}, {"fmt ", PcmFormat(14)}}));
    WAVEFORMATEX seen{};
    // 99 does not come from the image, so the 0 checked below shows that the field was overwritten
    // by the copy.
    seen.wBitsPerSample = 99;
    CaptureFormat(device, seen);
    LPDIRECTSOUNDBUFFER buffer = SoundBufferFromImage(&device, image.data(), image.size());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(seen.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(seen.nSamplesPerSec, 8000u);
    EXPECT_EQ(seen.wBitsPerSample, 0);  // not in the body
    buffer->Release();
}

TEST(SoundBufferFromImage, AFormatDeclaredPastTheImageEndIsTakenPadded) {
    // Samples, then a whole 16-byte PCM body that claims 20 bytes and ends
    // the image: the device gets the format, zero-padded, and the samples.
    fake::NiceDevice device;
    std::vector<BYTE> format = PcmFormat(16);
    format[14] = 16;  // 16 bits per sample
    // The chunk claims 4 bytes more than the image has left. Its body holds the fields up to
    // wBitsPerSample, and cbSize would start at offset 16, just past the end.
    const fake::ExactImage image(Wave({{"data", Samples(40)}, {"fmt ", format, 20}}));
    WAVEFORMATEX seen{};
    seen.cbSize = 99;
    CaptureFormat(device, seen);
    LPDIRECTSOUNDBUFFER buffer = SoundBufferFromImage(&device, image.data(), image.size());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(seen.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(seen.wBitsPerSample, 16);
    EXPECT_EQ(seen.cbSize, 0);  // past the image: padding
    EXPECT_EQ(device.made[0]->bytes, Samples(40));
    buffer->Release();
}

// One image that must be refused. The name doubles as the test's suffix through CaseName, so it
// has to be unique and made of letters and digits.
struct RefusedImage {
    const char* name;
    std::vector<BYTE> image;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// would show the struct as raw bytes.
void PrintTo(const RefusedImage& c, std::ostream* os) {
    *os << c.name;
}

class SoundBufferFromUnusableImage : public ::testing::TestWithParam<RefusedImage> {};

TEST_P(SoundBufferFromUnusableImage, GivesNullAndHoldsNoBuffer) {
    fake::NiceDevice device;
    const fake::ExactImage image(GetParam().image);
    EXPECT_EQ(SoundBufferFromImage(&device, image.data(), image.size()), nullptr);
    // Only buffers that were made count here. A create call that the fake device itself turns
    // down, for want of bytes, would pass as well.
    EXPECT_TRUE(device.made.empty());
}

// The format body of 13 bytes sits one below the 14 that an earlier test accepts, so the pair
// fixes the lower limit. It gets a pad byte in the image, but the chunk still declares 13.
INSTANTIATE_TEST_SUITE_P(
    Images, SoundBufferFromUnusableImage,
    ::testing::Values(RefusedImage{"NoData", Wave({{"fmt ", PcmFormat(16)}})},
                      RefusedImage{"EmptyData", Wave({{"fmt ", PcmFormat(16)}, {"data", {}}})},
                      RefusedImage{"ShortFormat", Wave({{"fmt ", PcmFormat(13)}, {"data", Samples(8)}})},
                      RefusedImage{"NotAWave", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}}),
    fake::CaseName());

TEST(SoundBufferFromImage, FailuresReleaseWhatWasMadeAndCallNothingNeedlessly) {
    const fake::ExactImage image(Wave({{"fmt ", PcmFormat(16)}, {"data", Samples(8)}}));

    fake::NiceDevice device;
    EXPECT_CALL(device, CreateSoundBuffer).Times(0);
    EXPECT_EQ(SoundBufferFromImage(&device, nullptr, 100), nullptr);
    EXPECT_EQ(SoundBufferFromImage(nullptr, image.data(), image.size()), nullptr);
    ::testing::Mock::VerifyAndClearExpectations(&device);

    // The device refuses: there is nothing to release.
    EXPECT_CALL(device, CreateSoundBuffer).WillOnce(Return(DSERR_OUTOFMEMORY));
    EXPECT_EQ(SoundBufferFromImage(&device, image.data(), image.size()), nullptr);
    ::testing::Mock::VerifyAndClearExpectations(&device);

    // The new buffer will not lock: it is released.
    fake::NiceBuffer refusing(8);
    EXPECT_CALL(refusing, Lock).WillOnce(Return(DSERR_BUFFERLOST));
    EXPECT_CALL(device, CreateSoundBuffer).WillOnce(DoAll(SetArgPointee<1>(&refusing), Return(DS_OK)));
    EXPECT_EQ(SoundBufferFromImage(&device, image.data(), image.size()), nullptr);
    EXPECT_EQ(refusing.releases, 1);
}

// Against the test recordings embedded in this executable.
TEST(WaveResourceLock, FindsRecordingsWhateverTheirCaseWithTheirExactSize) {
    DWORD size = 1;
    const BYTE* upper = WaveResourceLock(nullptr, "GOODWAV", &size);
    ASSERT_NE(upper, nullptr);
    // 44 bytes ahead of 64 samples make 108; the truncated recording has 3 samples fewer, hence
    // 105.
    EXPECT_EQ(size, 108u);
    EXPECT_EQ(WaveResourceLock(nullptr, "goodWav", &size), upper);
    EXPECT_NE(WaveResourceLock(nullptr, "truncatedwav", &size), nullptr);
    EXPECT_EQ(size, 105u);
    EXPECT_EQ(WaveResourceLock(nullptr, "nosuchwav", &size), nullptr);
    // A miss writes 0 over the 105 left from the previous lookup, so a caller cannot pair a stale
    // size with a null pointer.
    EXPECT_EQ(size, 0u);
}

// The name serves both as the recording to look up and as the test's suffix. The sample count is
// read only when a buffer is made.
struct RecordingCase {
    const char* name;
    bool made;
    std::size_t samples;
};

void PrintTo(const RecordingCase& c, std::ostream* os) {
    *os << c.name;
}

class SoundBufferFromRecording : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(SoundBufferFromRecording, HoldsTheRecordingsSamples) {
    const RecordingCase& c = GetParam();
    fake::NiceDevice device;
    // A name that is not found must stop before the device; the other refused recordings may or
    // may not reach it.
    if (std::string(c.name) == "nosuchwav") EXPECT_CALL(device, CreateSoundBuffer).Times(0);
    LPDIRECTSOUNDBUFFER buffer = SoundBufferFromResource(&device, c.name);
    ASSERT_EQ(buffer != nullptr, c.made);
    if (buffer) {
        EXPECT_EQ(device.made[0]->bytes, RecordingSamples(c.samples));
        buffer->Release();
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, SoundBufferFromRecording,
                         ::testing::Values(RecordingCase{"goodwav", true, 64}, RecordingCase{"TruncatedWav", true, 61},
                                           RecordingCase{"lyingwav", false, 0}, RecordingCase{"notwave", false, 0},
                                           RecordingCase{"nosuchwav", false, 0}),
                         fake::CaseName());

}  // namespace
