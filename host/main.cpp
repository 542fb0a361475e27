// Entry point of Varnix.exe: the whole life of the process on the main
// thread, from the crash handlers to the end of the message loop. The main
// thread never runs guest code; the boot starts the game on threads of its own.
#include <windows.h>
#include <timeapi.h>

#include <csignal>
#include <string>

#include "host/command_line.h"
#include "host/crash_report.h"
#include "host/dear_imgui.h"
#include "host/folders.h"
#include "host/game_location.h"
#include "host/game_window.h"
#include "host/handover.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/splash.h"
#include "kernel/boot.h"
#include "host/system_info.h"
#include "host/window_state.h"
#include "input/gamepads.h"
#include "kernel/relaunch.h"
#include "prepare/preparation.h"
#include "title/title_descriptor.h"

namespace {

void BecomeDpiAware() {
  // Per-monitor v2 is refused by older systems and by Wine; fall back the way
  // Windows versions before it behave: per-monitor, then system awareness.
  if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
  if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return;
  SetProcessDPIAware();
}

void OpenProcessLog(bool relaunched) {
  const std::string name = InstanceLogName(CurrentTitle.log_name, GetInstanceNumber());
  OpenLog(GetDataFolder() / "logs", name, relaunched);
  const std::string data_folder_error = GetDataFolderError();
  if (!data_folder_error.empty()) Log(LogError, "%s", data_folder_error.c_str());
}

void ReportDataFolderInUse() {
  const std::wstring text = L"Another copy of the game is running with the data folder " + GetDataFolder().wstring() +
                            L" and the same log and hard disk. Close it, or start this copy with --instance 2 "
                            L"(up to 8) or with another --data folder.";
  MessageBoxW(nullptr, text.c_str(), CurrentTitle.message_caption, MB_ICONERROR | MB_OK);
}

// The process's whole life; returns only where it ends before the title
// runs, with the status to end with.
int Run(HINSTANCE instance) {
  SetUnhandledExceptionFilter(CrashHandler);
  AddVectoredExceptionHandler(1, StackOverflowHandler);
  std::signal(SIGABRT, OnAbortSignal);
  timeBeginPeriod(1);  // kept until the process ends
  BecomeDpiAware();

  const bool relaunched = HasCommandLineFlag(L"--relaunched");
  if (!ClaimDataFolder()) {
    // Before the log opens: opening it would cut the other process's log.
    ReportDataFolderInUse();
    return 1;
  }
  OpenProcessLog(relaunched);
  LoadSettings();
  if (CurrentTitle.on_start) CurrentTitle.on_start();
  if (relaunched)
    Log(LogInfo, "Relaunched: %s", "default.xbe");
  else
    LogSystemInfo();

  GameLocation location;
  if (!LocateGame(location)) return 1;
  if (HasCommandLineFlag(L"--prepare")) return PrepareGameCodeConsole(location) ? 0 : 1;
  if (!EnsureGameCode(location)) return 1;

  const bool splash = ShowSplash();
  const bool handover = BeginHandover();

  // A window that cannot be made has said why in the log.
  MainWindowHandle = CreateGameWindow(instance, WindowRectFromCommandLine(GetCommandLineW()));
  if (!MainWindowHandle) return 1;
  // A splash or a hand-over shows the window itself when it ends.
  if (handover) {
    ApplyDisplayMode();
  } else if (!splash) {
    ApplyDisplayMode();
    ShowWindow(MainWindowHandle, SW_SHOW);
  }

  StartDearImGui(MainWindowHandle);
  InitInput();
  if (CurrentTitle.on_window_created) CurrentTitle.on_window_created(MainWindowHandle);

  const int instance_number = GetInstanceNumber();
  if (instance_number >= 1) {
    const std::wstring caption =
        std::wstring(CurrentTitle.full_title) + L" [" + std::to_wstring(instance_number) + L"]";
    SetWindowTextW(MainWindowHandle, caption.c_str());
  }

  const std::string game_folder = ToUtf8(location.folder);
  const std::string hard_disk_root = ToUtf8((GetDataFolder() / HardDiskFolderName(instance_number)).wstring());
  if (!kernel::BootTitle(std::move(location.xbe_bytes), "default.xbe", game_folder, hard_disk_root)) {
    MessageBoxW(MainWindowHandle, L"The game failed to start, see the log in the logs folder.",
                CurrentTitle.message_caption, MB_ICONERROR | MB_OK);
    return 1;
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  if (ExclusiveModeActive) ChangeDisplaySettingsW(nullptr, 0);
  kernel::ExitProcessWithCode(0);
}

}  // namespace

// Every end leaves as the title's own does, never through the C library's
// exit (kernel::EndProcess says why).
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) { kernel::EndProcess(Run(instance)); }
