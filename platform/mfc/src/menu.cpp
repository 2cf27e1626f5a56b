// CMenu over the layer's menu records, and the system menu that the layer
// shows itself (window managers do not let a program extend theirs).
#include "window_record.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <cstring>

namespace {

// The item that nItem names: a command id or, with MF_BYPOSITION, a position.
HMENU__::Item* FindItem(HMENU menu, UINT nItem, UINT nFlags) {
    // The result points into the items vector, so it must not be kept across an AppendMenu, which
    // may reallocate it.
    if (menu == nullptr) return nullptr;
    if (nFlags & MF_BYPOSITION) return nItem < menu->items.size() ? &menu->items[nItem] : nullptr;
    for (HMENU__::Item& item : menu->items) {
        // Separators keep the default id 0, so without this test a search for command 0 would find
        // one.
        if (!(item.flags & MF_SEPARATOR) && item.id == nItem) return &item;
    }
    return nullptr;
}

}  // namespace

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, LPCTSTR lpszNewItem) {
    if (m_hMenu == nullptr) return FALSE;
    HMENU__::Item item;
    // Only the separator and state bits are stored; a separator's id and text arguments are
    // ignored.
    item.flags = nFlags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED);
    if (!(nFlags & MF_SEPARATOR)) {
        item.id = nIDNewItem;
        item.text = lpszNewItem ? lpszNewItem : "";
    }
    m_hMenu->items.push_back(std::move(item));
    return TRUE;
}

int CMenu::GetMenuItemCount() const {
    return m_hMenu ? static_cast<int>(m_hMenu->items.size()) : -1;
}

UINT CMenu::GetMenuItemID(int nPos) const {
    if (m_hMenu == nullptr || nPos < 0 || static_cast<std::size_t>(nPos) >= m_hMenu->items.size())
        return static_cast<UINT>(-1);
    const HMENU__::Item& item = m_hMenu->items[static_cast<std::size_t>(nPos)];
    // A separator gives 0, which tells it apart from the -1 of a bad position.
    return (item.flags & MF_SEPARATOR) ? 0 : static_cast<UINT>(item.id);
}

int CMenu::GetMenuString(UINT nIDItem, CString& rString, UINT nFlags) const {
    const HMENU__::Item* item = FindItem(m_hMenu, nIDItem, nFlags);
    rString = item ? item->text.c_str() : "";
    return rString.GetLength();
}

int CMenu::GetMenuString(UINT nIDItem, LPTSTR lpString, int nMaxCount, UINT nFlags) const {
    const HMENU__::Item* item = FindItem(m_hMenu, nIDItem, nFlags);
    if (item == nullptr) {
        if (lpString != nullptr && nMaxCount > 0) lpString[0] = '\0';
        return 0;
    }
    // With no buffer to fill, the full length in bytes is returned, so a caller can size one
    // first.
    if (lpString == nullptr || nMaxCount <= 0) return static_cast<int>(item->text.size());
    // One byte is kept for the terminator: "Restore" with nMaxCount 5 copies four bytes and yields
    // "Rest".
    std::size_t n = std::min(item->text.size(), static_cast<std::size_t>(nMaxCount - 1));
    std::memcpy(lpString, item->text.data(), n);
    lpString[n] = '\0';
    return static_cast<int>(n);
}

// nEnable carries both the lookup mode and the new state. Neither state bit set means enabled, so
// the old bits are cleared before the new ones go in. The previous bits are returned, or -1 when
// no item matches.
UINT CMenu::EnableMenuItem(UINT nIDEnableItem, UINT nEnable) {
    HMENU__::Item* item = FindItem(m_hMenu, nIDEnableItem, nEnable);
    if (item == nullptr) return static_cast<UINT>(-1);
    UINT previous = item->flags & (MF_GRAYED | MF_DISABLED);
    item->flags = (item->flags & ~(MF_GRAYED | MF_DISABLED)) | (nEnable & (MF_GRAYED | MF_DISABLED));
    return previous;
}

void qv::detail::TrackSystemMenu(HWND window, int x, int y) {
    HWND__* record = LiveRecord(window);
    // exec below runs a nested event loop, in which a second request could arrive; systemMenuOpen
    // turns that one away.
    if (record == nullptr || record->widget == nullptr || record->systemMenuOpen) return;
    if (!IsWindowEnabled(window)) return;

    // QPointer becomes null when the widget is destroyed, which is how the check after exec
    // notices it.
    QPointer<QWidget> widget = record->widget;
    auto* menu = new QMenu(widget.data());
    for (const HMENU__::Item& item : record->systemMenu.items) {
        if (item.flags & MF_SEPARATOR) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromUtf8(item.text));
        action->setData(QVariant::fromValue<qulonglong>(item.id));
        action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
    }
    record->systemMenuOpen = true;
    QAction* chosen = menu->exec(QPoint(x, y));
    // The window (and the menu with it) may have gone while the menu ran.
    if (!widget || LiveRecord(window) == nullptr) return;
    record->systemMenuOpen = false;
    // The command is read before the menu is deleted, since the menu owns the chosen action;
    // afterwards the pointer is only compared with null.
    const UINT command = chosen ? static_cast<UINT>(chosen->data().toULongLong()) : 0;
    delete menu;
    // Sent last, because the handler may destroy the window, and nothing here touches the record
    // after it.
    if (chosen != nullptr) SendMessageA(window, WM_SYSCOMMAND, command, 0);
}
