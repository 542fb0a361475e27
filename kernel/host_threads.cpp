#include "kernel/host_threads.h"

#include <windows.h>

#include <memory>

#include "kernel/threads.h"

namespace kernel {
namespace {

// Host threads run translated code that may recurse deeply; the stack is
// reserved, not committed.
constexpr SIZE_T kHostStackReservation = 0x4000000;

DWORD WINAPI HostThreadEntry(void* parameter) {
  // Room for the crash handler when translated code exhausts the stack.
  ULONG guarantee = 0x10000;
  SetThreadStackGuarantee(&guarantee);
  std::unique_ptr<std::function<void()>> function(static_cast<std::function<void()>*>(parameter));
  (*function)();
  return 0;
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFunction LookUpSetThreadDescription() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 ? reinterpret_cast<SetThreadDescriptionFunction>(
                        reinterpret_cast<void*>(GetProcAddress(kernel32, "SetThreadDescription")))
                  : nullptr;
}

}  // namespace

bool SpawnHostThread(std::function<void()> function) {
  auto* heap = new std::function<void()>(std::move(function));
  HANDLE handle = CreateThread(nullptr, kHostStackReservation, HostThreadEntry, heap,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!handle) {
    delete heap;
    return false;
  }
  ::CloseHandle(handle);  // host threads are never joined
  return true;
}

void SetHostThreadName(const char* name) {
  // Missing before Windows 10 1607: threads then stay unnamed.
  static const SetThreadDescriptionFunction set_description = LookUpSetThreadDescription();
  if (!set_description) return;
  wchar_t wide[64];
  size_t n = 0;
  for (; n < 63 && name[n]; ++n) wide[n] = wchar_t(static_cast<unsigned char>(name[n]));
  wide[n] = 0;
  set_description(GetCurrentThread(), wide);
}

void EndHostThread(uint32_t exit_code) { ExitThread(exit_code); }

}  // namespace kernel
