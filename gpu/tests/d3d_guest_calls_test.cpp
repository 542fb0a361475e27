// The overrides that run the game's code (its own bodies behind them, and
// pushed callbacks) on the shared device: that code may leave by X86Resume,
// which runs no destructor of the executable's frames on its way to the
// game's catch, so the graphics lock is never held across it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <thread>

#include "gpu/d3d_device.h"
#include "gpu/push_buffer.h"
#include "gpu/tests/d3d_fixture.h"
#include "kernel/memory.h"
#include "runtime/runtime.h"
#include "tests/support/guest_setup.h"

extern "C" void sub_FFFF0011(X86Context& ctx, uint8_t* base);  // D3DDevice_BlockOnFence

namespace {

using namespace d3dtest;
using kernel::ReadGuest32;
using kernel::WriteGuest32;

constexpr uint32_t kPut = gpu::device::Address + gpu::device::Put;

// Appends one method header and its words at put.
void PushAtPut(uint32_t method, std::initializer_list<uint32_t> words) {
  uint32_t put = ReadGuest32(kPut);
  WriteGuest32(put, uint32_t(words.size()) << 18 | method);
  for (uint32_t w : words) WriteGuest32(put += 4, w);
  WriteGuest32(kPut, put + 4);
}

// Far above how long the call takes on any machine (8.3 s at a load of 57 on
// 8 cores): a call that has not returned by then waits for a lock that is
// lost.
constexpr DWORD kReturnBoundMs = 120000;

// Makes a graphics call on another thread and waits for it to return. A call
// that has not returned within the bound never will, and no later graphics
// call of this program would either: the program ends there, saying so,
// rather than leave that thread to run into the next test.
void WaitForAnotherThreadsCall() {
  const HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread caller([returned] {
    Call(sub_FFFF0011, {0});
    SetEvent(returned);
  });
  if (WaitForSingleObject(returned, kReturnBoundMs) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the graphics lock stayed held: another thread's graphics call did not return within "
                  << kReturnBoundMs / 1000 << " s, a bound only a hang reaches; the program ends here, since "
                  << "every later graphics call would wait for the lock too";
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  caller.join();
  CloseHandle(returned);
}

class D3DGuestCalls : public D3DDevice {};

TEST_F(D3DGuestCalls, GuestCodeLeavingByResumeLeavesTheGraphicsLockFree) {
  const uint32_t leave = support::RegisterRoutine(GetModuleHandleW(L"Varnix.dll"), "D3dCallLeftByResume");
  ASSERT_NE(leave, 0u);
  struct Case {
    const char* what;
    uint32_t which;
  } cases[] = {{"SetLight", 0}, {"LightEnable", 1}, {"LockResource", 2}, {"a pushed callback", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.which == 3) {
      PushAtPut(0x1D8C, {0x00011140, 0xC0});  // the callback and its context
      PushAtPut(0x0100, {1});                 // its call
    }
    uint32_t caught = 0;
    support::OnKernelThread("leaves by resume", [&](X86Context& ctx) {
      const uint32_t args[] = {c.which};
      caught = x86_call(ctx, leave, args, 1);
    });
    EXPECT_EQ(caught, 1u) << "the game's catch received the resume";
    // Once the lock is lost every later graphics call waits for it.
    WaitForAnotherThreadsCall();
  }
  EXPECT_EQ(gpu::Walker.position, ReadGuest32(kPut)) << "the callback's word was taken";
  gpu::ResetPushBuffer(0x10000);  // put back at the base, for the other tests
}

}  // namespace
