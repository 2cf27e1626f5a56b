/*
 * Draws and runs a caption bar inside the dialog itself where the platform is Wayland or a test
 * forces it. The bar is a child widget of the dialog and watches it through an event filter, so
 * changes of title, icon, activation or width reach it. Clicks become window messages to the
 * dialog's handle, or a move handed to the window system.
 */
#include "title_bar.h"

#include "afxtesting.h"
#include "window_record.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QWindow>

#include <algorithm>

namespace qv::detail {
namespace {

bool g_forceOwnTitleBar = false;  // for tests, which run on no window system

}  // namespace

bool DrawsOwnTitleBar(DWORD style) {
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set: a style with a
    // border alone gets no bar.
    if ((style & WS_CAPTION) != WS_CAPTION) return false;
    return g_forceOwnTitleBar || QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

int TitleBar::HeightFor(const QFont& font) {
    QFont bold(font);
    bold.setBold(true);
    // A bold font 17 pixels high gives 27; one of 12 would give 22 and is raised to 24.
    return std::max(24, QFontMetrics(bold).height() + 10);
}

TitleBar::TitleBar(HWND window, QWidget* dialog) : QWidget(dialog), window_(window) {
    if (HWND__* record = LiveRecord(window); record && (record->style & WS_SYSMENU)) {
        close_ = new QToolButton(this);
        close_->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton, nullptr, this));
        close_->setAutoRaise(true);
        close_->setFocusPolicy(Qt::NoFocus);
        close_->setAccessibleName(QStringLiteral("Close"));
        // The close box is the system's Close command, as a window manager's is.
        connect(close_, &QToolButton::clicked, this, [this] {
            // A dialog disabled by a modal box over it must not close, yet the click still arrives
            // here, so the handle's state is asked first.
            if (IsWindowEnabled(window_)) SendMessageA(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
        });
    }
    dialog->installEventFilter(this);
}

bool TitleBar::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowTitleChange:
    case QEvent::WindowIconChange:
    case QEvent::ActivationChange:
        update();
        break;
    case QEvent::Resize:  // across the whole width
        // Only the width follows the dialog; the new size then brings resizeEvent, which moves the
        // close box.
        resize(static_cast<QWidget*>(watched)->width(), height());
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

QRect TitleBar::IconRect() const {
    // Painting and the click test share this square. At height 27 it is 16 wide, with its top at
    // 5.
    const int side = std::min(16, height() - 4);
    return QRect(6, (height() - side) / 2, side, side);
}

void TitleBar::resizeEvent(QResizeEvent*) {
    if (close_ == nullptr) return;
    const int side = height() - 4;
    close_->setGeometry(width() - side - 4, 2, side, side);
}

void TitleBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& colours = palette();
    painter.fillRect(rect(), colours.window().color().darker(108));
    painter.setPen(colours.mid().color());
    painter.drawLine(0, height() - 1, width() - 1, height() - 1);

    const QIcon icon = window()->windowIcon();
    if (!icon.isNull()) icon.paint(&painter, IconRect());

    QFont bold(font());
    bold.setBold(true);
    painter.setFont(bold);
    const bool active = window()->isActiveWindow();
    painter.setPen(colours.color(active ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    // At height 27 this is 35, clear of the close box, which takes 23 pixels and a margin of 4.
    const int reserve = height() + 8;  // the same room on both sides keeps the title centred
    const QRect text = rect().adjusted(reserve, 0, -reserve, 0);
    painter.drawText(text, Qt::AlignCenter,
                     painter.fontMetrics().elidedText(window()->windowTitle(), Qt::ElideRight, text.width()));
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        if (IconRect().contains(event->position().toPoint())) {
            OpenSystemMenu(mapToGlobal(QPoint(0, height())));
        } else if (QWindow* handle = window()->windowHandle()) {
            // A Wayland client cannot place its own window, so the compositor carries out the
            // drag.
            handle->startSystemMove();
        }
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void TitleBar::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Mouse) OpenSystemMenu(event->globalPos());
}

void TitleBar::OpenSystemMenu(QPoint global) {
    // Each coordinate is packed into 16 bits, so a negative one needs sign extension when read
    // back.
    SendMessageA(window_, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window_), MAKELPARAM(global.x(), global.y()));
}

}  // namespace qv::detail

namespace qv::testing {
void SetOwnTitleBar(bool own) {
    qv::detail::g_forceOwnTitleBar = own;
}
}  // namespace qv::testing
