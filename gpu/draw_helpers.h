#pragma once
// Small functions every renderer shares, so that all three read the guest's
// data and the draw state the same way: their target records' head, format
// and pitch rules, guest rectangles for clears and copies, palettes, the
// point-sprite stage move, texture-coordinate and address-mode tests, and the
// host primitive topology.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/draw_constants.h"
#include "gpu/draw_state.h"
#include "gpu/texture_formats.h"

namespace gpu {

struct VertexInput;

// The head of every renderer's record of a host target or texture that
// stands for guest memory; the renderers keep their host objects behind it.
struct TargetRecord {
  uint8_t isDepth = 0;
  uint32_t width = 0, height = 0;          // guest pixels
  uint32_t hostWidth = 0, hostHeight = 0;  // the host object
  uint32_t dataAddress = 0;                // guest address of the pixels
  uint32_t byteSize = 0;                   // guest bytes the pixels occupy
  uint64_t lastWriteStamp = 0;
  uint64_t contentHash = 0;
  uint8_t drawnSinceReadBack = 0;
  uint32_t guestFormat = 0x12;             // format code of the guest's pixels (GuestPixelBytes)
  std::vector<uint32_t> writtenBack;       // width x height guest pixels of the last read-back, a word each
};

using Float4 = std::array<float, 4>;

float FloatFromBits(uint32_t bits);
// A D3DCOLOR (alpha 24-31, red 16-23, green 8-15, blue 0-7) as red, green, blue, alpha in 0..1.
Float4 ColorToFloat4(uint32_t color);
// DXT1 -> BC1 (71), DXT3 -> BC2 (74), DXT5 -> BC3 (77), depth -> R32_FLOAT (41), else B8G8R8A8 (87).
uint32_t DxgiFormatForKind(uint32_t kind);
// 2 for the 16-bit depth formats 0x2C and 0x30, else 1.
uint32_t DepthFormatClass(uint32_t format);
// The guest pitch of an image of `bytes`-byte pixels: its row rounded up to 64 bytes.
uint32_t RowPitch(uint32_t width, uint32_t bytes = 4);
// Whether the guest allocation of `size` bytes holds the image of `bytes`-byte
// pixels (64 bytes of tolerance a row); a refusal is logged for the first 8
// times of the run.
bool ReadBackFits(uint32_t width, uint32_t height, uint32_t size, uint32_t address, uint32_t bytes = 4);
// The guest bytes of a target's pixels: depth at 4 bytes a pixel, colour in
// rows of its format's pixels (GuestPixelBytes) at RowPitch, or packed in
// Morton order for a swizzled format.
uint32_t TargetByteSize(bool depth, uint32_t width, uint32_t height, uint32_t guestFormat);

// The targets a draw writes: the colour target, and the depth buffer while
// depth tests or depth writes are on (render states 143 and 144). A depth
// buffer larger than the colour target serves with its top-left part, as the
// console uses it (each has its own pitch); one smaller in either side is
// left out. `ensure(surface, isDepth)` finds or makes the renderer's target.
template <class Target, class Ensure>
void ChooseDrawTargets(const DrawState& state, Ensure&& ensure, Target*& colour, Target*& depth) {
  colour = ensure(state.target, false);
  depth = nullptr;
  if (!state.renderStates[143] && !state.renderStates[144]) return;
  depth = ensure(state.depthSurface, true);
  if (colour && depth && (depth->hostWidth < colour->hostWidth || depth->hostHeight < colour->hostHeight))
    depth = nullptr;
}
// A counted draw the renderer cannot make (its device is lost) counts the
// whole of the surface it would have drawn to, its colour target else its
// depth buffer, in guest pixels; 0 when the game does not count it.
uint32_t LostDrawVisiblePixels(const DrawState& state);
// Keys the renderers' target maps: a colour and a depth target at one address differ.
inline uint64_t TargetKey(uint32_t address, uint8_t isDepth) { return uint64_t(address) * 2 + isDepth; }
// A depth buffer of another size than the guest's back buffer also keys by
// its size, so that depth buffers of two sizes at one address live side by side.
inline uint64_t TargetKey(uint32_t address, uint8_t isDepth, uint32_t width, uint32_t height, uint32_t guestWidth,
                          uint32_t guestHeight) {
  uint64_t key = TargetKey(address, isDepth);
  if (isDepth && (width != guestWidth || height != guestHeight))
    key += (uint64_t(width) << 34) + (uint64_t(height) << 48);
  return key;
}
// A colour target found at its address and size for a surface of another
// format takes that format: its guest byte size and no kept rows (they were
// the old format's). Its write stamp and content hash stay those of the
// bytes it last took in, so that what the processor wrote since (often the
// pixels of the new format) is taken in at the next look. Depth targets
// keep their format.
void FollowSurfaceFormat(TargetRecord& record, uint32_t guestFormat);
// FindCpuWrittenPixels, TextureChanged and NoteContentTaken check and read
// the record's guest bytes in one step under the guest memory hold, as
// another guest thread may free them at any moment: bytes that are gone
// count as outside guest memory.
//
// Pixels the game's CPU wrote since the last read-back, opaque, on a
// transparent image of width x height. All zero when the record holds no full
// copy or its pixels lie outside guest memory. The record's copy learns them
// only in NoteContentTaken, once they are drawn.
std::vector<uint32_t> FindCpuWrittenPixels(const TargetRecord& record);
// Whether the game's CPU wrote the record's guest bytes since the renderer
// last took them in: only a newer write stamp leads to hashing (HashGuestRange,
// the one content hash); with an unchanged hash, a record not drawn since its
// read-back still counts as changed when a guest row differs from the rows it
// wrote back. A change stays a change until the renderer has taken the bytes
// in and says so with NoteContentTaken; a look that finds nothing new
// records the stamp as seen.
bool TextureChanged(TargetRecord& record);
// The record's guest bytes taken in (made, uploaded or read back): their
// write stamp and content hash stored, and the kept rows of a record not
// drawn since its read-back made the guest's, which the host image now shows.
void NoteContentTaken(TargetRecord& record);
// The point-sprite geometry shader that sizes each point by its point size.
std::string SpriteSizeHlsl();
// 3 for a cube map, 1 for a 2D texture (depth below 2), else 2 (volume).
uint32_t TextureDimension(const texturedumper::TextureDesc& desc);
// The guest texture of a stage described, its bytes range-checked against
// guest memory, and the stage's kind and layout set in `binding`; false when
// the stage has no texture or it cannot be read: a texture whose bytes are
// not all guest memory is not sampled (a counted log line) and never read.
bool DescribeStageTexture(const DrawState& state, uint32_t stage, StageBinding& binding,
                          texturedumper::TextureDesc& desc);
// The content check of a described texture: the hash of its bytes, its write
// stamp and the palette's hash together; a renderer uploads it again when
// this value changes.
uint64_t TextureSignature(const texturedumper::TextureDesc& desc, uint64_t paletteHash);

// The palette of a "P8" stage: entries copied from guest memory, its data
// address and the hash of all 1024 entry bytes.
struct PaletteRecord {
  uint32_t entries[256] = {};
  uint32_t address = 0;
  uint64_t hash = 0;
};
// False (the record untouched) when the stage has no "P8" texture or no
// palette, or the palette lies outside guest memory.
bool FetchPalette(const DrawState& state, uint32_t stage, const texturedumper::TextureDesc& desc,
                  PaletteRecord& out);

// Whether every 2D texture coordinate the draw feeds lies in the unit square,
// so that clamping may stand in for the guest's address mode.
bool TexCoordsWithinUnit(const VertexInput& input);
// The draw's vertex input prepared (PrepareVertexInput), its time and its
// vertices counted in the renderer statistics; false when nothing is drawn.
bool AssembleDrawVertices(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                          const uint16_t* indices, VertexInput& input);
// Any of the four stages wraps in u or v.
bool AnyStageWraps(const DrawState& state);
// The host topology: 1 point list, 2 line list, 3 line strip, 4 triangle list, 5 triangle strip.
uint32_t PrimitiveTopology(const VertexInput& input);
// A vertex program draws point sprites through stage 3 without a pixel shader.
bool UsesPointSpriteStage(const DrawState& state, uint32_t primitive);
// The state with stage 3 moved to stage 0 and stages 1 to 3 disabled.
DrawState SpriteStageZero(const DrawState& state);

struct GuestRect {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
struct GuestPoint {
  int32_t x = 0, y = 0;
};
struct GuestCopyRect {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float destinationX = 0, destinationY = 0;
};
// A clear rectangle in host pixels of the record, clamped to it.
std::array<int32_t, 4> ScaleClearRect(const TargetRecord& record, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// Entries of the guest's rectangle and point arrays; all zero when outside guest memory.
GuestRect ReadGuestRect(uint32_t array, uint32_t index);
GuestPoint ReadGuestPoint(uint32_t array, uint32_t index);
GuestCopyRect ReadGuestCopyRect(uint32_t rects, uint32_t points, uint32_t index);
// value x scale, truncated (and held within 32 bits).
int32_t ScaleCoordinate(uint32_t value, float scale);
// A coordinate truncated towards 0 and held within 32 bits; NaN gives 0.
int32_t TruncateToInt32(double value);

}  // namespace gpu
