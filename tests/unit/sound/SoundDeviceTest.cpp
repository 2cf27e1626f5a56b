// Opening the sound device and the one message box a failure shows.
#include "SoundDevice.h"

#include "FakeSound.h"
#include "afxtesting.h"
#include "dsound_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::_;
using ::testing::Return;

// Drives SoundDeviceOpen and SoundErrorBox with the message box and the DirectSound create call
// replaced by hooks. The fixture records each box it is shown, and CreateGives makes the create
// hand out the fixture's own fake device. A test sets up the results, makes the call and then
// reads boxes and g_soundDevice. The hooks and g_soundDevice are global, so the fixture resets
// them around each test.
struct Box {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};

class SoundDeviceOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_soundDevice = nullptr;
        qv::testing::SetMessageBoxHook([this](HWND owner, const char* text, const char* caption, UINT type) {
            // Box holds std::string copies, so the checks after the call don't depend on the
            // caller's text buffer still existing.
            boxes.push_back({owner, text, caption, type});
            return IDOK;
        });
    }
    // Both hooks capture this and g_soundDevice may point at device, so none of them may outlive
    // the fixture.
    void TearDown() override {
        qv::testing::SetMessageBoxHook(nullptr);
        qv::testing::SetDirectSoundFactory(nullptr);
        g_soundDevice = nullptr;
    }

    // The create hands out the fake device and gives result.
    void CreateGives(HRESULT result) {
        // The device is handed out even with a failing result, so a caller that looked only at the
        // pointer would wrongly carry on.
        qv::testing::SetDirectSoundFactory([this, result](LPDIRECTSOUND* out) {
            *out = &device;
            return result;
        });
    }

    HWND window = reinterpret_cast<HWND>(0x1234);
    fake::NiceDevice device;
    std::vector<Box> boxes;
};

TEST_F(SoundDeviceOpenTest, BindsToTheWindowExclusivelyWithoutABox) {
    CreateGives(DS_OK);
    EXPECT_CALL(device, SetCooperativeLevel(window, DWORD(DSSCL_EXCLUSIVE))).WillOnce(Return(DS_OK));
    EXPECT_EQ(SoundDeviceOpen(window), 1);
    EXPECT_EQ(g_soundDevice, &device);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SoundDeviceOpenTest, FailedCreateShowsOneBoxAndGoesNoFurther) {
    // HRESULT(1) is S_FALSE, which SUCCEEDED() accepts, so the result has to be compared with
    // DS_OK itself.
    for (HRESULT failure : {DSERR_NODRIVER, DSERR_ALLOCATED, HRESULT(1)}) {
        boxes.clear();
        CreateGives(failure);
        EXPECT_CALL(device, SetCooperativeLevel).Times(0);
        EXPECT_EQ(SoundDeviceOpen(window), 0);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "DirectSoundCreate FAILED");
        EXPECT_EQ(boxes[0].caption, "DirectSound Error");
        EXPECT_EQ(boxes[0].type, UINT(MB_OK));
    }
}

TEST_F(SoundDeviceOpenTest, CreateThatGivesNoDeviceIsAFailure) {
    // DS_OK gets past a check of the result alone; the null pointer has to be caught separately,
    // before a method is called on it.
    qv::testing::SetDirectSoundFactory([](LPDIRECTSOUND* out) {
        *out = nullptr;
        return DS_OK;
    });
    EXPECT_EQ(SoundDeviceOpen(window), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "DirectSoundCreate FAILED");
}

struct LevelCase {
    const char* name;
    HRESULT result;
    const char* message;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of LevelCase.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}

class SoundDeviceCooperativeLevel : public SoundDeviceOpenTest, public ::testing::WithParamInterface<LevelCase> {};

// The create succeeds, so the one box has to come from the second step. The S_FALSE row expects
// the unknown-error text: a success code other than DS_OK still counts as a failure.
TEST_P(SoundDeviceCooperativeLevel, FailureShowsItsMessageWordForWord) {
    CreateGives(DS_OK);
    EXPECT_CALL(device, SetCooperativeLevel(window, DWORD(DSSCL_EXCLUSIVE))).WillOnce(Return(GetParam().result));
    EXPECT_EQ(SoundDeviceOpen(window), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, GetParam().message);
    EXPECT_EQ(boxes[0].caption, "DirectSound Error");
    EXPECT_EQ(boxes[0].type, UINT(MB_OK));
    EXPECT_EQ(g_soundDevice, &device);  // kept, not released
}

INSTANTIATE_TEST_SUITE_P(
    Results, SoundDeviceCooperativeLevel,
    ::testing::Values(LevelCase{"Allocated", DSERR_ALLOCATED, "SetCooperativeLevel - Allocation failed"},
                      LevelCase{"Unsupported", DSERR_UNSUPPORTED, "SetCooperativeLevel Unsupported"},
                      LevelCase{"InvalidParam", DSERR_INVALIDPARAM, "SetCooperativeLevel Invalid Parameter"},
                      LevelCase{"Uninitialized", DSERR_UNINITIALIZED, "SetCooperativeLevel Uninitialized"},
                      LevelCase{"OtherFailure", DSERR_GENERIC, "SetCooperativeLevel Unknown error"},
                      LevelCase{"OtherSuccessCode", S_FALSE, "SetCooperativeLevel Unknown error"}),
    fake::CaseName());

TEST_F(SoundDeviceOpenTest, ErrorBoxKeepsAtMost79Characters) {
    // Well over the limit: the text is cut to its first 79 characters, but the box still has to
    // appear.
    const std::string longMessage(200, 'x');
    EXPECT_EQ(SoundErrorBox(longMessage.c_str()), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, std::string(79, 'x'));
}

}  // namespace
