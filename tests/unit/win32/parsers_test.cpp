// The resource parsers stay inside the bytes they are given: truncated or
// lying resources fail cleanly. Each truncated copy lives in a buffer of
// exactly its length, so a read past it is caught under the address sanitizer.
#include "resource.h"
#include "win32_icon.h"
#include "win32_resfile.h"
#include "win32_resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
// These mark the two ends of the embedded resource bytes. The size is the distance between their
// addresses; the end symbol is not data to read.
extern const unsigned char qv_resources_begin[];
extern const unsigned char qv_resources_end[];
}

namespace {

// Returns a copy of the resource, or an empty vector when it is missing. Callers assert on the
// size first, since a loop over the cuts of an empty resource would pass without testing anything.
std::vector<BYTE> ResourceBytes(LPCSTR name, LPCSTR type) {
    HRSRC r = FindResourceA(nullptr, name, type);
    if (r == nullptr) return {};
    const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, r)));
    return std::vector<BYTE>(p, p + SizeofResource(nullptr, r));
}

// Builds resource bytes little-endian, as the resource compiler lays them out.
struct Builder {
    // Each call appends here and returns the builder, so a chain reads in the order of the layout.
    std::vector<BYTE> bytes;
    Builder& Word(WORD w) {
        bytes.push_back(BYTE(w & 0xFF));
        bytes.push_back(BYTE(w >> 8));
        return *this;
    }
    Builder& Dword(DWORD d) { return Word(WORD(d & 0xFFFF)).Word(WORD(d >> 16)); }
    // Widens each character to 16 bits and ends with a zero word: "T" becomes 54 00 00 00.
    Builder& Text(const char* ascii) {
        for (; *ascii; ++ascii) Word(BYTE(*ascii));
        return Word(0);
    }
    // Pads to a multiple of four counted from the start of bytes, so the template must begin at
    // offset 0. Items need this alignment; a missing call would shift all their fields.
    Builder& Align() {
        while (bytes.size() % 4) bytes.push_back(0);
        return *this;
    }
};

TEST(DialogTemplateParser, TruncatedTemplatesFail) {
    for (UINT id : {IDD_CONSOLE_DIALOG, IDD_ABOUTBOX}) {
        std::vector<BYTE> full = ResourceBytes(MAKEINTRESOURCE(id), RT_DIALOG);
        ASSERT_FALSE(full.empty());
        win32::DialogTemplate t;
        // The whole template must parse first, so that the failures below come from the cut alone.
        ASSERT_TRUE(win32::ParseDialogTemplate(full.data(), DWORD(full.size()), &t));
        for (std::size_t n = 0; n < full.size(); ++n) {
            std::vector<BYTE> cut(full.begin(), full.begin() + n);
            win32::DialogTemplate out;
            // A marker that shows a failed parse leaves the caller's template unchanged.
            out.title = "untouched";
            EXPECT_FALSE(win32::ParseDialogTemplate(cut.data(), DWORD(n), &out)) << id << " cut at " << n;
            EXPECT_EQ(out.title, "untouched");
        }
    }
}

TEST(DialogTemplateParser, LyingItemCountFails) {
    std::vector<BYTE> bytes = ResourceBytes(MAKEINTRESOURCE(IDD_ABOUTBOX), RT_DIALOG);
    ASSERT_GT(bytes.size(), 10u);
    // The count follows two dwords, style and extended style, so it sits at offset 8. It now
    // claims 65535 items, far more than the bytes hold.
    bytes[8] = 0xFF;  // the classic layout's item count
    bytes[9] = 0xFF;
    win32::DialogTemplate t;
    EXPECT_FALSE(win32::ParseDialogTemplate(bytes.data(), DWORD(bytes.size()), &t));
}

