#include "gpu/window_target.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/guest_memory.h"
#include "host/log.h"
#include "host/window_state.h"
#include "kernel/relaunch.h"

namespace gpu {

namespace {

enum class EndTest { kNone, kClose, kFault };
// The switch of the start-up that closed the window, until its first surface
// or swap chain.
std::atomic<EndTest> g_pending{EndTest::kNone};

}  // namespace

bool CloseWindowIfTestAsks() {
  static std::atomic<bool> done{false};
  const char* value = std::getenv("VARNIX_END_TEST");
  EndTest test = EndTest::kNone;
  if (value && std::strcmp(value, "close-as-renderer-starts") == 0) test = EndTest::kClose;
  if (value && std::strcmp(value, "fault-as-renderer-starts") == 0) test = EndTest::kFault;
  if (test == EndTest::kNone || done.exchange(true)) return false;
  Log(LogInfo, "Renderer: test switch: the window is closed as the renderer starts");
  g_pending.store(test);
  PostMessageW(GetMainWindow(), WM_CLOSE, 0, 0);
  return true;
}

bool WindowTakesSwapChain(HWND window, const char* renderer) {
  const EndTest test = g_pending.exchange(EndTest::kNone);
  if (test != EndTest::kNone) {
    while (!kernel::EndBegun()) Sleep(1);
    if (test == EndTest::kFault) {
      Log(LogInfo, "Renderer: test switch: the start-up faults");
      volatile uintptr_t wild = 0x40;  // a pointer the compiler cannot see through
      *reinterpret_cast<volatile int*>(wild) = 1;
    }
  }
  // A present that finds no swap chain asks again every frame.
  static CountedLog refusals;
  if (kernel::EndBegun()) {
    GPU_COUNTED_LOG(refusals, LogError, "%s: no swap chain or surface: the process's end has begun", renderer);
    return false;
  }
  if (!window || !IsWindow(window)) {
    GPU_COUNTED_LOG(refusals, LogError, "%s: no swap chain or surface: the game window is gone", renderer);
    return false;
  }
  return true;
}

}  // namespace gpu
