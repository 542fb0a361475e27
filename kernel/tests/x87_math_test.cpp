// The x87 helpers behind the math overrides, natively under the sanitizers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernel/x87_math.h"

namespace {

using kernel::x87::Power;
using kernel::x87::ReplaceTop;
using kernel::x87::Sqrt;

TEST(X87Math, SquareRootEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Sqrt(9.0), 3.0);
  EXPECT_EQ(Sqrt(2.0), std::sqrt(2.0));
  EXPECT_EQ(Sqrt(inf), inf);
  EXPECT_TRUE(std::isnan(Sqrt(-4.0)));
  EXPECT_TRUE(std::isnan(Sqrt(-inf)));
  EXPECT_TRUE(std::isnan(Sqrt(nan)));
  // -0.0 == 0.0 holds, so the equality check passes for either zero; signbit is what tells them
  // apart.
  const double negative_zero = Sqrt(-0.0);
  EXPECT_EQ(negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(negative_zero)) << "-0 stays -0";
  EXPECT_FALSE(std::signbit(Sqrt(0.0)));
}

// Gives slot i the value 10 * i + 1, so the eight slots all differ (slot 5 holds 51) and a write
// to the wrong one shows.
X86Context Marked(uint32_t top) {
  X86Context ctx{};
  ctx.esp = 0x100;
  ctx.x87_top = top;
  for (int i = 0; i < 8; ++i) ctx.x87[i] = 10.0 * i + 1;
  return ctx;
}

TEST(X87Math, OnlyTheTopSlotChanges) {
  // The top index counts by its low three bits only.
  for (uint32_t top : {0u, 3u, 7u, 15u}) {
    X86Context ctx = Marked(top);
    const X86Context before = ctx;
    ReplaceTop(ctx, [](double x) { return -x; });
    const uint32_t slot = top & 7;
    EXPECT_EQ(ctx.x87[slot], -before.x87[slot]) << top;
    for (uint32_t i = 0; i < 8; ++i) {
      if (i != slot) {
        EXPECT_EQ(ctx.x87[i], before.x87[i]);
      }
    }
    EXPECT_EQ(ctx.x87_top, top);
    EXPECT_EQ(ctx.esp, before.esp + 4);
    EXPECT_EQ(std::memcmp(&ctx, &before, 16), 0) << "eax..edx untouched";
  }
}

TEST(X87Math, PowerOfTheTwoStackDoubles) {
  // A negative base with a fractional exponent has no real result, so pow gives NaN for the third
  // case.
  struct Case {
    double x, y, expected;
  } cases[] = {{2, 10, 1024}, {9, 0.5, 3}, {-8, 1.0 / 3.0, std::pow(-8.0, 1.0 / 3.0)}, {0, -1, HUGE_VAL}};
  for (const Case& c : cases) {
    // With the 0xEE fill, a read at the wrong stack offset picks up a huge negative number instead
    // of a plausible zero.
    std::vector<uint8_t> guest(0x200, 0xEE);
    X86Context ctx = Marked(6);
    std::memcpy(&guest[ctx.esp + 4], &c.x, 8);
    std::memcpy(&guest[ctx.esp + 12], &c.y, 8);
    Power(ctx, guest.data());
    // NaN is unequal to itself, so EXPECT_EQ could not pass for that case.
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(ctx.x87[6]));
    else
      EXPECT_EQ(ctx.x87[6], c.expected);
    EXPECT_EQ(ctx.x87_top, 6u);
    // esp goes from 0x100 to 0x104, past the word below x; the 16 bytes of arguments stay for the
    // caller to drop.
    EXPECT_EQ(ctx.esp, 0x104u);
    EXPECT_EQ(ctx.x87[5], 51.0);
  }
}

}  // namespace
