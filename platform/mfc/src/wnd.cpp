// CCmdTarget and CWnd: message maps, the window procedure, default
// processing, and the records that tie handles to widgets.
#include "window_record.h"

#include "afxqt.h"
#include "win32_handles.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QWindow>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <unordered_map>
#include <unordered_set>

namespace {
// A window's text: a control's caption, a top-level window's title.
QString WidgetText(const QWidget* widget) {
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    // A widget that is neither button nor label keeps its text as its window title, where
    // SetWidgetText puts it and this reads it back.
    return widget->windowTitle();
}
void SetWidgetText(QWidget* widget, const QString& text) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->setText(text);
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->setText(text);
    widget->setWindowTitle(text);
}
}  // namespace

namespace {

std::unordered_map<const QWidget*, HWND>& WidgetRecords() {
    static std::unordered_map<const QWidget*, HWND> records;
    return records;
}

// The device contexts between CreateDC and DeleteDC. A handle is looked up here by address, so a
// stale one is recognised without being dereferenced.
std::unordered_set<HDC>& LiveDCs() {
    static std::unordered_set<HDC> dcs;
    return dcs;
}

const QEvent::Type kPostedMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// The parameters travel as plain values. Whatever a pointer in lParam refers to must still exist
// when the event loop delivers the message.
struct PostedMessage : QEvent {
    PostedMessage(UINT m, WPARAM w, LPARAM l) : QEvent(kPostedMessageEvent), message(m), wParam(w), lParam(l) {}
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Receives a window's posted messages from the event loop. It is deleted with
// the window's record, and Qt drops the events still queued for it.
class Mailbox : public QObject {
public:
    explicit Mailbox(HWND window) : m_window(window) {}
    bool event(QEvent* e) override {
        if (e->type() != kPostedMessageEvent) return QObject::event(e);
        auto* posted = static_cast<PostedMessage*>(e);
        // A posted message takes the same way to WindowProc as a sent one, but its result is
        // dropped.
        SendMessageA(m_window, posted->message, posted->wParam, posted->lParam);
        return true;
    }

private:
    HWND m_window;
};

// The system's own items of a dialog's system menu.
const HMENU__::Item kSystemItems[] = {
    {MF_STRING, SC_MOVE, "&Move"},
    {MF_SEPARATOR, 0, ""},
    {MF_STRING, SC_CLOSE, "&Close\tAlt+F4"},
};

}  // namespace

// ---------------------------------------------------------------------------

const QIcon& HICON__::Icon() {
    // Without a GUI application the icon stays null and a later call tries again, so an early call
    // does not settle for an empty icon.
    if (icon.isNull() && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        for (const QImage& image : images) icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

namespace qv::detail {

namespace {
// PostMessage may come from any thread: a window is unregistered and loses
// its mailbox under this lock, and a post finds both under it.
std::mutex& PostingMutex() {
    // The mutex is not recursive: code holding it must not call PostWindowMessage, which takes it
    // too.
    static std::mutex mutex;
    return mutex;
}
}  // namespace

HWND CreateWindowRecord(QWidget* widget, CWnd* wnd, HWND parent, int id) {
    auto* record = new HWND__;
    record->widget = widget;
    record->parent = parent;
    record->id = id;
    if (wnd == nullptr) {
        record->ownedWnd = std::make_unique<CWnd>();
        wnd = record->ownedWnd.get();
    }
    record->wnd = wnd;
    // Record and CWnd now point at each other. DestroyWindowRecord has to undo this side, since a
    // CWnd passed in by the caller outlives the record.
    wnd->m_hWnd = record;
    record->mailbox = new Mailbox(record);
    ResetSystemMenu(&record->systemMenu);
    record->systemMenuObject.m_hMenu = &record->systemMenu;
    // The order of creation counts: GetDlgItem returns the first child whose low 16 bits of id
    // match.
    if (parent != nullptr) parent->children.push_back(record);
    WidgetRecords()[widget] = record;
    // The handle is registered after its links are set, so a look-up that finds it finds its CWnd
    // and mailbox as well.
    win32::RegisterWindowHandle(record);
    return record;
}

void DestroyWindowRecord(HWND window, bool deleteWidgetNow) {
    HWND__* record = LiveRecord(window);
    if (record == nullptr) return;
    for (HWND child : record->children) DestroyWindowRecord(child, false);
    record->children.clear();
    if (HWND__* parent = LiveRecord(record->parent)) {
        std::erase(parent->children, window);
    }
    QObject* mailbox = nullptr;
    {
        std::lock_guard lock(PostingMutex());
        win32::UnregisterWindowHandle(window);
        // Once the lock is released a post finds no mailbox and returns FALSE, so the delete
        // further down cannot meet a post still using the object.
        mailbox = std::exchange(record->mailbox, nullptr);
    }
    // Only a top-level window can be the main window. The application's pointer is cleared before
    // the loop is told to end, so nothing run from there reaches the window through it.
    if (CWinApp* app = AfxGetApp(); app != nullptr && record->parent == nullptr && app->m_pMainWnd == record->wnd) {
        app->m_pMainWnd = nullptr;
        MainWindowDestroyed();
    }
    WidgetRecords().erase(record->widget.data());
    delete mailbox;
    // With the handle cleared, ~CWnd does not start a second destruction, neither for a caller's
    // CWnd later nor for an owned one freed with the record below.
    if (record->wnd != nullptr && record->wnd->m_hWnd == window) record->wnd->m_hWnd = nullptr;
    // A control's widget goes with its dialog's.
    if (record->parent == nullptr && record->widget != nullptr) {
        QWidget* widget = record->widget.data();
        // deleteLater leaves the widget alive until the event loop runs again; hiding it takes it
        // off the screen at once.
        widget->hide();
        if (deleteWidgetNow)
            delete widget;
        else
            widget->deleteLater();
    }
    delete record;
}

HWND__* LiveRecord(HWND window) {
    // A handle is the address of its record, and that memory is freed when the window goes.
    // Handles therefore pass through here before anything reads a field, and again after any call
    // that may have destroyed the window.
    return IsWindow(window) ? window : nullptr;
}

HWND RecordOfWidget(const QWidget* widget) {
    auto it = WidgetRecords().find(widget);
    return it == WidgetRecords().end() ? nullptr : it->second;
}

void ResetSystemMenu(HMENU__* menu) {
    // The whole list is replaced, so items the program added or changed are lost. New windows and
    // GetSystemMenu(TRUE) both come here.
    menu->items.assign(std::begin(kSystemItems), std::end(kSystemItems));
}

BOOL PostWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Held until the event is queued: otherwise the window could be destroyed on its own thread
    // between finding the mailbox and posting to it.
    std::lock_guard lock(PostingMutex());
    HWND__* record = LiveRecord(window);
    if (record == nullptr || record->mailbox == nullptr) return FALSE;
    // Qt owns the event from here and deletes it after delivery. TRUE means queued, not handled.
    QCoreApplication::postEvent(record->mailbox, new PostedMessage(message, wParam, lParam));
    return TRUE;
}

bool IsLiveDC(HDC dc) {
    return dc != nullptr && LiveDCs().count(dc) != 0;
}

HDC CreateDC(QWidget* widget, QPainter* painter) {
    auto* dc = new HDC__;
    dc->widget = widget;
    dc->painter = painter;
    LiveDCs().insert(dc);
    return dc;
}

void DeleteDC(HDC dc) {
    // The set decides whether to delete, so null or a context already deleted does nothing.
    if (LiveDCs().erase(dc) != 0) delete dc;
}

int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    // Widened before multiplying: the product of two ints can exceed an int but fits 64 bits.
    long long product = static_cast<long long>(a) * b;
    long long half = std::llabs(static_cast<long long>(c)) / 2;
    bool negative = (product < 0) != (c < 0);
    // Rounding is done on magnitudes and the sign put back after. For -7 * 1 / 2, half is 1 and (7
    // + 1) / 2 gives 4, so the result is -4; for 4 * 1 / 3, (4 + 1) / 3 gives 1.
    long long q = (std::llabs(product) + half) / std::llabs(static_cast<long long>(c));
    return static_cast<int>(negative ? -q : q);
}

}  // namespace qv::detail

namespace qv {
QWidget* WidgetFromHwnd(HWND window) {
    HWND__* record = detail::LiveRecord(window);
    return record ? record->widget.data() : nullptr;
}
HWND HwndFromWidget(QWidget* widget) {
    return detail::RecordOfWidget(widget);
}
}  // namespace qv

// ---------------------------------------------------------------------------
// CCmdTarget

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The root of every map chain: no base map, and a single entry whose null pfn is the end mark
    // FindMessageEntry stops at.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT message, UINT code, UINT id) const {
    // Walks from the object's own map towards its bases, so a derived class's entry hides one for
    // the same message further down. Each map must end with a null pfn, as nothing else bounds the
    // inner loop.
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfn != nullptr; ++entry) {
            if (entry->nMessage != message) continue;
            if (message != WM_COMMAND) return entry;
            // Command ids are 16-bit: a control's id of -1 arrives as 0xFFFF.
            if (entry->nCode == code && (entry->nID & 0xFFFF) <= id && id <= (entry->nLastID & 0xFFFF)) return entry;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode) {
    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(WM_COMMAND, static_cast<UINT>(nCode), nID & 0xFFFF);
    if (entry == nullptr) return FALSE;
    // The handler gets 0 for lParam, so it cannot learn the control's handle from it, and its
    // result is ignored: finding an entry counts as handling the command.
    entry->pfn(this, MAKEWPARAM(nID, nCode), 0);
    return TRUE;
}

