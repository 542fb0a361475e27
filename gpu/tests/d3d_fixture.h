#pragma once
// The device the Direct3D override tests share: made once by the creation
// override on the shared guest world, with the render-thread wrapper around
// the recording renderer in place of a real one; and calls of overrides the
// way the game's code makes them (stack arguments, registers, the pop).
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "gpu/d3d_device.h"
#include "gpu/draw_state.h"
#include "gpu/tests/recording_backend.h"
#include "gpu/threaded.h"
#include "host/settings.h"
#include "kernel/memory.h"
#include "runtime/x86.h"
#include "tests/runtime/guest_environment.h"

#undef DrawState  // the Win32 macro would rename gpu::DrawState

extern "C" void sub_004B85F0(X86Context& ctx, uint8_t* base);  // Direct3D_CreateDevice

namespace d3dtest {

using Override = void (*)(X86Context&, uint8_t*);

constexpr uint32_t kInvalidCall = 0x8876086C;
constexpr uint32_t kReturn = 0x0001102E;

inline gpu::test::RecordingBackend* g_inner = nullptr;

struct Result {
  uint32_t eax;
  uint32_t popped;
};

// Registers the call passes besides the stack.
struct Registers {
  uint32_t eax = 0, ecx = 0, edx = 0, ebx = 0, esi = 0;
};

inline Result CallWith(Override function, std::initializer_list<uint32_t> args, const Registers& in) {
  X86Context ctx = test::FreshContext();
  const uint32_t top = ctx.esp;
  for (auto it = std::rbegin(args); it != std::rend(args); ++it) {
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, *it);
  }
  ctx.esp -= 4;
  kernel::WriteGuest32(ctx.esp, kReturn);
  const uint32_t entry = ctx.esp;
  ctx.eax = in.eax;
  ctx.ecx = in.ecx;
  ctx.edx = in.edx;
  ctx.ebx = in.ebx;
  ctx.esi = in.esi;
  function(ctx, kernel::GuestBase);
  EXPECT_LE(ctx.esp, top + 4);
  return {ctx.eax, ctx.esp - entry};
}

inline Result Call(Override function, std::initializer_list<uint32_t> args, uint32_t ecx = 0) {
  return CallWith(function, args, {0, ecx});
}

inline uint32_t Parameters(uint32_t width, uint32_t height, uint32_t backFormat, uint32_t backCount,
                           uint32_t multisample, uint32_t autoDepth, uint32_t depthFormat) {
  const uint32_t p = kernel::AllocatePool(64, 16);
  kernel::WriteGuest32(p + 0, width);
  kernel::WriteGuest32(p + 4, height);
  kernel::WriteGuest32(p + 8, backFormat);
  kernel::WriteGuest32(p + 12, backCount);
  kernel::WriteGuest32(p + 16, multisample);
  kernel::WriteGuest32(p + 32, autoDepth);
  kernel::WriteGuest32(p + 36, depthFormat);
  return p;
}

inline float Float(uint32_t address) {
  const uint32_t bits = kernel::ReadGuest32(address);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
inline uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

class D3DDevice : public ::testing::Test {
 public:
  // Once per program: every suite of these tests shares the one device.
  static void SetUpTestSuite() {
    if (g_inner) return;
    // The title's device block and state arrays, and the sample's draw
    // block with the render-state to method table.
    uint32_t base = 0x004C3000, size = 0x5000;
    ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
    base = 0x004F0000, size = 0x2000;
    ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
    GetSettings().fps_cap = 1;
    g_inner = new gpu::test::RecordingBackend;
    gpu::CurrentBackend = gpu::MakeThreadedNoFallback(std::unique_ptr<gpu::Backend>(g_inner));
    const uint32_t out = kernel::AllocatePool(4, 16);
    ASSERT_EQ(Call(sub_004B85F0, {Parameters(0, 0, 0x07, 5, 0x21, 1, 0x2C)}, out).eax, 0u);
    EXPECT_EQ(kernel::ReadGuest32(out), gpu::device::Address);
  }
  // The wrapper compares only the state blocks the writers mark; here it also
  // looks for changes nobody marked, and each test ends without one.
  void SetUp() override { gpu::StateWriteCheck = 1; }
  void TearDown() override {
    EXPECT_EQ(gpu::UnmarkedStateWrites, 0u) << "a writer of the draw state did not mark its write";
    gpu::UnmarkedStateWrites = 0;
  }
  static void Flush() { static_cast<gpu::Threaded*>(gpu::CurrentBackend.get())->Flush(); }
  // The calls the renderer received from index `from` on.
  static std::vector<gpu::test::Call> CallsSince(size_t from) {
    Flush();
    std::vector<gpu::test::Call> calls = g_inner->Calls();
    calls.erase(calls.begin(), calls.begin() + std::min(from, calls.size()));
    return calls;
  }
  static size_t CallCount() {
    Flush();
    return g_inner->Calls().size();
  }
};

}  // namespace d3dtest
