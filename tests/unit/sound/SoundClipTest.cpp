// Clips: creation from recordings and files, the pick of a free buffer,
// play, stop and destroy, against a scripted device.
#include "SoundClip.h"

#include "FakeSound.h"

#include <atomic>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;

using fake::Chunk;
using fake::PcmFormat;
using fake::Samples;
using fake::Wave;

namespace fs = std::filesystem;

// The downcast is unchecked and holds only for buffers made by the fakes. An empty place gives
// null. The pointers stay usable after the clip is destroyed, because the device's list owns the
// buffers.
fake::Buffer* At(SoundClip* clip, int i) {
    LPDIRECTSOUNDBUFFER* places = clip->buffers;
    return static_cast<fake::Buffer*>(places[i]);
}

std::vector<BYTE> RecordingSamples() {
    std::vector<BYTE> s(64);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = BYTE(i * 7 + 3);
    return s;
}

// Each test gets a fresh device and its own temporary directory. A typical test creates a clip,
// scripts its buffers through At, plays or stops, and ends with Destroy.
class SoundClipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array,
        // and dir_ is copied from it only afterwards.
        char pattern[] = "/tmp/sound-clip-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string WriteFile(const std::string& name, const std::vector<BYTE>& bytes) {
        const std::string path = (dir_ / name).string();
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before its path is handed back.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

    // Destroys the clip and checks that every buffer made for it went with it.
    void Destroy(SoundClip* clip) {
        SoundClipDestroy(clip);
        // The check covers every buffer in the device's list, not just this clip's, so a test with
        // two clips destroys the other one first.
        EXPECT_TRUE(device.AllReleasedOnce());
    }

    fake::NiceDevice device;
    fs::path dir_;
};

// Creation ------------------------------------------------------------------

TEST_F(SoundClipTest, RecordingClipPointsIntoTheRecording) {
    SoundClip* clip = SoundClipCreate(&device, "goodwav", 1);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->bufferCount, 1);
    EXPECT_EQ(clip->currentBuffer, 0);
    EXPECT_EQ(clip->dataSize, 64u);
    EXPECT_EQ(std::vector<BYTE>(clip->data, clip->data + clip->dataSize), RecordingSamples());
    EXPECT_NE(clip->format, nullptr);
    EXPECT_EQ(clip->fileImage, nullptr);
    EXPECT_EQ(At(clip, 0)->bytes, RecordingSamples());
    Destroy(clip);
}

TEST_F(SoundClipTest, TruncatedRecordingHoldsWhatIsThere) {
    SoundClip* clip = SoundClipCreate(&device, "TRUNCATEDWAV", 1);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->dataSize, 61u);
    EXPECT_EQ(At(clip, 0)->bytes.size(), 61u);
    Destroy(clip);
}

TEST_F(SoundClipTest, MissingRecordingGivesAnEmptyClipThatPlaysNothing) {
    // Even with two buffers asked for, the device is not called: the places exist but stay null,
    // and the pick, play, stop and destroy all have to cope with that.
    EXPECT_CALL(device, CreateSoundBuffer).Times(0);
    SoundClip* clip = SoundClipCreate(&device, "nosuchwav", 2);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->bufferCount, 2);
    EXPECT_EQ(clip->buffers[0], nullptr);
    EXPECT_EQ(clip->data, nullptr);
    EXPECT_EQ(SoundClipGetFreeBuffer(clip), nullptr);
    SoundClipPlay(clip, 0, 0);
    EXPECT_TRUE(SoundClipStop(clip));
    Destroy(clip);
}

TEST_F(SoundClipTest, UnusableRecordingGivesNull) {
    // Unlike the missing name above, a recording that exists but cannot be used gives null instead
    // of an empty clip.
    EXPECT_EQ(SoundClipCreate(&device, "notwave", 1), nullptr);
    EXPECT_EQ(SoundClipCreate(&device, "lyingwav", 1), nullptr);
    EXPECT_EQ(SoundClipCreate(nullptr, "goodwav", 1), nullptr);
}

TEST_F(SoundClipTest, CountIsClampedToASaneRange) {
    const std::pair<int, int> cases[] = {{0, 1}, {-3, 1}, {1, 1}, {3, 3}, {1000, 64}};
    for (auto [asked, got] : cases) {
        SCOPED_TRACE(asked);
        SoundClip* clip = SoundClipCreate(&device, "goodwav", asked);
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->bufferCount, got);
        EXPECT_EQ(device.made.size(), std::size_t(got));
        for (int i = 0; i < got; ++i) EXPECT_EQ(At(clip, i)->bytes, RecordingSamples());
        Destroy(clip);
        // The device's list outlives each clip, so it is emptied for the count of the next case.
        // Doing so before Destroy would leave the clip with dangling buffers.
        device.made.clear();
    }
}

