// The Direct3D device overrides, called the way the game's code calls them,
// with the render-thread wrapper around the recording renderer in place of
// a real one: device block, surfaces, swap, getters, gamma, raster status,
// display persistence, the vertical blank, and wild guest pointers.
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <thread>
#include <vector>

#include "gpu/d3d_device.h"
#include "gpu/tests/d3d_fixture.h"
#include "gpu/device_rules.h"
#include "gpu/push_buffer.h"
#include "gpu/tests/recording_backend.h"
#include "gpu/threaded.h"
#include "host/settings.h"
#include "kernel/boot.h"
#include "kernel/memory.h"
#include "kernel/relaunch.h"
#include "runtime/runtime.h"
#include "runtime/x86.h"
#include "tests/runtime/guest_environment.h"
#include "tests/support/guest_setup.h"

extern "C" {
// The overrides take their arguments from the guest stack and remove them before returning. The
// tests therefore check the bytes popped: 4 for the return address plus 4 for each argument, so 4
// for a swap, 8 for a reset and 12 for a call with two arguments.
void sub_FFFFFE08(X86Context& ctx, uint8_t* base);  // D3DDevice_Reset
void sub_004B9740(X86Context& ctx, uint8_t* base);  // D3DDevice_Swap
void sub_FFFF0029(X86Context& ctx, uint8_t* base);  // D3DDevice_PersistDisplay
void sub_FFFF002C(X86Context& ctx, uint8_t* base);  // D3DDevice_SetGammaRamp
void sub_FFFFFE07(X86Context& ctx, uint8_t* base);  // D3DDevice_GetRasterStatus
void sub_FFFF001E(X86Context& ctx, uint8_t* base);  // D3DDevice_GetBackBuffer2
void sub_FFFF0020(X86Context& ctx, uint8_t* base);  // D3DDevice_GetRenderTarget2
void sub_FFFF001F(X86Context& ctx, uint8_t* base);  // D3DDevice_GetDepthStencilSurface2
void sub_FFFF0021(X86Context& ctx, uint8_t* base);  // D3D_DescribeSurfaceMemory
}

