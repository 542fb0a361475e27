// The progress window under a display, driven from a second thread the way a
// player drives it, and checked through its state. One screenshot of the
// finished window is written beside the test for a person to look at.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "host/tests/message_boxes.h"
#include "input/gamepads.h"
#include "input/tests/virtual_pad.h"
#include "prepare/preconditions.h"
#include "prepare/preparation.h"
#include "prepare/progress.h"
#include "prepare/progress_window.h"
#include "prepare/tests/build_fixture.h"
#include "prepare/tests/fake_host.h"
#include "prepare/window_layout.h"

using namespace prepare_test;

namespace {

// Far above what any step of these tests needs, even with every core busy:
// a wait that reaches it has lost its event, and the test fails instead of
// hanging.
constexpr DWORD EventDeadlineMs = 120000;

// Waits for the condition to hold, looking every 20 ms; false once the
// deadline has passed without it.
bool WaitFor(const std::function<bool()>& condition, DWORD deadlineMs = EventDeadlineMs) {
  const ULONGLONG deadline = GetTickCount64() + deadlineMs;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

// The message boxes of this process. Other programs' boxes carry the same
// caption (Varnix.exe, started by other tests beside this one): they are not
// ours to read or answer.
std::vector<HWND> OwnBoxes() { return VisibleMessageBoxes(GetCurrentProcessId()); }

// Waits for a box of this process to appear.
HWND FindBox() {
  HWND box = nullptr;
  WaitFor([&] {
    const std::vector<HWND> boxes = OwnBoxes();
    box = boxes.empty() ? nullptr : boxes.front();
    return box != nullptr;
  });
  return box;
}

// Answers a box and waits until it is gone and the window's thread is back
// from the handler that showed it, so that what the answer did can be read.
bool Answer(HWND box, int button, HWND window) {
  PostMessageW(box, WM_COMMAND, button, 0);
  if (!WaitFor([&] { return !IsWindow(box); })) return false;
  return !IsWindow(window) || SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, EventDeadlineMs, nullptr) != 0;
}

std::wstring BoxText(HWND box) {
  wchar_t text[8192] = {};
  GetDlgItemTextW(box, 0xFFFF, text, int(std::size(text)));
  return text;
}

void ResetWindowState() {
  ResetProgress();
  ProgressWindow = nullptr;
  StartChoice = false;
  DeleteCompilerTick = false;
  PreviousPadButtons = 0;
  CompilerFolderSize = 0;
  fake_host::LoadedLibraries().clear();
}

// What a player does, on a thread of its own while the test's thread runs the
// preparation. A script stopped by a failed check, or one whose last action
// the window did not take (a press of A or B it did not see), would leave the
// preparation waiting for ever on its window or a box: the player then asks
// the build to stop, closes a finished window and answers every box of this
// process until the preparation has returned, so that the test fails instead
// of hanging. `returnMs` bounds the wait for the preparation to return after
// the script.
class Player {
 public:
  explicit Player(std::function<void()> script, DWORD returnMs = EventDeadlineMs)
      : thread_([this, script = std::move(script), returnMs] {
          script();
          if (!::testing::Test::HasFatalFailure() && !WaitFor([this] { return returned_.load(); }, returnMs))
            ADD_FAILURE() << "the preparation did not return after the player's last action";
          Rescue();
        }) {}
  ~Player() { Join(); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Called once the preparation has returned.
  void Join() {
    returned_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Returns at once when the preparation has returned.
  void Rescue() {
    while (!returned_) {
      PreparationProgress.cancel.store(true);
      const HWND window = ProgressWindow;
      if (PreparationProgress.phase.load() == PhaseDone && window && IsWindow(window))
        PostMessageW(window, WM_CLOSE, 0, 0);
      for (HWND box : OwnBoxes()) PostMessageW(box, WM_COMMAND, IDYES, 0);
      Sleep(100);
    }
  }

  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// The client area as a 24-bit BMP file.
void SaveScreenshot(HWND window, const std::filesystem::path& path) {
  RECT client;
  GetClientRect(window, &client);
  const int width = client.right, height = client.bottom;
  HDC window_dc = GetDC(window);
  HDC dc = CreateCompatibleDC(window_dc);
  HBITMAP bitmap = CreateCompatibleBitmap(window_dc, width, height);
  HGDIOBJ old = SelectObject(dc, bitmap);
  BitBlt(dc, 0, 0, width, height, window_dc, 0, 0, SRCCOPY);
  SelectObject(dc, old);
  BITMAPINFOHEADER header = {sizeof header, width, height, 1, 24, BI_RGB};
  const int stride = (width * 3 + 3) & ~3;
  std::vector<char> pixels(size_t(stride) * height);
  GetDIBits(dc, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS);
  BITMAPFILEHEADER file = {0x4D42, DWORD(sizeof(BITMAPFILEHEADER) + sizeof header + pixels.size()), 0, 0,
                           sizeof(BITMAPFILEHEADER) + sizeof header};
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(pixels.data(), std::streamsize(pixels.size()));
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(window, window_dc);
}

class ProgressWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetWindowState();
    // The window starts the gamepads itself; the pad is plugged in before, so
    // that it can be held from the first moment.
    InitInput();
    pad_ = std::make_unique<input_test::VirtualPad>();
    ASSERT_TRUE(pad_->plugged());
  }
  void TearDown() override { pad_.reset(); }
  std::unique_ptr<input_test::VirtualPad> pad_;
};

TEST_F(ProgressWindowTest, BuildsThenStartsOnAFreshPressOfA) {
  Install install("window-ok");
  pad_->SetButton(SDL_GAMEPAD_BUTTON_SOUTH, true);  // A held down from before the build ends
  bool still_open_with_held_a = false;
  bool ticked_by_space = false, unticked_by_click = false;
  Player player([&] {
    ASSERT_TRUE(WaitFor([] { return PreparationProgress.phase.load() == PhaseDone && CompilerFolderSize > 0; }));
    HWND window = ProgressWindow;
    Sleep(200);
    still_open_with_held_a = IsWindow(window);
    PostMessageW(window, WM_KEYDOWN, VK_SPACE, 0);
    ticked_by_space = WaitFor([] { return DeleteCompilerTick; });
    // A click on the check box row toggles it back.
    RECT client;
    GetClientRect(window, &client);
    const ProgressWindowLayout layout =
        ComputeProgressLayout({client.left, client.top, client.right, client.bottom}, int32_t(GetDpiForWindow(window)));
    PostMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(layout.check_box.left + 2, layout.check_box.top + 2));
    unticked_by_click = WaitFor([] { return !DeleteCompilerTick; });
    PostMessageW(window, WM_KEYDOWN, VK_SPACE, 0);
    WaitFor([] { return DeleteCompilerTick; });
    Sleep(200);
    SaveScreenshot(window, TestExecutableFolder() / "progress_window_done.bmp");
    // A fresh press is one the window sees after it has seen A released: on
    // a busy machine its 50 ms pad tick may come much later than that.
    pad_->SetButton(SDL_GAMEPAD_BUTTON_SOUTH, false);
    ASSERT_TRUE(WaitFor([] { return (PreviousPadButtons & PadButtonA) == 0; }));
    pad_->SetButton(SDL_GAMEPAD_BUTTON_SOUTH, true);
  });
  const bool go = EnsureGameCode(install.Game());
  player.Join();
  EXPECT_TRUE(still_open_with_held_a);
  EXPECT_TRUE(ticked_by_space);
  EXPECT_TRUE(unticked_by_click);
  EXPECT_TRUE(go);
  EXPECT_TRUE(StartChoice);
  ASSERT_EQ(fake_host::LoadedLibraries().size(), 1u);
  EXPECT_EQ(std::filesystem::path(fake_host::LoadedLibraries()[0]), install.library());
  // Ticked: the compiler files went with the window.
  EXPECT_FALSE(std::filesystem::exists(install.compiler()));

