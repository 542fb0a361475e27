// Stand-ins for what the start-up and the settings call in the kernel and
// the graphics front end; each goes when its owner lands.
#include <cstdlib>

#include "host/log.h"
#include "host/settings.h"
#include "host/standins.h"
#include "host/window_state.h"

// The network's: no game sockets exist yet.
void XNetCloseAllSockets() {}

