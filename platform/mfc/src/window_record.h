// The records behind the layer's handles: a window (HWND) is a QWidget with
// its CWnd, a menu (HMENU) a list of items, a device context (HDC) a painter
// on a widget, an icon (HICON) a set of images. Internal to the layer.
#ifndef QV_MFC_WINDOW_RECORD_H
#define QV_MFC_WINDOW_RECORD_H

#include "afxwin.h"

#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

struct HMENU__ {
    struct Item {
        UINT flags = 0;
        UINT_PTR id = 0;
        std::string text;
    };
    std::vector<Item> items;
};

struct HICON__ {
    std::vector<QImage> images;
    QIcon icon;  // built on first use: a QIcon needs the GUI application
    const QIcon& Icon();
};

class QPainter;
struct HDC__ {
    QPointer<QWidget> widget;
    QPainter* painter = nullptr;  // null outside the widget's paint event
};

struct HWND__ {
    QPointer<QWidget> widget;
    CWnd* wnd = nullptr;
    HWND parent = nullptr;  // the dialog of a control; null for a top-level window
    int id = 0;             // a control's id
    DWORD style = 0;
    DWORD exStyle = 0;
    QObject* mailbox = nullptr;  // receives the messages posted to the window
    bool systemMenuOpen = false;
    std::unique_ptr<CWnd> ownedWnd;  // a control's CWnd, owned by its record
    std::vector<HWND> children;      // template order
    HMENU__ systemMenu;
    CMenu systemMenuObject;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    int clientTop = 0;                 // where the client area starts in the widget: below a title bar of its own
    bool disabled = false;             // a top-level window disabled by EnableWindow
    bool inPaint = false;              // inside the widget's paint event
    QPainter* paintPainter = nullptr;  // the CPaintDC's painter, while one exists
};

namespace qv::detail {

// Registers a new record for widget; its CWnd is wnd (or a CWnd owned by the record when null).
HWND CreateWindowRecord(QWidget* widget, CWnd* wnd, HWND parent, int id);
// Unregisters the record and its controls', detaches their CWnds and deletes
// the widgets: at once, or from the event loop when the caller may be inside
// one of the widget's own event handlers.
void DestroyWindowRecord(HWND window, bool deleteWidgetNow);
// The record of a live handle; null for anything else.
HWND__* LiveRecord(HWND window);
HWND RecordOfWidget(const QWidget* widget);

// Ends the application's message loop, if it runs, as the main window has gone.
void MainWindowDestroyed();

// The system menu's own items, in order.
void ResetSystemMenu(HMENU__* menu);
// Shows window's system menu at global position (x, y) and sends WM_SYSCOMMAND for the choice.
void TrackSystemMenu(HWND window, int x, int y);

// Queues message for window; it is dropped if the window goes first.
BOOL PostWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Whether dc is a device context that exists.
bool IsLiveDC(HDC dc);
HDC CreateDC(QWidget* widget, QPainter* painter);
void DeleteDC(HDC dc);

// Whether icon was made by LoadIconA.
bool IsLiveIcon(HICON icon);

// Integer a * b / c, rounded half away from zero as the system does; -1 when c is 0.
int MulDiv(int a, int b, int c);

}  // namespace qv::detail

#endif
