// Dialog templates, in both layouts: the classic DLGTEMPLATE and the extended
// one (DLGTEMPLATEEX, marked by version 1 and signature 0xFFFF).
#include "win32_bytes.h"
#include "win32_resources.h"

namespace win32 {
namespace {

// Position and size are four signed 16-bit values in this order in both layouts, so the header and
// the items share this reader.
bool ReadRect(ByteReader& r, SHORT* x, SHORT* y, SHORT* cx, SHORT* cy) {
    return r.Read(x) && r.Read(y) && r.Read(cx) && r.Read(cy);
}

// Reads one control from r and leaves r behind its creation data. The extended layout puts a help
// id first, stores the extended style before the style and widens the id to 32 bits, so the two
// branches cannot share their reads.
bool ReadItem(ByteReader& r, bool extended, DialogItemTemplate* item) {
    // The strings and creation data before an item can end at any offset, but the item itself
    // starts on a DWORD boundary.
    if (!r.Align(4)) return false;
    if (extended) {
        DWORD id = 0;
        if (!r.Read(&item->helpId) || !r.Read(&item->exStyle) || !r.Read(&item->style) ||
            !ReadRect(r, &item->x, &item->y, &item->cx, &item->cy) || !r.Read(&id)) {
            return false;
        }
        // Going through LONG keeps the sign: 0xFFFFFFFF becomes -1, the same id that the classic
        // layout's 0xFFFF gives as a SHORT.
        item->id = static_cast<int>(static_cast<LONG>(id));
    } else {
        SHORT id = 0;
        if (!r.Read(&item->style) || !r.Read(&item->exStyle) ||
            !ReadRect(r, &item->x, &item->y, &item->cx, &item->cy) || !r.Read(&id)) {
            return false;
        }
        item->id = id;
    }
    WORD extra = 0;
    const BYTE* bytes = nullptr;
    if (!r.StringOrOrdinal(&item->classOrdinal, &item->className) ||
        !r.StringOrOrdinal(&item->textOrdinal, &item->text) || !r.Read(&extra) || !r.Bytes(extra, &bytes)) {
        return false;
    }
    item->creationData.assign(bytes, bytes + extra);
    return true;
}

}  // namespace

// Fills a local template and moves it to *out at the end, so a failed parse leaves the caller's
// object untouched.
bool ParseDialogTemplate(const void* data, DWORD size, DialogTemplate* out) {
    if (out == nullptr) return false;
    ByteReader r(data, size);
    DialogTemplate t;
    WORD version = 0, signature = 0;
    if (!r.Read(&version) || !r.Read(&signature)) return false;
    // In the classic layout these two words are the halves of the style, so both must match before
    // the template counts as extended.
    t.extended = version == 1 && signature == 0xFFFF;
    WORD count = 0;
    if (t.extended) {
        if (!r.Read(&t.helpId) || !r.Read(&t.exStyle) || !r.Read(&t.style)) return false;
    } else {
        // The four bytes just read are the classic style, so they are read again as one DWORD.
        r.Seek(0);
        if (!r.Read(&t.style) || !r.Read(&t.exStyle)) return false;
    }
    if (!r.Read(&count) || !ReadRect(r, &t.x, &t.y, &t.cx, &t.cy)) return false;
    WORD titleOrdinal = 0;
    if (!r.StringOrOrdinal(&t.menuOrdinal, &t.menu) || !r.StringOrOrdinal(&t.classOrdinal, &t.className) ||
        !r.StringOrOrdinal(&titleOrdinal, &t.title)) {
        return false;
    }
    // The font fields exist only with this style bit. Reading or skipping them wrongly would shift
    // every item that follows.
    if (t.style & DS_SETFONT) {
        if (!r.Read(&t.pointSize)) return false;
        if (t.extended && (!r.Read(&t.weight) || !r.Read(&t.italic) || !r.Read(&t.charset))) {
            return false;
        }
        if (!r.String(&t.typeface)) return false;
    }
    // Grown one item at a time: the count alone says nothing about the bytes there.
    for (WORD i = 0; i < count; ++i) {
        DialogItemTemplate item;
        if (!ReadItem(r, t.extended, &item)) return false;
        t.items.push_back(std::move(item));
    }
    *out = std::move(t);
    return true;
}

bool LoadDialogTemplate(UINT id, DialogTemplate* out) {
    // MAKEINTRESOURCE keeps 16 bits, so without this test id 0x10065 would load dialog 0x65.
    if (id > 0xFFFF) return false;
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCE(id), RT_DIALOG);
    if (found == nullptr) return false;
    return ParseDialogTemplate(LockResource(LoadResource(nullptr, found)), SizeofResource(nullptr, found), out);
}

}  // namespace win32
