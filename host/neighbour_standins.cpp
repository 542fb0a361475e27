// Stand-ins for what the start-up and the settings call in the kernel, the
// audio output and the graphics front end; each goes when its owner lands.
#include <cstdlib>

#include "host/log.h"
#include "host/settings.h"
#include "host/standins.h"
#include "host/window_state.h"

namespace kernel {

void ExitProcessWithCode(int code) {
  Log(LogInfo, "Exit (%d)", code);
  FlushLog();
  std::_Exit(code);
}

}  // namespace kernel

namespace audio {
void SetOutputMode(int) {}
}  // namespace audio
