// The robot sound controller and the preload slots, over the real clip layer
// and the program's embedded recordings, on a scripted sound device. Every
// buffer the device makes is named after the sound it holds and numbered per
// sound ("noise2" is the second noise buffer made); what the controller does
// to buffers is compared, in order, with what each click must do.
#include "PreloadSlots.h"
#include "RobotActionQueue.h"
#include "RobotSoundController.h"
#include "MockDirectSound.h"
#include "SoundDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::_;
using ::testing::NiceMock;

namespace fs = std::filesystem;

using MockBuffer = MockDirectSoundBuffer;
using MockDevice = MockDirectSound;

// Sample-data sizes tell the sounds apart: the three recordings' are fixed,
// the test files' are chosen to differ from them.
constexpr DWORD kToneBytes = 1000;
constexpr DWORD kBeepBytes = 1202;

const std::map<DWORD, std::string>& SoundNames() {
    static const std::map<DWORD, std::string> names{
        {260190, "noise"}, {72874, "ahhh"}, {256352, "whereami"}, {kToneBytes, "tone"}, {kBeepBytes, "beep"}};
    return names;
}

// A buffer of the scripted device: it holds its bytes, knows whether it plays,
// and counts its references.
struct ScriptedBuffer {
    NiceMock<MockBuffer> mock;
    std::string name;
    std::vector<BYTE> bytes;
    bool playing = false;
    int references = 1;
};

