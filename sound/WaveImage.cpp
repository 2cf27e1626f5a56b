#include "WaveImage.h"

#include <cstdint>
#include <cstring>

namespace {

DWORD ReadDword(const BYTE* at) {
    return DWORD(at[0]) | DWORD(at[1]) << 8 | DWORD(at[2]) << 16 | DWORD(at[3]) << 24;
}

WORD ReadWord(const BYTE* at) {
    return WORD(at[0] | at[1] << 8);
}

bool HasId(const BYTE* at, const char (&id)[5]) {
    return std::memcmp(at, id, 4) == 0;
}

// The bytes of the format that the buffer layer reads: the basic record,
// or the whole extensible one when the tag says so.
std::uint64_t FormatBytesNeeded(const BYTE* body) {
    return ReadWord(body) == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMAT);
}

}  // namespace

int WaveImageParse(const BYTE* image, DWORD imageSize, const WAVEFORMATEX** format, const BYTE** data,
                   DWORD* dataSize) {
    if (format) *format = nullptr;
    if (data) *data = nullptr;
    if (dataSize) *dataSize = 0;

    constexpr std::uint64_t kChunkHeader = 8;
    if (!image || imageSize < 12 || !HasId(image, "RIFF") || !HasId(image + 8, "WAVE")) return 0;

    // The walk never goes past the bytes actually held, whatever the RIFF
    // size claims; 64-bit offsets cannot wrap.
    std::uint64_t end = 8 + std::uint64_t(ReadDword(image + 4));
    if (end > imageSize) end = imageSize;

    auto dataWanted = [&] { return (data && !*data) || (dataSize && *dataSize == 0); };

    std::uint64_t offset = 12;
    for (;;) {
        if (offset + kChunkHeader > imageSize) return 0;
        const BYTE* chunk = image + offset;
        const std::uint64_t bodySize = ReadDword(chunk + 4);
        const std::uint64_t bodyOffset = offset + kChunkHeader;
        const BYTE* body = chunk + kChunkHeader;

        if (HasId(chunk, "fmt ") && format && !*format) {
            // The body must hold the format record its tag calls for. One that
            // runs past the end of the image is taken when the bytes that are
            // there hold that record: the buffer layer reads no further.
            const std::uint64_t held = bodySize < imageSize - bodyOffset ? bodySize : imageSize - bodyOffset;
            if (bodySize < sizeof(WAVEFORMAT) || held < sizeof(WAVEFORMAT) || held < FormatBytesNeeded(body)) return 0;
            *format = reinterpret_cast<const WAVEFORMATEX*>(body);
            if (!dataWanted()) return 1;
        } else if (HasId(chunk, "data") && dataWanted()) {
            // A truncated image plays what it holds.
            const std::uint64_t held = imageSize - bodyOffset;
            if (data) *data = body;
            if (dataSize) *dataSize = DWORD(bodySize < held ? bodySize : held);
            if (!(format && !*format)) return 1;
        }

        const std::uint64_t next = bodyOffset + bodySize + (bodySize & 1);
        if (next >= end) return 0;
        offset = next;
    }
}
