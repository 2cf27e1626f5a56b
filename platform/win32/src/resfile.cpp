/*
 * Splits a .res image into a list of resources and decides whether a requested type or name fits a
 * stored one. The parser steps from header to data to the next aligned header and records where
 * each resource's bytes lie. A type or name is kept as an ordinal or as text, and the matcher
 * relies on the text being empty for an ordinal.
 */
#include "win32_bytes.h"
#include "win32_resfile.h"
#include "win32_text.h"

#include <cstdlib>

namespace win32 {

// Appends to *entries and, on failure, leaves those already added. Entries point into data without
// copying it, so data must outlive them.
bool ParseResFile(const void* data, std::size_t size, std::vector<ResourceEntry>* entries) {
    ByteReader file(data, size);
    // Each entry starts on a DWORD boundary; zero padding between images is skipped.
    for (file.AlignSoft(4); file.remaining() > 0; file.AlignSoft(4)) {
        // headerSize counts from this position, including the two size fields.
        std::size_t start = file.offset();
        DWORD dataSize = 0, headerSize = 0;
        if (!file.Read(&dataSize) || !file.Read(&headerSize)) return false;
        if (dataSize == 0 && headerSize == 0) continue;  // padding
        // The fixed part of a header is at least 8 + 4 + 4 + 16 bytes.
        if (headerSize < 32 || headerSize > file.end() - start) return false;
        // The two sizes already took 8 bytes. A reader limited to the rest keeps an unterminated
        // name from running on into the data.
        ByteReader header = file.Sub(headerSize - 8);
        ResourceEntry e;
        DWORD dataVersion = 0, version = 0, characteristics = 0;
        WORD memoryFlags = 0;
        if (!header.StringOrOrdinal(&e.typeOrdinal, &e.typeName) || !header.StringOrOrdinal(&e.nameOrdinal, &e.name) ||
            !header.Align(4) || !header.Read(&dataVersion) || !header.Read(&memoryFlags) || !header.Read(&e.language) ||
            !header.Read(&version) || !header.Read(&characteristics)) {
            return false;
        }
        if (!file.Seek(start + headerSize)) return false;
        const BYTE* bytes = nullptr;
        if (!file.Bytes(dataSize, &bytes)) return false;
        // The leading empty entry of every image names no type.
        if (e.typeOrdinal == 0 && e.typeName.empty()) continue;
        e.data = bytes;
        e.size = dataSize;
        entries->push_back(std::move(e));
    }
    return true;
}

bool ResourceIdMatches(LPCSTR wanted, WORD ordinal, const std::string& name) {
    if (wanted == nullptr) return false;
    // Must come before any look at the characters, since an ordinal is not a readable address.
    if (IS_INTRESOURCE(wanted)) {
        WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(wanted));
        return name.empty() && ordinal == id;
    }
    if (wanted[0] == '#' && wanted[1] >= '0' && wanted[1] <= '9') {
        // "#123" names ordinal 123.
        char* end = nullptr;
        unsigned long id = std::strtoul(wanted + 1, &end, 10);
        // Text such as "#12a" or "#70000" is no 16-bit ordinal and falls through to the comparison
        // by name.
        if (end != wanted + 1 && *end == '\0' && id <= 0xFFFF) {
            return name.empty() && ordinal == id;
        }
    }
    return !name.empty() && EqualsIgnoringAsciiCase(wanted, name);
}

}  // namespace win32
