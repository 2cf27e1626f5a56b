// Starting the surfaces the environment asks for.
#include "surface.h"

#include "actions.h"
#include "osc_server.h"

#include <QCoreApplication>

namespace qv::surface {

void Start() {
    const Table* table = Registered();
    QCoreApplication* application = QCoreApplication::instance();
    if (table == nullptr || application == nullptr) return;
    // Children of the application object: they go before it does.
    ListenForOsc(*table, application);
}

}  // namespace qv::surface
