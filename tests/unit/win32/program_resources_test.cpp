// The program's embedded resources, read back through the resource API, are
// the ones the console and the About box are built from.
#include "resource.h"
#include "win32_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

// Compares the dialogs, strings, icons, version data and sound embedded in the running program
// with literal values. The win32 loaders turn a raw resource into a struct that the tests check
// field by field, while the later tests call FindResourceA, LoadResource and LockResource
// themselves. Lists are compared by position, so a change to a resource, even to the order of its
// items, has to be made here too. ExpectGeometry holds the checks that both dialogs share.
constexpr DWORD kPushButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

// The expected place is in dialog units, as stored in the template, not in pixels. Style and
// window class are left to each test.
struct Control {
    int id;
    const char* text;
    SHORT x, y, cx, cy;
};

// Checks what the items of both dialogs have in common. A textOrdinal of 0 goes with a text given
// as a string instead of a resource number. A plain template has no help id for its items, so the
// About box relies on helpId being 0 there.
void ExpectGeometry(const win32::DialogItemTemplate& item, const Control& c) {
    EXPECT_EQ(item.id, c.id);
    EXPECT_EQ(item.text, c.text);
    EXPECT_EQ(item.textOrdinal, 0);
    EXPECT_EQ(item.x, c.x);
    EXPECT_EQ(item.y, c.y);
    EXPECT_EQ(item.cx, c.cx);
    EXPECT_EQ(item.cy, c.cy);
    EXPECT_EQ(item.exStyle, 0u);
    EXPECT_EQ(item.helpId, 0u);
    EXPECT_TRUE(item.creationData.empty());
}

TEST(ProgramResources, ConsoleDialogTemplate) {
    win32::DialogTemplate t;
    ASSERT_TRUE(win32::LoadDialogTemplate(IDD_CONSOLE_DIALOG, &t));
    // Only the extended form stores weight, italic and charset, which is why the About box test,
    // with its plain template, doesn't check them.
    EXPECT_TRUE(t.extended);
    // DS_SETFONT says that font data follows in the template; without it there would be no
    // typeface or point size to read.
    EXPECT_EQ(t.style, DWORD(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
    EXPECT_EQ(t.exStyle, DWORD(WS_EX_APPWINDOW));
    EXPECT_EQ(t.helpId, 0u);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.cx, 262);
    EXPECT_EQ(t.cy, 125);
    EXPECT_EQ(t.menuOrdinal, 0);
    EXPECT_EQ(t.menu, "");
    EXPECT_EQ(t.classOrdinal, 0);
    EXPECT_EQ(t.className, "");
    EXPECT_EQ(t.title, "Quorvel");
    EXPECT_EQ(t.typeface, "MS Sans Serif");
    EXPECT_EQ(t.pointSize, 8);
    EXPECT_EQ(t.weight, 0);
    EXPECT_EQ(t.italic, 0);
    EXPECT_EQ(t.charset, 1);

    // In template order, which is also the order in which Tab moves through the buttons. The count
    // is written out, so a forgotten row leaves a zeroed Control at the end and an extra one
    // doesn't compile.
    const std::array<Control, 12> expected{{
        {IDCANCEL, "Exit", 135, 104, 120, 14},
        {IDC_PLAY_WAV_FILE, "Play wav file", 7, 104, 120, 14},
        {IDC_POWER_UP, "Power Up", 7, 7, 50, 14},
        {IDC_PULL_PP, "Pull PP", 139, 7, 50, 14},
        {IDC_PLUG_PP, "Plug PP", 205, 7, 50, 14},
        {IDC_POWER_OFF, "Power Off", 73, 7, 50, 14},
        {IDC_PRELOAD1, "PreLoad 1", 7, 40, 50, 14},
        {IDC_PRELOAD2, "PreLoad 2", 7, 58, 50, 14},
        {IDC_PRELOAD3, "Preload 3", 7, 76, 50, 14},
        {IDC_PLAY_PRELOAD1, "Play PreLoad 1", 73, 40, 62, 14},
        {IDC_PLAY_PRELOAD2, "Play PreLoad 2", 73, 58, 62, 14},
        {IDC_PLAY_PRELOAD3, "Play PreLoad 3", 73, 76, 62, 14},
    }};
    // Has to stop the test on a mismatch, because the loop indexes t.items by the length of
    // expected.
    ASSERT_EQ(t.items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        ExpectGeometry(t.items[i], expected[i]);
        EXPECT_EQ(t.items[i].style, kPushButton);
        EXPECT_EQ(t.items[i].classOrdinal, 0x80);  // button
    }
}

TEST(ProgramResources, AboutBoxTemplate) {
    win32::DialogTemplate t;
    ASSERT_TRUE(win32::LoadDialogTemplate(IDD_ABOUTBOX, &t));
    EXPECT_FALSE(t.extended);
    EXPECT_EQ(t.style, DWORD(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
    EXPECT_EQ(t.exStyle, 0u);
    EXPECT_EQ(t.cx, 235);
    EXPECT_EQ(t.cy, 55);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.menuOrdinal, 0);
    EXPECT_EQ(t.classOrdinal, 0);
    EXPECT_EQ(t.className, "");
    EXPECT_EQ(t.title, "About Quorvel");
    EXPECT_EQ(t.typeface, "MS Sans Serif");
    EXPECT_EQ(t.pointSize, 8);

    // These items differ in style and class, unlike the console's buttons, so each row carries its
    // own.
    struct Row {
        Control c;
        DWORD style;
        WORD classOrdinal;
    };
    // Two items share IDC_STATIC, so they can be told apart only by their position.
    const std::array<Row, 3> expected{{
        {{IDC_STATIC, "Quorvel Version 1.0", 40, 10, 119, 8},
         WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT | SS_NOPREFIX,
         0x82},
        {{IDC_STATIC, "Copyright (C) 2026 Quorvel", 40, 25, 119, 8}, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 0x82},
        {{IDOK, "OK", 178, 7, 50, 14}, WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON, 0x80},
    }};
    ASSERT_EQ(t.items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].c.text);
        ExpectGeometry(t.items[i], expected[i].c);
        EXPECT_EQ(t.items[i].style, expected[i].style);
        EXPECT_EQ(t.items[i].classOrdinal, expected[i].classOrdinal);
    }
}

