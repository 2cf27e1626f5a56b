// The window functions of the system over the window layer's records.
#include "window_record.h"

#include <QApplication>

using qv::detail::LiveRecord;

BOOL IsIconic(HWND window) {
    HWND__* record = LiveRecord(window);
    return record && record->widget && record->widget->isMinimized() ? TRUE : FALSE;
}

BOOL EnableWindow(HWND window, BOOL enable) {
    HWND__* record = LiveRecord(window);
    if (record == nullptr || record->widget == nullptr) return FALSE;
    // The result is whether the window was disabled before.
    BOOL wasDisabled = IsWindowEnabled(window) ? FALSE : TRUE;
    record->widget->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
    HWND__* record = LiveRecord(window);
    if (record == nullptr || record->widget == nullptr) return FALSE;
    // The window's own state, as the system keeps it: a control of a
    // disabled dialog is still enabled itself.
    return record->widget->testAttribute(Qt::WA_ForceDisabled) ? FALSE : TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
    HWND__* record = LiveRecord(dialog);
    if (record == nullptr) return nullptr;
    for (HWND child : record->children) {
        if ((child->id & 0xFFFF) == (id & 0xFFFF)) return child;
    }
    return nullptr;
}

HWND GetActiveWindow() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
    return qv::detail::RecordOfWidget(QApplication::activeWindow());
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    HWND__* record = LiveRecord(window);
    if (rect == nullptr || record == nullptr || record->widget == nullptr) return FALSE;
    *rect = RECT{0, 0, record->widget->width(), record->widget->height()};
    return TRUE;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND__* record = LiveRecord(window);
    if (record == nullptr || record->wnd == nullptr) return 0;
    return record->wnd->WindowProc(message, wParam, lParam);
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return qv::detail::PostWindowMessage(window, message, wParam, lParam);
}