namespace {

using namespace d3dtest;
using kernel::ReadGuest32;
using kernel::WriteGuest32;
namespace device = gpu::device;

// The body makes no device itself: it reads what creation has already left in guest memory, in the
// swap chain and in the current draw state, which have to agree with one another.
TEST_F(D3DDevice, CreationFillsTheDeviceBlockAndMakesTheSurfaces) {
  EXPECT_EQ(ReadGuest32(device::GlobalPointer), device::Address);
  const uint32_t put = ReadGuest32(device::Address + device::Put);
  EXPECT_EQ(put, gpu::PushBuffer.base);
  EXPECT_EQ(ReadGuest32(device::Address + device::Threshold), put + 0x10000 - 4096);
  EXPECT_EQ(ReadGuest32(device::Address + device::Word0794), device::Word0794Value);
  // The mask leaves out bits 16 and 22. Bit 22 must be set, as the next check says, while bit 16
  // may have either value.
  EXPECT_EQ(ReadGuest32(device::Address + device::DisplayFlags) & 0xFFBEFFFF, 0u);
  EXPECT_EQ(ReadGuest32(device::Address + device::DisplayFlags) & 0x00400000, 0x00400000u);
  // The ramp is three tables of 256 bytes in a row, each starting as the identity. Offset 263 is
  // entry 7 of the second table, offset 767 the last entry of the third.
  for (uint32_t i : {0u, 100u, 255u, 256u + 7, 512u + 255})
    EXPECT_EQ(kernel::GuestBase[device::Address + device::GammaRamp0 + i], i & 255) << i;
  EXPECT_EQ(ReadGuest32(device::Address + device::VblankEvent), 0x00040000u);

  // Width and height 0 give 640 x 480; five back buffers give three surfaces.
  ASSERT_EQ(gpu::SwapChain.count, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t h = gpu::SwapChain.headers[i];
    EXPECT_EQ(ReadGuest32(h + 0), 0x000D0001u);
    EXPECT_EQ(ReadGuest32(h + 12), (0x1Eu << 8) | 0x10021);
    // The size word holds width - 1, then height - 1 from bit 12, then pitch / 64 - 1 in the top
    // byte. 39 stands for 40 * 64 = 2560 bytes, which is 640 pixels of 4 bytes.
    EXPECT_EQ(ReadGuest32(h + 16), 639u | 479u << 12 | 39u << 24);
  }
  const uint32_t depth = gpu::SwapChain.depth;
  EXPECT_EQ(ReadGuest32(depth + 12), (0x30u << 8) | 0x10021) << "0x2C becomes its linear form";
  EXPECT_EQ(ReadGuest32(depth + 16) >> 24, 19u) << "16-bit depth: pitch 1280";
  EXPECT_EQ(Float(device::Address + device::LargestDepth), 65535.0f);
  // Header 0 is the front buffer and header 1 the back buffer, so drawing starts in header 1.
  EXPECT_EQ(ReadGuest32(device::Address + device::RenderTarget), gpu::SwapChain.headers[1]);
  EXPECT_EQ(ReadGuest32(device::Address + device::BackBufferA), gpu::SwapChain.headers[1]);
  EXPECT_EQ(ReadGuest32(device::Address + device::DepthStencil), depth);
  EXPECT_EQ(ReadGuest32(device::Address + device::DepthStencilCopy), depth);
  EXPECT_EQ(ReadGuest32(device::Address + device::Viewport + 8), 640u);
  EXPECT_EQ(Float(device::Address + device::Viewport + 20), 1.0f);
  // Supersampling is kept apart from the guest's surfaces: their headers and the viewport still
  // say 640 wide.
  EXPECT_EQ(gpu::SuperSampleScale.x, 2u);
  EXPECT_EQ(gpu::SuperSampleScale.y, 1u);
  EXPECT_EQ(gpu::CurrentDrawState.target.header, gpu::SwapChain.headers[1]);
  EXPECT_EQ(gpu::CurrentDrawState.depthScale, 65535.0f);
  // The constants follow the surfaces too: 320 is half the width of 640, and 65535 is the largest
  // value of the 16-bit depth buffer.
  EXPECT_EQ(gpu::CurrentDrawState.constants[58][0], 320.0f);
  EXPECT_EQ(gpu::CurrentDrawState.constants[58][2], 65535.0f);
}

// These values are what creation settled on after filling in the size and limiting the buffer
// count: 640 x 480 with two back buffers and a front one. That is why the reset finds nothing to
// rebuild.
TEST_F(D3DDevice, ResetWithTheSameParametersKeepsTheSurfacesAndClears) {
  const uint32_t front = gpu::SwapChain.headers[0];
  // The data word is compared as well as the header address, because memory can change under a
  // header that stays where it is.
  const uint32_t data = ReadGuest32(front + 4);
  const Result reset = Call(sub_FFFFFE08, {Parameters(640, 480, 0x07, 2, 0x21, 1, 0x2C)});
  EXPECT_EQ(reset.eax, 0u);
  EXPECT_EQ(reset.popped, 8u);
  EXPECT_EQ(gpu::SwapChain.headers[0], front);
  EXPECT_EQ(ReadGuest32(front + 4), data);
  // The renderer is called from the render thread, so its record is complete only after a flush.
  Flush();
  const std::vector<gpu::test::Call> calls = g_inner->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "Clear");
  EXPECT_EQ(calls.back().b, 3u);
  EXPECT_EQ(calls.back().e, 1.0f);
}

// The game keeps pointers to the headers, so a swap leaves those in place and moves only their
// data words: header 1 gets the memory of header 0, header 2 that of header 1, and header 0 that
// of header 2.
TEST_F(D3DDevice, SwapRotatesTheSurfacesMemoryAndPresentsTheBackBuffer) {
  uint32_t data[3];
  for (uint32_t i = 0; i < 3; ++i) data[i] = ReadGuest32(gpu::SwapChain.headers[i] + 4);
  const uint32_t before = ReadGuest32(device::Address + device::SwapCounter);
  const Result swap = Call(sub_004B9740, {});
  EXPECT_EQ(swap.eax, before + 1);
  EXPECT_EQ(swap.popped, 4u);
  EXPECT_EQ(ReadGuest32(gpu::SwapChain.headers[1] + 4), data[0]);
  EXPECT_EQ(ReadGuest32(gpu::SwapChain.headers[2] + 4), data[1]);
  EXPECT_EQ(ReadGuest32(gpu::SwapChain.headers[0] + 4), data[2]);
  // The draw state holds its own copy of the target's address. If it did not follow the swap, the
  // next frame would be drawn into the buffer just presented.
  EXPECT_EQ(gpu::CurrentDrawState.target.data, data[0]);
  Flush();
  // The last present: the title thread's wait for a frame slot comes after
  // it is recorded and may reach the renderer before or after it.
  const std::vector<gpu::test::Call> calls = g_inner->Calls();
  const auto present = std::find_if(calls.rbegin(), calls.rend(), [](const gpu::test::Call& call) {
    return call.op != "WaitFrameSlot";
  });
  ASSERT_NE(present, calls.rend());
  EXPECT_EQ(present->op, "Present");
  EXPECT_EQ(present->first.data, data[1]) << "the back buffer as it was before the swap";

  // A pending gamma ramp of the current swap parity goes to the renderer.
  const uint32_t p = (before + 1) & 1;
  // The second swap picks the flag by the count the first one returned. If that was 1, the flag at
  // RampPending0 + 4 is the one taken, and it is cleared so that the ramp is sent once.
  WriteGuest32(device::Address + device::RampPending0 + 4 * p, 1);
  Call(sub_004B9740, {});
  EXPECT_EQ(ReadGuest32(device::Address + device::RampPending0 + 4 * p), 0u);
  Flush();
  bool gamma = false;
  for (const gpu::test::Call& call : g_inner->Calls()) gamma |= call.op == "SetGammaRamp";
  EXPECT_TRUE(gamma);
}

