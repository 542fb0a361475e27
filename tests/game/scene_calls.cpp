// The part of the sample's scene that a game draws through its Direct3D
// calls rather than by pushing methods: a band lit by two fixed-function
// lights (one directional, one point) through a material, a strip that fades
// into linear fog with its depth, and point sprites whose size a vertex
// program gives, textured through stage 3 as the point-sprite state wants.
// They come right after the back buffer's clear and fill the free rows under
// the pushed objects (y 394 to 426 and 440 to 476). At the end the states go
// back, so that the pushed draws after them see the states they had.
//
// Guest memory: 0x1100 bytes at offset 0x40000 of the scene's contiguous
// block (scene.cpp) for matrices, material, lights, the vertex program, the
// sprite texture and the vertices.
#include "tests/game/guest.h"

#define IMPORTED(name) extern "C" __declspec(dllimport) void name(X86Context& ctx, uint8_t* base)
IMPORTED(sub_FFFF0032);  // D3DDevice_SetRenderStateNotInline
IMPORTED(sub_004B7000);  // D3DDevice_SetRenderState138 (fog colour)
IMPORTED(sub_FFFF004C);  // D3DDevice_SetTextureStageStateNotInline
IMPORTED(sub_004B4D40);  // D3DDevice_SetTransform
IMPORTED(sub_FFFF002F);  // D3DDevice_SetMaterial
IMPORTED(sub_FFFF002E);  // D3DDevice_SetLight
IMPORTED(sub_FFFF0025);  // D3DDevice_LightEnable
IMPORTED(sub_004B6C50);  // D3DDevice_SetVertexShader
IMPORTED(sub_FFFF0014);  // D3DDevice_CreateVertexShader
IMPORTED(sub_004BF920);  // D3DDevice_SetPixelShader
IMPORTED(sub_004B5070);  // D3DDevice_SetTextureRegisterStage
IMPORTED(sub_FFFF0019);  // D3DDevice_DrawVerticesUP
IMPORTED(sub_004B6070);  // D3DDevice_KickPushBuffer
#undef IMPORTED

namespace {

enum : uint32_t {
  kArea = 0x40000,  // this file's part of the scene's block
  kIdentity = kArea + 0x000,
  kProjection = kArea + 0x040,
  kMaterial = kArea + 0x080,
  kLights = kArea + 0x0D0,  // two records of 104 bytes
  kShaderOut = kArea + 0x1B0,
  kDeclaration = kArea + 0x1C0,
  kProgram = kArea + 0x1E0,
  kSpriteHeader = kArea + 0x220,
  kBandVertices = kArea + 0x300,    // 24-byte vertices: position, normal
  kFogVertices = kArea + 0x700,     // 16-byte vertices: position, colour
  kSpriteVertices = kArea + 0x900,  // 24-byte vertices: position, size, colour
  kSpriteTexels = kArea + 0x1000,   // 8 x 8 swizzled A8R8G8B8
  kReturn = 0x00011FC8,
};

// Render and texture-stage states of the game's numbering.
enum : uint32_t {
  RsFogEnable = 92, RsFogTableMode = 93, RsFogStart = 94, RsFogEnd = 95, RsLighting = 102, RsAmbient = 115,
  RsPointSize = 116, RsPointSprites = 118,
  TssAddressU = 0, TssAddressV = 1, TssMagFilter = 3, TssMinFilter = 4, TssColorOp = 12, TssColorArg1 = 14,
  TssColorArg2 = 15, TssAlphaOp = 16, TssAlphaArg1 = 18,
  OpDisable = 1, OpSelectArg1 = 2, OpModulate = 4, ArgDiffuse = 0, ArgTexture = 2, AddressClamp = 3, FilterPoint = 1,
  FogLinear = 3,
  PrimitivePoints = 1, PrimitiveTriangleStrip = 6,
  FvfXyzNormal = 0x012, FvfXyzDiffuse = 0x042,
  BandSegments = 16, FogSegments = 10, Sprites = 4,
};

constexpr FunctionCaller<kReturn> Call;

uint32_t Bits(float f) { return __builtin_bit_cast(uint32_t, f); }

template <uint32_t N>
void WriteFloats(uint8_t* base, uint32_t at, const float (&values)[N]) {
  for (float v : values) {
    Write32(base, at, Bits(v));
    at += 4;
  }
}

// eax/edx-argument calls of the game's library.
uint32_t CallInRegisters(X86Context& ctx, uint8_t* base, uint32_t eax, uint32_t edx,
                         void (*function)(X86Context&, uint8_t*)) {
  ctx.eax = eax;
  ctx.edx = edx;
  return Call(ctx, base, function);
}

void SetState(X86Context& ctx, uint8_t* base, uint32_t state, uint32_t value) {
  Call(ctx, base, sub_FFFF0032, state, value);
}

void SetStage(X86Context& ctx, uint8_t* base, uint32_t stage, uint32_t state, uint32_t value) {
  Call(ctx, base, sub_FFFF004C, stage, state, value);
}

// The swizzled index of texel (x, y) of an 8 x 8 texture.
uint32_t Morton8(uint32_t x, uint32_t y) {
  uint32_t index = 0;
  for (uint32_t b = 0; b < 3; ++b) index |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
  return index;
}

// The light record: type, diffuse, specular, ambient, position, direction,
// range, falloff, three attenuations, theta, phi.
void WriteLight(uint8_t* base, uint32_t at, uint32_t type, const float (&diffuse)[4], const float (&position)[3],
                const float (&direction)[3]) {
  for (uint32_t i = 0; i < 104; i += 4) Write32(base, at + i, 0);
  Write32(base, at, type);
  WriteFloats(base, at + 4, diffuse);
  WriteFloats(base, at + 52, position);
  WriteFloats(base, at + 64, direction);
  WriteFloats(base, at + 76, {10000.0f, 1.0f, 1.0f, 0.0f, 0.0f});
}

}  // namespace

