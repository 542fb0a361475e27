// The sample title's scene, drawn the way the game's Direct3D library draws:
// NV2A methods written into the push buffer at `put` and carried to the
// renderer at each swap. One frame holds a vertex program with register
// combiners over textures of every kind the front end knows (swizzled 2D,
// linear, cube and volume), points, and a render-to-texture pass that a later
// draw samples; right after the back buffer's clear come the draws a game
// makes through its Direct3D calls (fixed-function lights and fog, point
// sprites: scene_calls.cpp). The renderer's tests compare its frames with
// golden pictures.
//
// Guest memory: the device block of d3d.cpp (0x004C3900) and one contiguous
// block of 1 MiB that the routine allocates for vertices, textures, its own
// render target and the calls' data (from offset 0x40000).
#include "tests/game/d3d_device.h"

// The draws made through the game's calls (scene_calls.cpp).
void SceneCallsSetUp(X86Context& ctx, uint8_t* base, uint32_t block);
void SceneCallsDraw(X86Context& ctx, uint8_t* base, uint32_t block);

namespace {

using namespace d3dsample;

enum : uint32_t { kMmAllocateContiguousMemory = 165, kMmFreeContiguousMemory = 171, kReturn = 0x00011FD0 };

// The block's layout.
enum : uint32_t {
  kVertices = 0x00000,   // 32-byte vertices
  kChecker = 0x10000,    // 8 x 8 swizzled A8R8G8B8
  kGradient = 0x11000,   // 16 x 16 linear A8R8G8B8, pitch 64
  kCube = 0x12000,       // 8 x 8 swizzled A8R8G8B8, six faces
  kVolume = 0x13000,     // 4 x 4 x 4 swizzled A8R8G8B8
  kOffscreen = 0x20000,  // 128 x 128 X8R8G8B8 target, pitch 512
  kBlockSize = 0x100000,
};

constexpr KernelCaller<kReturn> Kernel;
constexpr OverrideCaller<kReturn> CallOverride;

uint32_t Bits(float f) { return __builtin_bit_cast(uint32_t, f); }

// Methods at the push buffer's put.
struct Pusher {
  uint8_t* base;
  template <uint32_t N>
  void Methods(uint32_t method, const uint32_t (&data)[N]) const {
    uint32_t put = Read32(base, kPut);
    Write32(base, put, N << 18 | method);
    for (uint32_t w : data) Write32(base, put += 4, w);
    Write32(base, kPut, put + 4);
  }
  // A colour target of width x height at a physical address, X8R8G8B8, no depth.
  void Target(uint32_t physical, uint32_t width, uint32_t height) const {
    Methods(0x200, {width << 16, height << 16, 0x5, width * 4, physical, 0});
  }
  void Clear(uint32_t color, uint32_t width, uint32_t height) const {
    Methods(0x1D90, {color});
    Methods(0x1D98, {(width - 1) << 16, (height - 1) << 16});
    Methods(0x1D94, {0xF0});
  }
  // Texture stage 0: a texture at a physical address, or none (format 0).
  void Stage0(uint32_t physical, uint32_t format, uint32_t pitch = 0, uint32_t rect = 0) const {
    const uint32_t enable = format ? 0x40000000u : 0;
    // wrap in u, v and w; point filtering
    Methods(0x1B00, {physical, format, 0x00010101, enable, pitch << 16, 0x01012000, 0, rect});
  }
  // One combiner stage: RGB = a x b and alpha = a.alpha x b.alpha into r0,
  // and the final combiner passes r0 on.
  void Combiners(uint32_t a, uint32_t b, uint32_t textureMode) const {
    Methods(0x260, {(a | 0x10) << 24 | (b | 0x10) << 16});  // alpha inputs
    Methods(0xAC0, {a << 24 | b << 16});                     // RGB inputs
    Methods(0xAA0, {0xC0});                                  // alpha: a x b into r0
    Methods(0x1E40, {0xC0});                                 // RGB: a x b into r0
    Methods(0x288, {0x0000000C, 0x00001C00});                // final: r0, alpha r0.a
    Methods(0x1E60, {1});
    Methods(0x1E70, {textureMode, 0, 0});
  }
  // Attributes v0 (float4 position), v3 (colour) and v9 (float3 coordinates)
  // of 32-byte vertices at a physical address.
  void Vertices(uint32_t physical) const {
    for (uint32_t i = 0; i < 16; ++i) Methods(0x1760 + 4 * i, {2});  // unused
    Methods(0x1760, {32 << 8 | 0x42});
    Methods(0x176C, {32 << 8 | 0x40});
    Methods(0x1784, {32 << 8 | 0x32});
    Methods(0x1720, {physical});
    Methods(0x172C, {physical + 16});
    Methods(0x1744, {physical + 20});
  }
  void Draw(uint32_t primitive, uint32_t first, uint32_t count) const {
    Methods(0x17FC, {primitive});
    Methods(0x1810, {(count - 1) << 24 | first});
    Methods(0x17FC, {0});
  }
};

// Register-combiner inputs.
enum : uint32_t { kZero = 0, kDiffuse = 4, kTexture0 = 8, kOne = 0x20 };

struct Vertex {
  float x, y, z, w;
  uint32_t colour;
  float u, v, s;
};

// Vertex writer in the block.
struct VertexArea {
  uint8_t* base;
  uint32_t address;  // guest address of the block's vertices
  uint32_t count = 0;
  template <uint32_t N>
  uint32_t Add(const Vertex (&vertices)[N]) {
    const uint32_t first = count;
    for (const Vertex& v : vertices) {
      const uint32_t at = address + 32 * count++;
      const uint32_t words[8] = {Bits(v.x), Bits(v.y), Bits(v.z), Bits(v.w), v.colour, Bits(v.u), Bits(v.v), Bits(v.s)};
      for (uint32_t i = 0; i < 8; ++i) Write32(base, at + 4 * i, words[i]);
    }
    return first;
  }
  // A screen rectangle as a quad with 2D coordinates 0..extent (1 for
  // swizzled textures, the size in texels for linear ones).
  uint32_t Quad(float x1, float y1, float x2, float y2, uint32_t colour, float extent = 1) {
    return Add({{x1, y1, 0.5f, 1, colour, 0, 0, 0},
                {x2, y1, 0.5f, 1, colour, extent, 0, 0},
                {x2, y2, 0.5f, 1, colour, extent, extent, 0},
                {x1, y2, 0.5f, 1, colour, 0, extent, 0}});
  }
};

// The swizzled (Morton) index of a texel: x takes the lowest bit, then y, then z.
uint32_t Morton(uint32_t x, uint32_t y, uint32_t z, uint32_t width, uint32_t height, uint32_t depth) {
  uint32_t index = 0, bit = 0;
  for (uint32_t b = 0; (1u << b) < width || (1u << b) < height || (1u << b) < depth; ++b) {
    if ((1u << b) < width) index |= ((x >> b) & 1) << bit++;
    if ((1u << b) < height) index |= ((y >> b) & 1) << bit++;
    if ((1u << b) < depth) index |= ((z >> b) & 1) << bit++;
  }
  return index;
}

void WriteTextures(uint8_t* base, uint32_t block) {
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x)
      Write32(base, block + kChecker + 4 * Morton(x, y, 0, 8, 8, 1), ((x ^ y) & 1) ? 0xFFFFFFFF : 0xFFE02020);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) Write32(base, block + kGradient + 64 * y + 4 * x, 0xFF000000 | (x * 17) << 8 | y * 17);
  static const uint32_t faces[6] = {0xFFFF4040, 0xFF40FF40, 0xFF4040FF, 0xFFFFFF40, 0xFF40FFFF, 0xFFFF40FF};
  for (uint32_t f = 0; f < 6; ++f)
    for (uint32_t i = 0; i < 64; ++i) Write32(base, block + kCube + 256 * f + 4 * i, faces[f]);
  static const uint32_t slices[4] = {0xFF202080, 0xFF2080FF, 0xFF80FF80, 0xFFFFFF20};
  for (uint32_t z = 0; z < 4; ++z)
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x) Write32(base, block + kVolume + 4 * Morton(x, y, z, 4, 4, 4), slices[z]);
}

