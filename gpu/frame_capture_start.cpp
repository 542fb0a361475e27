/*
 * Turns the local time into a six-digit folder name, 09:05:07 giving 090507, and opens the capture
 * there.
 */
#include <windows.h>

#include <cstdio>

#include "gpu/frame_capture.h"
#include "host/folders.h"

namespace gpu {

bool BeginFrameCapture(CaptureState& capture) {
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  char name[16];
  std::snprintf(name, sizeof name, "%02u%02u%02u", now.wHour, now.wMinute, now.wSecond);
  return OpenCapture(capture, CaptureFolder(GetDataFolder(), CaptureDirFromEnv(), name));
}

}  // namespace gpu
