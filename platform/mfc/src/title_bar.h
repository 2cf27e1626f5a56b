// The title bar a dialog draws itself where the window system leaves its
// frame to the program: on Wayland, where a compositor without server-side
// decorations would otherwise have the toolkit draw minimise and maximise
// boxes whatever the window asks for. Internal to the layer.
#ifndef QV_MFC_TITLE_BAR_H
#define QV_MFC_TITLE_BAR_H

#include "afxwin.h"

#include <QWidget>

class QToolButton;

namespace qv::detail {

// Whether a top-level window of this style draws its own title bar.
bool DrawsOwnTitleBar(DWORD style);

// Across the top of the dialog, above its client area: the window's icon and
// title, and a close box where the window has a system menu. Dragging it
// moves the window; a right-click or a click on the icon opens the system
// menu. It takes no input while the window is disabled, like the rest.
class TitleBar : public QWidget {
public:
    TitleBar(HWND window, QWidget* dialog);
    static int HeightFor(const QFont& font);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect IconRect() const;
    void OpenSystemMenu(QPoint global);

    HWND window_;
    QToolButton* close_ = nullptr;
};

}  // namespace qv::detail

#endif