void WriteWave(const fs::path& path, DWORD rate, WORD bits, DWORD dataBytes) {
    std::string image;
    auto put32 = [&](DWORD v) {
        for (int i = 0; i < 4; ++i) image.push_back(char((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&](WORD v) {
        image.push_back(char(v & 0xFF));
        image.push_back(char(v >> 8));
    };
    const WORD block = WORD(bits / 8);
    image += "RIFF";
    put32(4 + 24 + 8 + dataBytes);
    image += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * block);
    put16(block);
    put16(bits);
    image += "data";
    put32(dataBytes);
    for (DWORD i = 0; i < dataBytes; ++i) image.push_back(char(i * 7));
    std::ofstream(path, std::ios::binary) << image;
}

class RobotSoundTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/robot_tests.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = pattern;
        WriteWave(s_dir / "tone.wav", 8000, 16, kToneBytes);
        WriteWave(s_dir / "beep.wav", 11025, 8, kBeepBytes);
        std::ofstream(s_dir / "notes.txt") << "These are not the samples you are looking for.\n";
        std::ofstream(s_dir / "empty.wav");
    }

    static void TearDownTestSuite() { fs::remove_all(s_dir); }

    static std::string Path(const std::string& file) { return (s_dir / file).string(); }

    void SetUp() override {
        ON_CALL(device, CreateSoundBuffer(_, _, _))
            .WillByDefault(
                [this](LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* out, LPUNKNOWN) { return CreateBuffer(desc, out); });
        EXPECT_CALL(device, DuplicateSoundBuffer(_, _)).Times(0);  // every clip has one buffer
        g_soundDevice = &device;
        g_noiseClip = nullptr;
        g_voiceClip = nullptr;
        for (SoundClip*& slot : g_preloadClips) slot = nullptr;
        controller.emplace();
    }

    void TearDown() override {
        // Clips the run still refers to are released here.
        std::vector<SoundClip*> held{g_noiseClip, g_voiceClip};
        held.insert(held.end(), std::begin(g_preloadClips), std::end(g_preloadClips));
        std::sort(held.begin(), held.end());
        held.erase(std::unique(held.begin(), held.end()), held.end());
        for (SoundClip* clip : held) SoundClipDestroy(clip);
        g_noiseClip = nullptr;
        g_voiceClip = nullptr;
        for (SoundClip*& slot : g_preloadClips) slot = nullptr;
        g_soundDevice = nullptr;
    }

    // Runs a script of clicks separated by ';'. "PowerOff" is what the console's
    // handler does; "PlayFile" and "Preload n" without a file stand for a
    // cancelled prompt (the empty name); "RefuseBuffers" makes the device refuse.
    void Run(const std::string& script) {
        std::stringstream clicks(script);
        std::string click;
        while (std::getline(clicks, click, ';')) {
            std::stringstream words(click);
            std::string verb, arg, file;
            words >> verb >> arg >> file;
            CRobotSoundController& c = *controller;
            if (verb == "PowerUp")
                c.PowerUp();
            else if (verb == "PowerOff") {
                c.StopVoice();
                c.SetNoise(FALSE);
            } else if (verb == "PullPP")
                c.PullPP();
            else if (verb == "PlugPP")
                c.PlugPP();
            else if (verb == "PlayFile")
                c.PlayFile(arg.empty() ? CString() : CString(Path(arg)));
            else if (verb == "Preload")
                c.Preload(std::atoi(arg.c_str()), file.empty() ? CString() : CString(Path(file)));
            else if (verb == "PlayPreload")
                c.PlayPreload(std::atoi(arg.c_str()));
            else if (verb == "RefuseBuffers")
                refuseBuffers = true;
            else if (!verb.empty())
                ADD_FAILURE() << "unknown click " << verb;
        }
    }

    // The name of the sound a clip plays: "none" for null, "empty" for no buffer.
    std::string NameOf(const SoundClip* clip) const {
        if (!clip) return "none";
        for (const auto& b : buffers)
            if (clip->buffers[0] == &b->mock) return b->name;
        return "empty";
    }

    int LiveBuffers() const {
        int live = 0;
        for (const auto& b : buffers) live += b->references > 0;
        return live;
    }

    NiceMock<MockDevice> device;
    std::vector<std::unique_ptr<ScriptedBuffer>> buffers;
    std::vector<std::string> events;
    bool refuseBuffers = false;
    std::optional<CRobotSoundController> controller;

private:
    HRESULT CreateBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* out) {
        // A device refuses a secondary buffer without a format or without bytes.
        if (refuseBuffers || !desc || !desc->lpwfxFormat || desc->dwBufferBytes == 0 || !out) return DSERR_INVALIDPARAM;
        auto b = std::make_unique<ScriptedBuffer>();
        const auto known = SoundNames().find(desc->dwBufferBytes);
        const std::string sound =
            known != SoundNames().end() ? known->second : "bytes" + std::to_string(desc->dwBufferBytes);
        b->name = sound + std::to_string(++m_made[sound]);
        b->bytes.resize(desc->dwBufferBytes);
        ScriptedBuffer* self = b.get();
        ON_CALL(b->mock, AddRef()).WillByDefault([self] { return ULONG(++self->references); });
        ON_CALL(b->mock, Release()).WillByDefault([this, self] {
            events.push_back("release " + self->name);
            return ULONG(--self->references);
        });
        ON_CALL(b->mock, GetStatus(_)).WillByDefault([self](LPDWORD status) {
            *status = self->playing ? DSBSTATUS_PLAYING : 0;
            return DS_OK;
        });
        ON_CALL(b->mock, Lock(_, _, _, _, _, _, _))
            .WillByDefault([self](DWORD offset, DWORD count, LPVOID* p1, LPDWORD n1, LPVOID* p2, LPDWORD n2, DWORD) {
                if (offset > self->bytes.size()) return DSERR_INVALIDPARAM;
                *p1 = self->bytes.data() + offset;
                *n1 = std::min<DWORD>(count, DWORD(self->bytes.size()) - offset);
                if (p2) *p2 = nullptr;
                if (n2) *n2 = 0;
                return DS_OK;
            });
        ON_CALL(b->mock, Play(_, _, _)).WillByDefault([this, self](DWORD, DWORD, DWORD flags) {
            events.push_back("play " + self->name + " " + std::to_string(flags));
            self->playing = true;
            return DS_OK;
        });
        ON_CALL(b->mock, Stop()).WillByDefault([this, self] {
            events.push_back("stop " + self->name);
            self->playing = false;
            return DS_OK;
        });
        ON_CALL(b->mock, SetCurrentPosition(_)).WillByDefault([this, self](DWORD position) {
            events.push_back((position == 0 ? "rewind " : "seek " + std::to_string(position) + " ") + self->name);
            return DS_OK;
        });
        ON_CALL(b->mock, SetPan(_)).WillByDefault([this, self](LONG pan) {
            events.push_back("pan " + self->name + " " + std::to_string(pan));
            return DS_OK;
        });
        events.push_back("create " + b->name);
        *out = &b->mock;
        buffers.push_back(std::move(b));
        return DS_OK;
    }

    std::map<std::string, int> m_made;
    static fs::path s_dir;
};

