// The console's own window as a surface: what its buttons tell besides their
// labels (a tooltip and an accessible description naming a slot's file), and
// files dropped on the buttons that load a slot.
#ifndef QV_SURFACE_WINDOW_SURFACE_H
#define QV_SURFACE_WINDOW_SURFACE_H

#include "surface.h"

class QObject;

namespace qv::surface {

// Keeps the main window's buttons in step with the state, on every main
// window that appears, for as long as `owner` lives.
void WatchMainWindow(const Table& table, QObject* owner);

}  // namespace qv::surface

#endif
