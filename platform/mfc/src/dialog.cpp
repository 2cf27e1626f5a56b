// CDialog: dialogs built from the resources' templates, run modally in a
// nested event loop, with the system's dialog keys and default processing.
#include "title_bar.h"
#include "window_record.h"

#include "afxqt.h"
#include "latency_trace.h"
#include "win32_resources.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QWindow>

#include <cstring>

namespace {

using qv::detail::LiveRecord;
using qv::detail::MulDiv;

constexpr int kButtonClass = 0x80;
constexpr int kEditClass = 0x81;
constexpr int kStaticClass = 0x82;

// The window of a dialog: turns Qt's events into the dialog's messages.
class DialogWidget : public QDialog {
public:
    explicit DialogWidget(Qt::WindowFlags flags) : QDialog(nullptr, flags) {}
    HWND window = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        HWND__* record = LiveRecord(window);
        if (record == nullptr) return;
        record->inPaint = true;
        SendMessageA(window, WM_PAINT, 0, 0);
        if (LiveRecord(window)) record->inPaint = false;
    }

    // A minimised window shows only what it paints itself (its icon): its
    // controls come back, with the focus, when it is restored.
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::WindowStateChange) {
            if (isMinimized() && m_hiddenWhileIconic.empty()) {
                m_focusBeforeIconic = focusWidget();
                for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                    if (qv::HwndFromWidget(child) != nullptr && !child->isHidden()) {
                        m_hiddenWhileIconic.push_back(child);
                        child->hide();
                    }
                }
            } else if (!isMinimized()) {
                for (const QPointer<QWidget>& child : m_hiddenWhileIconic) {
                    if (child) child->show();
                }
                m_hiddenWhileIconic.clear();
                if (m_focusBeforeIconic) m_focusBeforeIconic->setFocus();
            }
        }
        QDialog::changeEvent(event);
    }

    void closeEvent(QCloseEvent* event) override {
        // The dialog decides: the close box is the system's Close command.
        event->ignore();
        if (IsWindowEnabled(window)) SendMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }

    void keyPressEvent(QKeyEvent* event) override {
        const auto mods = event->modifiers() & ~Qt::KeypadModifier;
        switch (event->key()) {
        case Qt::Key_Escape:
            if (mods == Qt::NoModifier) {
                SendCommand(IDCANCEL);
                return;
            }
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A focused push button takes Enter itself; here it goes to the
            // default push button. A dialog without one ignores it rather
            // than ending with IDOK.
            if (mods == Qt::NoModifier) {
                if (QPushButton* button = DefaultButton(); button && button->isEnabled() && button->isVisible())
                    button->click();
                return;
            }
            break;
        case Qt::Key_F10:
            if (mods == Qt::ShiftModifier) {
                SendContextMenu();
                return;
            }
            break;
        case Qt::Key_Menu:
            SendContextMenu();
            return;
        case Qt::Key_Space:
            if (mods == Qt::AltModifier) {
                SendMessageA(window, WM_SYSCOMMAND, SC_KEYMENU, ' ');
                return;
            }
            break;
        default:
            break;
        }
        QWidget::keyPressEvent(event);
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        // The keyboard's menu key is handled as a key press.
        if (event->reason() != QContextMenuEvent::Mouse) return;
        // Only the background and static texts (which the system treats as
        // background) open the system menu; controls keep right-clicks.
        QWidget* child = childAt(event->pos());
        if (child != nullptr && qobject_cast<QLabel*>(child) == nullptr) return;
        const QPoint at = event->globalPos();
        SendMessageA(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window), MAKELPARAM(at.x(), at.y()));
    }

    // QDialog's own ways to end go through the dialog's commands.
    void reject() override { SendCommand(IDCANCEL); }
    void accept() override { SendCommand(IDOK); }
    void done(int) override {}

private:
    std::vector<QPointer<QWidget>> m_hiddenWhileIconic;
    QPointer<QWidget> m_focusBeforeIconic;

    void SendCommand(int id) {
        HWND control = GetDlgItem(window, id);
        SendMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
    }

    void SendContextMenu() { SendMessageA(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window), -1); }

    QPushButton* DefaultButton() const {
        for (QPushButton* button : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
            if (button->isDefault()) return button;
        }
        return nullptr;
    }
};