// Index -1 means the front buffer and 0 the first back buffer; an index past the end, such as 7,
// gives the last one.
TEST_F(D3DDevice, GettersAddAReference) {
  struct Case {
    Override function;
    int32_t index;
    uint32_t expected;
    uint32_t popped;
  } cases[] = {
      {sub_FFFF001E, -1, gpu::SwapChain.headers[0], 8},
      {sub_FFFF001E, 0, gpu::SwapChain.headers[1], 8},
      {sub_FFFF001E, 1, gpu::SwapChain.headers[2], 8},
      {sub_FFFF001E, 7, gpu::SwapChain.headers[2], 8},
      {sub_FFFF0020, 0, ReadGuest32(device::Address + device::RenderTarget), 4},
      {sub_FFFF001F, 0, gpu::SwapChain.depth, 4},
  };
  for (const Case& c : cases) {
    // The low 16 bits of a header's first word are its reference count. It is read anew for each
    // case, since several cases return the same surface and raise its count further.
    const uint32_t count = ReadGuest32(c.expected) & 0xFFFF;
    const Result r = c.popped == 8 ? Call(c.function, {uint32_t(c.index)}) : Call(c.function, {});
    EXPECT_EQ(r.eax, c.expected);
    EXPECT_EQ(r.popped, c.popped);
    EXPECT_EQ(ReadGuest32(c.expected) & 0xFFFF, count + 1);
  }
}

TEST_F(D3DDevice, DescribeSurfaceMemory) {
  const uint32_t out = kernel::AllocatePool(24, 16);
  for (uint32_t which : {0u, 1u, 2u}) {
    // The fill makes sure that a zero found afterwards was written by the call, above all for kind
    // 2, which has no surface and must still clear the fields checked here.
    std::memset(kernel::GuestBase + out, 0xEE, 24);
    const Result r = Call(sub_FFFF0021, {which, out});
    EXPECT_EQ(r.popped, 12u);
    const uint32_t header = which == 0 ? gpu::SwapChain.headers[1] : which == 1 ? gpu::SwapChain.depth : 0;
    const uint32_t pitch = which == 0 ? 2560 : 1280;
    EXPECT_EQ(ReadGuest32(out + 0), 0u);
    // The header stores a physical address, but the game is given the virtual one it can read
    // through.
    EXPECT_EQ(ReadGuest32(out + 4), header ? kernel::PhysicalToVirtual(ReadGuest32(header + 4)) : 0u);
    EXPECT_EQ(ReadGuest32(out + 8), header ? 480 * pitch : 0u);
    EXPECT_EQ(ReadGuest32(out + 12), header ? pitch : 0u);
    EXPECT_EQ(ReadGuest32(out + 20), 0u);
  }
}

TEST_F(D3DDevice, GammaRampGoesToBothGuestRampsAndTheRenderer) {
  const uint32_t ramp = kernel::AllocatePool(768, 16);
  // An inverted ramp cannot be mistaken for the identity set at creation: entry 1 becomes 254 and
  // entry 767 becomes 0.
  for (uint32_t i = 0; i < 768; ++i) kernel::GuestBase[ramp + i] = uint8_t(255 - (i & 255));
  const Result r = Call(sub_FFFF002C, {0, ramp});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 12u);
  EXPECT_EQ(kernel::GuestBase[device::Address + device::GammaRamp0 + 1], 254);
  EXPECT_EQ(kernel::GuestBase[device::Address + device::GammaRamp1 + 767], 0);
  Flush();
  const gpu::test::Call last = g_inner->Calls().back();
  EXPECT_EQ(last.op, "SetGammaRamp");
  EXPECT_EQ(last.data[0], 255);
}

