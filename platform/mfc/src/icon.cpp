// Icons: loaded from the resources' icon groups, shared and never destroyed.
#include "window_record.h"
#include "win32_resources.h"

#include <QPainter>

#include <cctype>
#include <map>
#include <memory>
#include <string>

namespace {
// Handles given out are raw pointers into this map, and entries are never erased, so a handle
// stays valid once made.
std::map<std::string, std::unique_ptr<HICON__>>& LoadedIcons() {
    static std::map<std::string, std::unique_ptr<HICON__>> icons;
    return icons;
}
}  // namespace

// Compares addresses without dereferencing the argument, so a stale or made-up handle simply
// yields false.
bool qv::detail::IsLiveIcon(HICON icon) {
    if (icon == nullptr) return false;
    for (const auto& entry : LoadedIcons()) {
        if (entry.second.get() == icon) return true;
    }
    return false;
}

HICON LoadIconA(HINSTANCE, LPCSTR name) {
    if (name == nullptr) return nullptr;
    std::string key;
    if (IS_INTRESOURCE(name)) {
        key = "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name));
    } else {
        // Upper-casing makes "main" and "MAIN" share one entry. The cast to unsigned char is
        // needed because toupper is undefined for negative char values.
        for (const char* p = name; *p; ++p) key += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    auto& icons = LoadedIcons();
    if (auto it = icons.find(key); it != icons.end()) return it->second.get();

    std::vector<win32::IconImage> images;
    if (!win32::LoadIconGroup(name, &images) || images.empty()) return nullptr;
    auto icon = std::make_unique<HICON__>();
    for (const win32::IconImage& image : images) {
        // The pixel count must match exactly, as the copy below indexes argb unchecked: a 32 by 32
        // image needs 1024 values.
        if (image.width <= 0 || image.height <= 0 ||
            image.argb.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
            continue;
        QImage picture(image.width, image.height, QImage::Format_ARGB32);
        for (int y = 0; y < image.height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < image.width; ++x) row[x] = image.argb[static_cast<std::size_t>(y) * image.width + x];
        }
        icon->images.push_back(picture);
    }
    // A failed load is not cached, so the next call tries again. It also means every stored icon
    // has an image, which DrawIcon's front() relies on.
    if (icon->images.empty()) return nullptr;
    HICON handle = icon.get();
    icons.emplace(key, std::move(icon));
    return handle;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
    if (!qv::detail::IsLiveDC(dc) || dc->painter == nullptr || !qv::detail::IsLiveIcon(icon)) return FALSE;
    // The standard icon size; the image of that size when the group has one.
    const int size = GetSystemMetrics(SM_CXICON);
    // Without an exact match the widest image wins and is scaled: widths 16, 48 and 64 give 64,
    // while 16, 32 and 48 give 32.
    const QImage* best = &icon->images.front();
    for (const QImage& image : icon->images) {
        if (image.width() == size && image.height() == size) {
            best = &image;
            break;
        }
        if (image.width() > best->width()) best = &image;
    }
    dc->painter->drawImage(QRect(x, y, size, size), *best);
    return TRUE;
}
