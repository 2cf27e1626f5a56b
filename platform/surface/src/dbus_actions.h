// The table's actions on the session bus, as a desktop program offers them:
// org.freedesktop.Application and org.gtk.Actions under the application id.
#ifndef QV_SURFACE_DBUS_ACTIONS_H
#define QV_SURFACE_DBUS_ACTIONS_H

#include "surface.h"

class QObject;

namespace qv::surface {

// Owns the application id's name on the session bus and offers the actions
// at its object path, as a child of `parent`. Without a session bus nothing
// happens; when another process owns the name, this says so once on stderr
// and offers nothing.
void OfferOnSessionBus(const Table& table, const char* applicationId, QObject* parent);

}  // namespace qv::surface

#endif