TEST_F(D3DDevice, RasterStatusStaysInsideTheFrame) {
  const uint32_t out = kernel::AllocatePool(8, 16);
  for (int i = 0; i < 20; ++i) {
    const Result r = Call(sub_FFFFFE07, {out});
    EXPECT_EQ(r.popped, 8u);
    const uint32_t in_vblank = ReadGuest32(out), line = ReadGuest32(out + 4);
    EXPECT_LE(in_vblank, 1u);
    EXPECT_LT(line, 480u);
    // The calls fall at arbitrary times and may all miss the blank, so this only checks what must
    // hold whenever one hits it. The exact times are tested in RasterStatusAndSurfaceBytes.
    if (in_vblank) {
      EXPECT_EQ(line, 0u);
    }
  }
}

TEST_F(D3DDevice, PersistDisplayWritesTheFrontBuffer) {
  const uint32_t front = gpu::SwapChain.headers[0];
  const uint32_t pixels = kernel::PhysicalToVirtual(ReadGuest32(front + 4));
  std::memset(kernel::GuestBase + pixels, 0x42, 640 * 4 * 480);
  kernel::SetDisplayNote("");
  ASSERT_EQ(Call(sub_FFFF0029, {}).popped, 4u);
  const std::filesystem::path file = kernel::DisplayFilePath();
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Windows does not delete a file that is still open this way, so the stream is closed first.
  in.close();
  std::filesystem::remove(file);
  ASSERT_EQ(bytes.size(), 28u + 640 * 4 * 480);
  // Seven words come before the pixels. Words 1 to 3 repeat the front buffer's first, format and
  // size words, and word 4 is the number of pixel bytes, 1228800.
  uint32_t header[7];
  std::memcpy(header, bytes.data(), 28);
  EXPECT_EQ(header[0], 0x50535044u);
  EXPECT_EQ(header[1], ReadGuest32(front));
  EXPECT_EQ(header[2], ReadGuest32(front + 12));
  EXPECT_EQ(header[3], ReadGuest32(front + 16));
  EXPECT_EQ(header[4], 640u * 4 * 480);
  EXPECT_EQ(header[6], 0u);
  EXPECT_EQ(bytes[28], 0x42);
}

// Atomic because the callback runs on another thread while the test sleeps.
std::atomic<uint32_t> g_callbacks{0};
std::atomic<uint32_t> g_callback_count{0};

TEST_F(D3DDevice, TheVerticalBlankCountsAndCallsTheCallback) {
  const uint32_t callback = x86_register_callback([](X86Context& ctx, uint8_t* base) {
    // On entry esp points at the return address, and the argument above it is the address of a
    // block whose first word is the blank count. The callback pops both, hence the 8 below.
    const uint32_t block = ReadGuest32(ctx.esp + 4);
    g_callback_count.store(ReadGuest32(block));
    g_callbacks.fetch_add(1);
    ctx.esp += 8;
  });
  WriteGuest32(device::Address + device::VblankCallback, callback);
  const uint32_t count = ReadGuest32(device::Address + device::VblankCount);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  WriteGuest32(device::Address + device::VblankCallback, 0);
  const uint32_t later = ReadGuest32(device::Address + device::VblankCount);
  // 100 ms hold six blanks at 60 Hz; the bounds of 3 and 9 leave room for uneven scheduling.
  EXPECT_GE(later - count, 3u) << "60 Hz with fps_cap 1";
  EXPECT_LE(later - count, 9u);
  EXPECT_GE(g_callbacks.load(), 3u);
  EXPECT_GT(g_callback_count.load(), count);
}

// A second device creation walks what the game pushed up to put, and no
// further: the words behind put are stale.
TEST_F(D3DDevice, ASecondCreationWalksOnlyToPut) {
  const uint32_t put = ReadGuest32(device::Address + device::Put);
  // A command word has its count of data words from bit 18 and the method below: here one word, 5,
  // for method 0x1E24. Put then moves 8 bytes, past both words.
  WriteGuest32(put, 1u << 18 | 0x1E24);
  WriteGuest32(put + 4, 5);
  WriteGuest32(device::Address + device::Put, put + 8);
  WriteGuest32(put + 8, 1u << 18 | 0x1E24);  // stale, behind put
  WriteGuest32(put + 12, 9);
  const uint32_t out = kernel::AllocatePool(4, 16);
  ASSERT_EQ(Call(sub_004B85F0, {Parameters(0, 0, 0x07, 5, 0x21, 1, 0x2C)}, out).eax, 0u);
  // Walking on past put would have left 9 here.
  EXPECT_EQ(gpu::Walker.shadow[0x1E24 / 4], 5u);
  EXPECT_EQ(ReadGuest32(device::Address + device::Put), gpu::PushBuffer.base);
}

