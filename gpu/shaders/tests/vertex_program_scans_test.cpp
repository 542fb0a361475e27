/*
 * Tests two scans over encoded vertex programs. ScanVertexProgramUsage recognises the usual
 * position code, four dot products followed by a scale and an offset, and reports which constants
 * it uses. ReadsViewportOffset tells whether an instruction reads constant 59 directly. The
 * programs are built as instruction lists and encoded by Words, and most failure cases change one
 * detail of a program that would pass.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gpu/shaders/tests/vp_builder.h"
#include "gpu/shaders/vertex_program_scans.h"

namespace gpu {
namespace {

using namespace vpb;

std::vector<Instr> PositionCode(uint32_t mac, bool constantsAsA, uint32_t n) {
  std::vector<Instr> p;
  for (uint32_t k = 0; k < 4; ++k) {
    // Mask bit 8 is x and bit 1 is w, so row k writes one component: k = 2 uses constant n + 2 and
    // writes z.
    Instr dp{.mac = mac, .constant = n + k, .input = 0, .macMask = 8u >> k};
    if (constantsAsA) {
      dp.a = {Const, 0};
      dp.b = {Input, 0};
    } else {
      dp.a = {Input, 0};
      dp.b = {Const, 0};
    }
    p.push_back(dp);
  }
  // Mask 14 is x, y and z, so the scale leaves w alone. Bank 1 with address 0 is the position
  // output.
  p.push_back({.mac = MUL, .constant = 58, .a = {Temp, 0}, .b = {Const, 0}, .outMask = 14,
               .outBank = 1, .outAddress = 0});
  // R0 times R3 plus constant 59, again without w; this instruction also ends the program.
  p.push_back({.mac = MAD, .constant = 59, .a = {Temp, 0}, .b = {Temp, 3}, .c = {Const, 0},
               .outMask = 14, .outBank = 1, .outAddress = 0, .end = 1});
  return p;
}

// Sets no end bit of its own, so the program must carry one where a test needs it.
std::vector<uint32_t> Words(const std::vector<Instr>& program) {
  std::vector<uint32_t> words;
  for (const Instr& in : program) in.AppendTo(words);
  return words;
}

TEST(ScanVertexProgramUsage, StandardPositionCode) {
  VertexProgramUsage usage;
  ASSERT_TRUE(ScanVertexProgramUsage(Words(PositionCode(DP4, false, 20)), &usage));
  EXPECT_EQ(20, usage.rows[0]);
  EXPECT_EQ(21, usage.rows[1]);
  EXPECT_EQ(22, usage.rows[2]);
  EXPECT_EQ(23, usage.rows[3]);
  EXPECT_EQ(58, usage.scale);
  EXPECT_EQ(59, usage.offset);
  EXPECT_EQ(0, usage.scaleWritesW);

  std::vector<Instr> withW = PositionCode(DP4, false, 20);
  // Index 4 is the scale, after the four rows. Mask 15 adds w to what it writes.
  withW[4].outMask = 15;
  ASSERT_TRUE(ScanVertexProgramUsage(Words(withW), &usage));
  EXPECT_EQ(1, usage.scaleWritesW);
  // DP4 names a row with the constant as A too.
  EXPECT_TRUE(ScanVertexProgramUsage(Words(PositionCode(DP4, true, 8)), &usage));
}

TEST(ScanVertexProgramUsage, Failures) {
  VertexProgramUsage usage;
  // DPH names a row only when the constant is B.
  EXPECT_FALSE(ScanVertexProgramUsage(Words(PositionCode(DPH, true, 20)), &usage));
  // DPH puts 1 in place of A's w, so a row given as A would lose its fourth element. The failed
  // scan leaves the row at -1.
  EXPECT_EQ(-1, usage.rows[0]);
  std::vector<Instr> mov = PositionCode(DP4, false, 20);
  // A full write to the position output that is not part of the expected sequence.
  mov.insert(mov.begin(), Instr{.mac = MOV, .outMask = 15, .outBank = 1});
  EXPECT_FALSE(ScanVertexProgramUsage(Words(mov), &usage));
  std::vector<Instr> rcp = PositionCode(DP4, false, 20);
  // The same kind of write, coming from the ILU into x.
  rcp.insert(rcp.begin(), Instr{.ilu = RCP, .outMask = 1, .outBank = 1, .outFromIlu = 1});
  EXPECT_FALSE(ScanVertexProgramUsage(Words(rcp), &usage));
  std::vector<Instr> madFirst = PositionCode(DP4, false, 20);
  // The offset now comes before the scale, and the end bit moves forward with it.
  std::swap(madFirst[4], madFirst[5]);
  EXPECT_FALSE(ScanVertexProgramUsage(Words(madFirst), &usage));
  std::vector<Instr> negatedRow = PositionCode(DP4, false, 20);
  // A negated row or, further down, a swizzled offset is no longer the plain constant that the
  // usage reports.
  negatedRow[1].b.negate = true;
  EXPECT_FALSE(ScanVertexProgramUsage(Words(negatedRow), &usage));
  std::vector<Instr> offsetSwizzled = PositionCode(DP4, false, 20);
  offsetSwizzled[5].c.swizzle = Swizzle(1, 0, 2, 3);
  EXPECT_FALSE(ScanVertexProgramUsage(Words(offsetSwizzled), &usage));
  EXPECT_FALSE(ScanVertexProgramUsage({}, &usage));
}

TEST(ReadsViewportOffset, DirectConstantOperands) {
  EXPECT_TRUE(ReadsViewportOffset(Words({{.constant = 59, .a = {Const, 0}}})));  // a no-operation counts
  // The reading instruction stands after the end bit and still counts, so this scan does not stop
  // there.
  EXPECT_TRUE(ReadsViewportOffset(Words({{.end = 1}, {.constant = 59, .a = {Temp, 0}, .c = {Const, 0}}})));
  // With relative addressing a0 is added to the index, so 59 is not certain to be the constant
  // read.
  EXPECT_FALSE(ReadsViewportOffset(Words({{.constant = 59, .a = {Const, 0}, .relative = 1}})));
  // The constant field says 59, but none of the three operands takes a constant.
  EXPECT_FALSE(ReadsViewportOffset(
      Words({{.constant = 59, .a = {Temp, 0}, .b = {Input, 0}, .c = {Temp, 0}}})));
  EXPECT_FALSE(ReadsViewportOffset(Words({{.constant = 58, .a = {Const, 0}}})));
}

}  // namespace
}  // namespace gpu
