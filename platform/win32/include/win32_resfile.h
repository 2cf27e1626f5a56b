// The compiled resource file format (.res): a sequence of entries, each a
// header naming its type, name and language, followed by its data.
#ifndef QV_WIN32_RESFILE_H
#define QV_WIN32_RESFILE_H

#include "windows.h"

#include <cstddef>
#include <string>
#include <vector>

namespace win32 {

struct ResourceEntry {
    WORD typeOrdinal = 0;  // when the type is an ordinal; 0 when named
    std::string typeName;  // UTF-8, as stored (the compiler stores names upper-case)
    WORD nameOrdinal = 0;
    std::string name;
    WORD language = 0;
    const BYTE* data = nullptr;
    DWORD size = 0;
};

// Appends the entries of the .res images found in size bytes (several images
// may follow each other). False when an entry is malformed or truncated; the
// entries before it are kept.
bool ParseResFile(const void* data, std::size_t size, std::vector<ResourceEntry>* entries);

// Whether a type or name given as to FindResourceA (an ordinal through
// MAKEINTRESOURCE, "#123", or a string compared ignoring case) matches.
bool ResourceIdMatches(LPCSTR wanted, WORD ordinal, const std::string& name);

}  // namespace win32

#endif