TEST_F(D3DDevice, WildGuestPointersFailTheCall) {
  constexpr uint32_t kWild = 0x60000000;
  EXPECT_EQ(Call(sub_004B85F0, {kWild}).eax, kInvalidCall);
  // Here the parameters are good and only the address for the result is wild, so both pointers
  // have to be checked.
  EXPECT_EQ(Call(sub_004B85F0, {Parameters(0, 0, 7, 1, 0, 0, 0)}, kWild).eax, kInvalidCall);
  EXPECT_EQ(Call(sub_FFFFFE08, {kWild}).eax, kInvalidCall);
  EXPECT_EQ(Call(sub_FFFF002C, {0, kWild}).eax, kInvalidCall);
  EXPECT_EQ(Call(sub_FFFFFE07, {kWild}).eax, kInvalidCall);
  const Result r = Call(sub_FFFF0021, {0, kWild});
  EXPECT_EQ(r.eax, kInvalidCall);
  // A failed call must still pop its arguments, or the caller's stack would be out of step.
  EXPECT_EQ(r.popped, 12u);
}

// The sample title's own Direct3D library: device, gamma ramp, frames paced
// by the vertical blank, the kept display.
TEST_F(D3DDevice, TheSampleLibraryPresentsFramesPacedByTheVerticalBlank) {
  const uint32_t routine = support::RegisterRoutine(GetModuleHandleW(L"Varnix.dll"), "D3dRun");
  ASSERT_NE(routine, 0u);
  // Setting up the device has already recorded calls, so only those from this index on are
  // counted.
  const size_t before = g_inner->Calls().size();
  uint32_t swaps = 0;
  const auto start = std::chrono::steady_clock::now();
  support::OnKernelThread("sample d3d", [&](X86Context& ctx) {
    const uint32_t frames = 6;
    swaps = x86_call(ctx, routine, &frames, 1);
  });
  // Six whole periods take 100 ms. The lower bound leaves slack, for instance for a first swap
  // that comes late in a period.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60)) << "six periods at 60 Hz";
  EXPECT_EQ(swaps, 6u);
  EXPECT_GT(ReadGuest32(device::Address + device::Put), gpu::PushBuffer.base) << "commands were pushed";
  Flush();
  const std::vector<gpu::test::Call> calls = g_inner->Calls();
  size_t presents = 0, ramps = 0;
  for (size_t i = before; i < calls.size(); ++i) {
    presents += calls[i].op == "Present";
    ramps += calls[i].op == "SetGammaRamp";
  }
  EXPECT_EQ(presents, 6u);
  EXPECT_EQ(ramps, 1u);
  const std::filesystem::path kept = kernel::DisplayFilePath();
  EXPECT_EQ(std::filesystem::file_size(kept), 28u + 640 * 4 * 480);
  // The kept display is a real file on disk and would outlive the test.
  std::filesystem::remove(kept);
}

// --- platform-free rules ---------------------------------------------------

TEST(DeviceRules, VerticalBlankRate) {
  // 1 is a setting that means 60 Hz, not a rate. 0 gives the ceiling of 240, and other values are
  // held between 20 and 240, so 2 becomes 20 and 500 becomes 240.
  const uint32_t cases[][2] = {{0, 240}, {1, 60}, {2, 20}, {10, 20}, {20, 20}, {30, 30}, {144, 144}, {500, 240}};
  for (const auto& c : cases) EXPECT_EQ(gpu::VerticalBlankRate(c[0]), c[1]) << c[0];
}

TEST(DeviceRules, RasterStatusAndSurfaceBytes) {
  EXPECT_EQ(gpu::RasterStatusAt(480, 0).scanLine, 0u);
  EXPECT_EQ(gpu::RasterStatusAt(480, 0).inVBlank, 0u);
  // 525 lines in 16667 us: line 480 starts at 15238 us.
  EXPECT_EQ(gpu::RasterStatusAt(480, 15237).inVBlank, 0u);
  EXPECT_EQ(gpu::RasterStatusAt(480, 15240).inVBlank, 1u);
  EXPECT_EQ(gpu::RasterStatusAt(480, 16667 + 10).scanLine, 0u);
  // The bytes come from the packed size word: (479 + 1) rows of (39 + 1) * 64 = 2560 bytes.
  EXPECT_EQ(gpu::SurfaceBytes(639u | 479u << 12 | 39u << 24), 480u * 2560);
}

}  // namespace