// ---------------------------------------------------------------------------
// CWnd

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() = default;

CWnd::~CWnd() {
    // No WM_DESTROY is sent here, unlike in DestroyWindow; a class that relies on OnDestroy must
    // be destroyed through DestroyWindow first.
    if (m_hWnd != nullptr) qv::detail::DestroyWindowRecord(m_hWnd, false);
}

HWND CWnd::GetSafeHwnd() const {
    return GetSafeHwnd(this);
}

HWND CWnd::GetSafeHwnd(const CWnd* pWnd) {
    // Compilers take `this` to be non-null and drop a plain test of it once
    // the member is inlined into its caller; the empty asm hides where the
    // pointer came from, so the test stays.
    asm("" : "+r"(pWnd));
    return pWnd == nullptr ? nullptr : pWnd->m_hWnd;
}

CWnd* CWnd::FromHandle(HWND hWnd) {
    HWND__* record = qv::detail::LiveRecord(hWnd);
    return record ? record->wnd : nullptr;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Remembers the message for Default. Sends nest: when OnClose calls Default, DestroyWindow
    // sends WM_DESTROY, which is pushed above WM_CLOSE, so Default inside OnDestroy sees
    // WM_DESTROY. The pop below brings WM_CLOSE back to the top.
    m_messages.push_back({message, wParam, lParam});
    LRESULT result = 0;
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam)) result = DefWindowProc(message, wParam, lParam);
    } else if (const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(message, 0, 0)) {
        result = entry->pfn(this, wParam, lParam);
    } else {
        result = DefWindowProc(message, wParam, lParam);
    }
    m_messages.pop_back();
    return result;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    UINT id = LOWORD(wParam);
    int code = HIWORD(wParam);
    // The window's own map has the first chance; the application's is asked only when the window
    // has no entry.
    if (OnCmdMsg(id, code)) return TRUE;
    CWinApp* app = AfxGetApp();
    return app != nullptr && app->OnCmdMsg(id, code);
}

