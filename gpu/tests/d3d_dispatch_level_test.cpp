// The Direct3D overrides and the game's threads at DISPATCH_LEVEL, on the
// shared device: a thread that holds the graphics lock runs the game's code,
// which may raise its level, and the vertical blank's callback may raise its
// own, while another of the game's threads is raised and calls the
// overrides. Every call returns and every raise gets its turn.
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "gpu/d3d_device.h"
#include "gpu/tests/d3d_fixture.h"
#include "kernel/dispatch_level.h"
#include "kernel/memory.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"
#include "tests/support/guest_setup.h"

extern "C" {
void sub_004B9740(X86Context& ctx, uint8_t* base);  // D3DDevice_Swap
void sub_FFFF0023(X86Context& ctx, uint8_t* base);  // D3DDevice_InsertFence
void sub_FFFF005A(X86Context& ctx, uint8_t* base);  // D3DDevice_BlockUntilIdle
}

namespace {

using namespace d3dtest;
using kernel::ReadGuest32;
using kernel::WriteGuest32;
namespace device = gpu::device;

enum : uint32_t { kKeRaiseIrqlToDpcLevel = 129, kKeWaitForSingleObject = 159, kKfLowerIrql = 161 };

// Far above anything these calls take; a wait that reaches it waits for
// something that never comes.
constexpr auto kBound = std::chrono::seconds(20);

// The calling thread's level to DISPATCH_LEVEL and back, through the exports
// as the game's code changes it.
uint32_t Raise(X86Context& ctx) { return support::CallThunk(ctx, kKeRaiseIrqlToDpcLevel, nullptr, 0, kReturn).eax; }
void Lower(X86Context& ctx, uint32_t previous) {
  ctx.ecx = previous;
  support::CallThunk(ctx, kKfLowerIrql, nullptr, 0, kReturn);
}

// Until `done` holds or the bound passed; whether it holds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class D3DDispatchLevel : public D3DDevice {};

// One thread holds the graphics lock, as an override does around the game's
// code, and that code raises its level, while another thread is already
// raised and calls an override: the raised caller lets the level go while it
// waits for the lock, the holder's raise gets it, and both go on.
TEST_F(D3DDispatchLevel, ARaisedCallerOfAnOverrideLetsTheLockHoldersRaiseIn) {
  const struct Case {
    const char* what;
    Override call;
  } cases[] = {{"InsertFence, which only takes the lock", sub_FFFF0023},
               {"BlockUntilIdle, which waits for the render thread too", sub_FFFF005A}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> caller_raised{false}, holder_locked{false}, holder_raised{false}, in_line{false};
    std::atomic<uint32_t> popped{0};
    const HANDLE done[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ASSERT_TRUE(kernel::StartHostThread("raised caller", [&](X86Context& ctx) {
      const uint32_t previous = Raise(ctx);
      caller_raised = true;
      in_line = WaitUntil([&] { return holder_locked && kernel::DispatchLevelWaiters() >= 1; });
      popped = support::CallFunction(ctx, c.call, nullptr, 0, kReturn).popped;
      Lower(ctx, previous);
      SetEvent(done[0]);
    }));
    ASSERT_TRUE(kernel::StartHostThread("graphics lock holder", [&](X86Context& ctx) {
      WaitUntil([&] { return caller_raised.load(); });
      gpu::D3DMutex.lock();
      holder_locked = true;
      const uint32_t previous = Raise(ctx);
      holder_raised = true;
      Lower(ctx, previous);
      gpu::D3DMutex.unlock();
      SetEvent(done[1]);
    }));
    if (WaitForMultipleObjects(2, done, TRUE, DWORD(kBound / std::chrono::milliseconds(1))) != WAIT_OBJECT_0) {
      // Both threads wait for what the other holds, and nothing can free
      // either: no later graphics call of this program would return.
      ADD_FAILURE() << "the raised caller and the lock holder still wait for each other after "
                    << kBound.count() << " s; the program ends here";
      std::fflush(stdout);
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 1);
    }
    EXPECT_TRUE(in_line) << "the holder's raise was in line for the level";
    EXPECT_TRUE(holder_raised);
    EXPECT_EQ(popped, 4u);
    CloseHandle(done[0]);
    CloseHandle(done[1]);
  }
}

// The last vertical blank whose callback raised its level and lowered it again.
std::atomic<uint32_t> g_raised_blank{0};

void RaisingVerticalBlankCallback(X86Context& ctx, uint8_t*) {
  const uint32_t blank = ReadGuest32(ReadGuest32(ctx.esp + 4));
  const uint32_t previous = Raise(ctx);
  g_raised_blank.store(blank);
  Lower(ctx, previous);
  ctx.esp += 8;
}

// A game thread raises its level, waits for the vertical-blank event as the
// game paces its frames, and, still raised, makes a Direct3D call that
// blocks, again and again: the callback of a later blank, which raises its
// own level, runs meanwhile.
TEST_F(D3DDispatchLevel, TheVerticalBlankCallbackRaisesWhileAGameThreadIsRaised) {
  WriteGuest32(device::Address + device::VblankCallback, x86_register_callback(RaisingVerticalBlankCallback));
  const uint32_t timeout = kernel::AllocatePool(8, 16);
  const int64_t relative = -int64_t(kBound / std::chrono::nanoseconds(100));
  WriteGuest32(timeout, uint32_t(relative));
  WriteGuest32(timeout + 4, uint32_t(uint64_t(relative) >> 32));
  const struct Case {
    const char* what;
    Override call;
  } cases[] = {{"Swap", sub_004B9740}, {"BlockUntilIdle", sub_FFFF005A}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool blanked = false, called_back = false;
    support::OnKernelThread("raised presenter", [&](X86Context& ctx) {
      const auto end = std::chrono::steady_clock::now() + kBound;
      const uint32_t previous = Raise(ctx);
      const uint32_t count = ReadGuest32(device::Address + device::VblankCount);
      while (ReadGuest32(device::Address + device::VblankCount) == count && std::chrono::steady_clock::now() < end) {
        const uint32_t args[] = {device::Address + device::VblankEvent, 0, 0, 0, timeout};
        support::CallThunk(ctx, kKeWaitForSingleObject, args, 5, kReturn);
      }
      const uint32_t blank = ReadGuest32(device::Address + device::VblankCount);
      blanked = blank != count;
      const uint32_t later = blank + 1;
      while (g_raised_blank.load() < later && std::chrono::steady_clock::now() < end)
        support::CallFunction(ctx, c.call, nullptr, 0, kReturn);
      called_back = g_raised_blank.load() >= later;
      Lower(ctx, previous);
    });
    EXPECT_TRUE(blanked) << "the wait for the vertical-blank event returned";
    EXPECT_TRUE(called_back) << "a later blank's callback raised its level while the caller was raised";
  }
  WriteGuest32(device::Address + device::VblankCallback, 0);
}

}  // namespace
