// Device contexts: painting on a window during its paint event.
#include "window_record.h"

#include <QPainter>

BOOL CDC::DrawIcon(int x, int y, HICON hIcon) {
    return ::DrawIcon(m_hDC, x, y, hIcon);
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd ? pWnd->m_hWnd : nullptr) {
    HWND__* record = qv::detail::LiveRecord(m_hWnd);
    QPainter* painter = nullptr;
    // Qt paints a widget only inside its paint event; elsewhere the context
    // exists but draws nothing, like one with an empty update region.
    if (record != nullptr && record->widget != nullptr && record->inPaint && record->paintPainter == nullptr) {
        painter = new QPainter(record->widget.data());
        record->paintPainter = painter;
    }
    m_hDC = qv::detail::CreateDC(record ? record->widget.data() : nullptr, painter);
}

CPaintDC::~CPaintDC() {
    if (m_hDC != nullptr && m_hDC->painter != nullptr) {
        if (HWND__* record = qv::detail::LiveRecord(m_hWnd); record && record->paintPainter == m_hDC->painter)
            record->paintPainter = nullptr;
        delete m_hDC->painter;
    }
    qv::detail::DeleteDC(m_hDC);
    m_hDC = nullptr;
}