bool SameText(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// The dialog font: the classic dialog faces map to a named installed face.
QFont DialogFont(const win32::DialogTemplate& t) {
    const bool setFont = (t.style & DS_SETFONT) != 0;
    QString family = QStringLiteral("Liberation Sans");
    if (setFont && !t.typeface.empty() && !SameText(t.typeface, "MS Sans Serif") &&
        !SameText(t.typeface, "MS Shell Dlg") && !SameText(t.typeface, "MS Shell Dlg 2") &&
        QFontDatabase::hasFamily(QString::fromUtf8(t.typeface)))
        family = QString::fromUtf8(t.typeface);
    if (!QFontDatabase::hasFamily(family)) family = QStringLiteral("DejaVu Sans");

    QFont font(family);
    const int points = setFont && t.pointSize > 0 ? t.pointSize : 8;
    // Points at 96 dots per inch, as the system sizes dialog fonts.
    font.setPixelSize(MulDiv(points, 96, 72));
    font.setWeight(t.weight >= 600 ? QFont::Bold : QFont::Normal);
    font.setItalic(t.italic != 0);
    return font;
}

// The text of a static control whose '&' marks a mnemonic but that has no
// control to move to: the marks go, "&&" stays as one '&'.
QString StripMnemonics(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') out += '&';
            ++i;
            if (i < text.size() && text[i] != '&') out += text[i];
            continue;
        }
        out += text[i];
    }
    return QString::fromUtf8(out);
}

int ClassOf(const win32::DialogItemTemplate& item) {
    if (item.classOrdinal != 0) return item.classOrdinal;
    if (SameText(item.className, "BUTTON")) return kButtonClass;
    if (SameText(item.className, "EDIT")) return kEditClass;
    if (SameText(item.className, "STATIC")) return kStaticClass;
    return 0;
}

QWidget* MakeControl(const win32::DialogItemTemplate& item, QWidget* parent) {
    const QString text = QString::fromUtf8(item.text);
    switch (ClassOf(item)) {
    case kButtonClass:
        switch (item.style & 0x0F) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case 5:
        case 6:
            return new QCheckBox(text, parent);
        case BS_RADIOBUTTON:
        case 9:
            return new QRadioButton(text, parent);
        case BS_GROUPBOX:
            return new QGroupBox(text, parent);
        default: {
            auto* button = new QPushButton(text, parent);
            button->setAutoDefault(true);  // Enter clicks the focused button
            button->setDefault((item.style & 0x0F) == BS_DEFPUSHBUTTON);
            return button;
        }
        }
    case kEditClass: {
        auto* edit = new QLineEdit(text, parent);
        return edit;
    }
    case kStaticClass: {
        auto* label = new QLabel(parent);
        label->setTextFormat(Qt::PlainText);
        label->setText((item.style & SS_NOPREFIX) ? text : StripMnemonics(item.text));
        switch (item.style & 0x0F) {
        case SS_CENTER:
            label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
            break;
        case SS_RIGHT:
            label->setAlignment(Qt::AlignRight | Qt::AlignTop);
            break;
        case 0x0C:
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            break;  // SS_LEFTNOWORDWRAP
        default:
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setWordWrap(true);
            break;
        }
        return label;
    }
    default:
        return new QWidget(parent);
    }
}

bool LoadTemplate(UINT id, const CString& name, win32::DialogTemplate* out) {
    if (name.IsEmpty()) return win32::LoadDialogTemplate(id, out);
    HRSRC resource = FindResourceA(nullptr, name, RT_DIALOG);
    if (resource == nullptr) return false;
    LPVOID data = LockResource(LoadResource(nullptr, resource));
    DWORD size = SizeofResource(nullptr, resource);
    return data != nullptr && win32::ParseDialogTemplate(data, size, out);
}

// The top-level window of a handle (a control's dialog).
HWND__* TopLevel(HWND window) {
    HWND__* record = LiveRecord(window);
    while (record != nullptr && record->parent != nullptr) record = LiveRecord(record->parent);
    return record;
}

