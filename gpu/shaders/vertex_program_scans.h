#pragma once
// Read-only questions about a vertex program's microcode.
#include <cstdint>
#include <vector>

namespace gpu {

// The usual position code: four dot products of one vector with constant
// rows, then the viewport scale (MUL) and offset (MAD).
struct VertexProgramUsage {
  int32_t rows[4] = {-1, -1, -1, -1};  // constants whose dots gave x, y, z, w
  int32_t scale = -1;                   // constant of the viewport scale
  int32_t offset = -1;                  // constant of the viewport offset
  uint8_t scaleWritesW = 0;             // the scaling MUL also writes oPos.w
};

// Some instruction names c[59] directly in a constant operand.
bool ReadsViewportOffset(const std::vector<uint32_t>& words);

// Fills usage; the record is meaningful only when this returns true.
bool ScanVertexProgramUsage(const std::vector<uint32_t>& words, VertexProgramUsage* usage);

}  // namespace gpu