// Writes what the draws read and makes the sprites' vertex program once.
void SceneCallsSetUp(X86Context& ctx, uint8_t* base, uint32_t block) {
  // Positions are target pixels, depth 0 to 1: the projection maps them
  // into clip space; world and view stay the identity.
  for (uint32_t i = 0; i < 16; ++i) {
    Write32(base, block + kIdentity + 4 * i, Bits(i % 5 == 0 ? 1.0f : 0.0f));
    Write32(base, block + kProjection + 4 * i, 0);
  }
  WriteFloats(base, block + kProjection, {1.0f / 320});
  WriteFloats(base, block + kProjection + 20, {-1.0f / 240});
  WriteFloats(base, block + kProjection + 40, {1.0f});
  WriteFloats(base, block + kProjection + 48, {-1.0f, 1.0f, 0.0f, 1.0f});

  // A light grey material: diffuse, ambient, specular, emissive, power.
  WriteFloats(base, block + kMaterial, {0.9f, 0.9f, 0.9f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
  for (uint32_t i = 32; i < 68; i += 4) Write32(base, block + kMaterial + i, 0);
  // A pale blue light from the viewer's side, and an orange point light to
  // the right of the band and in front of it.
  WriteLight(base, block + kLights, 3, {0.4f, 0.6f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f});
  WriteLight(base, block + kLights + 104, 1, {1.0f, 0.5f, 0.1f, 1.0f}, {600.0f, 458.0f, -200.0f}, {0.0f, 0.0f, 0.0f});

  // The band: a strip of columns from x 20 to 300 whose normals turn from
  // facing left to facing right, like a cylinder's.
  for (uint32_t i = 0; i <= BandSegments; ++i) {
    const float t = float(i) / float(BandSegments), x = 20 + 280 * t;
    const float nx = (2 * t - 1) * 0.96f, nz = -__builtin_sqrtf(1 - nx * nx);
    WriteFloats(base, block + kBandVertices + 48 * i, {x, 440.0f, 0.5f, nx, 0.0f, nz, x, 476.0f, 0.5f, nx, 0.0f, nz});
  }
  // The fog strip: from x 340 to 620, its depth from 0.05 to 0.95.
  for (uint32_t i = 0; i <= FogSegments; ++i) {
    const float t = float(i) / float(FogSegments), x = 340 + 280 * t, z = 0.05f + 0.9f * t;
    const uint32_t at = block + kFogVertices + 32 * i;
    WriteFloats(base, at, {x, 440.0f, z});
    Write32(base, at + 12, 0xFF20C040);
    WriteFloats(base, at + 16, {x, 476.0f, z});
    Write32(base, at + 28, 0xFF20C040);
  }
  // Four sprites of 8, 16, 24 and 32 pixels on the row at y 410.
  static const uint32_t tints[Sprites] = {0xFFFFFFFF, 0xFF80FFFF, 0xFFFFFF80, 0xFFFF80FF};
  for (uint32_t i = 0; i < Sprites; ++i) {
    const uint32_t at = block + kSpriteVertices + 24 * i;
    WriteFloats(base, at, {80.0f + 160 * i, 410.0f, 0.5f, 1.0f, 8.0f * (i + 1)});
    Write32(base, at + 20, tints[i]);
  }
  // The sprite texture: rings around its centre.
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const int dx = 2 * int(x) - 7, dy = 2 * int(y) - 7, d = dx * dx + dy * dy;
      const uint32_t texel = d < 20 ? 0xFFFFE040 : d < 60 ? 0xFFFF6020 : 0xFF602080;
      Write32(base, block + kSpriteTexels + 4 * Morton8(x, y), texel);
    }
  }
  // Its header: 8 x 8 A8R8G8B8 swizzled, one level, at its physical address.
  const uint32_t header[6] = {0x00040001, (block + kSpriteTexels) & 0x03FFFFFF, 0, 0x03310621, 0, 0};
  for (uint32_t i = 0; i < 6; ++i) Write32(base, block + kSpriteHeader + 4 * i, header[i]);

  // The sprites' program: oPos = v0, oPts = v1, oD0 = v3, from one stream
  // of float4 position, float1 size and a colour.
  const uint32_t declaration[] = {0x20000000, 0x40420000, 0x40120001, 0x40400003, 0xFFFFFFFF};
  for (uint32_t i = 0; i < 5; ++i) Write32(base, block + kDeclaration + 4 * i, declaration[i]);
  constexpr uint32_t kMov = 1, kInput = 2, kConst = 3, kXyzw = 0x1B;
  const uint32_t moves[3][2] = {{0, 0}, {1, 6}, {3, 3}};  // input register, output register
  Write32(base, block + kProgram, 3 << 16 | 0x2078);
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t words[4] = {0, kMov << 21 | moves[i][0] << 9 | kXyzw,
                               kInput << 26 | kXyzw << 17 | kConst << 11 | kXyzw << 2,
                               kConst << 28 | 15u << 12 | 1u << 11 | moves[i][1] << 3 | (i == 2 ? 1u : 0u)};
    for (uint32_t k = 0; k < 4; ++k) Write32(base, block + kProgram + 4 + 16 * i + 4 * k, words[k]);
  }
  Call(ctx, base, sub_FFFF0014, block + kDeclaration, block + kProgram, block + kShaderOut, 0);
}