  // The library is current now: no window at all, the library is loaded.
  ResetWindowState();
  EXPECT_TRUE(EnsureGameCode(install.Game()));
  EXPECT_EQ(ProgressWindow, nullptr);
  EXPECT_EQ(fake_host::LoadedLibraries().size(), 1u);
}

// A player with only a gamepad: X ticks the box, B leaves without starting,
// and the ticked compiler files go all the same.
TEST_F(ProgressWindowTest, XTicksAndBLeavesWithOnlyAGamepad) {
  Install install("window-pad-exit");
  bool ticked_by_x = false;
  Player player([&] {
    ASSERT_TRUE(WaitFor([] { return PreparationProgress.phase.load() == PhaseDone && CompilerFolderSize > 0; }));
    pad_->SetButton(SDL_GAMEPAD_BUTTON_WEST, true);
    ticked_by_x = WaitFor([] { return DeleteCompilerTick; });
    pad_->SetButton(SDL_GAMEPAD_BUTTON_WEST, false);
    Sleep(200);
    pad_->SetButton(SDL_GAMEPAD_BUTTON_EAST, true);
  });
  EXPECT_FALSE(EnsureGameCode(install.Game()));
  player.Join();
  EXPECT_TRUE(ticked_by_x);
  EXPECT_FALSE(StartChoice);
  EXPECT_TRUE(fake_host::LoadedLibraries().empty());
  EXPECT_FALSE(std::filesystem::exists(install.compiler()));
}

// A script whose last press the window does not take (A, held since before
// the build ended, is no fresh press) leaves the preparation waiting on its
// finished window: the player fails the case, saying so, and rescues the
// preparation, rather than leave the case waiting until ctest's time-out.
// Here the player gives up after 2 s: the window would wait for ever.
TEST_F(ProgressWindowTest, APlayerWhoseLastPressIsIgnoredFailsInsteadOfHanging) {
  Install install("window-ignored");
  pad_->SetButton(SDL_GAMEPAD_BUTTON_SOUTH, true);
  bool go = true;
  const auto play = [&] {
    Player player(
        [&] {
          ASSERT_TRUE(WaitFor([] { return PreparationProgress.phase.load() == PhaseDone && CompilerFolderSize > 0; }));
          pad_->SetButton(SDL_GAMEPAD_BUTTON_SOUTH, true);  // the last press: A is still held
        },
        2000);
    go = EnsureGameCode(install.Game());
    player.Join();
  };
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(play(), "the preparation did not return after the player's last action");
  EXPECT_FALSE(go);
  EXPECT_FALSE(StartChoice);
  EXPECT_TRUE(fake_host::LoadedLibraries().empty());
}

TEST_F(ProgressWindowTest, FailureBoxShowsTheTextAndTheLogTail) {
  Install install("window-fail", 3, "quarlex.mode=fail");
  std::wstring text;
  Player player([&] {
    HWND box = FindBox();
    ASSERT_NE(box, nullptr);
    text = BoxText(box);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  EXPECT_FALSE(EnsureGameCode(install.Game()));
  player.Join();
  EXPECT_EQ(text.rfind(L"Preparing the game failed. Translating default.xbe failed.\n\nThe last lines of the log:\n\n", 0),
            0u)
      << std::string(text.begin(), text.end());
  EXPECT_NE(text.find(L"quarlex: error: the image does not match its configuration"), std::wstring::npos);
  const std::wstring closing = L"\n\nThe full details are in logs\\compile.log.";
  EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
  EXPECT_TRUE(fake_host::LoadedLibraries().empty());
  EXPECT_TRUE(std::filesystem::exists(install.compiler()));
}

TEST_F(ProgressWindowTest, CloseBoxAsksBeforeStopping) {
  Install install("window-stop", 3, "quarlex.mode=hang");
  bool open_after_no = false;
  Player player([&] {
    ASSERT_TRUE(WaitFor([] { return ProgressWindow != nullptr; }));
    HWND window = ProgressWindow;
    // Keys and pad buttons do nothing while building.
    PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
    pad_->SetButton(SDL_GAMEPAD_BUTTON_EAST, true);
    PostMessageW(window, WM_CLOSE, 0, 0);
    HWND box = FindBox();
    ASSERT_NE(box, nullptr);
    // The second question is looked for only once the first box is gone: it
    // carries the same caption.
    ASSERT_TRUE(Answer(box, IDNO, window));
    open_after_no = IsWindow(window) && !PreparationProgress.cancel;
    PostMessageW(window, WM_CLOSE, 0, 0);
    box = FindBox();
    ASSERT_NE(box, nullptr);
    PostMessageW(box, WM_COMMAND, IDYES, 0);
  });
  EXPECT_FALSE(EnsureGameCode(install.Game()));
  player.Join();
  EXPECT_TRUE(open_after_no);
  EXPECT_TRUE(PreparationProgress.cancel);
  EXPECT_TRUE(PreparationProgress.text.empty());
  EXPECT_FALSE(StartChoice);
  EXPECT_FALSE(std::filesystem::exists(install.stamp_file()));
}

TEST_F(ProgressWindowTest, PreconditionFailureShowsABoxAndNoWindow) {
  Install install("window-pre");
  std::filesystem::remove(install.compiler() / "quarlex.exe");
  std::wstring text;
  Player player([&] {
    HWND box = FindBox();
    ASSERT_NE(box, nullptr);
    text = BoxText(box);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  EXPECT_FALSE(EnsureGameCode(install.Game()));
  player.Join();
  EXPECT_EQ(text, L"The compiler folder is missing files. Extract the whole release again, then start the game.");
  EXPECT_EQ(ProgressWindow, nullptr);
}

}  // namespace
