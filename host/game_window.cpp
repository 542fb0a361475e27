/*
 * Creates the game window, handles its messages and fits it to the display mode of the settings:
 * exclusive, borderless or windowed. The window starts hidden; a show message removes the splash
 * window, places the game window if asked and brings it to the front. Mode changes arrive as
 * posted messages, so they run in the window procedure. ExclusiveModeActive records whether the
 * monitor's mode was changed: losing activation undoes the change and minimizes, and regaining it
 * posts a request to set the mode again.
 */
#include "host/game_window.h"

#include "host/dear_imgui.h"
#include "host/display_modes.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/splash.h"
#include "host/thread_dump.h"
#include "host/window_state.h"
#include "title/title_descriptor.h"

// True from the moment OnActivate posts a mode request until the window procedure has carried one
// out, so that repeated activations queue only one.
bool ModeReapplyPending = false;
// While true, losing activation neither restores the desktop's mode nor minimizes the window.
std::atomic<bool> RelaunchInProgress{false};

namespace {

struct MonitorPlace {
  RECT monitor;
  RECT work;
  wchar_t device[CCHDEVICENAME];
};

bool ReadMonitor(HMONITOR handle, MonitorPlace& place) {
  MONITORINFOEXW info = {};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle, &info)) return false;
  place.monitor = info.rcMonitor;
  place.work = info.rcWork;
  lstrcpynW(place.device, info.szDevice, CCHDEVICENAME);
  return true;
}

void RestoreRegistryMode(const wchar_t* device) {
  // A null mode with no flags returns the device to its registry mode; a null device means the
  // default display.
  ChangeDisplaySettingsExW(device, nullptr, nullptr, 0, nullptr);
  ExclusiveModeActive = false;
}

void SetStyle(DWORD style, bool visible) {
  // This replaces the whole style, so WS_VISIBLE has to be carried over or a shown window would
  // lose the bit.
  SetWindowLongPtrW(MainWindowHandle, GWL_STYLE, LONG_PTR(style | (visible ? WS_VISIBLE : 0)));
}

void PlaceBorderless(const MonitorPlace& place, bool visible) {
  SetStyle(WS_POPUP, visible);
  const RECT& r = place.monitor;
  // SWP_FRAMECHANGED makes the style set just before take effect on the window's frame.
  SetWindowPos(MainWindowHandle, HWND_NOTOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_FRAMECHANGED);
}

void PlaceWindowed(const MonitorPlace& place, OutputSize size, bool visible) {
  // The configured size is that of the client area. AdjustWindowRectEx moves left and top below 0
  // to add the frame, so the outer size is the difference of the edges. An outer width of 1296 in
  // a work area from 0 to 1920 starts at 312.
  RECT outer = {0, 0, LONG(size.width), LONG(size.height)};
  AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
  const int32_t width = outer.right - outer.left;
  const int32_t height = outer.bottom - outer.top;
  SetStyle(WS_OVERLAPPEDWINDOW, visible);
  const RECT& work = place.work;
  SetWindowPos(MainWindowHandle, HWND_NOTOPMOST, CentredOffset(work.left, work.right - work.left, width),
               CentredOffset(work.top, work.bottom - work.top, height), width, height, SWP_FRAMECHANGED);
}

// Asks for the exclusive mode of the settings' size; true when it is set.
bool SetExclusiveMode(const wchar_t* device, OutputSize size) {
  DEVMODEW mode = {};
  mode.dmSize = sizeof mode;
  mode.dmPelsWidth = size.width;
  mode.dmPelsHeight = size.height;
  mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
  // CDS_FULLSCREEN makes the change temporary: the registry keeps the desktop's mode, which
  // RestoreRegistryMode relies on. Only width and height are requested.
  const LONG result = ChangeDisplaySettingsExW(device, &mode, nullptr, CDS_FULLSCREEN, nullptr);
  if (result == DISP_CHANGE_SUCCESSFUL) return true;
  // The window still covers the monitor, in its current mode; each later
  // activation tries again.
  Log(LogInfo, "window: the display mode %ux%u could not be set (%ld); full screen in the desktop's mode",
      size.width, size.height, result);
  return false;
}

bool WantsExclusiveMode() {
  const Settings& settings = GetSettings();
  // A width or height of 0 means the desktop's size, which needs no mode change.
  return settings.display_mode == DisplayFullscreen && settings.width != 0 && settings.height != 0;
}

void OnActivate(WPARAM wparam) {
  if (LOWORD(wparam) == WA_INACTIVE) {
    if (ExclusiveModeActive && !RelaunchInProgress.load()) {
      MonitorPlace place;
      // If the monitor cannot be read, the default display is restored instead, so the flag is
      // cleared either way.
      if (ReadMonitor(MonitorFromWindow(MainWindowHandle, MONITOR_DEFAULTTOPRIMARY), place))
        RestoreRegistryMode(place.device);
      else
        RestoreRegistryMode(nullptr);
      ShowWindow(MainWindowHandle, SW_MINIMIZE);
    }
    return;
  }
  // A hidden window is left alone; the show message can place it. The flag also stays false when
  // the size equals the registry mode or the mode could not be set, so each activation then posts
  // again.
  if (WantsExclusiveMode() && !ExclusiveModeActive && IsWindowVisible(MainWindowHandle) && !ModeReapplyPending) {
    ModeReapplyPending = true;
    PostMessageW(MainWindowHandle, WM_APP_APPLY_DISPLAY_MODE, 0, 0);
  }
}

}  // namespace