TEST(ProgramResources, AboutItemString) {
    char text[64];
    // The count leaves out the terminator.
    EXPECT_EQ(LoadStringA(nullptr, IDS_ABOUTBOX, text, sizeof text), 17);
    EXPECT_STREQ(text, "&About Quorvel...");
    // The executable's own handle means the same module as null.
    EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), IDS_ABOUTBOX, text, sizeof text), 17);
}

TEST(ProgramResources, IconGroupHasTwoMaskedSixteenColourImages) {
    std::vector<win32::IconImage> images;
    ASSERT_TRUE(win32::LoadIconGroup(MAKEINTRESOURCE(IDI_CONSOLE), &images));
    ASSERT_EQ(images.size(), 2u);
    // Opaque colours as 0xAARRGGBB. A see-through pixel is 0 in all four bytes, so it can't be
    // mistaken for black, which is 0xFF000000.
    const std::array<std::uint32_t, 16> standard{0xFF000000, 0xFF800000, 0xFF008000, 0xFF808000, 0xFF000080, 0xFF800080,
                                                 0xFF008080, 0xFFC0C0C0, 0xFF808080, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00,
                                                 0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF};
    // The images are matched by position, the larger one first.
    const int sizes[] = {32, 16};
    for (int i = 0; i < 2; ++i) {
        const win32::IconImage& img = images[i];
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(img.width, sizes[i]);
        EXPECT_EQ(img.height, sizes[i]);
        EXPECT_EQ(img.bitCount, 4);
        EXPECT_EQ(img.colorCount, 16);
        ASSERT_EQ(img.argb.size(), std::size_t(sizes[i] * sizes[i]));
        // The corners around the antenna are see-through, the middle of the head is not.
        EXPECT_EQ(img.argb.front(), 0u);
        // Pixels are stored row by row, so this is the right end of the top row.
        EXPECT_EQ(img.argb[sizes[i] - 1], 0u);
        // Row n/2, column n/2: for the 32-pixel image that is 16 * 32 + 16 = 528.
        EXPECT_EQ(img.argb[(sizes[i] / 2) * sizes[i] + sizes[i] / 2], 0xFFC0C0C0u);
        // Top row first: the red antenna ball is near the top, nowhere near the bottom.
        const int n = sizes[i];
        // Looks through rows fromRow up to but not including toRow. std::find returns the end of
        // the range it was given when nothing matches, so the result is compared with that end and
        // not with argb.end(). Icon bitmaps store their bottom row first; if the loader didn't
        // flip them, the red ball would turn up in the lower half.
        auto hasRed = [&](int fromRow, int toRow) {
            return std::find(img.argb.begin() + fromRow * n, img.argb.begin() + toRow * n, 0xFFFF0000u) !=
                   img.argb.begin() + toRow * n;
        };
        EXPECT_TRUE(hasRed(0, n / 4));
        EXPECT_FALSE(hasRed(n / 2, n));
        int transparent = 0;
        for (std::uint32_t px : img.argb) {
            if (px == 0) {
                ++transparent;
            } else {
                EXPECT_NE(std::find(standard.begin(), standard.end(), px), standard.end()) << std::hex << px;
            }
        }
        EXPECT_GT(transparent, 0);
        // Less than half may be see-through, 512 of 1024 pixels for the larger image. A mask read
        // the wrong way round would break this.
        EXPECT_LT(transparent, sizes[i] * sizes[i] / 2);
    }
}

