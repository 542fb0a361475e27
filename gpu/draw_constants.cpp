/*
 * Turns a draw state into the constant block that the shaders of one draw read. FillDrawConstants
 * clears the block and then runs the other Fill functions, each of which writes its own fields and
 * may leave some at zero. Transforms and lights are added only for keys with worldSpace set.
 * Matrices are computed in double for row vectors and narrowed to float when stored as columns.
 * ComputeScissorRect stands apart: it returns a rectangle in host pixels and does not touch the
 * block.
 */
#include "gpu/draw_constants.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/draw_helpers.h"
#include "gpu/draw_state.h"
#include "gpu/pipeline_state.h"
#include "gpu/shaders/vertex_program_scans.h"

namespace gpu {
namespace {

constexpr uint32_t RsFogEnable = 92, RsFogTableMode = 93, RsFogStart = 94, RsFogEnd = 95, RsFogDensity = 96;
constexpr uint32_t RsSpecular = 103, RsAmbient = 115, RsFogColor = 138, RsDepthEnable = 143, RsTextureFactor = 148;
// A value of the RsDepthEnable state, not an index like its neighbours.
constexpr uint32_t DepthFromW = 2;
// Indexes into DrawState::transforms; the four texture matrices follow each other from 16.
constexpr uint32_t TransformView = 2, TransformProjection = 3, TransformTexture0 = 16, TransformWorld = 256;

using Matrix = std::array<std::array<double, 4>, 4>;

void Put(float* out, const Float4& v) { std::memcpy(out, v.data(), 16); }

Matrix Load(const float* m) {
  Matrix r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r[i][j] = m[i * 4 + j];
  return r;
}

// With row vectors the product applies a first and then b, so the order of arguments matters to
// callers.
Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}

// Four registers holding the matrix's columns.
void StoreColumns(const Matrix& m, float* out) {
  // The translation in m[3][0] lands in out[3], so the dot product of a position with the first
  // register gives the transformed x.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out[c * 4 + r] = float(m[r][c]);
}

// Reinterprets the stored bits and does not convert the integer: 0x3F800000 reads as 1.0.
float Rs(const DrawState& state, uint32_t index) { return FloatFromBits(state.renderStates[index]); }

// The offset counts bytes within the light record.
float LightFloat(const DrawState& state, uint32_t light, uint32_t offset) {
  float f;
  std::memcpy(&f, state.lights[light] + offset, 4);
  return f;
}

}  // namespace

void FillBaseConstants(const DrawState& state, TargetSize target, DrawConstants& dc) {
  dc.surf[0] = float(target.width);
  dc.surf[1] = float(target.height);
  dc.surf[2] = state.depthScale != 0 ? 1.0f / state.depthScale : 0.0f;
  dc.misc[0] = float(ReadRegister(state, 0x340) & 0xFF);
  const uint32_t function = ReadRegister(state, 0x33C);
  // Function 0x204 gives 4. A zero in register 0x300, or a function outside the range, gives 7,
  // the same as 0x207.
  dc.misc[1] = (ReadRegister(state, 0x300) != 0 && function >= 0x200 && function <= 0x207)
                   ? float(function - 0x200) : 7.0f;
  dc.misc[3] = state.renderStates[RsSpecular] ? 1.0f : 0.0f;
  dc.ext[0] = 1.0f;
  dc.ext[1] = dc.ext[2] = 0.0f;
}

void FillFogConstants(const DrawState& state, bool isProgram, DrawConstants& dc) {
  const Float4 off{0, 0, 0, 0};
  if (!state.renderStates[RsFogEnable]) {
    Put(dc.fogp, off);
  } else if (isProgram && state.renderStates[RsFogTableMode] == 0) {
    // Read as start 1, end 0 and Direct3D's linear mode 3, the fog formula (end - f) / (end -
    // start) gives back f, so the program's own fog value passes unchanged.
    Put(dc.fogp, {1, 0, 0, 3});
  } else {
    Put(dc.fogp, {Rs(state, RsFogStart), Rs(state, RsFogEnd), Rs(state, RsFogDensity),
                  float(state.renderStates[RsFogTableMode])});
  }
  Put(dc.fogcolor, ColorToFloat4(state.renderStates[RsFogColor]));
}

