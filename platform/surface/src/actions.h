// The registered table of actions, pressed and read on the GUI thread.
#ifndef QV_SURFACE_ACTIONS_H
#define QV_SURFACE_ACTIONS_H

#include "surface.h"
#include "windows.h"

#include <functional>
#include <string>
#include <vector>

namespace qv::surface {

// What every surface reports: for each action in table order whether its
// button may be pressed now (enabled, on a main window that takes input),
// then the table's texts.
struct State {
    std::vector<bool> pressable;
    std::vector<std::string> texts;
    bool operator==(const State&) const = default;
};

// The main window, while it exists; null before and after.
HWND MainWindow();

// The registered table; null before Register.
const Table* Registered();

// Presses the action's button exactly as a click does, if it may be pressed
// now; false (and nothing happens) otherwise. The button's handler runs
// before this returns, and may run a modal box.
bool Press(std::size_t action);

State CurrentState();

// Calls `changed` whenever the state is no longer what it last reported,
// checked each time the GUI thread's event loop goes idle (so a burst of
// changes is reported once, as it stands when it ends). Returns a handle
// for StopWatching.
int WatchState(std::function<void(const State&)> changed);
void StopWatching(int handle);

}  // namespace qv::surface

#endif
