// The platform layer's view of the embedded resources beyond the Windows
// calls: dialog templates, icon groups and version blocks, decoded.
#ifndef QV_WIN32_RESOURCES_H
#define QV_WIN32_RESOURCES_H

#include "windows.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace win32 {

struct DialogItemTemplate {
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    SHORT x = 0, y = 0, cx = 0, cy = 0;
    int id = 0;             // a classic template's WORD id is sign-extended (IDC_STATIC is -1)
    WORD classOrdinal = 0;  // 0x80 button, 0x81 edit, 0x82 static, ...; 0 when named
    std::string className;  // UTF-8, when the class is stored as a string
    WORD textOrdinal = 0;   // when the text is an ordinal (an icon id); 0 otherwise
    std::string text;       // UTF-8
    std::vector<BYTE> creationData;
};

struct DialogTemplate {
    bool extended = false;  // DIALOGEX
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    SHORT x = 0, y = 0, cx = 0, cy = 0;
    WORD menuOrdinal = 0;
    std::string menu;
    WORD classOrdinal = 0;
    std::string className;
    std::string title;   // UTF-8
    WORD pointSize = 0;  // present when style has DS_SETFONT
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charset = 0;
    std::string typeface;
    std::vector<DialogItemTemplate> items;
};

// Decodes a dialog template of size bytes; false when it is malformed.
bool ParseDialogTemplate(const void* data, DWORD size, DialogTemplate* out);
// Finds and decodes dialog id of the executable's resources.
bool LoadDialogTemplate(UINT id, DialogTemplate* out);

struct IconImage {
    int width = 0;
    int height = 0;
    int bitCount = 0;                 // of the stored image
    int colorCount = 0;               // palette entries, 0 for true colour
    std::vector<std::uint32_t> argb;  // width * height pixels, 0xAARRGGBB, top row first
};

// Decodes every image of icon group name (an id through MAKEINTRESOURCE, or a string).
bool LoadIconGroup(LPCSTR name, std::vector<IconImage>* images);

struct VersionInfo {
    VS_FIXEDFILEINFO fixed{};
    std::string stringTableName;                               // e.g. "040904B0"
    std::vector<std::pair<std::string, std::string>> strings;  // in stored order
    std::vector<DWORD> translations;                           // LOWORD language, HIWORD code page
};

bool ParseVersionInfo(const void* data, DWORD size, VersionInfo* out);
bool LoadVersionInfo(VersionInfo* out);

// The language of a resource found by FindResourceA (0x0409 for English (United States)).
WORD ResourceLanguage(HRSRC resource);

}  // namespace win32

#endif
