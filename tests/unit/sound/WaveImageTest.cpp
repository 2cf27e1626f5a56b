// The chunk walk: what it finds where, and that it stays inside the image.
#include "WaveImage.h"

#include "FakeSound.h"

#include <gtest/gtest.h>

namespace {

using fake::Chunk;
using fake::PcmFormat;
using fake::Samples;
using fake::Wave;

// Runs WaveImageParse over a table of small images built in memory. Each row from Cases() gives an
// image, the outputs to ask for as Want bits (1 + 2 + 4 = 7 for all), and the expected result and
// offsets. The one parameterized test passes null for the outputs a row leaves out and turns the
// offsets into pointers from the start of the parsed buffer.
enum Want { kFormat = 1, kData = 2, kSize = 4, kAll = 7 };

// Offsets count from the start of the image and point at chunk bodies. In Fmt16ThenData the
// 12-byte file header and an 8-byte chunk header put the format at 20; its 16 bytes end at 36, and
// another chunk header puts the data at 44.
struct ParseCase {
    const char* name;
    std::vector<BYTE> image;
    int want;
    int result;
    long formatAt;  // offset of the format output, -1 for null
    long dataAt;    // offset of the data output, -1 for null
    DWORD size;
};

// Copies exactly four bytes from each part, so each must have at least four. Stopping at a zero
// instead would lose the rest of sizes such as "\x04\0\0\0".
std::vector<BYTE> Bytes(std::initializer_list<const char*> parts) {
    std::vector<BYTE> out;
    for (const char* p : parts) out.insert(out.end(), p, p + 4);
    return out;
}

// Leaves the sizes in the headers as they were, so the image then claims more than it holds. A
// size above the current length would add zero bytes instead.
std::vector<BYTE> Truncate(std::vector<BYTE> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// The chunks of an image without its 12-byte header.
std::vector<BYTE> ChunksOnly(const std::vector<Chunk>& chunks) {
    const std::vector<BYTE> image = Wave(chunks);
    // The iterators don't convert to BYTE, so these braces select the range constructor, not a
    // list of two elements.
    return {image.begin() + 12, image.end()};
}

const Chunk fmt16{"fmt ", PcmFormat(16)};
const Chunk data8{"data", Samples(8)};

// An odd body is followed by a pad byte: the 5-byte JUNK body runs from 20 to 25, the next header
// starts at 26 and the format lies at 34. The RIFF size counts from byte 8, so 28 ends the walk at
// 36, just before the data header. An empty data chunk gives way to a later one if it comes before
// the format, but is final if it comes after.
std::vector<ParseCase> Cases() {
    // A plain format record needs 14 bytes (13 fail) and an extensible one 40. In
    // HugeChunkDoesNotWrap the body starts at 20, and 20 + 0xFFFFFFFF + 1 pad byte would wrap to
    // 20 again, right where the inner chunks begin.
    return {
        {"Fmt16ThenData", Wave({fmt16, data8}), kAll, 1, 20, 44, 8},
        {"Fmt26ThenData", Wave({{"fmt ", PcmFormat(26)}, data8}), kAll, 1, 20, 54, 8},
        {"DataBeforeFmt", Wave({data8, fmt16}), kAll, 1, 36, 20, 8},
        {"OddChunkIsPadded", Wave({{"JUNK", Samples(5)}, fmt16, data8}), kAll, 1, 34, 58, 8},
        {"ShortFirstFmtEndsWalk", Wave({{"fmt ", PcmFormat(13)}, fmt16, data8}), kAll, 0, -1, -1, 0},
        {"ShortFmtKeepsEarlierData", Wave({data8, {"fmt ", PcmFormat(13)}}), kAll, 0, -1, 20, 8},
        {"SecondFmtIgnored", Wave({fmt16, {"fmt ", Samples(2)}, data8}), kAll, 1, 20, 54, 8},
        {"SecondDataIgnored", Wave({data8, {"data", Samples(4)}, fmt16}), kAll, 1, 48, 20, 8},
        {"NoData", Wave({fmt16, {"LIST", Samples(4)}}), kAll, 0, 20, -1, 0},
        {"EmptyDataReplacedByLater", Wave({{"data", {}}, fmt16, data8}), kAll, 1, 28, 52, 8},
        {"EmptyDataAfterFmtEnds", Wave({fmt16, {"data", {}}, data8}), kAll, 1, 20, 44, 0},
        {"RiffEndStopsBeforeData", Wave({fmt16, data8}, 28), kAll, 0, 20, -1, 0},
        {"OnlyFormat", Wave({data8, fmt16}), kFormat, 1, 36, -1, 0},
        {"OnlyDataSkipsShortFmt", Wave({{"fmt ", PcmFormat(13)}, data8}), kData | kSize, 1, -1, 42, 8},
        {"NotWave", Wave({fmt16, data8}, -1, "AVI "), kAll, 0, -1, -1, 0},
        {"NotRiff", Bytes({"RIFX", "\x24\0\0\0", "WAVE", "fmt "}), kAll, 0, -1, -1, 0},
        // Images that are shorter than they claim.
        {"ShorterThanHeader", Bytes({"RIFF", "\x04\0\0\0"}), kAll, 0, -1, -1, 0},
        {"OnlyHeader", Bytes({"RIFF", "\x04\0\0\0", "WAVE"}), kAll, 0, -1, -1, 0},
        {"HalfChunkHeader", Truncate(Wave({fmt16, data8}), 17), kAll, 0, -1, -1, 0},
        {"FmtBodyCutShort", Truncate(Wave({data8, fmt16}), 40), kAll, 0, -1, 20, 8},
        {"DataCutShort", Wave({fmt16, {"data", Samples(10), 1000}}, 1036), kAll, 1, 20, 44, 10},
        {"DataHeaderAtImageEnd", Wave({fmt16, {"data", {}, 500}}), kAll, 1, 20, 44, 0},
        {"RiffSizeBeyondImage", Wave({fmt16, data8}, 0xFFFFFFFF), kAll, 1, 20, 44, 8},
        {"NoDataBeforeImageEnd", Wave({fmt16, {"JUNK", Samples(4)}}, 0xFFFFFFFF), kAll, 0, 20, -1, 0},
        // Wrapping at 32 bits, the next offset would land on the chunks inside the body.
        {"HugeChunkDoesNotWrap", Wave({{"JUNK", ChunksOnly({fmt16, data8}), 0xFFFFFFFF}}, 0xFFFFFFFF), kAll, 0, -1, -1,
         0},
        {"ExtensibleNeedsFullRecord", Wave({{"fmt ", PcmFormat(16, WAVE_FORMAT_EXTENSIBLE)}, data8}), kAll, 0, -1, -1,
         0},
        {"ExtensibleFullRecord", Wave({{"fmt ", PcmFormat(40, WAVE_FORMAT_EXTENSIBLE)}, data8}), kAll, 1, 20, 68, 8},
        // A "fmt " chunk ending the image that declares more than it holds:
        // taken when what is there is a whole record of its kind.
        {"FmtPastEndHoldsItsRecord", Wave({data8, {"fmt ", PcmFormat(16), 20}}), kAll, 1, 36, 20, 8},
        {"FmtPastEndHoldsBasicRecord", Wave({data8, {"fmt ", PcmFormat(14), 16}}), kAll, 1, 36, 20, 8},
        {"FmtPastEndTooShort", Wave({data8, {"fmt ", PcmFormat(12), 16}}), kAll, 0, -1, 20, 8},
        {"FmtPastEndTooShortForExtensible", Wave({data8, {"fmt ", PcmFormat(30, WAVE_FORMAT_EXTENSIBLE), 40}}), kAll, 0,
         -1, 20, 8},
        {"FmtPastEndExtensibleRecord", Wave({data8, {"fmt ", PcmFormat(40, WAVE_FORMAT_EXTENSIBLE), 1000}}), kAll, 1,
         36, 20, 8},
        {"FmtPastEndHugeSize", Wave({data8, {"fmt ", PcmFormat(16), 0xFFFFFFFF}}, 0xFFFFFFFF), kAll, 1, 36, 20, 8},
        {"FmtPastEndBeforeData", Wave({{"fmt ", PcmFormat(16), 0x10000}, data8}), kAll, 0, 20, -1, 0},
    };
}

// A failing case says which it is, in one short line.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class WaveImageParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WaveImageParseTable, FindsWhatTheImageHolds) {
    const ParseCase& c = GetParam();
    const fake::ExactImage image(c.image);
    // Stale values show whether the outputs were cleared.
    const WAVEFORMATEX* format = reinterpret_cast<const WAVEFORMATEX*>(0x1);
    const BYTE* data = reinterpret_cast<const BYTE*>(0x1);
    DWORD size = 77;

    // A null output also changes the walk: without a format to find, OnlyDataSkipsShortFmt gets
    // past the 13-byte "fmt " chunk that stops ShortFirstFmtEndsWalk.
    const int result = WaveImageParse(image.data(), image.size(), (c.want & kFormat) ? &format : nullptr,
                                      (c.want & kData) ? &data : nullptr, (c.want & kSize) ? &size : nullptr);

    // The outputs are checked after a failure too, because what was found before the walk ended
    // stays set: NoData gives 0 with the format at 20.
    EXPECT_EQ(result, c.result);
    const BYTE* base = image.data();
    if (c.want & kFormat) {
        EXPECT_EQ(reinterpret_cast<const BYTE*>(format), c.formatAt < 0 ? nullptr : base + c.formatAt);
    }
    if (c.want & kData) {
        EXPECT_EQ(data, c.dataAt < 0 ? nullptr : base + c.dataAt);
    }
    if (c.want & kSize) {
        EXPECT_EQ(size, c.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, WaveImageParseTable, ::testing::ValuesIn(Cases()), fake::CaseName());

}  // namespace
