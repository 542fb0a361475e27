// Where one draw's streams and indices go in the upload ring.
#include <gtest/gtest.h>

#include "gpu/d3d11/upload_plan.h"

using gpu::d3d11::PlanUploads;
using gpu::d3d11::UploadPiece;
using gpu::d3d11::UploadPlan;
using gpu::d3d11::UploadRingSize;

TEST(UploadPlan, PiecesFollowThePositionAtTheirAlignments) {
  const UploadPiece pieces[3] = {{100, 16}, {30, 16}, {12, 4}};
  const UploadPlan plan = PlanUploads(1000, UploadRingSize, pieces, 3);
  EXPECT_FALSE(plan.discard);
  EXPECT_TRUE(plan.mapRing);
  EXPECT_EQ(plan.offsets[0], 1008u);
  EXPECT_EQ(plan.offsets[1], 1120u);
  EXPECT_EQ(plan.offsets[2], 1152u);
  EXPECT_EQ(plan.end, 1164u);
}

TEST(UploadPlan, ADrawThatDoesNotFitStartsTheRingOverBeforeItsFirstPiece) {
  struct Case {
    uint32_t position;
    uint32_t sizes[3];
    bool discard;
    uint32_t offsets[3];
    uint32_t end;
  } cases[] = {
      // The first stream fits behind the position, the indices do not: all move.
      {UploadRingSize - 120, {112, 16, 12}, true, {0, 112, 128}, 140},
      // The first upload after start: the position is the ring's size.
      {UploadRingSize, {4, 0, 0}, true, {0, 16, 16}, 16},
      // Exactly the ring: from 0 with a discard.
      {64, {UploadRingSize, 0, 0}, true, {0, UploadRingSize, UploadRingSize}, UploadRingSize},
      // Ends exactly at the ring's end: no discard.
      {UploadRingSize - 32, {16, 16, 0}, false, {UploadRingSize - 32, UploadRingSize - 16, UploadRingSize},
       UploadRingSize},
  };
  for (const Case& c : cases) {
    const UploadPiece pieces[3] = {{c.sizes[0], 16}, {c.sizes[1], 16}, {c.sizes[2], 4}};
    const UploadPlan plan = PlanUploads(c.position, UploadRingSize, pieces, 3);
    EXPECT_EQ(plan.discard, c.discard) << c.position;
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(plan.ownBuffer[i]);
      EXPECT_EQ(plan.offsets[i], c.offsets[i]) << c.position << " piece " << i;
    }
    EXPECT_EQ(plan.end, c.end) << c.position;
  }
}

TEST(UploadPlan, PiecesTooLargeForTheRingGetBuffersOfTheirOwn) {
  // One byte beyond the ring: its own buffer; the others use the ring.
  const UploadPiece pieces[2] = {{UploadRingSize + 1, 16}, {32, 4}};
  UploadPlan plan = PlanUploads(100, UploadRingSize, pieces, 2);
  EXPECT_TRUE(plan.ownBuffer[0]);
  EXPECT_FALSE(plan.ownBuffer[1]);
  EXPECT_EQ(plan.offsets[1], 100u);
  EXPECT_FALSE(plan.discard);
  // Two that fit alone but not together: both get their own.
  const UploadPiece halves[2] = {{UploadRingSize / 2 + 16, 16}, {UploadRingSize / 2 + 16, 16}};
  plan = PlanUploads(100, UploadRingSize, halves, 2);
  EXPECT_TRUE(plan.ownBuffer[0] && plan.ownBuffer[1]);
  EXPECT_FALSE(plan.mapRing);
  EXPECT_FALSE(plan.discard);
  EXPECT_EQ(plan.end, 100u) << "the ring is untouched";
}

TEST(UploadPlan, NothingToWriteLeavesTheRingAlone) {
  const UploadPiece empty[1] = {{0, 16}};
  const UploadPlan plan = PlanUploads(UploadRingSize, UploadRingSize, empty, 1);
  EXPECT_FALSE(plan.mapRing);
  EXPECT_FALSE(plan.discard);
  EXPECT_EQ(plan.end, UploadRingSize);
}