TEST(DialogTemplateParser, ClassicLayoutWithNamedClassOrdinalTextAndCreationData) {
    Builder b;
    // The classic header puts style before extended style, then the item count. Position and size
    // follow as four words.
    b.Dword(WS_POPUP | DS_SETFONT).Dword(WS_EX_TOPMOST).Word(2);
    b.Word(1).Word(2).Word(30).Word(40);
    // 0xFFFF announces that a 16-bit ordinal follows in place of a string.
    b.Word(0xFFFF).Word(7);  // menu 7
    b.Text("MyClass");
    b.Text("T");
    // Point size and typeface are present because the style has DS_SETFONT.
    b.Word(9).Text("Font");
    // Item 1: class by name, text by ordinal (an icon), three bytes of creation data.
    b.Align().Dword(WS_CHILD | SS_ICON).Dword(0).Word(3).Word(4).Word(5).Word(6).Word(0xFFFF);
    // The last word is the length of the creation data and does not count itself: 3 means the
    // three bytes added next.
    b.Text("Static").Word(0xFFFF).Word(128).Word(3);
    b.bytes.insert(b.bytes.end(), {0xA, 0xB, 0xC});
    // Item 2: class by ordinal, no text; the last item ends unpadded.
    b.Align().Dword(WS_CHILD).Dword(0).Word(0).Word(0).Word(8).Word(8).Word(1001);
    b.Word(0xFFFF).Word(0x81).Word(0).Word(0);

    win32::DialogTemplate t;
    ASSERT_TRUE(win32::ParseDialogTemplate(b.bytes.data(), DWORD(b.bytes.size()), &t));
    EXPECT_FALSE(t.extended);
    EXPECT_EQ(t.style, DWORD(WS_POPUP | DS_SETFONT));
    EXPECT_EQ(t.exStyle, DWORD(WS_EX_TOPMOST));
    EXPECT_EQ(t.menuOrdinal, 7);
    EXPECT_EQ(t.className, "MyClass");
    EXPECT_EQ(t.title, "T");
    EXPECT_EQ(t.pointSize, 9);
    EXPECT_EQ(t.typeface, "Font");
    ASSERT_EQ(t.items.size(), 2u);
    // The 16-bit id 0xFFFF must come out as -1, the same value the extended layout gives for its
    // 32-bit 0xFFFFFFFF.
    EXPECT_EQ(t.items[0].id, -1);
    EXPECT_EQ(t.items[0].classOrdinal, 0);
    EXPECT_EQ(t.items[0].className, "Static");
    EXPECT_EQ(t.items[0].textOrdinal, 128);
    EXPECT_EQ(t.items[0].creationData, (std::vector<BYTE>{0xA, 0xB, 0xC}));
    EXPECT_EQ(t.items[1].id, 1001);
    EXPECT_EQ(t.items[1].classOrdinal, 0x81);
    EXPECT_EQ(t.items[1].text, "");
    EXPECT_EQ(t.items[1].cx, 8);
}

TEST(DialogTemplateParser, ExtendedLayoutWithoutFontBlock) {
    Builder b;
    // Version 1 and 0xFFFF mark the extended layout. After them come the help id, then extended
    // style before style, the reverse of the classic order, and the item count.
    b.Word(1).Word(0xFFFF).Dword(55).Dword(0).Dword(WS_POPUP).Word(1);
    b.Word(0).Word(0).Word(10).Word(10);
    // The two zero words mean no menu and the default window class.
    b.Word(0).Word(0).Text("No font");
    // No DS_SETFONT: the item follows the title directly.
    b.Align().Dword(66).Dword(WS_EX_CLIENTEDGE).Dword(WS_CHILD).Word(1).Word(2).Word(3).Word(4);
    // The id takes 32 bits here, not 16 as in the classic layout. The closing zero word says there
    // is no creation data.
    b.Dword(0xFFFFFFFF).Text("Button").Text("Go").Word(0);

    win32::DialogTemplate t;
    ASSERT_TRUE(win32::ParseDialogTemplate(b.bytes.data(), DWORD(b.bytes.size()), &t));
    EXPECT_TRUE(t.extended);
    EXPECT_EQ(t.helpId, 55u);
    EXPECT_EQ(t.title, "No font");
    EXPECT_EQ(t.typeface, "");
    ASSERT_EQ(t.items.size(), 1u);
    EXPECT_EQ(t.items[0].helpId, 66u);
    EXPECT_EQ(t.items[0].exStyle, DWORD(WS_EX_CLIENTEDGE));
    EXPECT_EQ(t.items[0].id, -1);
    EXPECT_EQ(t.items[0].className, "Button");
    EXPECT_EQ(t.items[0].text, "Go");
}

