// Version resources: a tree of blocks, each a length, a value length, a type
// (0 binary, 1 text), a key, then its value and its child blocks, every part
// DWORD-aligned from the resource's start.
#include "win32_bytes.h"
#include "win32_resources.h"
#include "win32_text.h"

#include <algorithm>
#include <cstring>

namespace win32 {
namespace {

struct Block {
    std::string key;
    WORD type = 0;
    const BYTE* value = nullptr;
    std::size_t valueBytes = 0;
    ByteReader children{nullptr, 0};
};

// Reads the block at r's position and moves r past it (and its padding).
bool ReadBlock(ByteReader& r, Block* b) {
    r.Align(4);
    std::size_t start = r.offset();
    WORD length = 0, valueLength = 0;
    if (!r.Read(&length) || !r.Read(&valueLength) || !r.Read(&b->type)) return false;
    if (length < 6 || length > r.end() - start) return false;
    ByteReader body = r;
    body.Seek(start);
    body = body.Sub(length);
    body.Skip(6);
    if (!body.String(&b->key)) return false;
    body.AlignSoft(4);
    // A text value's length counts UTF-16 units; compilers differ on whether it
    // includes the terminator, so the text is read up to its terminator or the block's end.
    std::size_t valueBytes = b->type == 1 ? std::size_t{valueLength} * 2 : valueLength;
    if (b->type == 1) valueBytes = std::min(valueBytes, body.remaining());
    if (!body.Bytes(valueBytes, &b->value)) return false;
    b->valueBytes = valueBytes;
    body.AlignSoft(4);
    b->children = body;
    r.Seek(start + length);
    return r.ok();
}

std::string TextValue(const Block& b) {
    std::size_t units = 0;
    while (units * 2 + 1 < b.valueBytes && (b.value[units * 2] | b.value[units * 2 + 1]) != 0) {
        ++units;
    }
    return Utf16LeToUtf8(b.value, units);
}

bool ReadStringTable(ByteReader children, VersionInfo* out) {
    Block table;
    if (children.remaining() == 0) return true;
    if (!ReadBlock(children, &table)) return false;
    out->stringTableName = table.key;
    while (table.children.remaining() > 0) {
        Block s;
        if (!ReadBlock(table.children, &s)) return false;
        out->strings.emplace_back(s.key, TextValue(s));
        table.children.AlignSoft(4);
    }
    return true;
}

bool ReadTranslations(ByteReader children, VersionInfo* out) {
    while (children.remaining() > 0) {
        Block var;
        if (!ReadBlock(children, &var)) return false;
        if (EqualsIgnoringAsciiCase(var.key, "Translation")) {
            for (std::size_t i = 0; i + 4 <= var.valueBytes; i += 4) {
                DWORD t = 0;
                std::memcpy(&t, var.value + i, 4);
                out->translations.push_back(t);
            }
        }
        children.AlignSoft(4);
    }
    return true;
}

}  // namespace

bool ParseVersionInfo(const void* data, DWORD size, VersionInfo* out) {
    if (out == nullptr) return false;
    ByteReader r(data, size);
    Block root;
    if (!ReadBlock(r, &root) || root.key != "VS_VERSION_INFO") return false;
    VersionInfo info;
    if (root.valueBytes != 0) {
        if (root.valueBytes < sizeof(VS_FIXEDFILEINFO)) return false;
        std::memcpy(&info.fixed, root.value, sizeof(VS_FIXEDFILEINFO));
        if (info.fixed.dwSignature != VS_FFI_SIGNATURE) return false;
    }
    ByteReader children = root.children;
    bool haveStrings = false;
    while (children.remaining() > 0) {
        Block child;
        if (!ReadBlock(children, &child)) return false;
        if (child.key == "StringFileInfo" && !haveStrings) {
            if (!ReadStringTable(child.children, &info)) return false;
            haveStrings = true;
        } else if (child.key == "VarFileInfo") {
            if (!ReadTranslations(child.children, &info)) return false;
        }
        children.AlignSoft(4);
    }
    *out = std::move(info);
    return true;
}

bool LoadVersionInfo(VersionInfo* out) {
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCE(VS_VERSION_INFO), RT_VERSION);
    if (found == nullptr) return false;
    return ParseVersionInfo(LockResource(LoadResource(nullptr, found)), SizeofResource(nullptr, found), out);
}

}  // namespace win32
