/*
 * Converts resource text from UTF-16 to UTF-8, compares names and finds where UTF-8 can be cut. It
 * also holds the string readers of ByteReader, which find the extent of a string at the current
 * position and pass it to the same converter.
 */
#include "win32_bytes.h"
#include "win32_text.h"

#include <cstdint>

namespace win32 {
namespace {

// Writes cp in one to four bytes: 0x20AC gives E2 82 AC. It does not check for surrogates, so the
// caller has to replace them first.
void AppendUtf8(std::string* out, std::uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Independent of the locale; bytes of multi-byte UTF-8 characters stay unchanged.
char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string Utf16LeToUtf8(const void* bytes, std::size_t units) {
    const BYTE* p = static_cast<const BYTE*>(bytes);
    // Putting each unit together from two bytes avoids unaligned reads and any dependence on the
    // host's byte order.
    auto unit = [p](std::size_t i) -> std::uint32_t { return p[2 * i] | (p[2 * i + 1] << 8); };
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            std::uint32_t low = unit(i + 1);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half supplies ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Only the lone surrogate is replaced; the unit after it is still converted in its own
        // right.
        if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
        AppendUtf8(&out, u);
    }
    return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    }
    return true;
}

std::size_t Utf8PrefixLength(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    // text[n] is the first byte left out, and the size test above keeps it in range. For 61 E2 82
    // AC and a limit of 3, n moves from AC past 82 to E2 and ends at 1.
    std::size_t n = maxBytes;
    // Back off continuation bytes, then the lead byte of the cut sequence.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Reads up to and including the terminator, which the - 1 takes off the length: "ab" spans 6
// bytes, and 6 / 2 - 1 = 2. Without a terminator it fails and leaves *out as it was.
bool ByteReader::String(std::string* out) {
    std::size_t start = pos_;
    WORD c = 0;
    do {
        if (!Read(&c)) return false;
    } while (c != 0);
    *out = Utf16LeToUtf8(base_ + start, (pos_ - start) / 2 - 1);
    return true;
}

// A first unit of 0 means neither form is present, 0xFFFF announces an ordinal, and anything else
// is already the first character, so the position goes back before the string is read.
bool ByteReader::StringOrOrdinal(WORD* ordinal, std::string* text) {
    *ordinal = 0;
    text->clear();
    WORD first = 0;
    std::size_t start = pos_;
    if (!Read(&first)) return false;
    if (first == 0x0000) return true;
    if (first == 0xFFFF) return Read(ordinal);
    pos_ = start;
    return String(text);
}

}  // namespace win32