void FillCombinerConstants(const DrawState& state, DrawConstants& dc) {
  // The two register banks are interleaved: for i = 3, pc[6] comes from 0xA6C and pc[7] from
  // 0xA8C.
  for (uint32_t i = 0; i < 8; ++i) {
    Put(dc.pc[2 * i], ColorToFloat4(ReadRegister(state, 0xA60 + 4 * i)));
    Put(dc.pc[2 * i + 1], ColorToFloat4(ReadRegister(state, 0xA80 + 4 * i)));
  }
  Put(dc.pc[16], ColorToFloat4(ReadRegister(state, 0x1E20)));
  Put(dc.pc[17], ColorToFloat4(ReadRegister(state, 0x1E24)));
  Put(dc.tfactor, ColorToFloat4(state.renderStates[RsTextureFactor]));
}

void FillDepthConstants(const DrawState& state, const VertexShaderKey& key, const StateDesc& desc,
                        DrawConstants& dc) {
  // The bias is in units of the depth buffer's integer range, so it is divided by depthScale
  // wherever a 0..1 depth is needed.
  const float bias = (ReadRegister(state, 0x338) != 0 && desc.topologyClass == 2)
                         ? FloatFromBits(ReadRegister(state, 0x388)) : 0.0f;
  if (state.renderStates[RsDepthEnable] != DepthFromW) {
    dc.zparams[0] = dc.zparams[1] = 0;
    dc.zparams[2] = state.depthScale != 0 ? bias / state.depthScale : 0.0f;
    return;
  }
  double nearZ, farZ;
  if (key.isProgram) {
    farZ = state.depthScale;
    nearZ = ReadRegister(state, 0x398) != 0 ? FloatFromBits(ReadRegister(state, 0x394)) : 0.0;
  } else {
    const Matrix p = Load(state.transforms[TransformProjection]);
    if (p[2][2] == 0 || p[2][2] == p[2][3]) {
      nearZ = 0;
      farZ = 1;
    } else {
      // These are the w values at which projected depth is 0 and 1. With p[2][2] = 1.01, p[2][3] =
      // 1, p[3][2] = -1.01 and p[3][3] = 0 they come to 1 and 101.
      nearZ = p[3][3] - p[3][2] * p[2][3] / p[2][2];
      farZ = (p[3][3] - p[3][2]) / (p[2][2] - p[2][3]) * p[2][3] + p[3][3];
    }
  }
  // Written as a negation so that a NaN also fails the test. It catches a program without a near
  // value, and an identity projection, where near and far both come out as 1; for a positive far
  // it keeps the divisor below above zero.
  if (!(farZ > nearZ && nearZ > 0)) nearZ = farZ / 65536;
  dc.zparams[0] = float(nearZ / (farZ - nearZ));
  dc.zparams[1] = float(farZ);
  // A program's farZ is depthScale itself, so the scaling would cancel and the bias is used as it
  // is.
  dc.zparams[2] = key.isProgram ? bias : (state.depthScale != 0 ? float(bias * farZ / state.depthScale) : 0.0f);
}

// Fixed-function draws get the shift unconditionally, programs only when the scan of their words
// reports the viewport offset; with no vertex shader bound the result is 0. A targetScale of 2
// gives -1.
float HalfPixelOffset(const DrawState& state, const VertexShaderKey& key, float targetScale) {
  if (!key.isProgram) return -0.5f * targetScale;
  const bool reads = state.vertexShader && ReadsViewportOffset(state.vertexShader->programWords);
  return reads ? -0.5f * targetScale : 0.0f;
}

void FillStageConstants(const DrawState& state, const StageBinding& binding, float shift, DrawConstants& dc) {
  for (uint32_t i = 0; i < 4; ++i) {
    texturedumper::TextureDesc desc;
    // An unbound or undescribable texture leaves texsize and spread at zero, while the shift and
    // the bump values below are still written.
    if (state.textures[i] && DescribeGuestTexture(state.textures[i], desc)) {
      dc.texsize[i][0] = float(desc.width);
      dc.texsize[i][1] = float(desc.height);
      const float r = binding.downsample[i];
      if (binding.sampledTarget[i] && r > 0) {
        // The sample count grows with the reduction: r = 2 gives n = 3, and with s = 1 and a width
        // of 640 the step is 3 / (3 * 640), one texel. texelScale must not be zero here.
        const float n = std::ceil(1.5f * r);
        const float s = binding.texelScale[i];
        Put(dc.spread[i], {3 / (s * n * desc.width), 3 / (s * n * desc.height), n, 0});
      }
    }
    if (binding.sampledTarget[i]) dc.rtshift[i] = shift;
    const uint32_t* ss = state.stageStates[i];
    // State 25 comes before 24, so the components do not follow the state numbers.
    Put(dc.bumpmat[i], {FloatFromBits(ss[22]), FloatFromBits(ss[23]), FloatFromBits(ss[25]), FloatFromBits(ss[24])});
    Put(dc.bumplum[i], {FloatFromBits(ss[26]), FloatFromBits(ss[27]), 0, 0});
  }
}