LRESULT CWnd::Default() {
    // Outside a message there is nothing to pass on. Inside one, the parameters used are those
    // received, not any the handler has changed.
    if (m_messages.empty()) return 0;
    const CurrentMessage current = m_messages.back();
    return DefWindowProc(current.message, current.wParam, current.lParam);
}

namespace {

// The system commands other than Close, which goes through the window's own messages.
void SystemCommand(HWND window, QWidget* widget, WPARAM command) {
    if (widget == nullptr) return;
    switch (command) {
    case SC_MOVE:
        // Where the window system cannot move on request this does nothing.
        if (widget->windowHandle()) widget->windowHandle()->startSystemMove();
        break;
    case SC_MINIMIZE:
        widget->showMinimized();
        break;
    case SC_RESTORE:
        widget->showNormal();
        break;
    case SC_KEYMENU: {
        QPoint origin = widget->mapToGlobal(QPoint(0, 0));
        qv::detail::TrackSystemMenu(window, origin.x(), origin.y());
        break;
    }
    // Commands the program added to the system menu end here without effect unless its own
    // WM_SYSCOMMAND handler takes them.
    default:
        break;
    }
}

// Right-click or the menu key on a top-level window itself opens its system menu.
void OpenSystemMenu(HWND__* record, QWidget* widget, WPARAM target, LPARAM lParam) {
    if (reinterpret_cast<HWND>(target) != record || record->parent != nullptr || !(record->style & WS_SYSMENU) ||
        widget == nullptr)
        return;
    // The words are signed: on a screen left of the primary one, 0xFFF6 means x = -10, not 65526.
    QPoint at(static_cast<SHORT>(LOWORD(lParam)), static_cast<SHORT>(HIWORD(lParam)));
    // Both words 0xFFFF mean the menu key, which has no position, so the menu opens at the
    // widget's top left corner. The second test catches a -1 that was widened from 32 bits without
    // its sign.
    if (lParam == -1 || (LOWORD(lParam) == 0xFFFF && HIWORD(lParam) == 0xFFFF)) at = widget->mapToGlobal(QPoint(0, 0));
    qv::detail::TrackSystemMenu(record, at.x(), at.y());
}

// Sets the big or the small icon and shows both on the window; the previous one.
HICON StoreIcon(HWND__* record, QWidget* widget, WPARAM which, HICON icon) {
    // Any value other than ICON_BIG selects the small icon.
    HICON& slot = which == ICON_BIG ? record->bigIcon : record->smallIcon;
    HICON previous = slot;
    slot = icon;
    if (widget) {
        // Rebuilt from both slots each time, so replacing or clearing one icon keeps the images of
        // the other.
        QIcon combined;
        for (HICON h : {record->bigIcon, record->smallIcon}) {
            if (h == nullptr) continue;
            for (const QImage& image : h->images) combined.addPixmap(QPixmap::fromImage(image));
        }
        widget->setWindowIcon(combined);
    }
    return previous;
}

// The background of the window that a paint's device context draws on, in its palette's colour.
LRESULT EraseBackground(HDC dc) {
    // The result 0 says nothing was erased. A context has no painter outside a paint event, so
    // there is nothing to draw with then.
    if (!qv::detail::IsLiveDC(dc) || dc->painter == nullptr || dc->widget == nullptr) return 0;
    dc->painter->fillRect(dc->widget->rect(), dc->widget->palette().window());
    return 1;
}

}  // namespace

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    HWND__* record = qv::detail::LiveRecord(m_hWnd);
    if (record == nullptr) return 0;
    QWidget* widget = record->widget.data();
    switch (message) {
    case WM_SYSCOMMAND:
        // The system reserves the low four bits of a WM_SYSCOMMAND command, so they are masked off
        // before comparing. Close is sent on as WM_CLOSE, which lets a window's OnClose refuse it
        // by not calling Default.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            SendMessage(WM_CLOSE);
        else
            SystemCommand(m_hWnd, widget, wParam & 0xFFF0);
        return 0;
    case WM_CLOSE:
        // The record is freed by this call, so neither record nor widget may be used after it.
        DestroyWindow();
        return 0;
    case WM_CONTEXTMENU:
        OpenSystemMenu(record, widget, wParam, lParam);
        return 0;
    case WM_SETICON: {
        HICON icon = reinterpret_cast<HICON>(lParam);
        // Null is let through because it clears the slot; any other handle must be a live icon,
        // since StoreIcon reads its images.
        if (icon != nullptr && !qv::detail::IsLiveIcon(icon)) return 0;
        return reinterpret_cast<LRESULT>(StoreIcon(record, widget, wParam, icon));
    }
    case WM_GETICON:
        return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? record->bigIcon : record->smallIcon);
    case WM_ICONERASEBKGND:
    case WM_ERASEBKGND:
        return EraseBackground(reinterpret_cast<HDC>(wParam));
    case WM_SETTEXT:
        // The text is taken as UTF-8, and GetWindowText gives it back in the same encoding.
        if (widget) SetWidgetText(widget, QString::fromUtf8(reinterpret_cast<const char*>(lParam)));
        return TRUE;
    default:
        // WM_DESTROY and WM_PAINT end here too, so Default in OnDestroy and OnPaint has no further
        // effect.
        return 0;
    }
}

