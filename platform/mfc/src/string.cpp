// CString's resource loading.
#include "afxstr.h"

#include <vector>

BOOL CString::LoadString(UINT id) {
    // A string resource holds at most 65535 UTF-16 units: at most three UTF-8
    // bytes each. Grow the buffer until the whole string fits.
    std::vector<char> buffer(256);
    for (;;) {
        int length = ::LoadStringA(nullptr, id, buffer.data(), static_cast<int>(buffer.size()));
        if (length <= 0) {
            m_text.clear();
            return FALSE;
        }
        if (static_cast<std::size_t>(length) + 1 < buffer.size() || buffer.size() >= 65536 * 3 + 1) {
            m_text.assign(buffer.data(), static_cast<std::size_t>(length));
            return TRUE;
        }
        buffer.resize(buffer.size() * 4);
    }
}