// The window that owns a modal dialog: the top-level window of its parent, or
// of the main window without one (none for the main window itself).
HWND__* ModalOwner(CWnd* parent, CWnd* dialog) {
    CWnd* ownerWnd = parent != nullptr ? parent : AfxGetMainWnd();
    return ownerWnd != nullptr && ownerWnd != dialog ? TopLevel(ownerWnd->m_hWnd) : nullptr;
}

// The frame and buttons the template's styles ask of the window system.
Qt::WindowFlags WindowFlagsFor(const win32::DialogTemplate& t, bool owned) {
    Qt::WindowFlags flags = (!owned && (t.exStyle & WS_EX_APPWINDOW)) ? Qt::Window : Qt::Dialog;
    flags |= Qt::CustomizeWindowHint;
    if ((t.style & WS_CAPTION) == WS_CAPTION) flags |= Qt::WindowTitleHint;
    if (t.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (t.style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    if (t.style & WS_MAXIMIZEBOX) flags |= Qt::WindowMaximizeButtonHint;
    if (!(t.style & WS_THICKFRAME)) flags |= Qt::MSWindowsFixedSizeDialogHint;
    // A frame of its own asks for none from the window system (Qt drops the
    // frameless hint from a window that asks for a title or a system menu).
    if (qv::detail::DrawsOwnTitleBar(t.style)) {
        flags &= Qt::WindowType_Mask | Qt::MSWindowsFixedSizeDialogHint;
        flags |= Qt::FramelessWindowHint;
    }
    return flags;
}

// Dialog units in pixels: a quarter of the dialog font's average character
// width across, an eighth of its height down.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font) {
        const QFontMetrics metrics(font);
        const int letters =
            metrics.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
        m_baseX = (letters / 26 + 1) / 2;
        m_baseY = metrics.height();
    }
    int X(int x) const { return MulDiv(x, m_baseX, 4); }
    int Y(int y) const { return MulDiv(y, m_baseY, 8); }

private:
    int m_baseX = 0;
    int m_baseY = 0;
};

// A dialog's window before its controls: the window, its units, the height of
// a title bar of its own above the client area (0 without), and its whole size.
struct DialogFrame {
    DialogWidget* widget;
    HWND window;
    DialogUnits units;
    int top;
    QSize whole;
};

DialogFrame MakeFrame(const win32::DialogTemplate& t, CWnd* dialog, bool owned) {
    auto* widget = new DialogWidget(WindowFlagsFor(t, owned));
    HWND window = qv::detail::CreateWindowRecord(widget, dialog, nullptr, 0);
    widget->window = window;
    window->style = t.style;
    window->exStyle = t.exStyle;
    widget->setWindowTitle(QString::fromUtf8(t.title));

    const QFont font = DialogFont(t);
    widget->setFont(font);
    const DialogUnits units(font);
    // The client area is the template's size; not resizable unless it has a sizing frame.
    const QSize client(units.X(t.cx), units.Y(t.cy));
    const bool ownTitleBar = qv::detail::DrawsOwnTitleBar(t.style);
    const int top = ownTitleBar ? qv::detail::TitleBar::HeightFor(font) : 0;
    window->clientTop = top;
    const QSize whole = client + QSize(0, top);
    if (t.style & WS_THICKFRAME)
        widget->resize(whole);
    else
        widget->setFixedSize(whole);
    if (ownTitleBar) (new qv::detail::TitleBar(window, widget))->setGeometry(0, 0, client.width(), top);
    return {widget, window, units, top, whole};
}

// A button's clicks as the dialog's command.
void SendClicksAsCommand(QAbstractButton* button, HWND window, HWND handle, int id) {
    QObject::connect(button, &QAbstractButton::clicked, button, [window, handle, id] {
        // A dialog under a modal box takes no input: nor a click that
        // does not come from the mouse or keys (a screen reader's press).
        if (!::IsWindowEnabled(window)) return;
        qv::trace::Click();
        ::SendMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(handle));
    });
}