BOOL CWnd::DestroyWindow() {
    if (qv::detail::LiveRecord(m_hWnd) == nullptr) return FALSE;
    // Copied because a WM_DESTROY handler may itself destroy the window and so clear m_hWnd;
    // DestroyWindowRecord then finds the handle dead and returns. The message goes out first,
    // while the controls can still be reached.
    HWND window = m_hWnd;
    SendMessage(WM_DESTROY);
    qv::detail::DestroyWindowRecord(window, false);
    return TRUE;
}

void CWnd::OnDestroy() {
    Default();
}

void CWnd::OnClose() {
    Default();
}

void CWnd::OnSysCommand(UINT, LPARAM) {
    // The arguments are ignored: an override that passes on a different command still gets the
    // original one processed.
    Default();
}

void CWnd::OnPaint() {
    Default();
}

void CWnd::DoDataExchange(CDataExchange*) {}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
}

CWnd* CWnd::GetDlgItem(int nID) const {
    return FromHandle(::GetDlgItem(m_hWnd, nID));
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    return ::EnableWindow(m_hWnd, bEnable);
}

BOOL CWnd::IsWindowEnabled() const {
    return ::IsWindowEnabled(m_hWnd);
}

BOOL CWnd::IsIconic() const {
    return ::IsIconic(m_hWnd);
}

