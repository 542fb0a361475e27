// The draw overrides as the game calls them: draws from bound buffers,
// user-pointer draws, immediate mode between Begin and End, the clear, the
// push-buffer resets and the pushed command blocks, on the shared device
// with the recording renderer.
#include <gtest/gtest.h>

#include <process.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/d3d_device.h"
#include "gpu/draw_state.h"
#include "gpu/host_limits.h"
#include "gpu/immediate.h"
#include "gpu/tests/d3d_fixture.h"
#include "kernel/memory.h"
#include "tests/support/log_text.h"
#include "tests/support/temporary_log.h"

extern "C" {
void sub_FFFF0018(X86Context& ctx, uint8_t* base);  // D3DDevice_DrawVertices
void sub_FFFF0017(X86Context& ctx, uint8_t* base);  // D3DDevice_DrawIndexedVertices
void sub_FFFF0019(X86Context& ctx, uint8_t* base);  // D3DDevice_DrawVerticesUP
void sub_FFFFFE0C(X86Context& ctx, uint8_t* base);  // D3DDevice_DrawIndexedVerticesUP
void sub_004B9A40(X86Context& ctx, uint8_t* base);  // D3DDevice_Clear
void sub_FFFF000F(X86Context& ctx, uint8_t* base);  // D3DDevice_Begin
void sub_FFFF001B(X86Context& ctx, uint8_t* base);  // D3DDevice_End
void sub_FFFF0010(X86Context& ctx, uint8_t* base);  // D3DDevice_BeginPush
void sub_FFFF001C(X86Context& ctx, uint8_t* base);  // D3DDevice_EndPush
void sub_FFFFFE09(X86Context& ctx, uint8_t* base);  // D3DDevice_RunPushBuffer
void sub_004B5D70(X86Context& ctx, uint8_t* base);  // D3D_KickOff
void sub_004B6070(X86Context& ctx, uint8_t* base);  // D3DDevice_KickPushBuffer
void sub_FFFF0028(X86Context& ctx, uint8_t* base);  // MakeSpace
void sub_004B5EE0(X86Context& ctx, uint8_t* base);  // MakeRequestedSpace
}

namespace {

using namespace d3dtest;
using kernel::ReadGuest32;
using kernel::WriteGuest32;
namespace device = gpu::device;

constexpr uint32_t kPut = device::Address + device::Put;

// Appends one method header and its words at `put`, as the game's library does.
void PushAtPut(uint32_t method, std::initializer_list<uint32_t> words, bool same = false) {
  uint32_t put = ReadGuest32(kPut);
  WriteGuest32(put, uint32_t(words.size()) << 18 | method | (same ? 0x40000000u : 0));
  for (uint32_t w : words) WriteGuest32(put += 4, w);
  WriteGuest32(kPut, put + 4);
}

// Words written at `at`, one method header each; returns the end.
uint32_t WriteBlock(uint32_t at, std::initializer_list<std::initializer_list<uint32_t>> commands) {
  for (const auto& command : commands) {
    const uint32_t* w = command.begin();
    WriteGuest32(at, uint32_t(command.size() - 1) << 18 | w[0]);
    for (size_t i = 1; i < command.size(); ++i) WriteGuest32(at += 4, w[i]);
    at += 4;
  }
  return at;
}

std::vector<gpu::test::Call> Draws(const std::vector<gpu::test::Call>& calls) {
  std::vector<gpu::test::Call> draws;
  for (const auto& c : calls)
    if (c.op == "Draw") draws.push_back(c);
  return draws;
}

class D3DDraws : public D3DDevice {};

// A log of this process in a temporary folder, for the tests that read it.
const auto* const g_log_environment = ::testing::AddGlobalTestEnvironment(new TemporaryLog("d3d-draws"));

TEST_F(D3DDraws, DrawsFromBoundBuffersWalkFirstAndPopTheirArguments) {
  PushAtPut(0x1E20, {0x12345678});  // a register word pushed before the draw
  const size_t before = CallCount();
  EXPECT_EQ(Call(sub_FFFF0018, {5, 3, 6}).popped, 16u);
  EXPECT_EQ(gpu::CurrentDrawState.kelvin[0x1E20 / 4], 0x12345678u) << "walked before the draw";
  const uint32_t indices = kernel::AllocatePool(8, 16);
  WriteGuest32(indices, 0x00010000);
  WriteGuest32(indices + 4, 0x00030002);
  EXPECT_EQ(Call(sub_FFFF0017, {4, 4, indices}).popped, 16u);
  EXPECT_EQ(Call(sub_FFFF0017, {4, 4, 0x60000000}).popped, 16u) << "indices outside guest memory";
  EXPECT_EQ(Call(sub_FFFF0018, {5, 0, 0}).popped, 16u) << "nothing to draw";
  const auto draws = Draws(CallsSince(before));
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].a, 5u);
  EXPECT_EQ(draws[0].b, 3u);
  EXPECT_EQ(draws[0].c, 6u);
  EXPECT_EQ(draws[0].d, 0u);
  EXPECT_EQ(draws[1].a, 4u);
  EXPECT_EQ(draws[1].d, 1u);
  ASSERT_EQ(draws[1].data.size(), 8u);
  EXPECT_EQ(draws[1].data[6], 3);
}

