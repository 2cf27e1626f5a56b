// Helpers for driving the layer's modal dialogs from inside their loops.
#ifndef QV_MFC_TEST_SUPPORT_H
#define QV_MFC_TEST_SUPPORT_H

#include "afxwin.h"
#include "afxqt.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

// What DoModal gives when the test's action failed to end the dialog.
constexpr int kTimedOut = -99;

// Runs dlg modally; action runs once the dialog's loop is running. A dialog
// that is still open after a few seconds is ended with kTimedOut.
inline INT_PTR RunModal(CDialog& dlg, std::function<void(QWidget*)> action) {
    QObject scope;  // cancels the timers if the dialog never runs
    QTimer::singleShot(0, &scope, [&dlg, action] { action(qv::WidgetFromHwnd(dlg.GetSafeHwnd())); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&dlg] {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
        dlg.EndDialog(kTimedOut);
    });
    watchdog.start(4000);
    return dlg.DoModal();
}

#endif