TEST(VersionInfoParser, TruncatedBlocksFail) {
    std::vector<BYTE> full = ResourceBytes(MAKEINTRESOURCE(VS_VERSION_INFO), RT_VERSION);
    ASSERT_FALSE(full.empty());
    // Stops one byte short of the full size, so even a block missing just its last byte must be
    // rejected.
    for (std::size_t n = 0; n < full.size(); ++n) {
        std::vector<BYTE> cut(full.begin(), full.begin() + n);
        win32::VersionInfo v;
        EXPECT_FALSE(win32::ParseVersionInfo(cut.data(), DWORD(n), &v)) << "cut at " << n;
    }
}

TEST(VersionInfoParser, LyingBlocksFail) {
    const std::vector<BYTE> good = ResourceBytes(MAKEINTRESOURCE(VS_VERSION_INFO), RT_VERSION);
    ASSERT_GT(good.size(), 100u);
    // The first child block (StringFileInfo) starts after the root's header, key and value.
    const std::size_t firstChild = 6 + sizeof(u"VS_VERSION_INFO") + 2 + sizeof(VS_FIXEDFILEINFO);
    struct Case {
        const char* what;
        std::size_t offset;
        WORD value;
    };
    // The first word of a block is its total length, so 0xFFFF overruns what encloses it, while 4
    // and 2 are less than the 6-byte header.
    const Case cases[] = {
        {"root longer than the resource", 0, 0xFFFF},
        {"root shorter than its header", 0, 4},
        {"wrong root key", 6, 'X'},
        {"fixed part without its signature", 40, 0},
        {"child longer than its parent", firstChild, 0xFFFF},
        {"child shorter than its header", firstChild, 2},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> bad = good;
        // Changes two bytes and nothing else; at offset 40 that is half of the signature, which is
        // enough to break it.
        std::memcpy(bad.data() + c.offset, &c.value, 2);
        win32::VersionInfo v;
        EXPECT_FALSE(win32::ParseVersionInfo(bad.data(), DWORD(bad.size()), &v)) << c.what;
    }
}

TEST(IconImageDecoder, TruncatedImagesFail) {
    std::vector<BYTE> group = ResourceBytes(MAKEINTRESOURCE(IDI_CONSOLE), RT_GROUP_ICON);
    // A group has a 6-byte header and 14-byte entries, so two images need at least 34 bytes.
    ASSERT_GE(group.size(), 6u + 2 * 14);
    for (int i = 0; i < 2; ++i) {
        // The last two bytes of an entry hold the id of its image, low byte first: offsets 18 and
        // 19 for the first, 32 and 33 for the second.
        WORD id = WORD(group[6 + 14 * i + 12] | (group[6 + 14 * i + 13] << 8));
        std::vector<BYTE> full = ResourceBytes(MAKEINTRESOURCE(id), RT_ICON);
        ASSERT_FALSE(full.empty());
        win32::IconImage img;
        ASSERT_EQ(win32::DecodeIconImage(full.data(), full.size(), &img), win32::IconDecodeResult::Decoded);
        for (std::size_t n = 0; n < full.size(); ++n) {
            std::vector<BYTE> cut(full.begin(), full.begin() + n);
            EXPECT_EQ(win32::DecodeIconImage(cut.data(), n, &img), win32::IconDecodeResult::Malformed)
                << "image " << id << " cut at " << n;
        }
    }
}

