// The Qt side of the window layer's handles, for Qt-based tests that need to
// find a dialog's widgets and drive them.
#ifndef QV_AFXQT_H
#define QV_AFXQT_H

#include "windows.h"

class QWidget;

namespace qv {
// The widget of a window made by the layer; null for an unknown handle.
QWidget* WidgetFromHwnd(HWND window);
// The handle of a widget the layer made (a dialog or one of its controls); null otherwise.
HWND HwndFromWidget(QWidget* widget);
}  // namespace qv

#endif
