// The renderer's checks of the sample title, run when the disc holds
// checks.txt: the game's Direct3D library pushes a full clear, then, inside a
// visibility test, a masked clear that keeps alpha and a quad over the left
// half drawn with colour writes off (as a game tests what would be seen),
// presents, and has the front buffer read back into guest memory, then
// reports what it finds: the pixels as drawn, or guest memory as it was (what
// a lost GPU must leave), and the visibility test's pixel count.
//
// Guest memory: one page of contiguous memory below 16 MB, allocated here,
// holds the visibility report (its first 16 bytes), this file's texts and
// the quad's vertices (from offset 0xF00).
#include "tests/game/guest.h"

#define IMPORTED(name) extern "C" __declspec(dllimport) void name(X86Context& ctx, uint8_t* base)
IMPORTED(sub_004B9740);  // D3DDevice_Swap
IMPORTED(sub_FFFF0029);  // D3DDevice_PersistDisplay
IMPORTED(sub_FFFF0020);  // D3DDevice_GetRenderTarget2
IMPORTED(sub_004B6C50);  // D3DDevice_SetVertexShader
IMPORTED(sub_FFFF0019);  // D3DDevice_DrawVerticesUP

extern "C" void D3dRun(X86Context& ctx, uint8_t* base);

namespace {

enum : uint32_t {
  kPut = 0x004C3900,  // the device block's push-buffer put word (d3d.cpp)
  kPage = 4096,
  kText = 16,  // the texts' offset in the page
  kQuad = 0xF00,  // the quad's four vertices in the page
  kDbgPrint = 8,
  kMmAllocateContiguousMemoryEx = 166,
  kReturn = 0x00011FD8,
  kWidth = 640,
  kHeight = 480,
  kSentinel = 0x5A5A5A5A,
  kUnwritten = 0xFFFFFFFF,
};

constexpr KernelCaller<kReturn> Kernel;
constexpr FunctionCaller<kReturn> Call;

struct Scene {
  X86Context& ctx;
  uint8_t* base;
  uint32_t page = 0;
  uint32_t cursor = kText;

  template <typename... A>
  void Print(const char* format, A... args) {
    uint32_t n = 0;
    while (format[n]) ++n;
    if (cursor + n + 1 > kPage) cursor = kText;
    const uint32_t at = page + cursor;
    for (uint32_t i = 0; i <= n; ++i) base[at + i] = uint8_t(format[i]);
    cursor = (cursor + n + 4) & ~3u;
    const uint32_t esp = ctx.esp;
    Kernel(ctx, base, kDbgPrint, at, args...);
    ctx.esp = esp;  // cdecl
  }

  // One NV2A method header at put with its data words for consecutive methods.
  template <uint32_t N>
  void Methods(uint32_t method, const uint32_t (&words)[N]) {
    uint32_t put = Read32(base, kPut);
    Write32(base, put, (N << 18) | method);
    for (uint32_t w : words) Write32(base, put += 4, w);
    Write32(base, kPut, put + 4);
  }

  // The game's clear: colour, rectangle (inclusive corners), then the flags
  // (0xF0 all colour channels, 0x70 all but alpha).
  void Clear(uint32_t color, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2, uint32_t flags) {
    Methods(0x1D90, {color});
    Methods(0x1D98, {((x2 - 1) << 16) | x1, ((y2 - 1) << 16) | y1});
    Methods(0x1D94, {flags});
  }
};

bool Near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > 2 || d < -2) return false;
  }
  return true;
}

}  // namespace

// stdcall (): the device and its render target come from D3dRun without
// frames; then the checks and their log lines.
extern "C" __declspec(dllexport) void SceneChecks(X86Context& ctx, uint8_t* base) {
  Scene scene{ctx, base};
  Call(ctx, base, D3dRun, 0);
  Call(ctx, base, sub_FFFF0020);
  const uint32_t pixels = Read32(base, ctx.eax + 4) | 0x80000000u;
  // What the game's processor wrote first: a read-back that cannot read
  // must leave it.
  for (uint32_t i = 0; i < kWidth * kHeight; ++i) Write32(base, pixels + 4 * i, kSentinel);
  // Reports go to the first 16 MB of physical memory, as the method's offset reaches.
  scene.page = Kernel(ctx, base, kMmAllocateContiguousMemoryEx, kPage, 0, 0x00FFFFFF, kPage, 4);
  if (scene.page == 0) {
    ctx.esp += 4;
    return;
  }
  const uint32_t report = scene.page;
  for (uint32_t i = 0; i < 16; i += 4) Write32(base, report + i, kUnwritten);

  scene.Clear(0xFF102030, 0, 0, kWidth, kHeight, 0xF0);
  scene.Methods(0x17C8, {1});  // the pixel count starts from 0
  scene.Methods(0x17CC, {1});  // counting on
  scene.Clear(0x00C0D0E0, 0, 0, kWidth / 2, kHeight, 0x70);
  // Target pixels {x, y, z, 1 / w} and a colour, as a strip.
  for (uint32_t v = 0; v < 4; ++v) {
    const float corner[4] = {float((v & 1) * kWidth / 2), float((v >> 1) * kHeight), 0.5f, 1.0f};
    for (uint32_t i = 0; i < 4; ++i) Write32(base, report + kQuad + 20 * v + 4 * i, __builtin_bit_cast(uint32_t, corner[i]));
    Write32(base, report + kQuad + 20 * v + 16, 0xFFFF0000);
  }
  scene.Methods(0x358, {0});  // colour writes off
  Call(ctx, base, sub_004B6C50, 0x044);  // pretransformed positions and a colour
  Call(ctx, base, sub_FFFF0019, 6, 4, report + kQuad, 20);  // a triangle strip
  scene.Methods(0x358, {0x01010101});
  scene.Methods(0x17D0, {report & 0x00FFFFFF});
  scene.Methods(0x17CC, {0});
  Call(ctx, base, sub_004B9740);  // shows the frame; the target is now the front buffer
  Call(ctx, base, sub_FFFF0029);  // reads the front buffer back into its memory

  const uint32_t masked = Read32(base, pixels + 4 * (10 * kWidth + 10));
  const uint32_t whole = Read32(base, pixels + 4 * (400 * kWidth + 600));
  bool asItWas = true;
  for (uint32_t i = 0; i < kWidth * kHeight && asItWas; ++i) asItWas = Read32(base, pixels + 4 * i) == kSentinel;
  if (asItWas)
    scene.Print("sample: read-back %08X %08X, guest memory as it was\n", masked, whole);
  else if (Near(masked, 0xFFC0D0E0) && Near(whole, 0xFF102030))
    scene.Print("sample: read-back %08X %08X, as drawn\n", masked, whole);
  else
    scene.Print("sample: read-back %08X %08X, wrong\n", masked, whole);

  // The report is written once the GPU finished its queries: a few more
  // frames at most.
  for (int frame = 0; frame < 5 && Read32(base, report + 8) == kUnwritten; ++frame) Call(ctx, base, sub_004B9740);
  if (Read32(base, report + 8) == kUnwritten)
    scene.Print("sample: visibility test not reported\n");
  else
    scene.Print("sample: visibility test counted %u pixels\n", Read32(base, report + 8));
  ctx.esp += 4;
}