HWND CreateGameWindow(HINSTANCE instance, const WindowRect& rect) {
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = MainWindowProc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  window_class.lpszClassName = CurrentTitle.short_title;
  // Each step says its own error: a window whose class was never registered
  // fails under Wine without one.
  if (!RegisterClassExW(&window_class)) {
    const DWORD error = GetLastError();
    // The class of an earlier game window of this process serves as well.
    if (error != ERROR_CLASS_ALREADY_EXISTS) {
      Log(LogError, "window: the game window's class could not be registered (error %lu)", error);
      return nullptr;
    }
  }
  // Cleared so that an error of 0 after a failure means the system gave no reason, not a code left
  // by an earlier call.
  SetLastError(ERROR_SUCCESS);
  // Created without WS_VISIBLE. The handle is only returned, while the placing functions use
  // MainWindowHandle, which must be set before they run.
  HWND window = CreateWindowExW(0, CurrentTitle.short_title, CurrentTitle.full_title, WS_POPUP, rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance, nullptr);
  if (!window) {
    const DWORD error = GetLastError();
    WNDCLASSEXW registered = {};
    registered.cbSize = sizeof registered;
    Log(LogError, "window: the game window could not be created (error %lu%s; its class is %sregistered, desktop window %p)",
        error, error == ERROR_SUCCESS ? ", the system gave no reason" : "",
        GetClassInfoExW(instance, CurrentTitle.short_title, &registered) ? "" : "not ",
        static_cast<void*>(GetDesktopWindow()));
  }
  return window;
}

void ApplyDisplayMode() {
  MonitorPlace place;
  const HMONITOR monitor = MonitorFromWindow(MainWindowHandle, MONITOR_DEFAULTTOPRIMARY);
  if (!ReadMonitor(monitor, place)) return;
  // An earlier exclusive mode is dropped first; only the full-screen case below can set the flag
  // again.
  if (ExclusiveModeActive) RestoreRegistryMode(place.device);

  const OutputSize size = GetConfiguredOutputSize();
  const bool visible = IsWindowVisible(MainWindowHandle);
  DEVMODEW registry = {};
  registry.dmSize = sizeof registry;
  const bool registry_read = EnumDisplaySettingsW(place.device, ENUM_REGISTRY_SETTINGS, &registry);

  const Settings& settings = GetSettings();
  switch (settings.display_mode) {
    case DisplayFullscreen:
      // A size equal to the registry mode needs no exclusive mode: 1920x1080 on a 1920x1080
      // desktop is just a borderless window. A registry mode that could not be read counts as
      // different.
      if (WantsExclusiveMode() &&
          (!registry_read || settings.width != registry.dmPelsWidth || settings.height != registry.dmPelsHeight)) {
        ExclusiveModeActive = SetExclusiveMode(place.device, size);
        ReadMonitor(monitor, place);  // its rectangle has the new size
      }
      PlaceBorderless(place, visible);
      break;
    case DisplayWindowed:
      PlaceWindowed(place, size, visible);
      break;
    default:
      PlaceBorderless(place, visible);
      break;
  }
}

// Returns at once; the mode is applied when the window's thread gets to the message.
void PostApplyDisplayMode() { PostMessageW(GetMainWindow(), WM_APP_APPLY_DISPLAY_MODE, 0, 0); }

// Unlike the posted request, this returns only after the window procedure has handled the message.
void SendShowGameWindow(bool apply) { SendMessageW(GetMainWindow(), WM_APP_SHOW_GAME_WINDOW, apply ? 1 : 0, 0); }

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Dear ImGui sees each message first, then the title's hook; what either consumes never reaches
  // the cases below.
  if (ForwardToDearImGui(window, message, wparam, lparam)) return 1;
  if (CurrentTitle.on_window_message) {
    LRESULT result = 0;
    if (CurrentTitle.on_window_message(window, message, wparam, lparam, &result)) return result;
  }
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      // Destroying the window sends WM_DESTROY, whose case posts the quit message.
      DestroyWindow(window);
      return 0;
    case WM_ACTIVATE:
      OnActivate(wparam);
      break;
    case WM_KEYDOWN:
      // Key-down messages stop here; system keys (Alt combinations, Alt+F4)
      // are other messages and reach the default handling.
      if (wparam == VK_F3) DumpThreads();
      return 0;
    case WM_APP_APPLY_DISPLAY_MODE:
      // OnActivate may have minimized the window, so it is restored before it is placed.
      if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
      ApplyDisplayMode();
      // Cleared last: an activation caused by the restore above still finds it set and posts no
      // second request.
      ModeReapplyPending = false;
      return 0;
    case WM_APP_SHOW_GAME_WINDOW:
      DestroySplashWindow();
      // Placed before it is shown, so that the window first appears at its final position and
      // size.
      if (wparam != 0) ApplyDisplayMode();
      ShowWindow(window, SW_SHOW);
      SetForegroundWindow(window);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}
