/*
 * Checks how register writes are stored and flagged per 64-byte block in DirtyBlocks, that the
 * shared record starts zeroed, and the sizes and offsets of its plain fields.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "gpu/draw_state.h"

namespace gpu {
namespace {

TEST(DrawState, RegisterWritesMarkTheirBlock) {
  auto state = std::make_unique<DrawState>();
  // DirtyBlocks is shared by the whole program, so it is cleared before the writes and again at
  // the end.
  DirtyBlocks[0] = DirtyBlocks[1] = 0;
  MarkRegisterWrite(*state, 0x17CC, 7);
  EXPECT_EQ(7u, state->kelvin[0x17CC / 4]);
  // 0x17CE lies inside the dword at 0x17CC, so it reads the same value.
  EXPECT_EQ(7u, ReadRegister(*state, 0x17CE));
  EXPECT_EQ(0u, DirtyBlocks[0]);
  // 0x17CC / 64 is 95, which is bit 95 - 64 = 31 of the second word.
  EXPECT_EQ(uint64_t{1} << 31, DirtyBlocks[1]);  // block 95
  MarkRegisterWrite(*state, 0x300, 1);
  EXPECT_EQ(uint64_t{1} << 12, DirtyBlocks[0]);
  DirtyBlocks[0] = DirtyBlocks[1] = 0;
}

TEST(DrawState, CurrentRecordStartsZeroed) {
  EXPECT_EQ(&CurrentDrawState, GetCurrentDrawState());
  EXPECT_EQ(0u, CurrentDrawState.vertexShaderHandle);
  EXPECT_FALSE(CurrentDrawState.vertexShader);
  EXPECT_EQ(0.0f, CurrentDrawState.depthScale);
}

// The plain fields keep the layout that block-wise comparison relies on.
TEST(DrawState, Layout) {
  EXPECT_EQ(0u, offsetof(DrawState, kelvin));
  EXPECT_EQ(8192u, offsetof(DrawState, renderStates));
  EXPECT_EQ(16u, sizeof(SurfaceRef));
  EXPECT_EQ(24u, sizeof(DrawState::Viewport));
  EXPECT_EQ(104u * 8, sizeof(DrawState::lights));
}

}  // namespace
}  // namespace gpu
