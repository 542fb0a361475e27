/*
 * Opens the event of a waiting previous instance at start-up and, when the first frames are ready,
 * shows the window before signalling it, so the old instance is told last.
 */
#include "host/handover.h"

#include <windows.h>

#include <atomic>

#include "host/game_window.h"
#include "host/log.h"
#include "kernel/relaunch.h"

namespace {
std::atomic<bool> g_pending{false};
HANDLE g_event = nullptr;
}  // namespace

bool BeginHandover() {
  const std::wstring name = kernel::HandoverEventName(GetCurrentProcessId());
  g_event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  g_pending.store(g_event != nullptr);
  if (g_event) Log(LogVerbose, "handover: the previous instance waits for the first frames");
  return g_event != nullptr;
}

bool IsHandoverPending() { return g_pending.load(); }

void CompleteHandover() {
  // The exchange lets one caller through, so the event is signalled and closed once.
  if (!g_pending.exchange(false)) return;
  SendShowGameWindow(false);
  SetEvent(g_event);
  CloseHandle(g_event);
  g_event = nullptr;
}
