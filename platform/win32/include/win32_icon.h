// Decoding of one icon image (the data of one icon resource).
#ifndef QV_WIN32_ICON_H
#define QV_WIN32_ICON_H

#include "win32_resources.h"

#include <cstddef>

namespace win32 {

enum class IconDecodeResult {
    Decoded,
    Unsupported,  // well-formed but in a form not decoded here (PNG, compressed bitmaps)
    Malformed,    // truncated or inconsistent
};

// Decodes a bitmap icon image of size bytes to ARGB; masked pixels become 0
// (fully transparent).
IconDecodeResult DecodeIconImage(const void* data, std::size_t size, IconImage* out);

}  // namespace win32

#endif
