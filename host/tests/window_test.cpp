// The game window on the bench's display (Xvfb, one 1280x1024 monitor whose
// only modes are 1280x1024): creation, placement by display mode, the host's
// messages, output sizes, frame pacing and Dear ImGui.
#include <gtest/gtest.h>

#include <windows.h>

#include <imgui.h>
#include <imgui_impl_win32.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/dear_imgui.h"
#include "host/display_modes.h"
#include "host/frame_pacing.h"
#include "host/game_window.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/tests/temp_folder.h"
#include "host/thread_dump.h"
#include "host/window_state.h"
#include "tests/support/log_text.h"

namespace {

TempFolder& LogFolder() {
  static TempFolder folder("window");
  return folder;
}


void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Drops the quit message that destroying a game window posts.
void DropQuit() {
  MSG message;
  while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

RECT WindowRect(HWND window) {
  RECT r = {};
  GetWindowRect(window, &r);
  return r;
}

SIZE ClientSize(HWND window) {
  RECT r = {};
  GetClientRect(window, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

RECT MonitorRect(HWND window, bool work = false) {
  MONITORINFO info = {sizeof info};
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
  return work ? info.rcWork : info.rcMonitor;
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Describe(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

class GameWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool opened = false;
    if (!opened) OpenLog(LogFolder().path().string(), "window", false);
    opened = true;
  }

  void SetUp() override {
    saved_ = GetSettings();
    ExclusiveModeActive = false;
    ModeReapplyPending = false;
    RelaunchInProgress = false;
  }

  void TearDown() override {
    if (MainWindowHandle && IsWindow(MainWindowHandle)) DestroyWindow(MainWindowHandle);
    MainWindowHandle = nullptr;
    Pump();
    DropQuit();
    if (ExclusiveModeActive) ChangeDisplaySettingsW(nullptr, 0);
    GetSettings() = saved_;
  }

  HWND Create(const wchar_t* command_line) {
    MainWindowHandle = CreateGameWindow(GetModuleHandleW(nullptr), WindowRectFromCommandLine(command_line));
    EXPECT_NE(MainWindowHandle, nullptr);
    return MainWindowHandle;
  }

  void Configure(uint32_t mode, uint32_t width, uint32_t height) {
    GetSettings().display_mode = mode;
    GetSettings().width = width;
    GetSettings().height = height;
  }

  Settings saved_;
};

TEST_F(GameWindow, OpensHiddenAtItsRectangleWithTheTitlesCaption) {
  struct Case {
    const wchar_t* command_line;
    RECT rect;
  };
  const Case cases[] = {
      {L"Varnix.exe", {0, 0, 1280, 720}},
      {L"Varnix.exe --relaunched --window 10,20,650,500", {10, 20, 650, 500}},
      {L"Varnix.exe --window 10,20,30", {0, 0, 1280, 720}},
  };
  for (const Case& c : cases) {
    HWND window = Create(c.command_line);
    const RECT rect = WindowRect(window);
    EXPECT_TRUE(SameRect(rect, c.rect)) << Describe(rect);
    const SIZE client = ClientSize(window);
    EXPECT_EQ(client.cx, c.rect.right - c.rect.left);
    EXPECT_EQ(client.cy, c.rect.bottom - c.rect.top);
    wchar_t caption[64] = {};
    GetWindowTextW(window, caption, 64);
    EXPECT_STREQ(caption, L"Varnix: Iron Hollow");
    EXPECT_EQ(DWORD(GetWindowLongPtrW(window, GWL_STYLE)) & ~WS_CLIPSIBLINGS, DWORD(WS_POPUP));
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
    EXPECT_FALSE(IsWindowVisible(window));
    DestroyWindow(window);
    Pump();
    DropQuit();
  }
}

// A window that cannot be made names the step that failed and its error in
// the log: under Wine a refused creation gives no error at all, and a class
// that was never registered shows only at the creation.
TEST_F(GameWindow, AWindowThatCannotBeMadeSaysWhichStepFailedAndWhy) {
  struct Case {
    const char* what;
    bool refuse_creation;  // a creation hook of this thread refuses the window
    HINSTANCE instance;
    const char* line;
  };
  // The system refuses to register a class for its own user32 module.
  const Case cases[] = {
      {"the class is refused", false, GetModuleHandleW(L"user32.dll"),
       "] error: window: the game window's class could not be registered (error 87)"},
      {"the window is refused", true, GetModuleHandleW(nullptr),
       "] error: window: the game window could not be created (error 0, the system gave no reason; its class is "
       "registered, desktop window "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HHOOK hook = nullptr;
    if (c.refuse_creation) {
      hook = SetWindowsHookExW(
          WH_CBT, [](int code, WPARAM wparam, LPARAM lparam) -> LRESULT {
            return code == HCBT_CREATEWND ? 1 : CallNextHookEx(nullptr, code, wparam, lparam);
          },
          nullptr, GetCurrentThreadId());
      ASSERT_NE(hook, nullptr);
    }
    const size_t before = LogText().size();
    EXPECT_EQ(CreateGameWindow(c.instance, WindowRectFromCommandLine(L"Varnix.exe")), nullptr);
    if (hook) UnhookWindowsHookEx(hook);
    const std::string lines = LogText().substr(before);
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    EXPECT_EQ(Count(lines, "] error: window:"), 1u) << lines;
  }
}

TEST_F(GameWindow, DisplayModesPlaceTheWindow) {
  enum Placement { kCoversMonitor, kCentredClient };
  struct Case {
    const char* what;
    uint32_t mode, width, height;
    bool visible;
    Placement placement;
    LONG client_width, client_height;  // for a centred client; 0: the desktop's
  };
  const Case cases[] = {
      {"borderless, desktop size", DisplayBorderless, 0, 0, false, kCoversMonitor, 0, 0},
      {"borderless ignores its own size", DisplayBorderless, 800, 600, true, kCoversMonitor, 0, 0},
      {"an unknown mode is borderless", 7, 800, 600, false, kCoversMonitor, 0, 0},
      {"windowed 1280x720", DisplayWindowed, 1280, 720, true, kCentredClient, 1280, 720},
      {"windowed 800x600, hidden", DisplayWindowed, 800, 600, false, kCentredClient, 800, 600},
      {"windowed at the desktop's size reaches past the work area", DisplayWindowed, 0, 0, false, kCentredClient, 0,
       0},
      {"full screen without a size of its own", DisplayFullscreen, 0, 0, true, kCoversMonitor, 0, 0},
      {"full screen at the desktop's size", DisplayFullscreen, 1280, 1024, false, kCoversMonitor, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND window = Create(L"Varnix.exe --window 30,40,670,520");
    if (c.visible) ShowWindow(window, SW_SHOWNA);
    Configure(c.mode, c.width, c.height);
    ApplyDisplayMode();
    EXPECT_FALSE(ExclusiveModeActive);
    EXPECT_EQ(IsWindowVisible(window) != FALSE, c.visible);
    const DWORD style = DWORD(GetWindowLongPtrW(window, GWL_STYLE));
    const RECT rect = WindowRect(window);
    if (c.placement == kCoversMonitor) {
      EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, 0u);
      EXPECT_NE(style & WS_POPUP, 0u);
      EXPECT_TRUE(SameRect(rect, MonitorRect(window))) << Describe(rect);
    } else {
      EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, DWORD(WS_OVERLAPPEDWINDOW));
      const LONG width = c.client_width ? c.client_width : GetSystemMetrics(SM_CXSCREEN);
      const LONG height = c.client_height ? c.client_height : GetSystemMetrics(SM_CYSCREEN);
      RECT outer = {0, 0, width, height};
      AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
      const RECT work = MonitorRect(window, true);
      EXPECT_EQ(rect.left, work.left + ((work.right - work.left) - (outer.right - outer.left)) / 2) << Describe(rect);
      EXPECT_EQ(rect.top, work.top + ((work.bottom - work.top) - (outer.bottom - outer.top)) / 2) << Describe(rect);
      const SIZE client = ClientSize(window);
      EXPECT_EQ(client.cx, width);
      if (c.client_height != 0) {
        EXPECT_EQ(client.cy, height);
      } else {
        // Taller than the screen: the system may cap the frame at its largest
        // tracking size; the placement above is ours, the cap is not.
        EXPECT_LE(client.cy, height);
        EXPECT_LT(rect.top, work.top);
      }
    }
    DestroyWindow(window);
    Pump();
    DropQuit();
  }
  EXPECT_EQ(LogText().find("could not be set"), std::string::npos);
}

// The bench's monitor has no 800x600 mode: the exclusive mode is refused, the
// window covers the monitor in the desktop's mode, the log says so, and every
// activation tries again. Where the mode exists, it is set and given back.
TEST_F(GameWindow, ExclusiveModeThatCannotBeSetFallsBack) {
  HWND window = Create(L"Varnix.exe");
  ShowWindow(window, SW_SHOWNA);
  Configure(DisplayFullscreen, 800, 600);
  const auto start = std::chrono::steady_clock::now();
  ApplyDisplayMode();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // a hang, not a timing check
  const RECT rect = WindowRect(window);
  EXPECT_TRUE(SameRect(rect, MonitorRect(window))) << Describe(rect);
  if (ExclusiveModeActive) {
    EXPECT_EQ(rect.right - rect.left, 800);
    ApplyDisplayMode();  // gives the desktop back first, then asks again
  } else {
    EXPECT_NE(LogText().find("] window: the display mode 800x600 could not be set ("), std::string::npos)
        << LogText();
    // Activation re-applies the mode once per activation, through a posted message.
    SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_TRUE(ModeReapplyPending);
    SendMessageW(window, WM_ACTIVATE, WA_CLICKACTIVE, 0);
    MSG message;
    int posted = 0;
    while (PeekMessageW(&message, window, WM_APP_APPLY_DISPLAY_MODE, WM_APP_APPLY_DISPLAY_MODE, PM_REMOVE)) {
      ++posted;
      DispatchMessageW(&message);
    }
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(ModeReapplyPending);
  }
}

TEST_F(GameWindow, ActivationPostsNothingWithoutAModeOfItsOwn) {
  HWND window = Create(L"Varnix.exe");
  ShowWindow(window, SW_SHOWNA);
  for (uint32_t mode : {uint32_t(DisplayFullscreen), uint32_t(DisplayBorderless)}) {
    Configure(mode, mode == DisplayFullscreen ? 0 : 800, mode == DisplayFullscreen ? 0 : 600);
    SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_FALSE(ModeReapplyPending);
    MSG message;
    EXPECT_FALSE(PeekMessageW(&message, window, WM_APP_APPLY_DISPLAY_MODE, WM_APP_APPLY_DISPLAY_MODE, PM_NOREMOVE));
  }
}

TEST_F(GameWindow, LeavingAnExclusiveModeMinimisesUnlessRelaunching) {
  HWND window = Create(L"Varnix.exe");
  ShowWindow(window, SW_SHOWNA);
  Configure(DisplayFullscreen, 800, 600);

  ExclusiveModeActive = true;  // as if the mode had been set
  RelaunchInProgress = true;
  SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_TRUE(ExclusiveModeActive);
  EXPECT_FALSE(IsIconic(window));

  RelaunchInProgress = false;
  SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_FALSE(ExclusiveModeActive);
  EXPECT_TRUE(IsIconic(window));

  // Back again: the re-apply restores the minimised window first.
  SendMessageW(window, WM_APP_APPLY_DISPLAY_MODE, 0, 0);
  EXPECT_FALSE(IsIconic(window));
  EXPECT_TRUE(SameRect(WindowRect(window), MonitorRect(window))) << Describe(WindowRect(window));
}

TEST_F(GameWindow, HostMessagesKeysAndClose) {
  HWND window = Create(L"Varnix.exe");
  Configure(DisplayWindowed, 800, 600);

  // Another thread (the splash's end at the first present) shows the window
  // and waits until the main thread has done it.
  std::atomic<bool> shown{false};
  std::thread presenter([&] {
    SendShowGameWindow(true);
    shown = true;
  });
  while (!shown) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    Pump();
  }
  presenter.join();
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(ClientSize(window).cx, 800);

  Configure(DisplayWindowed, 640, 480);
  PostApplyDisplayMode();
  Pump();
  EXPECT_EQ(ClientSize(window).cx, 640);
  EXPECT_EQ(ClientSize(window).cy, 480);
  EXPECT_TRUE(IsWindowVisible(window));

  FrameCaptureRequested = false;
  EXPECT_EQ(SendMessageW(window, WM_KEYDOWN, 'A', 0), 0);
  EXPECT_FALSE(FrameCaptureRequested);
  EXPECT_EQ(SendMessageW(window, WM_KEYDOWN, VK_F3, 0), 0);
  EXPECT_TRUE(FrameCaptureRequested);

  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(window));
  MSG message;
  EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  MainWindowHandle = nullptr;
}

TEST_F(GameWindow, OutputSizeFollowsTheSettings) {
  Create(L"Varnix.exe");
  const OutputSize desktop{uint32_t(GetSystemMetrics(SM_CXSCREEN)), uint32_t(GetSystemMetrics(SM_CYSCREEN))};
  EXPECT_EQ(GetDesktopSize(), desktop);
  Configure(DisplayBorderless, 0, 0);
  EXPECT_EQ(GetOutputSize(), desktop);
  Configure(DisplayBorderless, 1440, 960);
  EXPECT_EQ(GetOutputSize(), (OutputSize{1440, 960}));
  Configure(DisplayBorderless, 1280, 0);  // one of the two missing: the desktop's
  EXPECT_EQ(GetOutputSize(), desktop);
  Configure(DisplayBorderless, 1280, 720);
  GetSettings().render_percent = 50;
  EXPECT_FLOAT_EQ(GetRenderScale(480), 0.75f);
  EXPECT_FLOAT_EQ(GetRenderScale(0), 1.0f);
}

// Only lower bounds: the limiter never lets a frame go before its deadline,
// and each deadline lies a period or more after the one before, so N + 1
// paced frames take at least N - 1 periods from before the first however
// busy the machine is. (Timed from after the first, a thread kept from a core
// just then makes up that time at once, as a late frame should.)
TEST_F(GameWindow, FramePacingHoldsFramesToTheCap) {
  GetSettings().fps_cap = 100;
  auto start = std::chrono::steady_clock::now();
  PaceFrame();
  for (int frame = 0; frame < 10; ++frame) PaceFrame();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9 * 10));

