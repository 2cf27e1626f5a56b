// Open Sound Control over UDP: the table's actions as addresses, the state
// on request and to subscribers.
#ifndef QV_SURFACE_OSC_SERVER_H
#define QV_SURFACE_OSC_SERVER_H

#include "surface.h"

class QObject;

namespace qv::surface {

// Listens where QUORVEL_OSC_PORT and QUORVEL_OSC_ADDRESS say, as a child of
// `parent`. Nothing listens while the port is unset; a port or address that
// cannot be used is said once on stderr, and the console goes on without.
void ListenForOsc(const Table& table, QObject* parent);

}  // namespace qv::surface

#endif
