// A bounds-checked little-endian reader over a resource's bytes. Every read
// fails (and keeps failing) instead of leaving the range it was given.
#ifndef QV_WIN32_BYTES_H
#define QV_WIN32_BYTES_H

#include "windows.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace win32 {

class ByteReader {
public:
    ByteReader(const void* data, std::size_t size)
        : base_(static_cast<const BYTE*>(data)), pos_(0), end_(data ? size : 0) {}

    bool ok() const { return ok_; }
    // Offsets count from the start of the whole range, also in a Sub reader,
    // so that alignment stays relative to the resource's start.
    std::size_t offset() const { return pos_; }
    std::size_t end() const { return end_; }
    std::size_t remaining() const { return ok_ ? end_ - pos_ : 0; }
    const BYTE* here() const { return base_ + pos_; }

    bool Skip(std::size_t n) {
        if (!ok_ || n > end_ - pos_) return Fail();
        pos_ += n;
        return true;
    }
    // Aligns to a multiple of 'to' bytes from the start; past the end fails.
    bool Align(std::size_t to) {
        std::size_t pad = (to - pos_ % to) % to;
        return Skip(pad);
    }
    // Like Align, but reaching the end exactly or a missing pad at the end is
    // fine: the last item of a range need not be padded.
    void AlignSoft(std::size_t to) {
        std::size_t pad = (to - pos_ % to) % to;
        if (ok_) pos_ = (pad > end_ - pos_) ? end_ : pos_ + pad;
    }
    bool Bytes(std::size_t n, const BYTE** out) {
        if (!ok_ || n > end_ - pos_) return Fail();
        *out = base_ + pos_;
        pos_ += n;
        return true;
    }
    template <typename T>
    bool Read(T* out) {
        const BYTE* p = nullptr;
        if (!Bytes(sizeof(T), &p)) return false;
        std::memcpy(out, p, sizeof(T));  // the host is little-endian, as the files are
        return true;
    }
    // A reader limited to the next n bytes (this one is not advanced).
    ByteReader Sub(std::size_t n) const {
        ByteReader r = *this;
        if (!ok_ || n > end_ - pos_) {
            r.ok_ = false;
        } else {
            r.end_ = pos_ + n;
        }
        return r;
    }
    // Moves to an absolute offset within the range.
    bool Seek(std::size_t offset) {
        if (!ok_ || offset > end_) return Fail();
        pos_ = offset;
        return true;
    }

    // A zero-terminated UTF-16 string, converted to UTF-8.
    bool String(std::string* out);
    // A name or id field: 0x0000 (none), 0xFFFF + ordinal, or a string.
    bool StringOrOrdinal(WORD* ordinal, std::string* text);

private:
    bool Fail() {
        ok_ = false;
        return false;
    }
    const BYTE* base_;
    std::size_t pos_;
    std::size_t end_;
    bool ok_ = true;
};

}  // namespace win32

#endif