void FillTransformConstants(const DrawState& state, TargetSize target, DrawConstants& dc) {
  const Matrix wv = Multiply(Load(state.transforms[TransformWorld]), Load(state.transforms[TransformView]));
  StoreColumns(wv, dc.wv);

  // Normals: the inverse of wv's upper 3 x 3, transposed.
  const auto& m = wv;
  // The first row's cofactors serve both the determinant and the first column of the inverse.
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  Matrix normal{};
  // A singular or non-finite matrix has no usable inverse, so the normal matrix stays all zero
  // instead of filling with infinities.
  if (det != 0 && std::isfinite(det)) {
    Matrix inverse{};
    inverse[0][0] = c00 / det;
    inverse[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    inverse[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    inverse[1][0] = c01 / det;
    inverse[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    inverse[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    inverse[2][0] = c02 / det;
    inverse[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    inverse[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) normal[i][j] = inverse[j][i];
  }
  // StoreColumns transposes again, so each of the first three registers ends up holding a row of
  // the inverse.
  StoreColumns(normal, dc.wvn);

  // Clip coordinates mapped onto the viewport's part of the target.
  const DrawState::Viewport& vp = state.viewport;
  const double W = target.width, H = target.height;
  // For a viewport at x 320, 320 wide, on a 640 target, sx is 0.5 and ox is 1.5, so clip x from
  // -1..1 lands on 0..1, the right half. The target's sizes must not be zero.
  const double sx = vp.width / W, sy = vp.height / H;
  const double ox = (2.0 * vp.x + vp.width) / W, oy = (2.0 * vp.y + vp.height) / H;
  Matrix adjust{};
  adjust[0][0] = sx;
  adjust[3][0] = ox - 1;
  adjust[1][1] = sy;
  // The sign is the reverse of x because the viewport's y counts down from the top and clip y
  // counts up.
  adjust[3][1] = 1 - oy;
  adjust[2][2] = double(vp.maxZ) - vp.minZ;
  adjust[3][2] = vp.minZ;
  adjust[3][3] = 1;
  StoreColumns(Multiply(Multiply(wv, Load(state.transforms[TransformProjection])), adjust), dc.wvp);

  for (uint32_t i = 0; i < 4; ++i) StoreColumns(Load(state.transforms[TransformTexture0 + i]), dc.tm[i]);
}

void FillLightConstants(const DrawState& state, const FixedFunctionKey& key, DrawConstants& dc) {
  for (uint32_t i = 0; i < 4; ++i) std::memcpy(dc.mat[i], state.material[i], 16);
  dc.mat[4][0] = state.materialPower;
  Put(dc.amb, ColorToFloat4(state.renderStates[RsAmbient]));
  const Matrix view = Load(state.transforms[TransformView]);
  // Offsets in the game's 104-byte light record.
  enum : uint32_t { Diffuse = 4, Specular = 20, Ambient = 36, Position = 52, Direction = 64, Range = 76,
                    Falloff = 80, Attenuation = 84, Theta = 96, Phi = 100 };
  for (uint32_t i = 0; i < 8; ++i) {
    // Each light has two bits in lightKinds; zero means it is skipped and its seven rows stay
    // clear. Light 2 uses bits 4 and 5 and rows 14 to 20.
    if (((key.lightKinds >> (2 * i)) & 3) == 0) continue;
    float (*rows)[4] = &dc.lt[7 * i];
    std::memcpy(rows[0], state.lights[i] + Diffuse, 16);
    std::memcpy(rows[1], state.lights[i] + Specular, 16);
    std::memcpy(rows[2], state.lights[i] + Ambient, 16);
    const float p[3] = {LightFloat(state, i, Position), LightFloat(state, i, Position + 4),
                        LightFloat(state, i, Position + 8)};
    const float d[3] = {LightFloat(state, i, Direction), LightFloat(state, i, Direction + 4),
                        LightFloat(state, i, Direction + 8)};
    for (int c = 0; c < 3; ++c) {
      // The position takes the view's translation, while the direction below takes only the
      // rotation part and is not normalised here.
      rows[3][c] = float(p[0] * view[0][c] + p[1] * view[1][c] + p[2] * view[2][c] + view[3][c]);
      rows[4][c] = float(d[0] * view[0][c] + d[1] * view[1][c] + d[2] * view[2][c]);
    }
    rows[3][3] = LightFloat(state, i, Range);
    rows[4][3] = LightFloat(state, i, Falloff);
    Put(rows[5], {LightFloat(state, i, Attenuation), LightFloat(state, i, Attenuation + 4),
                  LightFloat(state, i, Attenuation + 8), 0});
    // Theta and Phi are full cone angles in radians, so their halves are used: a Theta of 90
    // degrees stores about 0.707.
    Put(rows[6], {std::cos(LightFloat(state, i, Theta) / 2), std::cos(LightFloat(state, i, Phi) / 2), 0, 0});
  }
}

ScissorRect ComputeScissorRect(const DrawState& state, uint32_t guestWidth, float hostWidth, float hostHeight) {
  // One factor, taken from the widths, scales both axes: 640 guest pixels on 1920 host pixels give
  // 3. A zero guestWidth means no scaling.
  const double g = guestWidth ? double(hostWidth) / guestWidth : 1.0;
  const DrawState::Viewport& vp = state.viewport;
  // The sums are made in double so that a large offset plus width cannot wrap around in 32 bits.
  ScissorRect r{TruncateToInt32(vp.x * g), TruncateToInt32(vp.y * g), TruncateToInt32((double(vp.x) + vp.width) * g),
                TruncateToInt32((double(vp.y) + vp.height) * g)};
  // Only the first scissor rectangle is used, and it can only shrink the viewport's. At g = 1.5 a
  // left of 5 rounds down to 7 and a right of 101 rounds up to 152, so partly covered columns stay
  // inside.
  if (state.scissorCount != 0) {
    const DrawState::Scissor& s = state.scissors[0];
    r.left = std::max(r.left, TruncateToInt32(std::floor(s.left * g)));
    r.top = std::max(r.top, TruncateToInt32(s.top * g));
    r.right = std::min(r.right, TruncateToInt32(std::ceil(s.right * g)));
    r.bottom = std::min(r.bottom, TruncateToInt32(s.bottom * g));
  }
  const int32_t w = TruncateToInt32(hostWidth), h = TruncateToInt32(hostHeight);
  // std::clamp needs its upper bound to be no less than the lower one, hence the max with 0.
  r.left = std::clamp(r.left, 0, std::max(w, 0));
  r.right = std::clamp(r.right, 0, std::max(w, 0));
  r.top = std::clamp(r.top, 0, std::max(h, 0));
  r.bottom = std::clamp(r.bottom, 0, std::max(h, 0));
  return r;
}

void FillDrawConstants(const DrawState& state, const VertexShaderKey& key, const StateDesc& desc,
                       const StageBinding& binding, TargetSize target, float targetScale, DrawConstants& dc) {
  // This must come first, because the functions below rely on zeros in every field they skip.
  std::memset(&dc, 0, sizeof dc);
  FillBaseConstants(state, target, dc);
  if (desc.topologyClass == 0) dc.surf[3] = targetScale;
  FillFogConstants(state, key.isProgram != 0, dc);
  FillCombinerConstants(state, dc);
  FillDepthConstants(state, key, desc, dc);
  bool samplesTarget = false;
  for (uint8_t sampled : binding.sampledTarget) samplesTarget |= sampled != 0;
  // One shift is worked out for the whole draw, and FillStageConstants stores it only for stages
  // that sample a render target.
  FillStageConstants(state, binding, samplesTarget ? HalfPixelOffset(state, key, targetScale) : 0.0f, dc);
  if (key.worldSpace) {
    FillTransformConstants(state, target, dc);
    FillLightConstants(state, key.fixedFunction, dc);
  }
}

}  // namespace gpu
