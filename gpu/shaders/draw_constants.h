#pragma once
// The 2,112-byte image of the DC constant buffer (register b1) that every
// generated shader declares. The front end fills it per draw, the renderers
// upload it byte for byte, so these offsets must match the HLSL packing of
// the declaration text. Matrices are four registers holding their columns.
#include <cstddef>

namespace gpu {

struct DrawConstants {
  float surf[4];
  float fogp[4];
  float fogcolor[4];
  float misc[4];
  float pc[18][4];
  float tfactor[4];
  float texsize[4][4];
  float bumpmat[4][4];
  float bumplum[4][4];
  float wvp[16];
  float ext[4];
  float spread[4][4];
  float wv[16];
  float wvn[16];
  float tm[4][16];
  float mat[5][4];
  float amb[4];
  float lt[56][4];
  float rtshift[4];
  float zparams[4];
};

static_assert(sizeof(DrawConstants) == 2112);
static_assert(offsetof(DrawConstants, pc) == 64);
static_assert(offsetof(DrawConstants, tfactor) == 352);
static_assert(offsetof(DrawConstants, wvp) == 560);
static_assert(offsetof(DrawConstants, ext) == 624);
static_assert(offsetof(DrawConstants, spread) == 640);
static_assert(offsetof(DrawConstants, lt) == 1184);
static_assert(offsetof(DrawConstants, zparams) == 2096);

// The VC buffer (register b0): the draw state's 192 vertex constants.
inline constexpr size_t VertexConstantsSize = 3072;

}  // namespace gpu
