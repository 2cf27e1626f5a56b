// The robot's three recordings: exact size and layout, format fields, levels,
// a click-free loop seam for the noise, and the embedded copies equal to the
// files in res/.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One row of expected facts per recording, which the tests below check against the file on disk
// and against the copy in the executable. The byte readers and Samples take their offsets from
// these fields, so the sizes are checked before any byte is read.
struct Recording {
    const char* resourceName;  // as the controller asks for it
    const char* fileName;
    uint32_t sampleRate;
    uint16_t bitsPerSample;
    uint32_t fmtSize;
    uint32_t dataSize;
    uint32_t fileSize;
    double minPeakDb;  // allowed range of the sample peak, dBFS
    double maxPeakDb;
    bool isVoice;  // plays once: must start and end in silence
};

// In each row fileSize is 12 + 8 + fmtSize + 8 + dataSize: 28 + 26 + 260190 = 260244 for the
// noise. The noise must stay first, as the loop test takes it by index.
const Recording kRecordings[] = {
    {"robotnoise", "robotnoise.wav", 44100, 8, 26, 260190, 260244, -9.0, -3.0, false},
    {"ahhh", "ahhh.wav", 16000, 16, 16, 72874, 72918, -1.5, -0.5, true},
    {"whereami", "whereami.wav", 32000, 16, 16, 256352, 256396, -1.5, -0.5, true},
};

// GoogleTest finds this by argument type and prints the file name as the parameter's value.
void PrintTo(const Recording& r, std::ostream* os) {
    *os << r.fileName;
}

// A file that cannot be opened gives an empty vector, so the callers' size checks are what report
// it.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian, as RIFF stores numbers. Each byte is widened before its shift, since a set top
// bit shifted by 24 would not fit an int. Nothing checks the bounds here.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

std::string Tag(const std::vector<uint8_t>& b, size_t at) {
    return std::string(b.begin() + at, b.begin() + at + 4);
}

// Samples scaled to -1..1 (8-bit data is unsigned around 128, 16-bit signed).
std::vector<double> Samples(const Recording& r, const std::vector<uint8_t>& file) {
    // Skips the RIFF header, the fmt chunk with its header, and the data chunk's header: 54 bytes
    // for the noise, 44 for the voices.
    const size_t start = 12 + 8 + r.fmtSize + 8;
    std::vector<double> out;
    if (r.bitsPerSample == 8) {
        for (size_t i = start; i < start + r.dataSize; ++i) out.push_back((file[i] - 128) / 128.0);
    } else {
        // The cast to int16_t brings back the sign: bytes FF FF read as 65535, become -1 and give
        // -1/32768.
        for (size_t i = start; i + 1 < start + r.dataSize; i += 2) out.push_back(int16_t(U16(file, i)) / 32768.0);
    }
    return out;
}

class RecordingTest : public ::testing::TestWithParam<Recording> {
protected:
    void SetUp() override {
        file = ReadFile(std::string(QV_RECORDINGS_DIR) + "/" + GetParam().fileName);
        // A fatal failure in SetUp keeps the test body from running, so the fixed offsets there
        // stay inside the file.
        ASSERT_EQ(file.size(), GetParam().fileSize);
    }
    std::vector<uint8_t> file;
};

TEST_P(RecordingTest, HoldsOnlyHeaderFormatAndDataChunks) {
    const Recording& r = GetParam();
    EXPECT_EQ(Tag(file, 0), "RIFF");
    // The RIFF size leaves out its own tag and size field, hence the 8.
    EXPECT_EQ(U32(file, 4), r.fileSize - 8);
    EXPECT_EQ(Tag(file, 8), "WAVE");
    EXPECT_EQ(Tag(file, 12), "fmt ");
    EXPECT_EQ(U32(file, 16), r.fmtSize);
    const size_t data = 20 + r.fmtSize;
    EXPECT_EQ(Tag(file, data), "data");
    EXPECT_EQ(U32(file, data + 4), r.dataSize);
    // The data chunk ends the file: nothing follows it.
    EXPECT_EQ(data + 8 + r.dataSize, r.fileSize);
}

