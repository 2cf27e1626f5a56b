// Icon groups: a directory resource naming its images, each a separate icon
// resource holding a device-independent bitmap (colour bits, then a 1-bit
// mask, both bottom-up, with a doubled height in the header).
#include "win32_bytes.h"
#include "win32_icon.h"
#include "win32_resources.h"

#include <cstring>

namespace win32 {
namespace {

// Bounds the work for one image: at most 256 * 256 pixels, or 256 KB of ARGB.
constexpr int kMaxIconSide = 256;

// Bytes per row, rounded up to whole DWORDs. A 1-bit row of 33 pixels gives (33 + 31) / 32 = 2
// DWORDs, 8 bytes; a 24-bit row of 5 pixels gives 151 / 32 = 4 DWORDs, 16 bytes.
std::size_t Stride(int width, int bitCount) {
    return ((static_cast<std::size_t>(width) * bitCount + 31) / 32) * 4;
}

// The bytes are stored blue, green, red and a fourth that is ignored, because palette colours are
// made fully opaque.
std::uint32_t PaletteColour(const BYTE* quad) {
    return 0xFF000000u | (std::uint32_t{quad[2]} << 16) | (std::uint32_t{quad[1]} << 8) | quad[0];
}

// The fields of an image's bitmap header that the decoder uses.
struct BitmapHeader {
    // The header's own length, which also tells where the palette or the colour bits start.
    DWORD size = 0;
    LONG width = 0;
    LONG height = 0;
    WORD planes = 0;
    WORD bitCount = 0;
    DWORD compression = 0;
    DWORD colorsUsed = 0;
};

// Reads the 40 bytes of the basic header in stored order. The values kept in locals are not used,
// but have to be read to reach the fields after them.
bool ReadBitmapHeader(ByteReader& r, BitmapHeader* h) {
    DWORD sizeImage = 0, colorsImportant = 0;
    LONG xPerMeter = 0, yPerMeter = 0;
    return r.Read(&h->size) && r.Read(&h->width) && r.Read(&h->height) && r.Read(&h->planes) && r.Read(&h->bitCount) &&
           r.Read(&h->compression) && r.Read(&sizeImage) && r.Read(&xPerMeter) && r.Read(&yPerMeter) &&
           r.Read(&h->colorsUsed) && r.Read(&colorsImportant);
}

// Pixel x of a row of colour bits as ARGB (alpha as stored, opaque below 32 bits).
std::uint32_t PixelAt(const BYTE* row, int x, int bitCount, const BYTE* palette, std::size_t paletteSize) {
    if (bitCount <= 8) {
        // The leftmost pixel takes the highest bits of a byte. At 4 bits, x = 2 starts at bit 8:
        // byte 1, shift 8 - 4 - 0 = 4, the high nibble; x = 3 has shift 0, the low nibble.
        std::size_t bit = static_cast<std::size_t>(x) * bitCount;
        unsigned index = (row[bit / 8] >> (8 - bitCount - bit % 8)) & ((1u << bitCount) - 1);
        // An index past a short palette shows as black.
        return index < paletteSize ? PaletteColour(palette + 4 * index) : 0xFF000000u;
    }
    if (bitCount == 24) return PaletteColour(row + 3 * x);
    const BYTE* p = row + 4 * x;
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

}  // namespace

// Turns one icon resource into top-down ARGB and writes *out only when it returns Decoded. The two
// failures matter to LoadIconGroup: it skips an Unsupported image but gives up the whole group on
// a Malformed one.
IconDecodeResult DecodeIconImage(const void* data, std::size_t size, IconImage* out) {
    ByteReader r(data, size);
    static const BYTE kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Tested before the header is read, because a PNG has no bitmap header and would otherwise be
    // reported as Malformed.
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return IconDecodeResult::Unsupported;

    BitmapHeader header;
    if (!ReadBitmapHeader(r, &header)) return IconDecodeResult::Malformed;
    // A header may be longer than the 40 bytes read, so the position is set by its stated size.
    if (header.size < 40 || !r.Seek(header.size)) return IconDecodeResult::Malformed;
    // The height counts the colour bits and the mask; icons are stored bottom-up.
    if (header.width <= 0 || header.width > kMaxIconSide || header.height <= 0 || header.height % 2 != 0 ||
        header.height / 2 > kMaxIconSide || header.planes != 1) {
        return IconDecodeResult::Malformed;
    }
    if (header.compression != 0) return IconDecodeResult::Unsupported;
    const int bitCount = header.bitCount;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32) {
        return IconDecodeResult::Unsupported;
    }
    const int w = header.width, h = header.height / 2;