// This frame's draws through the calls.
void SceneCallsDraw(X86Context& ctx, uint8_t* base, uint32_t block) {
  // What was pushed so far goes to the GPU first: these calls change the
  // states its draws were made with.
  Call(ctx, base, sub_004B6070);
  CallInRegisters(ctx, base, 0, 0, sub_004BF920);  // no pixel shader: the texture stages
  const uint32_t stages[2] = {0, 3};
  for (uint32_t stage : stages) {
    SetStage(ctx, base, stage, TssColorArg1, stage ? ArgTexture : ArgDiffuse);
    SetStage(ctx, base, stage, TssColorArg2, ArgDiffuse);
    SetStage(ctx, base, stage, TssColorOp, stage ? OpModulate : OpSelectArg1);
    SetStage(ctx, base, stage, TssAlphaArg1, stage ? ArgTexture : ArgDiffuse);
    SetStage(ctx, base, stage, TssAlphaOp, OpSelectArg1);
  }
  SetStage(ctx, base, 1, TssColorOp, OpDisable);
  SetStage(ctx, base, 1, TssAlphaOp, OpDisable);
  CallInRegisters(ctx, base, 0, block + kIdentity, sub_004B4D40);      // view
  CallInRegisters(ctx, base, 1, block + kProjection, sub_004B4D40);    // projection
  CallInRegisters(ctx, base, 6, block + kIdentity, sub_004B4D40);      // world

  // The lit band.
  Call(ctx, base, sub_004B6C50, FvfXyzNormal);
  Call(ctx, base, sub_FFFF002F, block + kMaterial);
  for (uint32_t i = 0; i < 2; ++i) {
    Call(ctx, base, sub_FFFF002E, i, block + kLights + 104 * i);
    Call(ctx, base, sub_FFFF0025, i, 1);
  }
  SetState(ctx, base, RsAmbient, 0xFF202020);
  SetState(ctx, base, RsLighting, 1);
  Call(ctx, base, sub_FFFF0019, PrimitiveTriangleStrip, 2 * (BandSegments + 1), block + kBandVertices, 24);
  SetState(ctx, base, RsLighting, 0);

  // The fogged strip.
  Call(ctx, base, sub_004B6C50, FvfXyzDiffuse);
  SetState(ctx, base, RsFogEnable, 1);
  SetState(ctx, base, RsFogTableMode, FogLinear);
  SetState(ctx, base, RsFogStart, Bits(0.0f));
  SetState(ctx, base, RsFogEnd, Bits(1.0f));
  Call(ctx, base, sub_004B7000, 0xFFB0B8D0);
  Call(ctx, base, sub_FFFF0019, PrimitiveTriangleStrip, 2 * (FogSegments + 1), block + kFogVertices, 16);
  SetState(ctx, base, RsFogEnable, 0);

  // The sprites: their texture in stage 3, their size from the program.
  Call(ctx, base, sub_004B6C50, Read32(base, block + kShaderOut));
  ctx.eax = 3;
  Call(ctx, base, sub_004B5070, block + kSpriteHeader);
  SetStage(ctx, base, 3, TssAddressU, AddressClamp);
  SetStage(ctx, base, 3, TssAddressV, AddressClamp);
  SetStage(ctx, base, 3, TssMagFilter, FilterPoint);
  SetStage(ctx, base, 3, TssMinFilter, FilterPoint);
  SetState(ctx, base, RsPointSize, Bits(8.0f));
  SetState(ctx, base, RsPointSprites, 1);
  Call(ctx, base, sub_FFFF0019, PrimitivePoints, uint32_t(Sprites), block + kSpriteVertices, 24);
  SetState(ctx, base, RsPointSprites, 0);
  ctx.eax = 3;
  Call(ctx, base, sub_004B5070, 0);
}
