// Stand-ins of the host shell's later parts: the gamepads.
#include "host/standins.h"

#include <fstream>
#include <iterator>

#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"
#include "title/title_descriptor.h"

void InitInput() {}