TEST_P(RecordingTest, FormatIsMonoPcm) {
    const Recording& r = GetParam();
    const uint16_t block = r.bitsPerSample / 8;
    EXPECT_EQ(U16(file, 20), 1) << "format tag";
    EXPECT_EQ(U16(file, 22), 1) << "channels";
    EXPECT_EQ(U32(file, 24), r.sampleRate);
    EXPECT_EQ(U32(file, 28), r.sampleRate * block) << "bytes per second";
    EXPECT_EQ(U16(file, 32), block);
    EXPECT_EQ(U16(file, 34), r.bitsPerSample);
    EXPECT_EQ(r.dataSize % block, 0u) << "whole samples only";
    // Any bytes past the 16 PCM ones (extra-size field and padding) are zero.
    for (size_t i = 36; i < 20 + r.fmtSize; ++i) EXPECT_EQ(file[i], 0) << "fmt byte " << i;
}

TEST_P(RecordingTest, LevelIsAsIntended) {
    const Recording& r = GetParam();
    const std::vector<double> s = Samples(r, file);
    double peak = 0, energy = 0;
    for (double v : s) {
        peak = std::max(peak, std::fabs(v));
        energy += v * v;
    }
    // Full scale is 0 dB, so the voices' -1.5 to -0.5 means a peak of about 0.84 to 0.94. Pure
    // silence gives minus infinity and fails the lower limit.
    const double peakDb = 20 * std::log10(peak);
    // Energy is already squared, so the factor is 10 where the peak takes 20.
    const double rmsDb = 10 * std::log10(energy / s.size());
    EXPECT_GE(peakDb, r.minPeakDb);
    EXPECT_LE(peakDb, r.maxPeakDb);
    EXPECT_GT(rmsDb, -30.0) << "far too quiet to be heard";
    if (r.isVoice) {
        // Played once from the start: a non-zero first or last sample clicks.
        EXPECT_EQ(s.front(), 0.0);
        EXPECT_EQ(s.back(), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingTest, ::testing::ValuesIn(kRecordings),
                         [](const auto& info) { return std::string(info.param.resourceName); });

TEST(RobotNoise, LoopSeamIsNoLargerThanItsUsualSteps) {
    const Recording& r = kRecordings[0];
    const std::vector<uint8_t> file = ReadFile(std::string(QV_RECORDINGS_DIR) + "/" + r.fileName);
    ASSERT_EQ(file.size(), r.fileSize);
    const std::vector<double> s = Samples(r, file);
    std::vector<double> steps;
    for (size_t i = 1; i < s.size(); ++i) steps.push_back(std::fabs(s[i] - s[i - 1]));
    std::sort(steps.begin(), steps.end());
    // Multiplies before dividing to keep the integer index exact: 260189 steps give index 257587.
    // A percentile, unlike the maximum, is not raised by one stray jump.
    const double p99 = steps[steps.size() * 99 / 100];
    // On looping, the last sample is followed by the first, a step the list above does not hold.
    const double seam = std::fabs(s.front() - s.back());
    EXPECT_LE(seam, p99) << "the loop clicks where it wraps around";
}

class EmbeddedRecordingTest : public ::testing::TestWithParam<Recording> {};

TEST_P(EmbeddedRecordingTest, EqualsTheFileAndIsFoundByLowerCaseName) {
    const Recording& r = GetParam();
    const std::vector<uint8_t> file = ReadFile(std::string(QV_RECORDINGS_DIR) + "/" + r.fileName);
    // A null module means the running executable, so the recordings must be linked into the test
    // program itself.
    HRSRC found = FindResourceA(nullptr, r.resourceName, "WAV");
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = LoadResource(nullptr, found);
    ASSERT_NE(loaded, nullptr);
    const void* bytes = LockResource(loaded);
    ASSERT_NE(bytes, nullptr);
    // Both sizes are settled before memcmp, which would otherwise read past the shorter copy.
    ASSERT_EQ(SizeofResource(nullptr, found), r.fileSize);
    ASSERT_EQ(file.size(), r.fileSize);
    EXPECT_EQ(std::memcmp(bytes, file.data(), file.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Recordings, EmbeddedRecordingTest, ::testing::ValuesIn(kRecordings),
                         [](const auto& info) { return std::string(info.param.resourceName); });

}  // namespace
