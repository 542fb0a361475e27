// The splash window: splash.bmp or splash.png beside the executable, decoded
// by the Windows Imaging Component into premultiplied BGRA and shown as a
// layered window with per-pixel alpha.
#include "host/splash.h"

#include <windows.h>
#include <wincodec.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/command_line.h"
#include "host/folders.h"
#include "host/game_window.h"
#include "host/log.h"
#include "title/title_descriptor.h"

namespace {

// Written by ShowSplash and DestroySplashWindow, both main-thread calls, so it needs no lock. Null
// means no splash window exists.
HWND g_splash_window = nullptr;
// Set as ShowSplash's last state change and taken back by EndSplash. The store also publishes
// g_minimum_end: a thread that reads true sees the time written before it.
std::atomic<bool> g_splash_shown{false};
// Not atomic itself, so it must be written before g_splash_shown is set and read only after that
// flag was seen true.
std::chrono::steady_clock::time_point g_minimum_end;

// Empty pixels mean there is no image; otherwise there are width * height entries with no padding
// between rows.
struct SplashImage {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // premultiplied BGRA, top-down
};

// Accepts null, so Decode can release all its objects whichever step failed.
template <typename T>
void Release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// The image in the file, or an empty image after one log line.
SplashImage Decode(const std::filesystem::path& path) {
  SplashImage image;
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWICImagingFactory* factory = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICFormatConverter* converter = nullptr;
  // From here hr carries the first failure: every later step is skipped once one fails, and the
  // log line reports that step's code.
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr))
    hr = factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnLoad,
                                            &decoder);
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, &frame);
  if (SUCCEEDED(hr)) hr = factory->CreateFormatConverter(&converter);
  // UpdateLayeredWindow expects colours already multiplied by alpha, so any source format is
  // converted to premultiplied BGRA here.
  if (SUCCEEDED(hr))
    hr = converter->Initialize(frame, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  UINT width = 0, height = 0;
  if (SUCCEEDED(hr)) hr = converter->GetSize(&width, &height);
  // The window's size is the image's: an image beyond any screen is refused.
  if (SUCCEEDED(hr) && width != 0 && height != 0 && width <= 16384 && height <= 16384) {
    // The widening to size_t comes before the multiplication. At the limit, 16384 * 16384 * 4 is
    // 1073741824 bytes, which still fits the UINT that CopyPixels takes.
    std::vector<uint32_t> pixels(size_t(width) * height);
    hr = converter->CopyPixels(nullptr, width * 4, UINT(pixels.size() * 4), reinterpret_cast<BYTE*>(pixels.data()));
    // Assigned only after a complete copy, so a failed one leaves the image empty.
    if (SUCCEEDED(hr)) image = {width, height, std::move(pixels)};
  }
  if (FAILED(hr)) Log(LogWarning, "splash: %s could not be read (%08X)", ToUtf8(path.wstring()).c_str(), unsigned(hr));
  Release(converter);
  Release(frame);
  Release(decoder);
  Release(factory);
  return image;
}

// UpdateLayeredWindow sets position, size and content in one call, and the system keeps the
// picture. The bitmap can therefore be freed on return, and the window needs no WM_PAINT handling.
bool Paint(HWND window, const SplashImage& image, POINT at) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = LONG(image.width);
  // A negative height makes the bitmap top-down, matching the row order of the pixels.
  info.bmiHeader.biHeight = -LONG(image.height);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool painted = false;
  if (bitmap && bits) {
    // Rows of 32-bit pixels have no padding in a DIB, so one copy moves the whole image.
    std::memcpy(bits, image.pixels.data(), image.pixels.size() * 4);
    HGDIOBJ old = SelectObject(memory, bitmap);
    SIZE size{LONG(image.width), LONG(image.height)};
    POINT source{0, 0};
    // The constant alpha of 255 leaves the per-pixel alpha as the only transparency.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    painted = UpdateLayeredWindow(window, screen, &at, &size, memory, &source, 0, &blend, ULW_ALPHA) != FALSE;
    // A bitmap cannot be deleted while selected into a device context, so the old one goes back
    // first.
    SelectObject(memory, old);
  }
  if (bitmap) DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return painted;
}

}  // namespace

bool ShowSplash() {
  if (HasCommandLineFlag(L"--relaunched")) return false;
  SplashImage image;
  std::filesystem::path path;
  // The PNG is tried when the BMP is absent or gave no pixels.
  for (const wchar_t* extension : {L".bmp", L".png"}) {
    path = GetExecutableFolder() / (std::wstring(CurrentTitle.splash_name) + extension);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    image = Decode(path);
    if (!image.pixels.empty()) break;
  }
  if (image.pixels.empty()) return false;

  HINSTANCE instance = GetModuleHandleW(nullptr);
  const std::wstring class_name = std::wstring(CurrentTitle.short_title) + L"Splash";
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.hCursor = LoadCursorW(nullptr, IDC_WAIT);
  window_class.lpszClassName = class_name.c_str();
  RegisterClassExW(&window_class);
  // On a 1920x1080 screen an 800x600 image lands at (560, 240). An image larger than the screen
  // gets negative coordinates and stays centred.
  const POINT at{(GetSystemMetrics(SM_CXSCREEN) - int(image.width)) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - int(image.height)) / 2};
  // Created without WS_VISIBLE, so nothing appears until the picture has been set.
  g_splash_window = CreateWindowExW(WS_EX_LAYERED, class_name.c_str(), CurrentTitle.full_title, WS_POPUP, at.x, at.y,
                                    int(image.width), int(image.height), nullptr, nullptr, instance, nullptr);
  if (!g_splash_window) return false;
  Paint(g_splash_window, image, at);
  // Going topmost and straight back raises the splash above other ordinary windows without keeping
  // it there.
  SetWindowPos(g_splash_window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  SetWindowPos(g_splash_window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // The second counts from when the window is shown, so decoding time does not shorten it.
  g_minimum_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  g_splash_shown.store(true);
  Log(LogVerbose, "splash: %s, %ux%u", ToUtf8(path.wstring()).c_str(), image.width, image.height);
  return true;
}

void EndSplash() {
  // The exchange lets one call through per ShowSplash; later frames return here at once, as they
  // do when no splash was shown.
  if (!g_splash_shown.exchange(false)) return;
  // Rounding up avoids sleeps of zero while less than a millisecond remains: 250.3 ms becomes 251.
  // The loop checks the clock again after each sleep.
  for (auto now = std::chrono::steady_clock::now(); now < g_minimum_end; now = std::chrono::steady_clock::now())
    std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(g_minimum_end - now));
  SendShowGameWindow(true);
}

// A window can be destroyed only by the thread that created it, so EndSplash, on the game thread,
// leaves this to the main thread.
void DestroySplashWindow() {
  if (g_splash_window) DestroyWindow(g_splash_window);
  g_splash_window = nullptr;
}