// Static texts and group boxes take no focus; the other controls take it from
// the keys where they are tab stops, in the template's order.
void SetFocusPolicy(QWidget* control, DWORD style, QWidget*& previousTabStop) {
    if (qobject_cast<QLabel*>(control) != nullptr || qobject_cast<QGroupBox*>(control) != nullptr) {
        control->setFocusPolicy(Qt::NoFocus);
        return;
    }
    control->setFocusPolicy((style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
    if (style & WS_TABSTOP) {
        if (previousTabStop != nullptr) QWidget::setTabOrder(previousTabStop, control);
        previousTabStop = control;
    }
}

// A static text's mnemonic moves to the next control that takes the focus;
// without one, the text keeps its marks stripped.
void GiveMnemonicsToNextControls(const win32::DialogTemplate& t, const std::vector<QWidget*>& controls) {
    for (std::size_t index = 0; index < controls.size(); ++index) {
        auto* label = qobject_cast<QLabel*>(controls[index]);
        const win32::DialogItemTemplate& item = t.items[index];
        if (label == nullptr || (item.style & SS_NOPREFIX) || item.text.find('&') == std::string::npos) continue;
        for (std::size_t next = index + 1; next < controls.size(); ++next) {
            if (controls[next]->focusPolicy() & Qt::TabFocus) {
                label->setText(QString::fromUtf8(item.text));
                label->setBuddy(controls[next]);
                break;
            }
        }
    }
}

// The template's controls on the dialog, one for each item, in its order.
std::vector<QWidget*> PlaceControls(const win32::DialogTemplate& t, const DialogFrame& frame) {
    QWidget* previousTabStop = nullptr;
    std::vector<QWidget*> controls;
    for (const win32::DialogItemTemplate& item : t.items) {
        QWidget* control = MakeControl(item, frame.widget);
        HWND handle = qv::detail::CreateWindowRecord(control, nullptr, frame.window, item.id);
        handle->style = item.style;
        handle->exStyle = item.exStyle;
        const DialogUnits& u = frame.units;
        control->setGeometry(u.X(item.x), frame.top + u.Y(item.y), u.X(item.cx), u.Y(item.cy));
        if (!(item.style & WS_VISIBLE)) control->setHidden(true);
        if (item.style & WS_DISABLED) control->setEnabled(false);
        if (auto* button = qobject_cast<QAbstractButton*>(control))
            SendClicksAsCommand(button, frame.window, handle, item.id);
        SetFocusPolicy(control, item.style, previousTabStop);
        controls.push_back(control);
    }
    GiveMnemonicsToNextControls(t, controls);
    return controls;
}

// The window system keeps the dialog above its owner, and Qt blocks the
// owner's window too, so that the two agree on which window is modal.
void MakeModalOver(QWidget* dialog, QWidget* owner) {
    dialog->winId();
    owner->winId();
    if (dialog->windowHandle() && owner->windowHandle())
        dialog->windowHandle()->setTransientParent(owner->windowHandle());
    dialog->setWindowModality(Qt::WindowModal);
}

// The first tab stop that is shown, enabled and takes the focus from the keys.
QWidget* FirstTabStop(const std::vector<QWidget*>& controls) {
    for (QWidget* control : controls) {
        HWND handle = qv::HwndFromWidget(control);
        if (handle != nullptr && (handle->style & WS_TABSTOP) && !control->isHidden() && control->isEnabled() &&
            (control->focusPolicy() & Qt::TabFocus))
            return control;
    }
    return nullptr;
}

// Where the dialog goes: centred over the owner, or on the screen without one,
// unless the template places it.
QPoint Placement(const win32::DialogTemplate& t, const DialogFrame& frame, QWidget* ownerWidget) {
    if ((t.style & DS_CENTER) || (t.x == 0 && t.y == 0)) {
        QRect area = ownerWidget ? ownerWidget->frameGeometry() : QRect();
        if (area.isEmpty() && QGuiApplication::primaryScreen())
            area = QGuiApplication::primaryScreen()->availableGeometry();
        return area.center() - QPoint(frame.whole.width() / 2, frame.whole.height() / 2);
    }
    const QPoint origin =
        (ownerWidget && !(t.style & DS_ABSALIGN)) ? ownerWidget->mapToGlobal(QPoint(0, 0)) : QPoint(0, 0);
    return origin + QPoint(frame.units.X(t.x), frame.units.Y(t.y));
}

// The owner is enabled again before the dialog goes, so that it is active again.
void EnableOwnerAgain(HWND__* owner, BOOL ownerWasDisabled) {
    if (owner == nullptr || !LiveRecord(owner) || ownerWasDisabled) return;
    ::EnableWindow(owner, TRUE);
    if (owner->widget) owner->widget->activateWindow();
}

}  // namespace

// ---------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd){
    WM_INITDIALOG, 0, 0, 0,
    [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT { return static_cast<CDialog*>(t)->OnInitDialog(); }},
    ON_COMMAND(IDOK, OnOK) ON_COMMAND(IDCANCEL, OnCancel) END_MESSAGE_MAP()

        CDialog::CDialog() = default;

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::CDialog(LPCTSTR lpszTemplateName, CWnd* pParentWnd) : m_pParentWnd(pParentWnd) {
    if (lpszTemplateName != nullptr && IS_INTRESOURCE(lpszTemplateName))
        m_nIDTemplate = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpszTemplateName));
    else
        m_lpszTemplateName = lpszTemplateName;
}