fs::path RobotSoundTest::s_dir;

using Events = std::vector<std::string>;

TEST_F(RobotSoundTest, ConstructionSetsNothingInMotion) {
    EXPECT_THAT(events, ::testing::IsEmpty());
    EXPECT_FALSE(controller->IsNoiseOn());
    EXPECT_EQ(g_noiseClip, nullptr);
    EXPECT_EQ(g_voiceClip, nullptr);
}

// One click from a state reached by a script: the buffer operations it causes,
// in order, and whether the noise runs (the console is powered) afterwards.
struct ClickRow {
    const char* name;
    const char* before;
    const char* click;
    Events events;
    bool noiseOnAfter;
};

void PrintTo(const ClickRow& row, std::ostream* os) {
    *os << row.name;
}

class RobotClickTest : public RobotSoundTest, public ::testing::WithParamInterface<ClickRow> {};

TEST_P(RobotClickTest, DoesWhatTheClickMust) {
    const ClickRow& row = GetParam();
    Run(row.before);
    events.clear();
    Run(row.click);
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(controller->IsNoiseOn(), row.noiseOnAfter ? TRUE : FALSE);
    for (const SoundClip* clip : {g_noiseClip, g_voiceClip}) {
        if (clip) {
            EXPECT_EQ(clip->bufferCount, 1);
        }
    }
}

