#pragma once
// Where the vertex streams and indices of one draw go in the upload ring.
// All pieces of a draw are placed together before anything is written: when
// they do not fit behind the ring position, the ring starts over once, up
// front, so that no piece of the draw stays behind in the discarded ring.
#include <cstdint>

namespace gpu::d3d11 {

inline constexpr uint32_t UploadRingSize = 0x4000000;  // 64 MiB
inline constexpr uint32_t MaxUploadPieces = 17;         // sixteen streams and the indices

struct UploadPiece {
  uint32_t size = 0;
  uint32_t alignment = 1;  // a power of two
};

struct UploadPlan {
  bool discard = false;    // map the ring with discard: it starts over at 0
  bool mapRing = false;    // some bytes go to the ring
  uint32_t end = 0;        // the ring position after the draw
  uint32_t offsets[MaxUploadPieces] = {};
  bool ownBuffer[MaxUploadPieces] = {};  // too large for the ring: a buffer of its own
};

// `position` is the byte after the last upload (the ring size before the
// first one). A piece larger than the ring gets a buffer of its own; so do
// all pieces when together they do not fit even an empty ring.
UploadPlan PlanUploads(uint32_t position, uint32_t ringSize, const UploadPiece* pieces, uint32_t count);

}  // namespace gpu::d3d11