TEST(ProgramResources, VersionInfo) {
    win32::VersionInfo v;
    ASSERT_TRUE(win32::LoadVersionInfo(&v));
    EXPECT_EQ(v.fixed.dwSignature, DWORD(VS_FFI_SIGNATURE));
    // Each half of a DWORD is one part of the version: 0x00010000 is 1 and 0, and 0x00000001 is 0
    // and 1, which together make the 1, 0, 0, 1 of the strings below.
    EXPECT_EQ(v.fixed.dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(v.fixed.dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(v.fixed.dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(v.fixed.dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(v.fixed.dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(v.fixed.dwFileFlags, 0u);
    EXPECT_EQ(v.fixed.dwFileOS, 4u);
    EXPECT_EQ(v.fixed.dwFileType, 1u);
    EXPECT_EQ(v.fixed.dwFileSubtype, 0u);
    EXPECT_EQ(v.fixed.dwFileDateMS, 0u);
    EXPECT_EQ(v.fixed.dwFileDateLS, 0u);
    EXPECT_EQ(v.stringTableName, "040904B0");
    // A vector of pairs compares order as well as content, and entries with an empty value have to
    // be kept, not dropped.
    const std::vector<std::pair<std::string, std::string>> strings{
        {"CompanyName", ""},
        {"FileDescription", "Quorvel MFC Application"},
        {"FileVersion", "1, 0, 0, 1"},
        {"InternalName", "Quorvel"},
        {"LegalCopyright", "Copyright (C) 2026 Quorvel"},
        {"LegalTrademarks", ""},
        {"OriginalFilename", "Quorvel.EXE"},
        {"ProductName", "Quorvel Application"},
        {"ProductVersion", "1, 0, 0, 1"},
    };
    EXPECT_EQ(v.strings, strings);
    // The same language and code page as the table name "040904B0", but with the language in the
    // low word, so the halves appear swapped.
    EXPECT_EQ(v.translations, std::vector<DWORD>{0x04B00409});
}

TEST(ProgramResources, EveryResourceIsEnglishUnitedStates) {
    std::vector<std::uint32_t> iconIds;
    HRSRC group = FindResourceA(nullptr, MAKEINTRESOURCE(IDI_CONSOLE), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    // The directory is a 6-byte header followed by 14 bytes for each image. Two images need 34
    // bytes, which covers the last read below, dir[33].
    ASSERT_GE(SizeofResource(nullptr, group), 6u + 2 * 14);
    const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, group)));
    struct Lookup {
        LPCSTR name;
        LPCSTR type;
    };
    // Strings have no resource of their own: they are stored in blocks of 16, and the block number
    // is id / 16 + 1. Ids 96 to 111, for instance, are all in block 7.
    std::vector<Lookup> lookups{
        {MAKEINTRESOURCE(IDD_CONSOLE_DIALOG), RT_DIALOG},    {MAKEINTRESOURCE(IDD_ABOUTBOX), RT_DIALOG},
        {MAKEINTRESOURCE(IDS_ABOUTBOX / 16 + 1), RT_STRING}, {MAKEINTRESOURCE(IDI_CONSOLE), RT_GROUP_ICON},
        {MAKEINTRESOURCE(VS_VERSION_INFO), RT_VERSION},
    };
    for (int i = 0; i < 2; ++i) {
        // Bytes 12 and 13 of an entry give the id of its RT_ICON resource, low byte first. For the
        // second image they are dir[32] and dir[33].
        lookups.push_back({MAKEINTRESOURCE(dir[6 + 14 * i + 12] | (dir[6 + 14 * i + 13] << 8)), RT_ICON});
    }
    for (const Lookup& l : lookups) {
        HRSRC r = FindResourceA(nullptr, l.name, l.type);
        ASSERT_NE(r, nullptr) << reinterpret_cast<ULONG_PTR>(l.name);
        EXPECT_EQ(win32::ResourceLanguage(r), 0x0409);
    }
}

TEST(ProgramResources, NamedLookupIgnoresCase) {
    HRSRC upper = FindResourceA(nullptr, "ROBOTNOISE", "WAV");
    ASSERT_NE(upper, nullptr);
    // Comparing handles shows that each spelling reaches the very same resource, not just one that
    // exists.
    for (auto [name, type] : {std::pair{"robotnoise", "WAV"}, {"RobotNoise", "wav"}, {"robotnoise", "Wav"}}) {
        EXPECT_EQ(FindResourceA(nullptr, name, type), upper) << name << " " << type;
    }
    EXPECT_EQ(FindResourceA(GetModuleHandleA(nullptr), "robotnoise", "WAV"), upper);
    // One letter too few in the name, then one too many in the type: a comparison of prefixes
    // would accept them.
    EXPECT_EQ(FindResourceA(nullptr, "robotnois", "WAV"), nullptr);
    EXPECT_EQ(FindResourceA(nullptr, "robotnoise", "WAVE"), nullptr);
    // An ordinal never matches a name, nor the other way round.
    EXPECT_EQ(FindResourceA(nullptr, "IDD_ABOUTBOX", RT_DIALOG), nullptr);
    // "#" followed by decimal digits stands for an ordinal, so this finds the dialog numbered 100,
    // while "IDD_ABOUTBOX" above is just a name that no dialog has.
    EXPECT_NE(FindResourceA(nullptr, "#100", RT_DIALOG), nullptr);

    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, upper)));
    ASSERT_NE(data, nullptr);
    // Makes sure that the two reads below, bytes 0 to 3 and 8 to 11, stay inside the resource.
    ASSERT_GT(SizeofResource(nullptr, upper), 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), "RIFF");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data) + 8, 4), "WAVE");
}

TEST(ProgramResources, OtherModulesAndBadHandlesFindNothing) {
    HMODULE other = reinterpret_cast<HMODULE>(0x1234);
    // On Windows kernel32.dll is loaded in each process and would be found; here the lookup has to
    // give null.
    EXPECT_EQ(GetModuleHandleA("kernel32.dll"), nullptr);
    EXPECT_EQ(FindResourceA(other, MAKEINTRESOURCE(IDD_ABOUTBOX), RT_DIALOG), nullptr);
    // Not a result of FindResourceA. It has to be turned down without being dereferenced, as
    // nothing need be mapped at that address.
    HRSRC bogus = reinterpret_cast<HRSRC>(0x5678);
    EXPECT_EQ(LoadResource(nullptr, bogus), nullptr);
    EXPECT_EQ(SizeofResource(nullptr, bogus), 0u);
    // Null is also what an ordinal of 0 looks like, so a missing name or type has to end in a
    // plain miss.
    EXPECT_EQ(FindResourceA(nullptr, nullptr, RT_DIALOG), nullptr);
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCE(IDD_ABOUTBOX), nullptr), nullptr);
}

}  // namespace