TEST_F(D3DDraws, UserPointerDrawsCopyTheirVerticesIntoTheRing) {
  // Indices {0, 9, 3}: ten vertices of 8 bytes are copied.
  const uint32_t data = kernel::AllocatePool(80, 16);
  for (uint32_t i = 0; i < 20; ++i) WriteGuest32(data + 4 * i, 0xA0000000u + i);
  const uint32_t indices = kernel::AllocatePool(8, 16);
  WriteGuest32(indices, 0x00090000);
  WriteGuest32(indices + 4, 3);
  std::vector<uint32_t> seen;
  uint32_t streamHeader = 0, stride = 0;
  g_inner->inspect = [&](const gpu::DrawState& state) {
    streamHeader = state.streams[0].header;
    stride = state.streams[0].stride;
    const uint32_t at = kernel::PhysicalToVirtual(ReadGuest32(streamHeader + 4));
    seen.assign(20, 0);
    std::memcpy(seen.data(), kernel::GuestBase + at, 80);
  };
  const size_t before = CallCount();
  EXPECT_EQ(Call(sub_FFFFFE0C, {5, 3, indices, data, 8}).popped, 24u);
  Flush();
  g_inner->inspect = nullptr;
  EXPECT_NE(streamHeader, 0u) << "the ring's header (as the renderer's snapshot)";
  EXPECT_EQ(stride, 8u);
  ASSERT_EQ(seen.size(), 20u);
  EXPECT_EQ(seen[19], 0xA0000013u) << "the tenth vertex was copied";
  EXPECT_EQ(gpu::CurrentDrawState.streams[0].header, 0u) << "stream 0 restored";

  // Stride 0, a wild pointer and a count of billions draw nothing.
  EXPECT_EQ(Call(sub_FFFF0019, {5, 3, data, 0}).popped, 20u);
  EXPECT_EQ(Call(sub_FFFF0019, {5, 3, 0x60000000, 16}).popped, 20u);
  EXPECT_EQ(Call(sub_FFFF0019, {5, 0xC0000000, data, 16}).popped, 20u);
  EXPECT_EQ(Call(sub_FFFF0019, {5, 3, data, 16}).popped, 20u);
  const auto draws = Draws(CallsSince(before));
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].c, 3u);
  EXPECT_EQ(draws[0].d, 1u);
  EXPECT_EQ(draws[1].c, 3u);
  EXPECT_EQ(draws[1].d, 0u);
}

TEST_F(D3DDraws, ClearPassesItsRectanglesOrTheWholeTarget) {
  const uint32_t rects = kernel::AllocatePool(32, 16);
  for (uint32_t i = 0; i < 8; ++i) WriteGuest32(rects + 4 * i, i + 1);
  const size_t before = CallCount();
  EXPECT_EQ(Call(sub_004B9A40, {2, rects, 0xF3, 0xFF102030, Bits(0.5f), 7}).popped, 28u);
  EXPECT_EQ(Call(sub_004B9A40, {0, rects, 0x01, 0, Bits(1.0f), 0}).popped, 28u);
  EXPECT_EQ(Call(sub_004B9A40, {4, 0x60000000, 0x01, 0, Bits(1.0f), 0}).popped, 28u);
  const auto calls = CallsSince(before);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "Clear");
  EXPECT_EQ(calls[0].a, 2u);
  EXPECT_EQ(calls[0].b, 0xF3u);
  EXPECT_EQ(calls[0].c, 0xFF102030u);
  EXPECT_EQ(calls[0].d, 7u);
  EXPECT_EQ(calls[0].e, 0.5f);
  ASSERT_EQ(calls[0].data.size(), 32u);
  EXPECT_EQ(calls[0].data[28], 8);
  EXPECT_EQ(calls[1].a, 0u);
  EXPECT_TRUE(calls[1].data.empty());

  // A list longer than a clear takes is cut before it is copied.
  const uint32_t many = kernel::AllocatePool(16 * 5000, 16);
  const size_t beforeMany = CallCount();
  Call(sub_004B9A40, {5000, many, 0x01, 0, Bits(1.0f), 0});
  const auto cut = CallsSince(beforeMany);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].a, gpu::MaxGuestRects);
  EXPECT_EQ(cut[0].data.size(), 16u * gpu::MaxGuestRects);
  kernel::FreePool(many);
}

