// Text conversions of the platform layer: resources hold UTF-16 (little
// endian), the program's narrow text is UTF-8.
#ifndef QV_WIN32_TEXT_H
#define QV_WIN32_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace win32 {

// Converts units UTF-16LE code units read from bytes (any alignment) to UTF-8.
// An unpaired surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(const void* bytes, std::size_t units);

// Equality that ignores the case of ASCII letters (resource names and types).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The longest prefix of text of at most maxBytes bytes that does not end
// inside a UTF-8 sequence.
std::size_t Utf8PrefixLength(std::string_view text, std::size_t maxBytes);

}  // namespace win32

#endif
