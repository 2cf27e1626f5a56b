// Starting the surfaces: the session bus wherever there is one, OSC where
// the environment names a port.
#include "surface.h"

#include "actions.h"
#include "dbus_actions.h"
#include "osc_server.h"
#include "window_surface.h"
#include "qv_product.h"

#include <QCoreApplication>

namespace qv::surface {

void Start() {
    const Table* table = Registered();
    QCoreApplication* application = QCoreApplication::instance();
    if (table == nullptr || application == nullptr) return;
    // Children of the application object: they go before it does.
    ListenForOsc(*table, application);
    OfferOnSessionBus(*table, QV_APP_ID, application);
    WatchMainWindow(*table, application);
}

}  // namespace qv::surface
