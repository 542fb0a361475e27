// The progress window: a small GDI window that shows the build, then lets the
// player start the game or leave, and offers to delete the compiler files.
#include "prepare/progress_window.h"

#include <atomic>
#include <string>
#include <thread>

#include "host/log.h"
#include "input/gamepads.h"
#include "prepare/build.h"
#include "prepare/preconditions.h"
#include "prepare/preparation.h"
#include "prepare/preparation_lock.h"
#include "prepare/progress.h"
#include "prepare/window_layout.h"
#include "runtime/runtime.h"
#include "title/title_descriptor.h"

// Set before the worker starts, because that thread posts its finished message to this handle.
HWND ProgressWindow = nullptr;
// Written by CloseWithChoice and read by EnsureGameCode once the message loop has ended.
bool StartChoice = false;
// In bytes; 0 until the window handles the message of a successful build.
uint64_t CompilerFolderSize = 0;
// The buttons held at the previous timer tick, kept to tell a new press from a held button.
uint32_t PreviousPadButtons = 0;

namespace {

const COLORREF BackgroundColour = RGB(10, 11, 10);
const COLORREF TitleColour = RGB(227, 232, 219);
const COLORREF DimColour = RGB(145, 153, 138);
const COLORREF TrackColour = RGB(28, 33, 26);
const COLORREF FillColour = RGB(145, 158, 130);

constexpr DWORD WindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr UINT_PTR RepaintTimer = 1;

RECT ToRect(const LayoutRect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }

// Computed afresh from the client area and DPI on each call, so painting and mouse clicks work
// with the same rectangles.
ProgressWindowLayout LayoutOf(HWND window) {
  RECT client;
  GetClientRect(window, &client);
  return ComputeProgressLayout({client.left, client.top, client.right, client.bottom}, int32_t(GetDpiForWindow(window)));
}

void Fill(HDC dc, const LayoutRect& rect, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  const RECT r = ToRect(rect);
  // FillRect does not take over the brush; without the delete below, each repaint would leak GDI
  // objects.
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

void Text(HDC dc, const std::wstring& text, const LayoutRect& rect, COLORREF colour, UINT align) {
  SetTextColor(dc, colour);
  RECT r = ToRect(rect);
  // DT_VCENTER only works together with DT_SINGLELINE, and DT_NOPREFIX keeps an ampersand from
  // turning into an underline.
  DrawTextW(dc, text.c_str(), int(text.size()), &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | align);
}

void Paint(HWND window) {
  PAINTSTRUCT paint;
  HDC window_dc = BeginPaint(window, &paint);
  RECT client;
  GetClientRect(window, &client);
  const int width = client.right - client.left, height = client.bottom - client.top;
  // Drawn off-screen and copied in one go, so the 50 ms repaints do not flicker.
  HDC dc = CreateCompatibleDC(window_dc);
  // Made from the window's DC: a new memory DC holds a monochrome bitmap, and one compatible with
  // it would have no colours.
  HBITMAP bitmap = CreateCompatibleBitmap(window_dc, width, height);
  HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
  HGDIOBJ old_font = SelectObject(dc, reinterpret_cast<HFONT>(GetWindowLongPtrW(window, GWLP_USERDATA)));
  SetBkMode(dc, TRANSPARENT);

  const ProgressWindowLayout layout = LayoutOf(window);
  Fill(dc, {client.left, client.top, client.right, client.bottom}, BackgroundColour);
  // Read once, so the title and the lower part agree within one frame.
  const bool done = PreparationProgress.phase.load() == PhaseDone;
  Text(dc, done ? L"The game is ready." : L"Preparing the game for this PC. This only happens once.", layout.title,
       TitleColour, DT_LEFT);
  Text(dc, MakeProgressText(), layout.phase, DimColour, DT_LEFT);
  Fill(dc, layout.bar, TrackColour);
  LayoutRect filled = layout.bar;
  // A bar 400 pixels wide at a fraction of 0.25 is filled for 100 pixels.
  filled.right = filled.left + int32_t(float(layout.bar.right - layout.bar.left) * CompileFraction(PreparationProgress));
  Fill(dc, filled, FillColour);
  if (!done) {
    Text(dc, std::to_wstring(CompilePercent(PreparationProgress)) + L"%", layout.bottom, DimColour, DT_LEFT);
    Text(dc, MakeTimeLeftText(), layout.bottom, DimColour, DT_RIGHT);
  } else {
    Fill(dc, layout.start_button, FillColour);
    Text(dc, L"Start (A)", layout.start_button, BackgroundColour, DT_CENTER);
    Fill(dc, layout.exit_button, TrackColour);
    Text(dc, L"Exit (B)", layout.exit_button, TitleColour, DT_CENTER);
    Fill(dc, layout.check_box, TrackColour);
    if (DeleteCompilerTick) {
      const int32_t inset = ScaleMulDiv(10, int32_t(GetDpiForWindow(window)), 96) / 4;
      LayoutRect tick = layout.check_box;
      tick.left += inset, tick.top += inset, tick.right -= inset, tick.bottom -= inset;
      Fill(dc, tick, FillColour);
    }
    // Whole megabytes of 1048576 bytes, rounded down.
    Text(dc, L"Delete the compiler files, " + std::to_wstring(CompilerFolderSize / 1048576) + L" MB (X)",
         layout.check_label, TitleColour, DT_LEFT);
  }

  BitBlt(window_dc, 0, 0, width, height, dc, 0, 0, SRCCOPY);
  // The old objects go back in first, because GDI does not delete a bitmap properly while it is
  // selected into a DC.
  SelectObject(dc, old_font);
  SelectObject(dc, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  EndPaint(window, &paint);
}

// The common way out for buttons, keys, pad and a failed build. The compiler folder is deleted
// here whether the player starts or exits, as long as the build is done and the tick is set.
// Destroying the window is what ends the loop in EnsureGameCode.
void CloseWithChoice(HWND window, bool start) {
  StartChoice = start;
  DeleteCompilerFolder();
  // Takes the font out of the window first, so it can be deleted once nothing draws with it.
  HFONT font = reinterpret_cast<HFONT>(SetWindowLongPtrW(window, GWLP_USERDATA, 0));
  DestroyWindow(window);
  if (font) DeleteObject(font);
}

void ToggleTick(HWND window) {
  DeleteCompilerTick = !DeleteCompilerTick;
  InvalidateRect(window, nullptr, FALSE);
}

// Both pointers refer to locals of EnsureGameCode, which joins the worker before they go out of
// scope.
struct WindowHandOver {
  bool* result;
  const std::vector<ImageToBuild>* build;
};

void PreparationWindowThread(WindowHandOver hand_over) {
  *hand_over.result = BuildGameCode(*hand_over.build);
  // Stored before the message is posted, so the window already sees the done phase when it handles
  // it. A failed or cancelled build never reaches this phase.
  if (*hand_over.result) PreparationProgress.phase.store(PhaseDone);
  PostMessageW(ProgressWindow, WorkerFinishedMessage, *hand_over.result ? 1 : 0, 0);
}

HWND CreateProgressWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  const std::wstring class_name = std::wstring(CurrentTitle.short_title) + L"GameCode";
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = PreparationWindowProc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = class_name.c_str();
  RegisterClassExW(&window_class);

  const UINT dpi = GetDpiForSystem();
  const LayoutRect client = ProgressClientRect(int32_t(dpi));
  RECT outer = ToRect(client);
  // The layout gives the client size; this adds the caption and borders around it.
  AdjustWindowRectExForDpi(&outer, WindowStyle, FALSE, 0, dpi);
  const int width = outer.right - outer.left, height = outer.bottom - outer.top;
  const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  HWND window = CreateWindowExW(0, class_name.c_str(), CurrentTitle.full_title, WindowStyle, left, top, width, height,
                                nullptr, nullptr, instance, nullptr);
  if (!window) return nullptr;
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof metrics;
  HFONT font = nullptr;
  if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi))
    font = CreateFontIndirectW(&metrics.lfMessageFont);
  // The window owns the font through its user data: Paint selects it, and CloseWithChoice deletes
  // it.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(font));
  // Each 50 ms tick both repaints the window and polls the gamepad.
  SetTimer(window, RepaintTimer, 50, nullptr);
  ShowWindow(window, SW_SHOW);
  return window;
}

