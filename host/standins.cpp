// Stand-ins of the host shell's later parts: the preparation, splash and
// hand-over. The preparation's stand-ins are in preparation_standins.cpp.
#include "host/standins.h"

#include <fstream>
#include <iterator>

#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"
#include "title/title_descriptor.h"

bool ShowSplash() { return false; }

bool BeginHandover() { return false; }

void DestroySplashWindow() {}
