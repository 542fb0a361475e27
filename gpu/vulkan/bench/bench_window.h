#pragma once
// The window the Vulkan benchmarks draw into, its message pump and their clock.
#include <windows.h>

#include <chrono>

namespace vulkanbench {

// As large as the sample's own window, which covers the screen: the size
// the renderer's output and render scale follow by default.
inline HWND MakeWindow(const wchar_t* title) {
  WNDCLASSW type = {};
  type.lpfnWndProc = DefWindowProcW;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"VarnixVulkanBench";
  RegisterClassW(&type);
  return CreateWindowExW(0, type.lpszClassName, title, WS_POPUP | WS_VISIBLE, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                         GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                         type.hInstance, nullptr);
}

inline void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace vulkanbench