TEST_F(SoundClipTest, RefusedDuplicateGetsABufferOfItsOwn) {
    // Buffer 0 is created, the duplicate for buffer 1 is refused and replaced by a second create,
    // and buffer 2 is duplicated as usual. One refusal therefore does not end the attempts to
    // duplicate.
    EXPECT_CALL(device, CreateSoundBuffer).Times(2);
    EXPECT_CALL(device, DuplicateSoundBuffer).WillOnce(Return(DSERR_OUTOFMEMORY)).WillOnce(::testing::DoDefault());
    SoundClip* clip = SoundClipCreate(&device, "goodwav", 3);
    ASSERT_NE(clip, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(At(clip, i)->bytes, RecordingSamples());
    Destroy(clip);
}

TEST_F(SoundClipTest, FailedCreationReleasesEverythingMade) {
    // Duplicates refused, and the third buffer of its own refused too.
    const std::string path = WriteFile("voice.wav", Wave({{"fmt ", PcmFormat(16)}, {"data", Samples(20)}}));
    for (bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile);
        ::testing::Mock::VerifyAndClearExpectations(&device);
        // The clear above drops expectations but keeps the ON_CALL defaults, so DoDefault still
        // makes fake buffers in the second pass.
        EXPECT_CALL(device, DuplicateSoundBuffer).WillRepeatedly(Return(DSERR_OUTOFMEMORY));
        EXPECT_CALL(device, CreateSoundBuffer)
            .WillOnce(::testing::DoDefault())
            .WillOnce(::testing::DoDefault())
            .WillOnce(Return(DSERR_OUTOFMEMORY));
        SoundClip* clip =
            fromFile ? SoundClipCreateFromFile(&device, path.c_str(), 3) : SoundClipCreate(&device, "goodwav", 3);
        EXPECT_EQ(clip, nullptr);
        EXPECT_EQ(device.made.size(), 2u);
        EXPECT_TRUE(device.AllReleasedOnce());
        device.made.clear();
    }
}

// Files ---------------------------------------------------------------------

TEST_F(SoundClipTest, FileClipOwnsTheFileImage) {
    const std::string path = WriteFile("voice.wav", Wave({{"fmt ", PcmFormat(16)}, {"data", Samples(33)}}));
    SoundClip* clip = SoundClipCreateFromFile(&device, path.c_str(), 1);
    ASSERT_NE(clip, nullptr);
    ASSERT_NE(clip->fileImage, nullptr);
    // 12 bytes of RIFF header, 24 of format chunk and 8 of data header put the samples at 44. The
    // clip's data points into its own image, so it is valid only as long as fileImage is.
    EXPECT_EQ(clip->data, clip->fileImage + 44);
    EXPECT_EQ(clip->dataSize, 33u);
    EXPECT_EQ(At(clip, 0)->bytes, Samples(33));
    // The 16 bytes after the file's 78 (a padded body) are zeros.
    EXPECT_EQ(std::vector<BYTE>(clip->fileImage + 78, clip->fileImage + 94), std::vector<BYTE>(16, 0));
    Destroy(clip);
}

TEST_F(SoundClipTest, TruncatedFilePlaysWhatItHas) {
    const std::string path =
        WriteFile("cut.wav", Wave({{"fmt ", PcmFormat(16)}, {"data", Samples(10), 100000}}, 100036));
    SoundClip* clip = SoundClipCreateFromFile(&device, path.c_str(), 1);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->dataSize, 10u);
    EXPECT_EQ(At(clip, 0)->bytes, Samples(10));
    Destroy(clip);
}

TEST_F(SoundClipTest, FileThatIsNoWaveGivesNull) {
    const std::string text = WriteFile("notes.txt", {'n', 'o', 't', 'e', 's', '\n'});
    const std::string empty = WriteFile("empty.wav", {});
    EXPECT_EQ(SoundClipCreateFromFile(&device, text.c_str(), 1), nullptr);
    EXPECT_EQ(SoundClipCreateFromFile(&device, empty.c_str(), 1), nullptr);
}

