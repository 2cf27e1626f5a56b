// The window functions of the system over the window layer's records.
#include "window_record.h"

#include <QApplication>
#include <QPointer>

using qv::detail::LiveRecord;

namespace {
// Drops the input meant for a disabled top-level window and its controls.
// The window keeps its look, as the system shows an owner under a modal box:
// disabling the widget itself would grey every control.
class DisabledWindowInput : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::Enter:
        case QEvent::HoverEnter:
        case QEvent::HoverMove:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
            break;
        default:
            return false;
        }
        auto* widget = qobject_cast<QWidget*>(target);
        if (widget == nullptr) return false;
        HWND__* record = LiveRecord(qv::detail::RecordOfWidget(widget->window()));
        return record != nullptr && record->disabled;
    }
};

void WatchDisabledWindows() {
    static QPointer<DisabledWindowInput> filter;
    if (filter != nullptr || QCoreApplication::instance() == nullptr) return;
    filter = new DisabledWindowInput(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
}
}  // namespace

BOOL IsIconic(HWND window) {
    HWND__* record = LiveRecord(window);
    return record && record->widget && record->widget->isMinimized() ? TRUE : FALSE;
}

BOOL EnableWindow(HWND window, BOOL enable) {
    HWND__* record = LiveRecord(window);
    if (record == nullptr || record->widget == nullptr) return FALSE;
    // The result is whether the window was disabled before.
    BOOL wasDisabled = IsWindowEnabled(window) ? FALSE : TRUE;
    if (record->parent == nullptr) {
        WatchDisabledWindows();
        record->disabled = enable == FALSE;
    } else {
        record->widget->setEnabled(enable != FALSE);  // a control is drawn greyed
    }
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
    HWND__* record = LiveRecord(window);
    if (record == nullptr || record->widget == nullptr) return FALSE;
    // The window's own state, as the system keeps it: a control of a
    // disabled dialog is still enabled itself.
    if (record->parent == nullptr) return record->disabled ? FALSE : TRUE;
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
    *rect = RECT{0, 0, record->widget->width(), record->widget->height() - record->clientTop};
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
