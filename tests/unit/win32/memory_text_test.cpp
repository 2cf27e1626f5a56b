// Strings from the string table, text conversion and local memory.
#include "resource.h"
#include "win32_text.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Checks the edges of the string, text and local memory calls: buffers that are too small, ids
// without a string, malformed UTF-16, cuts inside a UTF-8 character and reused heap blocks. The
// tests share no state. Where many inputs matter, a local table pairs each with its expected
// result.
TEST(StringTable, TruncatesToTheBufferAndAlwaysTerminates) {
    struct Case {
        int bufferMax;
        int length;
        const char* text;
    };
    const Case cases[] = {
        {1, 0, ""},
        {2, 1, "&"},
        {7, 6, "&About"},
        {17, 16, "&About Quorvel.."},
        {18, 17, "&About Quorvel..."},
        {64, 17, "&About Quorvel..."},
    };
    for (const Case& c : cases) {
        char buffer[80];
        // The fill shows a write past the limit. With bufferMax 7, six characters and the
        // terminator take buffer[0] to buffer[6], and buffer[7] must still be '#'. The largest
        // bufferMax, 64, keeps that index inside the 80 bytes.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(LoadStringA(nullptr, IDS_ABOUTBOX, buffer, c.bufferMax), c.length) << c.bufferMax;
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.bufferMax], '#') << "wrote past the buffer of " << c.bufferMax;
    }
}

TEST(StringTable, MissingStringsGiveZeroAndAnEmptyBuffer) {
    // 100 shares the block of 101 but is empty; 5000's block does not exist;
    // ids are 16-bit, so 0x10000 + 101 is not 101.
    for (UINT id : {100u, 5000u, 0x10000u + IDS_ABOUTBOX}) {
        char buffer[16] = "stale";
        EXPECT_EQ(LoadStringA(nullptr, id, buffer, sizeof buffer), 0) << id;
        EXPECT_STREQ(buffer, "") << id;
    }
    // A size of 0 leaves no room even for a terminator, so the old contents have to stay.
    char untouched[4] = "abc";
    EXPECT_EQ(LoadStringA(nullptr, IDS_ABOUTBOX, untouched, 0), 0);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(LoadStringA(nullptr, IDS_ABOUTBOX, nullptr, 10), 0);
    char other[16];
    // A handle of some other module finds no string, though the id exists in the program.
    EXPECT_EQ(LoadStringA(reinterpret_cast<HINSTANCE>(0x1234), IDS_ABOUTBOX, other, sizeof other), 0);
}

TEST(Text, Utf16ToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {u"", ""},
        {u"Quorvel", "Quorvel"},
        {u"\u00A9 \u20AC", "\xC2\xA9 \xE2\x82\xAC"},
        {u"\U0001F916", "\xF0\x9F\xA4\x96"},  // a surrogate pair
        {std::u16string{u'a', char16_t(0xD800), u'b'},
         "a\xEF\xBF\xBD"
         "b"},                                               // unpaired high
        {std::u16string{char16_t(0xDC00)}, "\xEF\xBF\xBD"},  // lone low
        {std::u16string{char16_t(0xD83E)}, "\xEF\xBF\xBD"},  // high at the end
    };
    for (const Case& c : cases) {
        std::string bytes;
        // Writes the low byte first whatever the byte order of the host. The length passed below
        // counts UTF-16 units, not bytes: the robot is 2 units in 4 bytes.
        for (char16_t u : c.in) {
            bytes.push_back(char(u & 0xFF));
            bytes.push_back(char(u >> 8));
        }
        EXPECT_EQ(win32::Utf16LeToUtf8(bytes.data(), c.in.size()), c.out);
    }
}

TEST(Text, Utf8PrefixNeverSplitsACharacter) {
    const std::string text =
        "a\xC2\xA9"
        "b\xF0\x9F\xA4\x96";  // a (C) b robot
    // Characters begin at bytes 0, 1, 3 and 4, and the text ends at 8. So max 2 falls inside the
    // two-byte sign and gives 1, max 7 falls inside the robot and gives 4, and max 9 is beyond the
    // text and gives 8.
    const std::size_t expected[] = {0, 1, 1, 3, 4, 4, 4, 4, 8, 8};
    for (std::size_t max = 0; max < std::size(expected); ++max) {
        EXPECT_EQ(win32::Utf8PrefixLength(text, max), expected[max]) << max;
    }
}

TEST(Text, CaseInsensitiveEquality) {
    EXPECT_TRUE(win32::EqualsIgnoringAsciiCase("robotNoise", "ROBOTNOISE"));
    EXPECT_FALSE(win32::EqualsIgnoringAsciiCase("robotnoise", "robotnoisE2"));
    // '[' and '{' differ only in bit 0x20, just as 'A' and 'a' do, so folding that bit without
    // checking for a letter would make them equal.
    EXPECT_FALSE(win32::EqualsIgnoringAsciiCase("a[", "A{"));  // not folded: only letters
}

TEST(LocalMemory, ZeroInitAndFree) {
    // A block freed dirty is what the allocator hands out next: zero-filling must clear it.
    for (std::size_t size : {std::size_t{48}, std::size_t{4096}}) {
        void* dirty = std::malloc(size);
        std::memset(dirty, 0xA5, size);
        std::free(dirty);
        auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, size));
        ASSERT_NE(p, nullptr);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "byte " << i << " of " << size;
        EXPECT_EQ(LocalFree(p), nullptr);
    }
    // An empty block still needs a real address, since null from LocalAlloc means failure.
    void* fixed = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(fixed, nullptr);
    EXPECT_EQ(LocalFree(fixed), nullptr);
    // LocalFree returns null on success, so freeing null counts as success.
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    // A moveable request has to fail rather than quietly return a fixed block.
    EXPECT_EQ(LocalAlloc(0x0002 /* moveable */, 16), nullptr);
}

}  // namespace