    const BYTE* palette = nullptr;
    std::size_t paletteSize = 0;
    if (bitCount <= 8) {
        // Zero colours used means a full palette, 16 entries at 4 bits. A larger count than the
        // bit depth can index is refused, which also keeps the byte count below small.
        paletteSize = header.colorsUsed ? header.colorsUsed : (1u << bitCount);
        if (paletteSize > (1u << bitCount)) return IconDecodeResult::Malformed;
        if (!r.Bytes(paletteSize * 4, &palette)) return IconDecodeResult::Malformed;
    }
    const std::size_t colourStride = Stride(w, bitCount), maskStride = Stride(w, 1);
    const BYTE* colour = nullptr;
    const BYTE* mask = nullptr;
    // Both blocks are claimed in full before the loops, which index them without further checks. A
    // 32 x 32 image at 4 bits needs 16 * 32 = 512 colour bytes and 4 * 32 = 128 mask bytes.
    if (!r.Bytes(colourStride * h, &colour) || !r.Bytes(maskStride * h, &mask)) {
        return IconDecodeResult::Malformed;
    }

    IconImage img;
    img.width = w;
    img.height = h;
    img.bitCount = bitCount;
    img.colorCount = static_cast<int>(paletteSize);
    img.argb.resize(static_cast<std::size_t>(w) * h);
    bool anyAlpha = false;
    for (int y = 0; y < h; ++y) {
        // Output row 0 is the top one, which is the last row stored.
        const BYTE* row = colour + colourStride * (h - 1 - y);
        const BYTE* maskRow = mask + maskStride * (h - 1 - y);
        for (int x = 0; x < w; ++x) {
            std::uint32_t px = PixelAt(row, x, bitCount, palette, paletteSize);
            // Alpha is noted before the mask can clear the pixel, so alpha under masked pixels
            // counts as well.
            anyAlpha = anyAlpha || (bitCount == 32 && (px >> 24) != 0);
            bool transparent = (maskRow[x / 8] >> (7 - x % 8)) & 1;
            if (transparent) px = 0;
            img.argb[static_cast<std::size_t>(y) * w + x] = px;
        }
    }
    // A 32-bit image without any alpha relies on its mask alone.
    if (bitCount == 32 && !anyAlpha) {
        for (auto& px : img.argb) {
            if (px != 0) px |= 0xFF000000u;
        }
    }
    *out = std::move(img);
    return IconDecodeResult::Decoded;
}

// Decodes the group's images in directory order. Skipped images leave no gap, so an index in the
// result may differ from the directory's. *images is replaced only on success.
bool LoadIconGroup(LPCSTR name, std::vector<IconImage>* images) {
    if (images == nullptr) return false;
    HRSRC group = FindResourceA(nullptr, name, RT_GROUP_ICON);
    if (group == nullptr) return false;
    ByteReader r(LockResource(LoadResource(nullptr, group)), SizeofResource(nullptr, group));
    WORD reserved = 0, type = 0, count = 0;
    // Type 1 marks a directory of icons; cursors use 2.
    if (!r.Read(&reserved) || !r.Read(&type) || !r.Read(&count) || type != 1) return false;
    std::vector<IconImage> decoded;
    for (WORD i = 0; i < count; ++i) {
        const BYTE* entry = nullptr;
        if (!r.Bytes(14, &entry)) return false;
        WORD id = 0;
        // The last WORD of the 14-byte entry is the id of the image's own RT_ICON resource. It is
        // copied because entry may be unaligned.
        std::memcpy(&id, entry + 12, 2);
        HRSRC icon = FindResourceA(nullptr, MAKEINTRESOURCE(id), RT_ICON);
        if (icon == nullptr) return false;
        IconImage img;
        switch (DecodeIconImage(LockResource(LoadResource(nullptr, icon)), SizeofResource(nullptr, icon), &img)) {
        case IconDecodeResult::Decoded:
            decoded.push_back(std::move(img));
            break;
        case IconDecodeResult::Unsupported:
            break;  // e.g. a PNG image: the group's other sizes still serve
        case IconDecodeResult::Malformed:
            return false;
        }
    }
    // A group whose images are all unsupported counts as a failure, so success means at least one
    // image.
    if (decoded.empty()) return false;
    *images = std::move(decoded);
    return true;
}

}  // namespace win32