TEST_F(D3DDraws, ImmediateModeDrawsThePositionsPushedBetweenBeginAndEnd) {
  const uint32_t flags = device::Address + 8;
  EXPECT_EQ(Call(sub_FFFF000F, {5}).popped, 8u);
  EXPECT_EQ(ReadGuest32(flags) & 0x800, 0x800u);
  for (float x : {1.0f, 2.0f, 3.0f}) {
    PushAtPut(0x1A10, {Bits(0.25f), Bits(0.5f), Bits(0.75f), Bits(1.0f)});  // a colour for the next vertex
    PushAtPut(0x1500, {Bits(x), Bits(-x), Bits(0.5f)});
  }
  std::shared_ptr<gpu::VertexShader> shader;
  std::vector<float> first;
  g_inner->inspect = [&](const gpu::DrawState& state) {
    shader = state.vertexShader;
    const uint32_t at = kernel::PhysicalToVirtual(ReadGuest32(state.streams[0].header + 4));
    first.assign(8, 0);
    std::memcpy(first.data(), kernel::GuestBase + at, 32);
  };
  const size_t before = CallCount();
  EXPECT_EQ(Call(sub_FFFF001B, {}).popped, 4u);
  const auto draws = Draws(CallsSince(before));
  g_inner->inspect = nullptr;
  EXPECT_EQ(ReadGuest32(flags) & 0x1800, 0u);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].a, 5u);
  EXPECT_EQ(draws[0].c, 3u);
  ASSERT_TRUE(shader);
  EXPECT_EQ(shader->elements[0].type, 0x42u);
  EXPECT_EQ(shader->elements[1].offset, 16u);
  EXPECT_EQ(shader->streamStrides[0], 32u);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[1], -1.0f);
  EXPECT_EQ(first[3], 1.0f) << "w of a three-float position";
  EXPECT_EQ(first[6], 0.75f);
}

TEST_F(D3DDraws, PushResetsWalkAndEmptyTheBuffer) {
  PushAtPut(0x1E24, {0xCAFE});
  struct Case {
    Override function;
    std::initializer_list<uint32_t> args;
    uint32_t popped;
    bool returnsBase;
  } cases[] = {
      {sub_004B5D70, {1}, 8, false},
      {sub_004B6070, {}, 4, false},
      {sub_FFFF0028, {}, 4, true},
      {sub_004B5EE0, {1, 2}, 12, true},
  };
  for (const Case& c : cases) {
    PushAtPut(0x1E24, {c.popped});
    const uint32_t put = ReadGuest32(kPut);
    const Result r = Call(c.function, c.args);
    EXPECT_EQ(r.popped, c.popped);
    EXPECT_EQ(gpu::CurrentDrawState.kelvin[0x1E24 / 4], c.popped);
    EXPECT_EQ(r.eax, c.returnsBase ? gpu::PushBuffer.base : 0u);
    EXPECT_EQ(ReadGuest32(kPut), c.returnsBase ? gpu::PushBuffer.base : put);
  }
  EXPECT_EQ(ReadGuest32(device::Address + device::Threshold), gpu::PushBuffer.base + gpu::PushBuffer.size - 4096);
}