  GetSettings().fps_cap = 1;  // the monitor's rate, whatever the bench reports
  for (int frame = 0; frame < 5; ++frame) PaceFrame();
  GetSettings().fps_cap = 0;
  for (int frame = 0; frame < 1000; ++frame) PaceFrame();
}

TEST_F(GameWindow, DearImGuiHasOneContextWithoutIniAndWithNavigation) {
  HWND window = Create(L"Varnix.exe");
  ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
  EXPECT_EQ(SendMessageW(window, WM_KEYDOWN, VK_F3, 0), 0);  // no context yet: nothing forwarded
  StartDearImGui(window);
  ASSERT_NE(ImGui::GetCurrentContext(), nullptr);
  const ImGuiIO& io = ImGui::GetIO();
  EXPECT_EQ(io.IniFilename, nullptr);
  EXPECT_NE(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard, 0);
  EXPECT_NE(io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad, 0);
  ASSERT_NE(io.BackendPlatformName, nullptr);
  EXPECT_STREQ(io.BackendPlatformName, "imgui_impl_win32");

  // Every message goes to the back end first: typed characters reach its queue.
  const int queued = ImGui::GetCurrentContext()->InputEventsQueue.Size;
  SendMessageW(window, WM_CHAR, 'x', 0);
  SendMessageW(window, WM_KEYDOWN, VK_SPACE, 0);
  EXPECT_GE(ImGui::GetCurrentContext()->InputEventsQueue.Size, queued + 2);

  ImGui_ImplWin32_Shutdown();
  ImGui::DestroyContext();
}

}  // namespace