TEST(IconImageDecoder, LyingHeadersAndPngImages) {
    std::vector<BYTE> group = ResourceBytes(MAKEINTRESOURCE(IDI_CONSOLE), RT_GROUP_ICON);
    ASSERT_GE(group.size(), 6u + 14);
    WORD id = WORD(group[6 + 12] | (group[6 + 13] << 8));
    const std::vector<BYTE> good = ResourceBytes(MAKEINTRESOURCE(id), RT_ICON);
    ASSERT_GT(good.size(), 40u);
    // Changes one header field in a fresh copy, so each case has a single fault. The size check
    // above keeps these offsets inside the 40-byte bitmap header.
    auto withDword = [&](std::size_t offset, DWORD value) {
        std::vector<BYTE> b = good;
        std::memcpy(b.data() + offset, &value, 4);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        win32::IconDecodeResult result;
    };
    // The header size is at 0, width at 4, height at 8, compression at 16 and the palette count at
    // 32. The height covers the image and its mask together, so 63 cannot be halved. Four bits
    // index 16 colours, so 17 is too many. The PNG row is shorter than a bitmap header, so its
    // signature must be recognised before the length is judged.
    const Case cases[] = {
        {"zero width", withDword(4, 0), win32::IconDecodeResult::Malformed},
        {"huge width", withDword(4, 0x7FFFFFFF), win32::IconDecodeResult::Malformed},
        {"odd height", withDword(8, 63), win32::IconDecodeResult::Malformed},
        {"negative height", withDword(8, DWORD(-64)), win32::IconDecodeResult::Malformed},
        {"header size past the end", withDword(0, 0xFFFFFFF0), win32::IconDecodeResult::Malformed},
        {"more palette entries than 4 bits index", withDword(32, 17), win32::IconDecodeResult::Malformed},
        {"compressed", withDword(16, 2), win32::IconDecodeResult::Unsupported},
        {"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}, win32::IconDecodeResult::Unsupported},
    };
    for (const Case& c : cases) {
        win32::IconImage img;
        EXPECT_EQ(win32::DecodeIconImage(c.bytes.data(), c.bytes.size(), &img), c.result) << c.what;
    }
}

TEST(ResFileParser, TruncatedImagesStayInside) {
    const std::size_t total = std::size_t(qv_resources_end - qv_resources_begin);
    std::vector<win32::ResourceEntry> all;
    ASSERT_TRUE(win32::ParseResFile(qv_resources_begin, total, &all));
    ASSERT_FALSE(all.empty());
    // The scripts' small resources come first; the recordings follow.
    const std::size_t limit = std::min<std::size_t>(total, 4096);
    for (std::size_t n = 0; n <= limit; ++n) {
        std::vector<BYTE> cut(qv_resources_begin, qv_resources_begin + n);
        std::vector<win32::ResourceEntry> entries;
        // The result is not checked here; what matters is that the entries delivered for a cut
        // file stay within it.
        win32::ParseResFile(cut.data(), n, &entries);
        ASSERT_LE(entries.size(), all.size());
        for (const auto& e : entries) {
            // Entries point into the buffer that was parsed instead of owning a copy, so cut must
            // outlive them.
            ASSERT_GE(e.data, cut.data());
            ASSERT_LE(e.data + e.size, cut.data() + n);
        }
    }
    // A header that claims more data than there is.
    std::vector<BYTE> lying(qv_resources_begin, qv_resources_begin + limit);
    const DWORD huge = 0x7FFFFFFF;
    // The data size is the first field of an entry header, so the one at offset 32 now claims
    // about 2 GB out of at most 4096 bytes.
    std::memcpy(lying.data() + 32, &huge, 4);  // the first real entry follows the 32-byte marker
    std::vector<win32::ResourceEntry> entries;
    EXPECT_FALSE(win32::ParseResFile(lying.data(), lying.size(), &entries));
    // The first real entry is already bad, so nothing may be delivered.
    EXPECT_TRUE(entries.empty());
}

}  // namespace