void ShowError(const std::wstring& text) {
  MessageBoxW(nullptr, text.c_str(), CurrentTitle.full_title, MB_OK | MB_ICONERROR);
}

}  // namespace

// Adds up the regular files below a folder. It returns 0 when the folder cannot be opened, and the
// sum so far when the walk breaks off.
uint64_t MeasureFolderSize(const std::filesystem::path& folder) {
  uint64_t size = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator walk(folder, ec);
  if (ec) return 0;
  for (auto it = walk; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec, so a file whose size cannot be read is left out without ending the walk.
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) {
      const uint64_t bytes = it->file_size(entry_ec);
      if (!entry_ec) size += bytes;
    }
  }
  return size;
}

LRESULT CALLBACK PreparationWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const int32_t phase = PreparationProgress.phase.load();
  switch (message) {
    case WM_PAINT:
      Paint(window);
      return 0;
    case WM_ERASEBKGND:
      // Claims the background is erased, since Paint covers the whole client area; erasing it
      // first would flicker.
      return 1;
    case WM_CLOSE:
      if (phase == PhaseDone) {
        CloseWithChoice(window, false);
      } else if (MessageBoxW(window, L"Stop preparing the game? What is done so far is kept, and the next start carries on.",
                             CurrentTitle.full_title, MB_YESNO | MB_ICONQUESTION) == IDYES) {
        // The worker stops at its next poll; its finished message closes the window.
        PreparationProgress.cancel.store(true);
      }
      return 0;
    case WM_KEYDOWN:
      if (phase == PhaseDone) {
        if (wparam == VK_SPACE) {
          DeleteCompilerTick = !DeleteCompilerTick;
        } else if (wparam == VK_ESCAPE) {
          CloseWithChoice(window, false);
          return 0;
        } else if (wparam == VK_RETURN) {
          CloseWithChoice(window, true);
          return 0;
        }
      }
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_TIMER: {
      InvalidateRect(window, nullptr, FALSE);
      const uint32_t held = GetHeldPadButtons();
      // Keeps the buttons that are down now but were not at the last tick: A gives 0x1000 on the
      // first tick and 0 on the next while it stays held.
      const uint32_t pressed = held & ~PreviousPadButtons;
      PreviousPadButtons = held;
      // Edge-triggered: a button held while the build finishes does nothing
      // until it is pressed again.
      if (PreparationProgress.phase.load() == PhaseDone) {
        if (pressed & PadButtonX) ToggleTick(window);
        // Comes after the tick is toggled, so X and A pressed together apply the new tick before
        // closing. With A and B together, A wins.
        if (pressed & (PadButtonA | PadButtonB)) CloseWithChoice(window, (pressed & PadButtonA) != 0);
      }
      return 0;
    }
    case WM_LBUTTONUP: {
      if (PreparationProgress.phase.load() != PhaseDone) return 0;
      const ProgressWindowLayout layout = LayoutOf(window);
      // The coordinates are signed 16-bit values; without the casts a negative one would turn into
      // a large positive number.
      const int32_t x = int16_t(LOWORD(lparam)), y = int16_t(HIWORD(lparam));
      if (layout.start_button.Contains(x, y))
        CloseWithChoice(window, true);
      else if (layout.exit_button.Contains(x, y))
        CloseWithChoice(window, false);
      else if (layout.check_row.Contains(x, y))
        ToggleTick(window);
      return 0;
    }
    case WorkerFinishedMessage:
      if (wparam == 0) {
        // A failed or cancelled build offers no choice, so the window closes itself and
        // EnsureGameCode reports the failure.
        CloseWithChoice(window, false);
      } else {
        CompilerFolderSize = MeasureFolderSize(GetCompilerFolder());
        // Draws attention to the window when it is minimised or behind others.
        FlashWindow(window, TRUE);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Decides under the lock what to build, runs the build on a worker while this thread serves the
// window, then loads the library. When nothing needs building, no window appears. A false result
// means the player left or stopped, or an error came up.
bool EnsureGameCode(const GameLocation& game) {
  std::vector<GameImageInfo> list;
  bool go = false;
  {
    PreparationLock lock;
    list = LoadImageList();
    // The build entries point into list, so list must not grow or shrink while they are in use.
    const std::vector<ImageToBuild> build = FindImagesToBuild(game, list.data(), list.data() + list.size());
    for (const ImageToBuild& entry : build) Log(LogInfo, "Game code: building %ls.dll", entry.image->code_name.c_str());
    if (!LastSkippedImages().empty()) {
      // As --prepare: an image that could not be looked at has no checked
      // library, and none is loaded unchecked.
      const std::wstring text = SkippedImagesText();
      Log(LogError, "Game code: %ls", text.c_str());
      ShowError(text);
      return false;
    }
    if (build.empty()) {
      go = true;
    } else if (const std::wstring message = CheckPreparationPreconditions(build); !message.empty()) {
      ShowError(message);
    } else {
      // Declared outside the inner block because it is read after the join.
      bool result = false;
      {
        // Ends with this block, so an error box left open does not keep the system awake.
        StayAwake awake;
        InitInput();
        ProgressWindow = CreateProgressWindow();
        if (!ProgressWindow) {
          Log(LogError, "Game code: the progress window could not be created (error %lu)", GetLastError());
          return false;
        }
        std::thread worker(PreparationWindowThread, WindowHandOver{&result, &build});
        MSG message;
        // Destroying the window posts no quit message, so IsWindow has to be tested before
        // GetMessageW, which would otherwise wait without end.
        while (IsWindow(ProgressWindow) && GetMessageW(&message, nullptr, 0, 0) > 0) {
          TranslateMessage(&message);
          DispatchMessageW(&message);
        }
        // From here on the worker no longer touches result or the failure text, so both can be
        // read without a lock.
        worker.join();
      }
      // Stopping the build was the player's own wish and gets no error message.
      if (!result && !PreparationProgress.cancel.load()) {
        std::wstring text = L"Preparing the game failed. " + PreparationProgress.text;
        const std::wstring tail = ReadCompileLogTail();
        if (!tail.empty()) text += L"\n\nThe last lines of the log:\n\n" + tail;
        text += L"\n\nThe full details are in logs\\compile.log.";
        ShowError(text);
      }
      go = StartChoice && result;
    }
  }
  if (!go) return false;
  for (const GameImageInfo& image : list) {
    // Only the library of default.xbe is loaded here; the other images are just kept up to date.
    if (image.xbe_file != "default.xbe") continue;
    const std::filesystem::path library = GetGameCodeDllPath(image);
    if (x86_load_game_code(library.wstring())) return true;
    // Fetched before logging, since later calls may overwrite the last error.
    const std::string reason = SystemMessage(GetLastError());
    Log(LogError, "Game code: %ls cannot be loaded: %s", library.c_str(), reason.c_str());
    // The system's text is in the ANSI code page, as the path type reads narrow text here.
    ShowError(L"The game's code " + library.wstring() + L" could not be loaded: " + std::filesystem::path(reason).wstring());
    return false;
  }
  // Reached only when the list has no default.xbe.
  ShowError(L"The game's code could not be loaded, see the log in the logs folder.");
  return false;
}