// BeginPush gives a block the buffer it asks for, however large; when
// contiguous memory cannot hold it, the largest buffer there is, with an
// error that the block will overrun it. Once the block has run, an outsized
// buffer goes back to contiguous memory.
TEST_F(D3DDraws, BeginPushGivesTheSizeAskedFor) {
  const uint32_t largestBefore = kernel::LargestFreeContiguous();
  const size_t failedBefore = Count(LogText(), "memory: contiguous allocation of");
  const Result large = Call(sub_FFFF0010, {0x500000});  // 20 MB
  EXPECT_EQ(large.eax, gpu::PushBuffer.base);
  EXPECT_GE(gpu::PushBuffer.size, 0x500000u * 4);
  EXPECT_EQ(ReadGuest32(device::Address + device::Threshold), gpu::PushBuffer.base + gpu::PushBuffer.size - 4096);
  Call(sub_FFFF001C, {large.eax});

  const Result huge = Call(sub_FFFF0010, {0x4000000});  // 256 MB, more than the console has
  EXPECT_EQ(huge.eax, gpu::PushBuffer.base);
  EXPECT_GE(gpu::PushBuffer.size, 0x500000u * 4);
  EXPECT_EQ(Count(LogText(), "memory: contiguous allocation of"), failedBefore)
      << "the largest block is asked of the allocator, not tried";
  const uint32_t larger = kernel::AllocateContiguous(gpu::PushBuffer.size + 4096, 0, 0xFFFFFFFF, 4096);
  EXPECT_EQ(larger, 0u) << "a larger buffer was to be had";
  if (larger != 0) kernel::FreeContiguous(larger);
  EXPECT_EQ(Count(LogText(), "] error: d3d: BeginPush of 67108864 words needs 268439552 bytes, more than contiguous "
                             "memory holds: the block will overrun the push buffer of " +
                                 std::to_string(gpu::PushBuffer.size) + " bytes\r\n"),
            1u)
      << LogText();
  Call(sub_FFFF001C, {huge.eax});
  Call(sub_FFFF0028, {});
  EXPECT_EQ(gpu::PushBuffer.size, 0x10000u) << "back to the buffer a device starts with";
  EXPECT_GE(kernel::LargestFreeContiguous() + 0x10000, largestBefore);
}

// With contiguous memory used up, every request for space finds no buffer:
// the game gets 0, and the line that says so is written only the first 8 times.
TEST_F(D3DDraws, APushBufferWithoutMemoryIsACountedError) {
  kernel::FreeContiguous(gpu::PushBuffer.base);
  gpu::PushBuffer = {};
  std::vector<uint32_t> taken;
  while (const uint32_t largest = kernel::LargestFreeContiguous())
    taken.push_back(kernel::AllocateContiguous(largest, 0, 0xFFFFFFFF, 4096));
  const std::string line = "] error: d3d: no contiguous memory for a push buffer of 65536 bytes\r\n";
  const size_t before = Count(LogText(), line);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Call(sub_FFFF0028, {}).eax, 0u);
  EXPECT_EQ(Count(LogText(), line) - before, 8u) << LogText();
  for (uint32_t block : taken) kernel::FreeContiguous(block);
  gpu::ResetPushBuffer(0x10000);
  EXPECT_NE(gpu::PushBuffer.base, 0u);
}

TEST_F(D3DDraws, PushedBlocksRunOnceOrManyTimes) {
  // A block of 0x8000 words needs a larger buffer.
  const Result begin = Call(sub_FFFF0010, {0x8000});
  EXPECT_EQ(begin.popped, 8u);
  EXPECT_EQ(begin.eax, gpu::PushBuffer.base);
  EXPECT_GE(gpu::PushBuffer.size, 0x20000u);
  const uint32_t end = WriteBlock(begin.eax, {{0x1E28, 0x77}, {0x17FC, 6}, {0x1810, 0x03000000}, {0x1810, 0x01000004},
                                             {0x17FC, 0}});
  const size_t before = CallCount();
  const Result done = Call(sub_FFFF001C, {end});
  EXPECT_EQ(done.eax, end);
  EXPECT_EQ(done.popped, 8u);
  EXPECT_EQ(gpu::CurrentDrawState.kelvin[0x1E28 / 4], 0x77u);
  EXPECT_EQ(ReadGuest32(kPut), gpu::PushBuffer.base);
  // An EndPush without a BeginPush runs nothing.
  Call(sub_FFFF001C, {end});

  // The same commands recorded once and run three times; the last word of a
  // recorded buffer is not run.
  const uint32_t recorded = kernel::AllocatePool(64, 16);
  const uint32_t last = WriteBlock(recorded, {{0x17FC, 5}, {0x1810, 0x02000010}, {0x17FC, 0}});
  WriteGuest32(last, 0x0004FFFF);
  const uint32_t header = kernel::AllocatePool(20, 16);
  WriteGuest32(header + 4, recorded);
  WriteGuest32(header + 12, last + 4 - recorded);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(sub_FFFFFE09, {header, 0}).popped, 12u);
  EXPECT_EQ(Call(sub_FFFFFE09, {0x60000000, 0}).popped, 12u) << "a wild header is skipped";
  const auto draws = Draws(CallsSince(before));
  ASSERT_EQ(draws.size(), 4u);
  EXPECT_EQ(draws[0].a, 6u);
  EXPECT_EQ(draws[0].b, 0u);
  EXPECT_EQ(draws[0].c, 6u) << "adjacent ranges join";
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(draws[i].a, 5u);
    EXPECT_EQ(draws[i].b, 0x10u);
    EXPECT_EQ(draws[i].c, 3u);
  }
}

}  // namespace