CDialog::~CDialog() {
    if (m_hWnd != nullptr) qv::detail::DestroyWindowRecord(m_hWnd, false);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialog::EndDialog(int nResult) {
    m_nModalResult = nResult;
    m_ended = true;
    // The system hides an ended dialog at once; it is destroyed when DoModal returns.
    if (QWidget* widget = qv::WidgetFromHwnd(m_hWnd)) widget->hide();
    if (m_loop != nullptr) static_cast<QEventLoop*>(m_loop)->exit();
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        // A dialog closes as its Cancel command.
        HWND control = ::GetDlgItem(m_hWnd, IDCANCEL);
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(control));
        return 0;
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}

INT_PTR CDialog::DoModal() {
    if (m_hWnd != nullptr || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return -1;
    win32::DialogTemplate t;
    if (!LoadTemplate(m_nIDTemplate, m_lpszTemplateName, &t)) return -1;
    // Closing a window must not end the application's loop under a running dialog.
    QApplication::setQuitOnLastWindowClosed(false);

    HWND__* owner = ModalOwner(m_pParentWnd, this);
    QWidget* ownerWidget = owner ? owner->widget.data() : nullptr;
    const DialogFrame frame = MakeFrame(t, this, owner != nullptr);
    const std::vector<QWidget*> controls = PlaceControls(t, frame);
    if (ownerWidget != nullptr) MakeModalOver(frame.widget, ownerWidget);
    // Modal: the owner takes no input while the dialog runs.
    const BOOL ownerWasDisabled = owner ? ::EnableWindow(owner, FALSE) : TRUE;

    m_ended = false;
    m_nModalResult = -1;
    // TRUE from OnInitDialog: the first usable tab stop gets the focus.
    QPointer<QWidget> initialFocus;
    if (SendMessage(WM_INITDIALOG, 0, 0) != 0 && LiveRecord(frame.window)) initialFocus = FirstTabStop(controls);

    if (!m_ended && LiveRecord(frame.window)) {
        frame.widget->move(Placement(t, frame, ownerWidget));
        frame.widget->show();
        frame.widget->activateWindow();
        if (initialFocus) initialFocus->setFocus(Qt::TabFocusReason);

        QEventLoop loop;
        // A dialog destroyed while it runs ends its loop too.
        QObject::connect(frame.widget, &QObject::destroyed, &loop, &QEventLoop::quit);
        m_loop = &loop;
        if (!m_ended) loop.exec();
        m_loop = nullptr;
        // The loop also ends when the application quits under the dialog.
        if (!m_ended) m_nModalResult = IDCANCEL;
    }

    EnableOwnerAgain(owner, ownerWasDisabled);
    if (LiveRecord(frame.window)) {
        SendMessage(WM_DESTROY);
        qv::detail::DestroyWindowRecord(frame.window, true);
    }
    m_hWnd = nullptr;
    m_ended = false;
    return m_nModalResult;
}