void CWnd::GetClientRect(LPRECT lpRect) const {
    ::GetClientRect(m_hWnd, lpRect);
}

void CWnd::SetWindowText(LPCTSTR lpszString) {
    SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpszString ? lpszString : ""));
}

void CWnd::GetWindowText(CString& rString) const {
    HWND__* record = qv::detail::LiveRecord(m_hWnd);
    // Emptied first, so a window that is gone gives an empty string rather than the caller's old
    // text.
    rString.Empty();
    if (record == nullptr || record->widget == nullptr) return;
    rString = CString(WidgetText(record->widget).toUtf8().toStdString());
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert) {
    HWND__* record = qv::detail::LiveRecord(m_hWnd);
    // Controls and windows without WS_SYSMENU have no system menu to change, so callers must
    // expect null.
    if (record == nullptr || record->parent != nullptr || !(record->style & WS_SYSMENU)) return nullptr;
    if (bRevert) {
        qv::detail::ResetSystemMenu(&record->systemMenu);
        return nullptr;
    }
    // The CMenu is part of the record: the caller must not delete it or keep it past the window's
    // end.
    return &record->systemMenuObject;
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

HICON CWnd::GetIcon(BOOL bBigIcon) const {
    // Calls the global function because the member SendMessage is not const.
    return reinterpret_cast<HICON>(::SendMessageA(m_hWnd, WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL, 0));
}
