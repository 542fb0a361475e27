#include "gpu/d3d11/upload_plan.h"

namespace gpu::d3d11 {

namespace {

// Lays the ring's pieces out from `start`; the end, or more than the ring
// size when they do not fit.
uint64_t Place(uint64_t start, const UploadPiece* pieces, uint32_t count, UploadPlan& plan) {
  uint64_t at = start;
  for (uint32_t i = 0; i < count; ++i) {
    if (plan.ownBuffer[i]) continue;
    const uint64_t alignment = pieces[i].alignment ? pieces[i].alignment : 1;
    const uint64_t offset = (at + alignment - 1) & ~(alignment - 1);
    plan.offsets[i] = uint32_t(offset);
    at = offset + pieces[i].size;
  }
  return at;
}

}  // namespace

UploadPlan PlanUploads(uint32_t position, uint32_t ringSize, const UploadPiece* pieces, uint32_t count) {
  UploadPlan plan;
  if (count > MaxUploadPieces) count = MaxUploadPieces;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    plan.ownBuffer[i] = pieces[i].size > ringSize;
    if (!plan.ownBuffer[i]) bytes += pieces[i].size;
  }
  uint64_t end = Place(position, pieces, count, plan);
  if (end > ringSize) {
    plan.discard = true;
    end = Place(0, pieces, count, plan);
  }
  if (end > ringSize) {
    // Together they are larger than the ring: each gets its own buffer.
    for (uint32_t i = 0; i < count; ++i) {
      plan.ownBuffer[i] = true;
      plan.offsets[i] = 0;
    }
    plan.discard = false;
    plan.end = position;
    return plan;
  }
  plan.mapRing = bytes > 0;
  plan.end = plan.mapRing || plan.discard ? uint32_t(end) : position;
  if (!plan.mapRing) plan.discard = false;
  return plan;
}

}  // namespace gpu::d3d11