TEST_F(SoundClipTest, OnlyRegularFilesAreRead) {
    const std::string fifo = (dir_ / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Larger than any buffer plus room for other chunks; sparse, so it costs nothing.
    const std::string huge = (dir_ / "huge.wav").string();
    {
        // The single byte creates the file, and the temporary stream has closed it before the
        // resize stretches it with a hole. The final + 1 puts it one byte over the limit.
        std::ofstream(huge, std::ios::binary).put('R');
        fs::resize_file(huge, std::uintmax_t(0x0FFFFFFF) + (1u << 20) + 1);
    }
    const std::string missing = (dir_ / "missing.wav").string();

    EXPECT_CALL(device, CreateSoundBuffer).Times(0);
    // A FIFO with no writer must not block the console.
    for (const char* path : {dir_.c_str(), fifo.c_str(), "/dev/null", missing.c_str(), "", huge.c_str()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(SoundClipCreateFromFile(&device, path, 1), nullptr);
    }
    EXPECT_EQ(SoundClipCreateFromFile(&device, nullptr, 1), nullptr);
}

// The pick, play and stop ----------------------------------------------------

TEST_F(SoundClipTest, FourPlaysOfThreeBuffersCutOffTheFirst) {
    SoundClip* clip = SoundClipCreate(&device, "goodwav", 3);
    ASSERT_NE(clip, nullptr);
    fake::Buffer *b0 = At(clip, 0), *b1 = At(clip, 1), *b2 = At(clip, 2);
    {
        // Play one finds the current b0 silent and uses it. Plays two and three find the current
        // buffer sounding and move on to b1 and b2, each silent. The fourth comes round to b0,
        // which still sounds, so it is stopped and rewound before it plays again.
        InSequence order;
        // With no action given, these expectations fall back on the fake's defaults, so Play sets
        // the playing bit that the next pick reads.
        EXPECT_CALL(*b0, Play(0, 0, 0));
        EXPECT_CALL(*b1, Play(0, 0, 0));
        EXPECT_CALL(*b2, Play(0, 0, 0));
        EXPECT_CALL(*b0, Stop());
        EXPECT_CALL(*b0, SetCurrentPosition(0));
        EXPECT_CALL(*b0, Play(0, 0, 0));
    }
    EXPECT_CALL(*b1, Stop).Times(0);
    EXPECT_CALL(*b2, Stop).Times(0);
    for (auto* b : {b0, b1, b2}) EXPECT_CALL(*b, SetPan(10000)).Times(::testing::AtLeast(1));

    for (int i = 0; i < 4; ++i) SoundClipPlay(clip, 0, 10000);
    EXPECT_EQ(clip->currentBuffer, 0);
    Destroy(clip);
}

TEST_F(SoundClipTest, PickTakesOnlyTheNextPlaceNotASilentOneFurtherOn) {
    SoundClip* clip = SoundClipCreate(&device, "goodwav", 3);
    ASSERT_NE(clip, nullptr);
    fake::Buffer *b0 = At(clip, 0), *b1 = At(clip, 1), *b2 = At(clip, 2);
    // The bits are set by hand, which makes b0, the current buffer, and b1, the next one, look
    // busy while b2 is silent.
    b0->status = b1->status = DSBSTATUS_PLAYING;
    {
        InSequence order;
        EXPECT_CALL(*b1, Stop());
        EXPECT_CALL(*b1, SetCurrentPosition(0));
        EXPECT_CALL(*b1, Play(0, 0, 0));
    }
    EXPECT_CALL(*b0, Stop).Times(0);
    EXPECT_CALL(*b0, Play).Times(0);
    EXPECT_CALL(*b2, Play).Times(0);
    // Even asking b2 for its status would fail the test: the pick looks at the current place and
    // the one after it.
    EXPECT_CALL(*b2, GetStatus).Times(0);

    SoundClipPlay(clip, 0, 10000);
    EXPECT_EQ(clip->currentBuffer, 1);
    Destroy(clip);
}

TEST_F(SoundClipTest, OneBufferPlaysAgainOnlyOnceSilent) {
    SoundClip* clip = SoundClipCreate(&device, "goodwav", 1);
    ASSERT_NE(clip, nullptr);
    fake::Buffer* b = At(clip, 0);
    // The three plays are the first one, the one after the sound ended by itself, and the one
    // after the stop; the call made while it sounds adds none.
    EXPECT_CALL(*b, Play(0, 0, 0)).Times(3);
    SoundClipPlay(clip, 0, 10000);
    SoundClipPlay(clip, 0, 10000);  // still sounding: nothing happens, it goes on
    EXPECT_EQ(b->status, DWORD(DSBSTATUS_PLAYING));

    b->status = 0;  // it ended by itself
    SoundClipPlay(clip, 0, 10000);

    // Stop is expected once, and the clip is sounding again when it is destroyed, so the destroy
    // must not call Stop.
    EXPECT_CALL(*b, Stop());
    EXPECT_CALL(*b, SetCurrentPosition(0));
    EXPECT_TRUE(SoundClipStop(clip));
    SoundClipPlay(clip, 0, 10000);
    Destroy(clip);
}

TEST_F(SoundClipTest, OnlyAOneBufferClipLoops) {
    SoundClip* two = SoundClipCreate(&device, "goodwav", 2);
    ASSERT_NE(two, nullptr);
    // Looping with two buffers starts nothing on either of them; the one-buffer clip below passes
    // the flag and the pan on unchanged.
    EXPECT_CALL(*At(two, 0), Play).Times(0);
    EXPECT_CALL(*At(two, 1), Play).Times(0);
    SoundClipPlay(two, DSBPLAY_LOOPING, -10000);

    SoundClip* one = SoundClipCreate(&device, "goodwav", 1);
    ASSERT_NE(one, nullptr);
    EXPECT_CALL(*At(one, 0), SetPan(-10000));
    EXPECT_CALL(*At(one, 0), Play(0, 0, DSBPLAY_LOOPING));
    SoundClipPlay(one, DSBPLAY_LOOPING, -10000);

    SoundClipDestroy(two);
    Destroy(one);
}

TEST_F(SoundClipTest, LostBufferIsRestoredAndRefilledBeforeItPlays) {
    // A recording clip, and a file clip whose file is gone by then.
    const std::string path = WriteFile("voice.wav", Wave({{"fmt ", PcmFormat(16)}, {"data", Samples(24)}}));
    SoundClip* fromFile = SoundClipCreateFromFile(&device, path.c_str(), 1);
    ASSERT_NE(fromFile, nullptr);
    fs::remove(path);
    SoundClip* fromRecording = SoundClipCreate(&device, "goodwav", 1);
    ASSERT_NE(fromRecording, nullptr);

    for (auto [clip, samples] : {std::pair{fromFile, Samples(24)}, std::pair{fromRecording, RecordingSamples()}}) {
        fake::Buffer* b = At(clip, 0);
        // Lost but not playing, so the pick stays on the current buffer and has to bring it back:
        // restore first, since lost memory cannot be locked, then a lock of the whole length for
        // the copy, then play.
        b->status = DSBSTATUS_BUFFERLOST;
        std::fill(b->bytes.begin(), b->bytes.end(), 0);  // its memory is gone
        {
            InSequence order;
            EXPECT_CALL(*b, Restore());
            EXPECT_CALL(*b, Lock(0, DWORD(samples.size()), _, _, _, _, 0));
            EXPECT_CALL(*b, Play(0, 0, 0));
        }
        SoundClipPlay(clip, 0, 10000);
        EXPECT_EQ(b->bytes, samples);
    }
    SoundClipDestroy(fromFile);
    Destroy(fromRecording);
}

TEST_F(SoundClipTest, LostBufferThatCannotBeRestoredOrRefilledPlaysNothing) {
    SoundClip* clip = SoundClipCreate(&device, "goodwav", 1);
    ASSERT_NE(clip, nullptr);
    fake::Buffer* b = At(clip, 0);
    b->status = DSBSTATUS_BUFFERLOST;
    EXPECT_CALL(*b, Play).Times(0);

    // The scripted failure bypasses the fake's Restore, so the lost bit stays set and the second
    // half starts from the same lost buffer.
    EXPECT_CALL(*b, Restore()).WillOnce(Return(DSERR_BUFFERLOST));
    EXPECT_CALL(*b, Lock).Times(0);
    SoundClipPlay(clip, 0, 10000);
    ::testing::Mock::VerifyAndClearExpectations(b);

    EXPECT_CALL(*b, Restore()).WillOnce(Return(DS_OK));
    EXPECT_CALL(*b, Lock).WillOnce(Return(DSERR_BUFFERLOST));
    EXPECT_CALL(*b, Play).Times(0);
    EXPECT_EQ(SoundClipGetFreeBuffer(clip), nullptr);
    Destroy(clip);
}

TEST_F(SoundClipTest, FailedStatusQueriesCountAsSilent) {
    // Current buffer: handed out as it is, neither skipped nor restored.
    SoundClip* one = SoundClipCreate(&device, "goodwav", 1);
    ASSERT_NE(one, nullptr);
    fake::Buffer* b = At(one, 0);
    // Both bits are set so that a pick which saw them would step past or restore the buffer. The
    // scripted GetStatus returns its error without writing the status word, so they must have no
    // effect.
    b->status = DSBSTATUS_PLAYING | DSBSTATUS_BUFFERLOST;
    EXPECT_CALL(*b, GetStatus).WillOnce(Return(DSERR_INVALIDCALL));
    EXPECT_CALL(*b, Restore).Times(0);
    EXPECT_EQ(SoundClipGetFreeBuffer(one), b);

    // Next buffer: handed out without being cut off, rewound or restored.
    SoundClip* two = SoundClipCreate(&device, "goodwav", 2);
    ASSERT_NE(two, nullptr);
    // The current buffer has to be busy, or the pick would hand it out and not reach place 1.
    At(two, 0)->status = DSBSTATUS_PLAYING;
    fake::Buffer* next = At(two, 1);
    next->status = DSBSTATUS_PLAYING | DSBSTATUS_BUFFERLOST;
    EXPECT_CALL(*next, GetStatus).WillOnce(Return(DSERR_INVALIDCALL));
    EXPECT_CALL(*next, Stop).Times(0);
    EXPECT_CALL(*next, SetCurrentPosition).Times(0);
    EXPECT_CALL(*next, Restore).Times(0);
    EXPECT_EQ(SoundClipGetFreeBuffer(two), next);
    EXPECT_EQ(two->currentBuffer, 1);

    SoundClipDestroy(one);
    Destroy(two);
}

TEST_F(SoundClipTest, StopRewindsEveryBuffer) {
    SoundClip* clip = SoundClipCreate(&device, "goodwav", 3);
    ASSERT_NE(clip, nullptr);
    for (int i = 0; i < 3; ++i) {
        // The sequence object is created anew for each buffer, so stop before rewind is required
        // within a buffer and no order is set between buffers.
        InSequence order;
        EXPECT_CALL(*At(clip, i), Stop()).WillOnce(Return(DSERR_INVALIDCALL));  // ignored
        EXPECT_CALL(*At(clip, i), SetCurrentPosition(0));
    }
    EXPECT_TRUE(SoundClipStop(clip));
    Destroy(clip);
}

TEST(SoundClip, NullClipIsHarmless) {
    SoundClipPlay(nullptr, 0, 0);
    SoundClipPlay(nullptr, DSBPLAY_LOOPING, 0);
    EXPECT_FALSE(SoundClipStop(nullptr));
    EXPECT_EQ(SoundClipGetFreeBuffer(nullptr), nullptr);
    SoundClipDestroy(nullptr);
}

}  // namespace

// A load on a thread of its own, given up: it holds nothing afterwards, and
// a give-up during the copy into the buffer stops the copy part way.
TEST_F(SoundClipTest, AGivenUpFileLoadHoldsNothing) {
    const DWORD size = DWORD(9) << 20;  // more than two steps of the copy
    std::vector<BYTE> samples = Samples(size);
    // The values run from 1 to 251. Samples alone would not do, as 1 + i * 13 passes through 0 in
    // eight bits.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = BYTE(1 + i % 251);  // never zero, so that a copied byte shows
    const std::string path = WriteFile("long.wav", Wave({{"fmt ", PcmFormat(16)}, {"data", samples}}));

    // Already set when the load starts, so no buffer may be made at all.
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(SoundClipCreateFromFile(&device, path.c_str(), 1, &cancelled), nullptr);
    EXPECT_TRUE(device.made.empty()) << "a buffer was made after the give-up";

    cancelled = false;
    EXPECT_CALL(device, CreateSoundBuffer).WillOnce([&](LPCDSBUFFERDESC d, LPDIRECTSOUNDBUFFER* out, LPUNKNOWN) {
        *out = device.Make(d->dwBufferBytes);
        // Raising the flag inside the create call places the give-up after the file was read and
        // before the copy starts, without a second thread or any timing.
        cancelled = true;
        return DS_OK;
    });
    EXPECT_EQ(SoundClipCreateFromFile(&device, path.c_str(), 1, &cancelled), nullptr);
    ASSERT_EQ(device.made.size(), 1u);
    EXPECT_TRUE(device.AllReleasedOnce());
    // The fake's bytes start as zeros and the samples hold none, so a zero in the last place means
    // the copy did not reach it.
    EXPECT_EQ(device.made[0]->bytes.back(), 0) << "the copy went on to the end";
}
