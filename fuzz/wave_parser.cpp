// The wave parser on raw bytes: every output lies inside the image, the
// result agrees with what was found, and asking for less finds the same format.
#include "WaveImage.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstring>

namespace {

struct Parse {
    int result;
    const WAVEFORMATEX* format;
    const BYTE* data;
    DWORD size;
};

// want: 1 the format, 2 the data pointer, 4 the size.
Parse Run(const BYTE* image, DWORD size, int want) {
    // Stale values show whether the outputs were cleared.
    Parse p{-1, reinterpret_cast<const WAVEFORMATEX*>(1), reinterpret_cast<const BYTE*>(1), 77};
    p.result = WaveImageParse(image, size, (want & 1) ? &p.format : nullptr, (want & 2) ? &p.data : nullptr,
                              (want & 4) ? &p.size : nullptr);
    if (!(want & 1)) p.format = nullptr;
    if (!(want & 2)) p.data = nullptr;
    if (!(want & 4)) p.size = 0;
    return p;
}

void CheckOne(const BYTE* image, DWORD size, int want, const Parse& p) {
    QV_CHECK(p.result == 0 || p.result == 1);
    const bool riff = size >= 12 && std::memcmp(image, "RIFF", 4) == 0 && std::memcmp(image + 8, "WAVE", 4) == 0;
    if (!riff) QV_CHECK(p.result == 0 && !p.format && !p.data && p.size == 0);
    if (p.format) {
        // A "fmt " body holding the whole record of its kind, inside the image.
        const BYTE* body = reinterpret_cast<const BYTE*>(p.format);
        QV_CHECK(fuzz::Inside(body, sizeof(WAVEFORMAT), image + 20, size >= 20 ? size - 20 : 0));
        QV_CHECK(std::memcmp(body - 8, "fmt ", 4) == 0);
        if (p.format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
            QV_CHECK(fuzz::Inside(body, sizeof(WAVEFORMATEXTENSIBLE), image, size));
        }
    }
    if (p.data) {
        QV_CHECK(fuzz::Inside(p.data, p.size, image + 20, size >= 20 ? size - 20 : 0));
        QV_CHECK(std::memcmp(p.data - 8, "data", 4) == 0);
    }
    if (want & 4) QV_CHECK(p.size <= (size >= 20 ? size - 20 : 0));
    // 1 exactly when the walk found what was asked for (asked for nothing, it
    // finds nothing); an empty "data" chunk met once the format is known ends
    // the walk with a size of 0.
    const bool pointersFound = (!(want & 1) || p.format) && (!(want & 2) || p.data);
    if (p.result == 1) QV_CHECK(pointersFound);
    if (p.result == 0 && riff && want != 0) QV_CHECK(!pointersFound || ((want & 4) && p.size == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
    if (length > 0xFFFFFFFFu) return 0;
    const BYTE* image = bytes;
    const DWORD size = static_cast<DWORD>(length);
    Parse runs[8];
    for (int want = 0; want < 8; ++want) {
        runs[want] = Run(image, size, want);
        CheckOne(image, size, want, runs[want]);
    }
    // The walk takes the first "fmt " chunk whatever else is asked for.
    QV_CHECK(runs[7].format == runs[1].format);
    QV_CHECK(runs[3].format == runs[1].format && runs[5].format == runs[1].format);
    // The data pointer and size are the same "data" chunk's.
    QV_CHECK(runs[7].data || runs[7].size == 0);
    QV_CHECK(runs[6].data || runs[6].size == 0);
    return 0;
}