// One vertex-program instruction: MOV of all four components of input
// register v<input> to output register o<output> (operands b and c unused
// constants, every swizzle x, y, z, w).
void LoadMove(const Pusher& push, uint32_t input, uint32_t output, uint32_t last) {
  constexpr uint32_t kMov = 1, kInput = 2, kConst = 3, kXyzw = 0x1B;
  push.Methods(0x0B00, {0, kMov << 21 | input << 9 | kXyzw,
                        kInput << 26 | kXyzw << 17 | kConst << 11 | kXyzw << 2,
                        kConst << 28 | 15u << 12 | 1u << 11 | output << 3 | last});
}

// The vertex program (position, colour and coordinates passed through)
// and the colour write mask.
void LoadProgram(const Pusher& push) {
  push.Methods(0x1E9C, {0});
  LoadMove(push, 0, 0, 0);  // oPos = v0
  LoadMove(push, 3, 3, 0);  // oD0 = v3
  LoadMove(push, 9, 9, 1);  // oT0 = v9, the end
  push.Methods(0x1EA0, {0});
  push.Methods(0x358, {0x01010101});  // colour writes on: red, green, blue and alpha
}

void DrawScene(X86Context& ctx, uint8_t* base, const Pusher& push, VertexArea& area, uint32_t block,
               uint32_t backBuffer) {
  const uint32_t physical = block & 0x03FFFFFF;
  area.count = 0;
  // Render to texture: a 128 x 128 target with a green triangle on dark blue.
  push.Target(physical + kOffscreen, 128, 128);
  push.Clear(0xFF101040, 128, 128);
  push.Stage0(0, 0);
  push.Combiners(kDiffuse, kOne, 0);
  const uint32_t triangle = area.Add({{64, 8, 0.5f, 1, 0xFF20E020, 0, 0, 0},
                                      {120, 120, 0.5f, 1, 0xFF20E020, 0, 0, 0},
                                      {8, 120, 0.5f, 1, 0xFFE0E020, 0, 0, 0}});
  push.Draw(5, triangle, 3);

  // The back buffer.
  push.Target(backBuffer, 640, 480);
  push.Clear(0xFF303030, 640, 480);
  // The draws made through the game's calls come first on the cleared back
  // buffer; then the attribute arrays are set again, since those calls bound
  // shaders of their own.
  SceneCallsDraw(ctx, base, block);
  push.Vertices(physical);
  // Untextured: a gradient quad of vertex colours.
  const uint32_t shaded = area.Add({{20, 20, 0.5f, 1, 0xFFFF0000, 0, 0, 0},
                                    {300, 20, 0.5f, 1, 0xFF00FF00, 0, 0, 0},
                                    {300, 220, 0.5f, 1, 0xFF0000FF, 0, 0, 0},
                                    {20, 220, 0.5f, 1, 0xFFFFFFFF, 0, 0, 0}});
  push.Draw(8, shaded, 4);
  // Swizzled 2D checker, modulated by a yellow tint.
  push.Stage0(physical + kChecker, 0x3 << 20 | 0x3 << 24 | 1 << 16 | 0x06 << 8 | 0x29);
  push.Combiners(kTexture0, kDiffuse, 1);
  push.Draw(8, area.Quad(340, 20, 620, 220, 0xFFFFFF80), 4);
  // Linear gradient, 16 x 16 with a pitch of 64.
  push.Stage0(physical + kGradient, 1 << 16 | 0x12 << 8 | 0x29, 64, 16 << 16 | 16);
  push.Combiners(kTexture0, kOne, 1);
  push.Draw(8, area.Quad(20, 250, 160, 390, 0xFFFFFFFF, 16), 4);
  // Cube map: each corner of the quad looks at another face.
  push.Stage0(physical + kCube, 0x3 << 20 | 0x3 << 24 | 1 << 16 | 0x06 << 8 | 0x2D);
  push.Combiners(kTexture0, kOne, 3);
  const uint32_t cube = area.Add({{180, 250, 0.5f, 1, 0xFFFFFFFF, 1, 0.1f, 0.1f},
                                  {320, 250, 0.5f, 1, 0xFFFFFFFF, 0.1f, 1, 0.1f},
                                  {320, 390, 0.5f, 1, 0xFFFFFFFF, 0.1f, 0.1f, 1},
                                  {180, 390, 0.5f, 1, 0xFFFFFFFF, -1, 0.1f, 0.1f}});
  push.Draw(8, cube, 4);
  // Volume: the third coordinate runs through the four slices across the quad.
  push.Stage0(physical + kVolume, 0x2u << 28 | 0x2 << 20 | 0x2 << 24 | 1 << 16 | 0x06 << 8 | 0x39);
  push.Combiners(kTexture0, kOne, 2);
  const uint32_t volume = area.Add({{340, 250, 0.5f, 1, 0xFFFFFFFF, 0.5f, 0.5f, 0.05f},
                                    {480, 250, 0.5f, 1, 0xFFFFFFFF, 0.5f, 0.5f, 0.95f},
                                    {480, 390, 0.5f, 1, 0xFFFFFFFF, 0.5f, 0.5f, 0.95f},
                                    {340, 390, 0.5f, 1, 0xFFFFFFFF, 0.5f, 0.5f, 0.05f}});
  push.Draw(8, volume, 4);
  // The render-to-texture target sampled as a linear 128 x 128 texture.
  push.Stage0(physical + kOffscreen, 1 << 16 | 0x1E << 8 | 0x29, 512, 128 << 16 | 128);
  push.Combiners(kTexture0, kOne, 1);
  push.Draw(8, area.Quad(500, 250, 620, 370, 0xFFFFFFFF, 128), 4);
  // Points: a row of white dots under the quads.
  push.Stage0(0, 0);
  push.Combiners(kDiffuse, kOne, 0);
  const uint32_t points = area.count;
  for (uint32_t i = 0; i < 30; ++i) area.Add({{30.0f + 20 * i, 430, 0.5f, 1, 0xFFFFFFFF, 0, 0, 0}});
  push.Draw(1, points, 30);
}

}  // namespace

