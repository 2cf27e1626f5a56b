// The table of actions: each presses a button of the main window.
#include "actions.h"

#include "afxqt.h"
#include "afxwin.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>

#include <map>
#include <optional>

namespace qv::surface {
namespace {

const Table* g_table = nullptr;

// The dialog that takes the surfaces' presses: the main window, while it
// exists and takes input. A modal box (About, the file prompt, a message
// box) disables it for as long as it runs.
HWND InputWindow() {
    HWND window = MainWindow();
    if (window == nullptr || !::IsWindowEnabled(window)) return nullptr;
    return window;
}

QAbstractButton* PressableButton(HWND dialog, int id) {
    if (dialog == nullptr) return nullptr;
    HWND item = ::GetDlgItem(dialog, id);
    if (item == nullptr || !::IsWindowEnabled(item)) return nullptr;
    // (A minimised console hides its controls; they still take presses.)
    return qobject_cast<QAbstractButton*>(qv::WidgetFromHwnd(item));
}

struct Watch {
    std::map<int, std::function<void(const State&)>> watchers;
    std::optional<State> reported;
    QMetaObject::Connection idle;
    int next = 1;
};

Watch& Watching() {
    static Watch watch;
    return watch;
}

void CheckState() {
    Watch& watch = Watching();
    State now = CurrentState();
    if (watch.reported && *watch.reported == now) return;
    watch.reported = now;
    // A watcher may stop watching (or start) while it is told.
    auto watchers = watch.watchers;
    for (auto& [handle, changed] : watchers) changed(now);
}

}  // namespace

HWND MainWindow() {
    CWnd* main = AfxGetMainWnd();
    return main != nullptr ? main->GetSafeHwnd() : nullptr;
}

void Register(const Table& table) {
    g_table = &table;
}

const Table* Registered() {
    return g_table;
}

bool Press(std::size_t action) {
    if (g_table == nullptr || action >= g_table->count) return false;
    QAbstractButton* button = PressableButton(InputWindow(), g_table->actions[action].controlId);
    if (button == nullptr) return false;
    // The button's own click: the same signal, message and handler as the mouse's.
    button->click();
    return true;
}

State CurrentState() {
    State state;
    if (g_table == nullptr) return state;
    HWND dialog = InputWindow();
    state.pressable.reserve(g_table->count);
    for (std::size_t i = 0; i < g_table->count; ++i)
        state.pressable.push_back(PressableButton(dialog, g_table->actions[i].controlId) != nullptr);
    if (g_table->texts != nullptr) state.texts = g_table->texts();
    return state;
}

int WatchState(std::function<void(const State&)> changed) {
    Watch& watch = Watching();
    const int handle = watch.next++;
    watch.watchers.emplace(handle, std::move(changed));
    if (!watch.idle) {
        auto* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
        if (dispatcher != nullptr)
            watch.idle = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &CheckState);
        watch.reported = CurrentState();
    }
    return handle;
}

void StopWatching(int handle) {
    Watch& watch = Watching();
    watch.watchers.erase(handle);
    if (watch.watchers.empty() && watch.idle) {
        QObject::disconnect(watch.idle);
        watch.idle = {};
        watch.reported.reset();
    }
}

}  // namespace qv::surface