const ClickRow kClickRows[] = {
    // Power Up, Plug PP, Power Off, Pull PP: each start of the noise makes a new
    // clip; the clip a channel drops is released once stopped. Plug PP and Pull
    // PP make the voice's clip before they change the noise, so that the
    // noise's change and the voice's start come right after each other; Power
    // Up makes the noise's clip before it stops the voice, for the same reason.
    {"PowerUpFromUnpowered", "", "PowerUp", {"create noise1", "pan noise1 -10000", "play noise1 1"}, true},
    {"PowerUpCutsOffAhhh",
     "PowerUp; PullPP",
     "PowerUp",
     {"create noise2", "stop ahhh1", "rewind ahhh1", "release noise1", "pan noise2 -10000", "play noise2 1"},
     true},
    {"PlugPPFromUnpowered",
     "",
     "PlugPP",
     {"create whereami1", "create noise1", "pan noise1 -10000", "play noise1 1", "pan whereami1 10000",
      "play whereami1 0"},
     true},
    {"PlugPPAfterPullPP",
     "PowerUp; PullPP",
     "PlugPP",
     {"stop ahhh1", "rewind ahhh1", "create whereami1", "release ahhh1", "create noise2", "release noise1",
      "pan noise2 -10000", "play noise2 1", "pan whereami1 10000", "play whereami1 0"},
     true},
    {"PowerOffStopsBoth",
     "PlugPP",
     "PowerOff",
     {"stop whereami1", "rewind whereami1", "stop noise1", "rewind noise1"},
     false},
    {"PullPPWhileFilePlays",
     "PowerUp; PlayFile tone.wav",
     "PullPP",
     {"stop tone1", "rewind tone1", "create ahhh1", "release tone1", "stop noise1", "rewind noise1", "pan ahhh1 10000",
      "play ahhh1 0"},
     false},
    // Not reachable from the console (the button rule); a noise clip that may
    // still loop is neither stopped nor released.
    {"PowerUpTwiceKeepsOldNoise", "PowerUp", "PowerUp", {"create noise2", "pan noise2 -10000", "play noise2 1"}, true},
    {"NoiseWithoutBufferStillPowers", "RefuseBuffers", "PowerUp", {}, true},

    // Play wav file: a new clip of the file each time; a name that gives no clip
    // leaves the voice channel stopped and empty.
    {"PlayFile", "PowerUp", "PlayFile tone.wav", {"create tone1", "pan tone1 10000", "play tone1 0"}, true},
    {"PlayFileTwiceReadsItAgain",
     "PowerUp; PlayFile tone.wav",
     "PlayFile tone.wav",
     {"stop tone1", "rewind tone1", "create tone2", "release tone1", "pan tone2 10000", "play tone2 0"},
     true},
    {"PlayFileCancelled",
     "PowerUp; PlayFile tone.wav",
     "PlayFile",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},
    {"PlayFileMissing",
     "PowerUp; PlayFile tone.wav",
     "PlayFile missing.wav",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},
    {"PlayFileNotAWave",
     "PowerUp; PlayFile tone.wav",
     "PlayFile notes.txt",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},
    {"PlayFileEmptyFile",
     "PowerUp; PlayFile tone.wav",
     "PlayFile empty.wav",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},
    {"PlayFileWithoutBuffer",
     "PowerUp; PlayFile tone.wav; RefuseBuffers",
     "PlayFile beep.wav",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},

    // PreLoad reads the file at once and touches neither channel, in either state.
    {"PreloadUnpowered", "", "Preload 1 tone.wav", {"create tone1"}, false},
    {"PreloadWhileVoiceAndNoisePlay", "PlugPP", "Preload 2 beep.wav", {"create beep1"}, true},

    // Play PreLoad: the voice channel borrows the slot's clip, which is stopped and
    // rewound by the next voice action but never released.
    {"PlayPreloadCutsOffFile",
     "PowerUp; Preload 1 tone.wav; PlayFile beep.wav",
     "PlayPreload 1",
     {"stop beep1", "rewind beep1", "release beep1", "pan tone1 10000", "play tone1 0"},
     true},
    {"PlayPreloadAgainRestartsIt",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "PlayPreload 1",
     {"stop tone1", "rewind tone1", "pan tone1 10000", "play tone1 0"},
     true},
    {"SameFileInTwoSlotsIsTwoClips",
     "PowerUp; Preload 1 tone.wav; Preload 2 tone.wav; PlayPreload 1",
     "PlayPreload 2",
     {"stop tone1", "rewind tone1", "pan tone2 10000", "play tone2 0"},
     true},
    {"PlayFileAfterSlotKeepsSlotClip",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "PlayFile beep.wav",
     {"stop tone1", "rewind tone1", "create beep1", "pan beep1 10000", "play beep1 0"},
     true},
    {"PullPPAfterSlotKeepsSlotClip",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "PullPP",
     {"stop tone1", "rewind tone1", "create ahhh1", "stop noise1", "rewind noise1", "pan ahhh1 10000", "play ahhh1 0"},
     false},
    {"ThirdPairUsesSlot10",
     "PowerUp; Preload 10 tone.wav",
     "PlayPreload 10",
     {"pan tone1 10000", "play tone1 0"},
     true},
    {"Slot100IsValid", "PowerUp; Preload 100 beep.wav", "PlayPreload 100", {"pan beep1 10000", "play beep1 0"}, true},

    // A slot loaded anew releases the clip it held once nothing can play it: at
    // once when the voice channel does not hold it, else once the channel drops
    // it. Meanwhile the sound goes on and Power Off still stops it.
    {"ReloadReleasesTheOldClip", "Preload 1 tone.wav", "Preload 1 beep.wav", {"create beep1", "release tone1"}, false},
    {"ReloadAfterTheVoiceMovedOn",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1; PlayFile beep.wav",
     "Preload 1 tone.wav",
     {"create tone2", "release tone1"},
     true},
    {"ReloadWhileBorrowedThenPowerOff",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "Preload 1 beep.wav; PowerOff",
     {"create beep1", "stop tone1", "rewind tone1", "stop noise1", "rewind noise1"},
     false},
    {"ReloadWhileBorrowedThenPlay",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "Preload 1 beep.wav; PlayPreload 1; PlayFile tone.wav",
     {"create beep1", "stop tone1", "rewind tone1", "release tone1", "pan beep1 10000", "play beep1 0", "stop beep1",
      "rewind beep1", "create tone2", "pan tone2 10000", "play tone2 0"},
     true},
    {"ReloadWhileBorrowedTwice",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "Preload 1 beep.wav; Preload 1 tone.wav; PullPP",
     {"create beep1", "create tone2", "release beep1", "stop tone1", "rewind tone1", "create ahhh1", "release tone1",
      "stop noise1", "rewind noise1", "pan ahhh1 10000", "play ahhh1 0"},
     false},

    // Loads that give no clip empty the slot without disturbing the clip it held
    // (here sounding on the voice channel); the next play stops the voice, which
    // then drops that clip.
    {"PlayPreloadEmptySlot",
     "PowerUp; PlayFile tone.wav",
     "PlayPreload 1",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},
    {"PreloadCancelled",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "Preload 1; PlayPreload 1",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},
    {"PreloadMissingFile",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "Preload 1 missing.wav; PlayPreload 1",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},
    {"PreloadNotAWave",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "Preload 1 notes.txt; PlayPreload 1",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},
    {"PreloadWithoutBuffer",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1; RefuseBuffers",
     "Preload 1 beep.wav; PlayPreload 1",
     {"stop tone1", "rewind tone1", "release tone1"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Clicks, RobotClickTest, ::testing::ValuesIn(kClickRows),
                         [](const ::testing::TestParamInfo<ClickRow>& info) { return std::string(info.param.name); });

TEST_F(RobotSoundTest, ChannelsAndSlotsHoldWhatTheClicksLeft) {
    Run("PowerUp; Preload 10 tone.wav; Preload 2 beep.wav; PlayPreload 10");
    EXPECT_EQ(NameOf(g_preloadClips[9]), "tone1");
    EXPECT_EQ(NameOf(g_preloadClips[1]), "beep1");
    for (int slot = 3; slot <= 9; ++slot) EXPECT_EQ(g_preloadClips[slot - 1], nullptr) << "slot " << slot;
    EXPECT_EQ(g_voiceClip, g_preloadClips[9]);
    EXPECT_EQ(NameOf(g_noiseClip), "noise1");

    Run("PlayFile beep.wav");
    EXPECT_EQ(NameOf(g_voiceClip), "beep2");
    EXPECT_EQ(NameOf(g_preloadClips[9]), "tone1");

    Run("Preload 10");
    EXPECT_EQ(g_preloadClips[9], nullptr);
    Run("PlayPreload 10");
    EXPECT_EQ(g_voiceClip, nullptr);

    Run("RefuseBuffers; PowerOff; PowerUp");
    EXPECT_EQ(g_noiseClip, nullptr);
    EXPECT_TRUE(controller->IsNoiseOn());
}

TEST_F(RobotSoundTest, SlotsOutsideOneToHundredAreRefused) {
    Run("PowerUp; Preload 1 tone.wav; PlayPreload 1");
    std::vector<SoundClip*> slotsBefore(std::begin(g_preloadClips), std::end(g_preloadClips));
    SoundClip* const voiceBefore = g_voiceClip;
    for (int slot : {0, -1, 101, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(slot);
        events.clear();
        controller->Preload(slot, CString(Path("beep.wav")));
        EXPECT_THAT(events, ::testing::IsEmpty());
        EXPECT_EQ(std::vector<SoundClip*>(std::begin(g_preloadClips), std::end(g_preloadClips)), slotsBefore);

        controller->PlayPreload(slot);
        EXPECT_EQ(events, (Events{"stop tone1", "rewind tone1"}));
        EXPECT_EQ(g_voiceClip, voiceBefore);
    }
}

// Whatever the clicks, a channel keeps only its newest clip and a slot only
// its own: dropped clips are released, while slot clips (borrowed or not) stay.
TEST_F(RobotSoundTest, RepeatedClicksKeepOneClipPerChannel) {
    Run("Preload 1 tone.wav; Preload 2 beep.wav");
    for (int i = 0; i < 25; ++i)
        Run("PowerUp; PlayFile tone.wav; PlayPreload 1; PlayFile beep.wav; PullPP; PlugPP; PlayPreload 2; PowerOff");
    // noise, the voice (slot 2's clip) and the two slot clips
    EXPECT_EQ(LiveBuffers(), 3);
    Run("PlugPP");
    EXPECT_EQ(LiveBuffers(), 4);
    Run("PowerOff; PowerUp; PlayFile beep.wav");
    EXPECT_EQ(LiveBuffers(), 4);
    EXPECT_EQ(NameOf(g_preloadClips[0]), "tone1");
    EXPECT_EQ(NameOf(g_preloadClips[1]), "beep1");

    // Slots loaded anew over and over, their clips borrowed by the voice.
    for (int i = 0; i < 25; ++i)
        Run("PlayPreload 1; Preload 1 tone.wav; Preload 2 beep.wav; PlayPreload 2; Preload 2 beep.wav");
    // noise, the two slot clips and the voice (slot 2's previous clip)
    EXPECT_EQ(LiveBuffers(), 4);
    Run("PlayFile tone.wav");
    EXPECT_EQ(LiveBuffers(), 4);
    for (const auto& b : buffers) EXPECT_GE(b->references, 0) << b->name << " released twice";
}

// A path of the given length (the zero not counted) naming a copy of tone.wav.
std::string LongPathToTone(const std::string& dir, std::size_t length) {
    std::string path = dir;
    while (length - path.size() > 200) {
        path += "/" + std::string(150, 'd');
        fs::create_directory(path);
    }
    path += "/";
    path += std::string(length - path.size() - 4, 'f') + ".wav";
    fs::copy_file(dir + "/tone.wav", path, fs::copy_options::overwrite_existing);
    return path;
}

// A name that does not fit the 1024-byte working buffer is refused, not cut
// short: cut to 1023 characters it would name an existing file.
TEST_F(RobotSoundTest, OverlongNamesAreRefusedNotCut) {
    const std::string fits = LongPathToTone(fs::path(Path("tone.wav")).parent_path().string(), 1023);
    ASSERT_EQ(fits.size(), 1023u);
    const std::string tooLong = fits + "x";

    Run("PowerUp");
    events.clear();
    controller->PlayFile(CString(tooLong));
    controller->Preload(1, CString(tooLong));
    EXPECT_THAT(events, ::testing::IsEmpty());
    EXPECT_EQ(g_voiceClip, nullptr);
    EXPECT_EQ(g_preloadClips[0], nullptr);

    controller->PlayFile(CString(fits));
    controller->Preload(1, CString(fits));
    EXPECT_EQ(NameOf(g_voiceClip), "tone1");
    EXPECT_EQ(NameOf(g_preloadClips[0]), "tone2");
}

// The console's clicks through the action queue, with every file's load held
// on its thread until the script lets it end ("Finish"). "|" marks in the
// events where the script stood. What each row shows is what the same clicks
// do when every file is read in no time.
class RobotQueueTest : public RobotSoundTest {
public:
    void SetUp() override {
        RobotSoundTest::SetUp();
        queue.emplace(*controller, [this](const CString& path, const std::atomic<bool>& cancelled) {
            std::unique_lock lock(m_mutex);
            const int mine = m_started++;
            m_changed.notify_all();
            // A give-up comes with no notice: the flag is looked at now and then.
            while (m_released <= mine && !cancelled.load()) m_changed.wait_for(lock, std::chrono::milliseconds(5));
            lock.unlock();
            return CRobotSoundController::ClipFromPath(path, &cancelled);
        });
        queue->SetWake([this] {
            std::lock_guard lock(m_mutex);
            ++m_woken;
            m_changed.notify_all();
        });
    }

    void TearDown() override {
        queue.reset();
        RobotSoundTest::TearDown();
    }

    void Queue(const std::string& script) {
        std::stringstream clicks(script);
        std::string click;
        while (std::getline(clicks, click, ';')) {
            std::stringstream words(click);
            std::string verb, arg, file;
            words >> verb >> arg >> file;
            if (verb == "PowerUp")
                queue->PowerUp();
            else if (verb == "PowerOff")
                queue->PowerOff();
            else if (verb == "PullPP")
                queue->PullPP();
            else if (verb == "PlugPP")
                queue->PlugPP();
            else if (verb == "PlayFile")
                queue->PlayFile(arg.empty() ? CString() : CString(Path(arg)));
            else if (verb == "Preload")
                queue->Preload(std::atoi(arg.c_str()), file.empty() ? CString() : CString(Path(file)));
            else if (verb == "PlayPreload")
                queue->PlayPreload(std::atoi(arg.c_str()));
            else if (verb == "|")
                events.push_back("|");
            else if (verb == "Finish")
                Finish();
            else if (!verb.empty())
                ADD_FAILURE() << "unknown click " << verb;
        }
    }

    // Lets the load that runs end and answers its wake as the console does.
    void Finish() {
        {
            std::unique_lock lock(m_mutex);
            ASSERT_TRUE(WaitForLoadLocked(lock)) << "no load runs";
            const int woken = m_woken;
            ++m_released;
            m_changed.notify_all();
            ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_woken > woken; }))
                << "the load never ended";
        }
        queue->Resume();
    }

    // A load has reached the gate; false when none comes.
    bool LoadHeld() {
        std::unique_lock lock(m_mutex);
        return WaitForLoadLocked(lock);
    }

    std::optional<CRobotActionQueue> queue;

private:
    // Its thread may not have reached the gate yet.
    bool WaitForLoadLocked(std::unique_lock<std::mutex>& lock) {
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_started > m_released; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_started = 0;
    int m_released = 0;
    int m_woken = 0;
};

struct QueueRow {
    const char* name;
    const char* before;  // clicks run at once, as the controller's own
    const char* clicks;  // clicks through the queue
    Events events;
    std::vector<std::string> slots;  // what slots 1, 2 and 10 hold afterwards
};

void PrintTo(const QueueRow& row, std::ostream* os) {
    *os << row.name;
}

class RobotQueueOrderTest : public RobotQueueTest, public ::testing::WithParamInterface<QueueRow> {};

TEST_P(RobotQueueOrderTest, ClicksDuringALoadActInClickOrder) {
    const QueueRow& row = GetParam();
    Run(row.before);
    events.clear();
    Queue(row.clicks);
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(
        (std::vector<std::string>{NameOf(g_preloadClips[0]), NameOf(g_preloadClips[1]), NameOf(g_preloadClips[9])}),
        row.slots);
    EXPECT_TRUE(queue->Idle());
}

const QueueRow kQueueRows[] = {
    {"PowerOffActsAfterThePlayOfTheFileBeingRead",
     "PowerUp",
     "PlayFile tone.wav; PowerOff; |; Finish",
     {"|", "create tone1", "pan tone1 10000", "play tone1 0", "stop tone1", "rewind tone1", "stop noise1",
      "rewind noise1"},
     {"none", "none", "none"}},
    {"PlayFileStopsTheVoiceBeforeItsRead",
     "PowerUp; PullPP; PowerUp",
     "PlayFile tone.wav; |; Finish",
     {"stop ahhh1", "rewind ahhh1", "|", "create tone1", "release ahhh1", "pan tone1 10000", "play tone1 0"},
     {"none", "none", "none"}},
    {"PlayPreloadOfTheSlotBeingLoadedWaitsForIt",
     "PowerUp",
     "Preload 1 tone.wav; PlayPreload 1; |; Finish",
     {"|", "create tone1", "pan tone1 10000", "play tone1 0"},
     {"tone1", "none", "none"}},
    {"PlayPreloadOfAnotherSlotDoesNotWait",
     "PowerUp; Preload 2 beep.wav",
     "Preload 1 tone.wav; PlayPreload 2; |; Finish",
     {"pan beep1 10000", "play beep1 0", "|", "create tone1"},
     {"tone1", "beep1", "none"}},
    {"TheNoiseDoesNotWaitForAPreload",
     "",
     "Preload 10 tone.wav; PowerUp; |; Finish",
     {"create noise1", "pan noise1 -10000", "play noise1 1", "|", "create tone1"},
     {"none", "none", "tone1"}},
    {"WhatWaitsBehindAPlayPreloadWaitsToo",
     "PowerUp",
     "Preload 1 tone.wav; PlayPreload 1; PullPP; |; Finish",
     {"|", "create tone1", "pan tone1 10000", "play tone1 0", "stop tone1", "rewind tone1", "create ahhh1",
      "stop noise1", "rewind noise1", "pan ahhh1 10000", "play ahhh1 0"},
     {"tone1", "none", "none"}},
    {"ASecondFileIsReadAfterTheFirstHasPlayed",
     "PowerUp",
     "PlayFile tone.wav; PlayFile beep.wav; |; Finish; |; Finish",
     {"|", "create tone1", "pan tone1 10000", "play tone1 0", "stop tone1", "rewind tone1", "|", "create beep1",
      "release tone1", "pan beep1 10000", "play beep1 0"},
     {"none", "none", "none"}},
    {"TwoLoadsOfOneSlotEndInClickOrder",
     "PowerUp",
     "Preload 1 tone.wav; Preload 1 beep.wav; PlayPreload 1; Finish; |; Finish",
     {"create tone1", "|", "create beep1", "release tone1", "pan beep1 10000", "play beep1 0"},
     {"beep1", "none", "none"}},
    {"LoadsOfTwoSlotsRunOneAfterTheOther",
     "",
     "Preload 1 tone.wav; Preload 2 beep.wav; Finish; |; Finish",
     {"create tone1", "|", "create beep1"},
     {"tone1", "beep1", "none"}},
    {"ACancelledPromptBehindALoadStopsWhatThatLoadPlays",
     "PowerUp",
     "PlayFile tone.wav; PlayFile; Finish; Finish",
     {"create tone1", "pan tone1 10000", "play tone1 0", "stop tone1", "rewind tone1", "release tone1"},
     {"none", "none", "none"}},
    {"AFileThatIsNoSoundEmptiesTheSlotSilently",
     "PowerUp; Preload 2 beep.wav",
     "Preload 2 notes.txt; PlayPreload 2; |; Finish",
     {"|", "release beep1"},
     {"none", "none", "none"}},
    {"ReloadingTheSlotThatSoundsLetsItSoundOn",
     "PowerUp; Preload 1 tone.wav; PlayPreload 1",
     "Preload 1 beep.wav; |; Finish; PowerOff; PlayPreload 1",
     {"|", "create beep1", "stop tone1", "rewind tone1", "stop noise1", "rewind noise1", "stop tone1", "rewind tone1",
      "release tone1", "pan beep1 10000", "play beep1 0"},
     {"beep1", "none", "none"}},
};

INSTANTIATE_TEST_SUITE_P(Queue, RobotQueueOrderTest, ::testing::ValuesIn(kQueueRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Exit while a file is read: the queue gives the load up and waits only for
// its thread, and what waited behind it never runs.
TEST_F(RobotQueueTest, EndingGivesUpTheLoadAndWhatWaits) {
    Run("PowerUp");
    events.clear();
    Queue("PlayFile tone.wav; PowerOff");
    ASSERT_TRUE(LoadHeld());
    queue.reset();
    EXPECT_THAT(events, ::testing::IsEmpty());
    EXPECT_EQ(g_voiceClip, nullptr);
}

}  // namespace