// stdcall (frames): makes the device with an identity gamma ramp and
// presents `frames` frames of the scene, each after a vertical blank, then
// waits until the device is idle and gives its memory back (so a caller can
// run it again and again); returns the device's swap counter (0 when the
// memory could not be had).
extern "C" __declspec(dllexport) void ScRun(X86Context& ctx, uint8_t* base) {
  const uint32_t frames = Arg(ctx, base, 0);
  WritePresentationParameters(base);
  ctx.ecx = kDeviceOut;
  CallOverride(ctx, base, sub_004B85F0, kParameters);
  for (uint32_t i = 0; i < 768; ++i) base[kRamp + i] = uint8_t(i & 255);
  CallOverride(ctx, base, sub_FFFF002C, 0, kRamp);
  const uint32_t block = Kernel(ctx, base, kMmAllocateContiguousMemory, kBlockSize);
  uint32_t swaps = 0;
  if (block != 0) {
    WriteTextures(base, block);
    const Pusher push{base};
    VertexArea area{base, block + kVertices};
    LoadProgram(push);
    push.Vertices(block & 0x03FFFFFF);
    SceneCallsSetUp(ctx, base, block);
    uint32_t vblank = Read32(base, kVblankCount);
    for (uint32_t frame = 0; frame < frames; ++frame) {
      while (Read32(base, kVblankCount) == vblank) Kernel(ctx, base, kKeWaitForSingleObject, kVblankEvent, 0, 0, 0, 0);
      vblank = Read32(base, kVblankCount);
      CallOverride(ctx, base, sub_FFFF0020);  // this frame's back buffer
      DrawScene(ctx, base, push, area, block, Read32(base, ctx.eax + 4));
      CallOverride(ctx, base, sub_004B9740);
      swaps = ctx.eax;
    }
    CallOverride(ctx, base, sub_FFFF005A);
    Kernel(ctx, base, kMmFreeContiguousMemory, block);
  }
  ctx.eax = swaps;
  ctx.esp += 8;
}
