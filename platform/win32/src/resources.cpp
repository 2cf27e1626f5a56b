// The executable's resources: the .res images embedded by the build, found
// between two symbols. The symbols are weak, so a program that embeds no
// resources links and simply finds none.
#include "win32_bytes.h"
#include "win32_resfile.h"
#include "win32_resources.h"
#include "win32_text.h"

#include <cstring>

extern "C" {
extern const unsigned char qv_resources_begin[] __attribute__((weak));
extern const unsigned char qv_resources_end[] __attribute__((weak));
}

namespace {

// The executable is the only module; its handle is this record's address.
struct ModuleRecord {
} g_executable;

HMODULE ExecutableModule() {
    return reinterpret_cast<HMODULE>(&g_executable);
}

const std::vector<win32::ResourceEntry>& Resources() {
    static const std::vector<win32::ResourceEntry> entries = [] {
        std::vector<win32::ResourceEntry> found;
        const unsigned char* begin = qv_resources_begin;
        const unsigned char* end = qv_resources_end;
        if (begin != nullptr && end != nullptr && end > begin) {
            // A malformed image keeps whatever came before the fault.
            win32::ParseResFile(begin, static_cast<std::size_t>(end - begin), &found);
        }
        return found;
    }();
    return entries;
}

bool IsExecutable(HMODULE module) {
    return module == nullptr || module == ExecutableModule();
}

const win32::ResourceEntry* EntryOf(HRSRC resource) {
    const auto& all = Resources();
    for (const auto& e : all) {
        if (reinterpret_cast<HRSRC>(const_cast<win32::ResourceEntry*>(&e)) == resource) return &e;
    }
    return nullptr;
}

// String tables hold 16 strings per block; block n (from 1) holds ids
// 16 * (n - 1) to 16 * n - 1, each a WORD count of UTF-16 units and the units.
bool FindString(UINT id, std::string* text) {
    if (id > 0xFFFF) return false;  // string ids are 16-bit
    HRSRC block = FindResourceA(nullptr, MAKEINTRESOURCE((id >> 4) + 1), RT_STRING);
    if (block == nullptr) return false;
    const win32::ResourceEntry* e = EntryOf(block);
    win32::ByteReader r(e->data, e->size);
    for (UINT i = 0; i < 16; ++i) {
        WORD units = 0;
        const BYTE* chars = nullptr;
        if (!r.Read(&units) || !r.Bytes(std::size_t{units} * 2, &chars)) return false;
        if (i == (id & 15)) {
            if (units == 0) return false;
            *text = win32::Utf16LeToUtf8(chars, units);
            return true;
        }
    }
    return false;
}

}  // namespace

HMODULE GetModuleHandleA(LPCSTR name) {
    return name == nullptr ? ExecutableModule() : nullptr;
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    if (!IsExecutable(module)) return nullptr;
    for (const auto& e : Resources()) {
        if (win32::ResourceIdMatches(type, e.typeOrdinal, e.typeName) &&
            win32::ResourceIdMatches(name, e.nameOrdinal, e.name)) {
            return reinterpret_cast<HRSRC>(const_cast<win32::ResourceEntry*>(&e));
        }
    }
    return nullptr;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
    if (!IsExecutable(module)) return nullptr;
    const win32::ResourceEntry* e = EntryOf(resource);
    // Resource memory is the embedded image itself: read-only, valid for the whole run.
    return e ? const_cast<BYTE*>(e->data) : nullptr;
}

LPVOID LockResource(HGLOBAL loaded) {
    return loaded;
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
    if (!IsExecutable(module)) return 0;
    const win32::ResourceEntry* e = EntryOf(resource);
    return e ? e->size : 0;
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) {
    if (buffer == nullptr || bufferMax <= 0) return 0;
    buffer[0] = '\0';
    std::string text;
    if (!IsExecutable(instance) || !FindString(id, &text)) return 0;
    // Truncated to the buffer, never inside a character, always terminated.
    std::size_t n = win32::Utf8PrefixLength(text, static_cast<std::size_t>(bufferMax) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

namespace win32 {

WORD ResourceLanguage(HRSRC resource) {
    const ResourceEntry* e = EntryOf(resource);
    return e ? e->language : 0;
}

}  // namespace win32
