#include "host/dear_imgui.h"

#include <imgui.h>
#include <imgui_impl_win32.h>

#include <mutex>

#include "host/log.h"
#include "host/window_state.h"

// Declared by the back end's header only as a comment, to keep windows.h out of it.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND window, UINT message, WPARAM wparam,
                                                             LPARAM lparam);

void StartDearImGui(HWND window) {
  std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
  // The library's version and data layout must match the headers we built with.
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the overlay's layout is kept between runs
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  if (!ImGui_ImplWin32_Init(window)) Log(LogError, "Dear ImGui: the Win32 back end could not be started");
}

bool ForwardToDearImGui(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!ImGui::GetCurrentContext()) return false;
  std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
  return ImGui_ImplWin32_WndProcHandler(window, message, wparam, lparam) != 0;
}
