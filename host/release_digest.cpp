// The one definition of the known release's digest, so that a change of the
// build setting recompiles this file alone.
#include "host/game_location.h"

const char KnownReleaseDigest[] = VARNIX_KNOWN_RELEASE_SHA1;
