/*
 * Turns guest draw state, surfaces and arrays into host values and tracks when the processor has
 * changed pixels that a host target stands for. TextureChanged compares a record's write stamp,
 * then its hash, then its kept rows; FindCpuWrittenPixels picks out the differing pixels;
 * NoteContentTaken stores the new stamp, hash and rows once the renderer has them, so it comes
 * last. These three share TargetRecord and read guest bytes under a GuestMemoryHold. The rest are
 * mostly small conversions that check guest ranges before reading and answer a bad range with
 * false, null or zeros.
 */
#include "gpu/draw_helpers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "gpu/guest_memory.h"
#include "gpu/guest_rows.h"
#include "gpu/hash64.h"
#include "gpu/perf_stats.h"
#include "gpu/shaders/point_sprite_gs.h"
#include "gpu/vertex_input.h"
#include "gpu/write_stamps.h"
#include "gpu/guest_hash.h"
#include "host/log.h"

namespace gpu {
namespace {

constexpr uint32_t CodeP8 = 0x0B;
// RsPointSprites indexes renderStates, and the two Tss values index one stage's row of
// stageStates; OpDisable is a value stored there, not an index.
constexpr uint32_t RsPointSprites = 118;
constexpr uint32_t TssColorOp = 12, TssAlphaOp = 16;
constexpr uint32_t OpDisable = 1;
constexpr uint8_t FormatFloat2 = 16;

std::atomic<uint32_t> read_back_refusals{0};
CountedLog unreadable_texture_log;

int32_t Clamp(int32_t value, uint32_t limit) {
  // Widened to 64 bits so that the signed value and the unsigned limit compare in one type; a
  // negative value becomes 0.
  return int32_t(std::clamp<int64_t>(value, 0, limit));
}

// Replaces the shader text from its "[maxvertexcount" line on, so VOut and surf must be declared
// before that line. Corners run (0,0), (1,0), (0,1), (1,1), the order a four-vertex strip needs.
// The offset is multiplied by pos.w to cancel the later perspective divide, and y is subtracted
// because clip space points up while texture v points down. The size is read from v[0] before the
// loop, since tc3 of each output is overwritten with the corner.
constexpr char SpriteBody[] =
    "[maxvertexcount(4)]\n"
    "void main(point VOut v[1], inout TriangleStream<VOut> strip) {\n"
    "    float2 half_size = v[0].tc3.x * v[0].pos.w / surf.xy;\n"
    "    for (int i = 0; i < 4; i++) {\n"
    "        VOut o = v[0];\n"
    "        float2 corner = float2(i & 1, i >> 1);\n"
    "        o.pos.x += (2 * corner.x - 1) * half_size.x;\n"
    "        o.pos.y -= (2 * corner.y - 1) * half_size.y;\n"
    "        o.tc0 = float4(corner.x, corner.y, 0, 1);\n"
    "        o.tc3 = o.tc0;\n"
    "        strip.Append(o);\n"
    "    }\n"
    "}\n";

}  // namespace

float FloatFromBits(uint32_t bits) {
  float f;
  // Copying the bytes keeps the bit pattern without breaking aliasing rules: 0x3F800000 gives 1.0.
  std::memcpy(&f, &bits, 4);
  return f;
}

Float4 ColorToFloat4(uint32_t color) {
  return {((color >> 16) & 0xFF) / 255.0f, ((color >> 8) & 0xFF) / 255.0f, (color & 0xFF) / 255.0f,
          (color >> 24) / 255.0f};
}

uint32_t DxgiFormatForKind(uint32_t kind) {
  switch (kind) {
    case 1: return 71;
    case 2: return 74;
    case 3: return 77;
    case 4: return 41;
    default: return 87;
  }
}

uint32_t DepthFormatClass(uint32_t format) { return format == 0x2C || format == 0x30 ? 2 : 1; }

// Adding 63 and clearing the low six bits rounds up: 100 pixels of 4 bytes are 400 bytes, giving a
// pitch of 448.
uint32_t RowPitch(uint32_t width, uint32_t bytes) { return (width * bytes + 63) & ~63u; }

bool ReadBackFits(uint32_t width, uint32_t height, uint32_t size, uint32_t address, uint32_t bytes) {
  if (width == 0 || height == 0 || size == 0) return true;
  // The last row counts its pixels alone, not its padding. For 100 x 10 pixels of 4 bytes that is
  // 448 * 9 + 400 = 4432 bytes; with 640 bytes of tolerance, an allocation of 3792 bytes still
  // passes. The 64-bit sums keep large images from wrapping.
  const uint64_t needed = uint64_t(RowPitch(width, bytes)) * (height - 1) + uint64_t(width) * bytes;
  if (needed <= uint64_t(height) * 64 + size) return true;
  // fetch_add returns the count before the addition, so values 0 to 7 log. Relaxed order is enough
  // because no other data depends on the counter.
  if (read_back_refusals.fetch_add(1, std::memory_order_relaxed) < 8)
    Log(LogInfo, "gpu: a %u x %u image is not copied back to %08X, where the game now has %u bytes", width, height,
        address, size);
  return false;
}

uint32_t TargetByteSize(bool depth, uint32_t width, uint32_t height, uint32_t guestFormat) {
  if (depth) return width * height * 4;
  // Linear rows take their whole pitch; swizzled pixels lie packed, the last
  // one furthest.
  const GuestPixelLayout layout = GuestLayoutOf(guestFormat, width, height);
  if (!layout.Swizzled()) return layout.pitch * height;
  return uint32_t(layout.Offset(width - 1, height - 1) + layout.bytes);
}

namespace {

// The guest pixels of a record holding a full read-back (its kept pixels),
// or null; `layout` gets where each lies.
const uint8_t* KeptGuestPixels(const TargetRecord& record, GuestPixelLayout& layout) {
  const size_t count = size_t(record.width) * record.height;
  // The size of writtenBack is what marks a full read-back, so clearing it switches off the row
  // comparisons. The pointer returned leads into guest memory: callers take the hold first and
  // keep it while they read. On this early return `layout` is not set.
  if (count == 0 || record.writtenBack.size() != count) return nullptr;
  layout = GuestLayoutOf(record.guestFormat, record.width, record.height);
  // The last pixel lies furthest in either layout.
  return GuestSpan(record.dataAddress, layout.Offset(record.width - 1, record.height - 1) + layout.bytes);
}

}  // namespace

std::vector<uint32_t> FindCpuWrittenPixels(const TargetRecord& record) {
  std::vector<uint32_t> result(size_t(record.width) * record.height, 0);
  std::vector<uint32_t> row(record.width);
  // The render thread looks long after the game's call, and another guest
  // thread may free the pixels meanwhile: checked and read in one step.
  const GuestMemoryHold hold;
  GuestPixelLayout layout;
  const uint8_t* guest = KeptGuestPixels(record, layout);
  // A null `guest` skips the loop and leaves the image fully transparent.
  for (uint32_t y = 0; guest && y < record.height; ++y) {
    LoadGuestRow(layout, guest, y, record.width, row.data());
    const size_t first = size_t(y) * record.width;
    for (uint32_t x = 0; x < record.width; ++x)
      if (row[x] != record.writtenBack[first + x]) result[first + x] = OpaqueBgra(record.guestFormat, row[x]);
  }
  return result;
}

bool TextureChanged(TargetRecord& record) {
  // Read before the bytes are looked at, so a write stamped later still exceeds the value stored
  // below and is found at the next look.
  const uint64_t stamp = GetWriteStamp(record.dataAddress);
  if (stamp <= record.lastWriteStamp) return false;
  // Made before the hold: the hold covers the touch of guest memory alone.
  std::vector<uint32_t> row(record.drawnSinceReadBack || record.writtenBack.empty() ? 0 : record.width);
  bool rowsDiffer = false;
  {
    // Checked, hashed and compared in one step: another guest thread may
    // free the pixels at any moment.
    const GuestMemoryHold hold;
    if (!GuestSpan(record.dataAddress, record.byteSize)) {
      record.lastWriteStamp = stamp;  // nothing the game could have written
      return false;
    }
    // A change is recorded only when it is taken in (NoteContentTaken): a
    // renderer that cannot take it in now finds it again at the next look.
    if (HashGuestRange(record.dataAddress, record.byteSize) != record.contentHash) return true;
    GuestPixelLayout layout;
    const uint8_t* guest = record.drawnSinceReadBack ? nullptr : KeptGuestPixels(record, layout);
    for (uint32_t y = 0; guest && y < record.height && !rowsDiffer; ++y) {
      LoadGuestRow(layout, guest, y, record.width, row.data());
      rowsDiffer =
          std::memcmp(row.data(), &record.writtenBack[size_t(y) * record.width], size_t(record.width) * 4) != 0;
    }
  }
  // When rows differ the stamp stays old, so the next call reports the change again until
  // NoteContentTaken runs.
  if (!rowsDiffer) record.lastWriteStamp = stamp;  // looked at: nothing new to take in
  return rowsDiffer;
}

void FollowSurfaceFormat(TargetRecord& record, uint32_t guestFormat) {
  if (record.isDepth || record.guestFormat == guestFormat) return;
  record.guestFormat = guestFormat;
  record.byteSize = TargetByteSize(false, record.width, record.height, guestFormat);
  // With no kept rows KeptGuestPixels returns null, so words of the old format are never compared
  // with pixels of the new one.
  record.writtenBack.clear();
}

void NoteContentTaken(TargetRecord& record) {
  // Taken before hashing: a write stamped after this line leaves a newer stamp behind, and
  // TextureChanged will look again.
  record.lastWriteStamp = GetWriteStamp(record.dataAddress);
  // Hashed and the kept rows read in one step under the hold: pixels another
  // guest thread has freed give hash 0 and leave the rows as they were.
  const GuestMemoryHold hold;
  record.contentHash = HashGuestRange(record.dataAddress, record.byteSize);
  GuestPixelLayout layout;
  const uint8_t* guest = record.drawnSinceReadBack ? nullptr : KeptGuestPixels(record, layout);
  for (uint32_t y = 0; guest && y < record.height; ++y)
    LoadGuestRow(layout, guest, y, record.width, &record.writtenBack[size_t(y) * record.width]);
}

std::string SpriteSizeHlsl() {
  const std::string shader = PointSpriteGeometryShader();
  const size_t cut = shader.find("[maxvertexcount");
  // Without the marker there is no place to cut, so the caller gets an empty string instead of a
  // shader.
  if (cut == std::string::npos) {
    Log(LogError, "gpu: the point-sprite geometry shader has no \"[maxvertexcount\" line");
    return std::string();
  }
  return shader.substr(0, cut) + SpriteBody;
}

uint32_t TextureDimension(const texturedumper::TextureDesc& desc) {
  if (desc.cube) return 3;
  return desc.depth < 2 ? 1 : 2;
}

bool DescribeStageTexture(const DrawState& state, uint32_t stage, StageBinding& binding,
                          texturedumper::TextureDesc& desc) {
  if (!state.textures[stage] || !DescribeGuestTexture(state.textures[stage], desc)) return false;
  const uint32_t size = TextureSize(desc);
  if (!GuestSpan(desc.data, size)) {
    GPU_COUNTED_LOG(unreadable_texture_log, LogInfo,
                    "gpu: a %ux%u texture of format %02X at %08X (%u bytes) lies outside guest memory; stage %u "
                    "samples nothing",
                    desc.width, desc.height, desc.format, desc.data, size, stage);
    return false;
  }
  // Written only after both checks pass; on false the stage's entry in `binding` keeps what it
  // held, though `desc` may already be filled.
  binding.facts[stage].kind = uint8_t(TextureDimension(desc));
  binding.facts[stage].linear = desc.linear;
  return true;
}

uint64_t TextureSignature(const texturedumper::TextureDesc& desc, uint64_t paletteHash) {
  // With XOR, a change in just one of the three parts always changes the result.
  return HashGuestRange(desc.data, TextureSize(desc)) ^ GetWriteStamp(desc.data) ^ paletteHash;
}

bool FetchPalette(const DrawState& state, uint32_t stage, const texturedumper::TextureDesc& desc,
                  PaletteRecord& out) {
  if (desc.format != CodeP8 || stage > 3 || state.palettes[stage] == 0) return false;
  const GuestMemoryHold hold;  // header and entries checked and copied in one step
  const uint8_t* header = GuestSpan(state.palettes[stage], 8);
  if (!header) return false;
  uint32_t common, data;
  std::memcpy(&common, header, 4);
  std::memcpy(&data, header + 4, 4);
  const uint32_t address = GuestDataAddress(data);
  // The top two bits of the first header word halve the size step by step: 0 gives 256 entries, 1
  // gives 128, 2 gives 64 and 3 gives 32.
  const uint32_t n = 256u >> (common >> 30);
  const uint8_t* entries = GuestSpan(address, uint64_t(n) * 4);
  if (!entries) return false;
  std::memcpy(out.entries, entries, size_t(n) * 4);
  out.address = address;
  // The hash also covers entries past n, which keep what `out` held before. Start from a fresh,
  // zeroed record so that equal short palettes hash equally.
  out.hash = Hash64(out.entries, sizeof(out.entries), HashSeed);
  return true;
}

bool TexCoordsWithinUnit(const VertexInput& input) {
  // False is the cautious answer, as the guest's address mode then stays in force. Converted input
  // and draws above 4096 vertices get it without a scan.
  if (!input.converted.empty() || input.vertexCount == 0 || input.vertexCount > 4096) return false;
  bool checked = false;
  for (uint32_t r = 1; r < 16; ++r) {
    // Registers in another format are passed over and do not affect the answer; if none is tested,
    // `checked` stays false and so does the result.
    if (!(input.usedRegisters & (1u << r)) || input.elements[r].format != FormatFloat2) continue;
    const VertexInput::Element& e = input.elements[r];
    if (e.buffer >= 16) return false;
    const VertexInput::Buffer& b = input.buffers[e.buffer];
    if (!b.data || b.stride == 0 || uint64_t(b.size) < uint64_t(input.vertexCount) * b.stride) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(b.data);
    for (uint32_t v = 0; v < input.vertexCount; ++v) {
      const uint64_t at = uint64_t(v) * b.stride + e.offset;
      // The stride test above does not cover an element that reaches past its stride, so the 8
      // bytes of each pair are checked too.
      if (at + 8 > b.size) return false;
      float uv[2];
      std::memcpy(uv, bytes + at, 8);
      for (float c : uv)
        if (!(c >= -0.0001f && c <= 1.0001f)) return false;
    }
    checked = true;
  }
  return checked;
}

bool AnyStageWraps(const DrawState& state) {
  for (const auto& stage : state.stageStates)
    if (stage[0] == 1 || stage[1] == 1) return true;
  return false;
}

uint32_t PrimitiveTopology(const VertexInput& input) {
  if (input.topology == 0) return 1;
  if (input.topology == 1) return input.strip ? 3 : 2;
  return input.strip ? 5 : 4;
}

bool UsesPointSpriteStage(const DrawState& state, uint32_t primitive) {
  // The handle's low bit and the pointer are tested before programWords is read, so a null
  // vertexShader is never followed.
  return (state.vertexShaderHandle & 1) && state.vertexShader && !state.vertexShader->programWords.empty() &&
         primitive == PrimitivePointList && !state.pixelShader && state.renderStates[RsPointSprites] != 0 &&
         state.stageStates[3][TssColorOp] != OpDisable;
}

DrawState SpriteStageZero(const DrawState& state) {
  DrawState sprite = state;
  // Works on a copy and reads stage 3 from the untouched `state`, because the loop below disables
  // stage 3 in the copy.
  std::memcpy(sprite.stageStates[0], state.stageStates[3], sizeof(sprite.stageStates[0]));
  sprite.textures[0] = state.textures[3];
  sprite.palettes[0] = state.palettes[3];
  for (uint32_t s = 1; s < 4; ++s) {
    sprite.textures[s] = 0;
    sprite.stageStates[s][TssColorOp] = OpDisable;
    sprite.stageStates[s][TssAlphaOp] = OpDisable;
  }
  return sprite;
}

std::array<int32_t, 4> ScaleClearRect(const TargetRecord& record, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  // The width ratio serves both axes, so host targets are expected to scale evenly. From 640 to
  // 1280 pixels s is 2, and an x2 of 700 becomes 1400, then is clamped to 1280. A zero width gives
  // scale 1 instead of a division by zero.
  const double s = record.width ? double(record.hostWidth) / record.width : 1.0;
  return {Clamp(TruncateToInt32(x1 * s), record.hostWidth), Clamp(TruncateToInt32(y1 * s), record.hostHeight),
          Clamp(TruncateToInt32(x2 * s), record.hostWidth), Clamp(TruncateToInt32(y2 * s), record.hostHeight)};
}

namespace {

// Entry `index` of a guest array of `size`-byte entries; false when any of it
// is not guest memory (also when the entry lies past 4 GB).
bool ReadGuestEntry(uint32_t array, uint32_t index, uint32_t size, void* out) {
  // Computed in 64 bits so that a large index cannot wrap round to a low guest address. On failure
  // `out` is untouched, which is how the callers' zero defaults survive.
  const uint64_t at = uint64_t(array) + uint64_t(index) * size;
  const uint8_t* p = at <= 0xFFFFFFFFull ? GuestSpan(uint32_t(at), size) : nullptr;
  if (p) std::memcpy(out, p, size);
  return p != nullptr;
}

}  // namespace

GuestRect ReadGuestRect(uint32_t array, uint32_t index) {
  GuestRect r;
  ReadGuestEntry(array, index, sizeof(r), &r);
  return r;
}

GuestPoint ReadGuestPoint(uint32_t array, uint32_t index) {
  GuestPoint p;
  ReadGuestEntry(array, index, sizeof(p), &p);
  return p;
}

GuestCopyRect ReadGuestCopyRect(uint32_t rects, uint32_t points, uint32_t index) {
  const GuestRect r = ReadGuestRect(rects, index);
  // Without a point array the copy lands at the source rectangle's own top-left corner.
  GuestCopyRect c{float(r.x1), float(r.y1), float(r.x2), float(r.y2), float(r.x1), float(r.y1)};
  if (points) {
    const GuestPoint p = ReadGuestPoint(points, index);
    c.destinationX = float(p.x);
    c.destinationY = float(p.y);
  }
  return c;
}

int32_t TruncateToInt32(double value) {
  // NaN is the one value unequal to itself. It is sorted out first, and the rest is clamped before
  // the cast, because converting an out-of-range double to int32_t is undefined: 3e9 gives
  // 2147483647 and -1.7 gives -1.
  if (!(value == value)) return 0;
  return int32_t(std::clamp(value, -2147483648.0, 2147483647.0));
}

// A double holds each 32-bit value exactly, which a float does not: 641 at scale 1.5 is 961.5,
// giving 961.
int32_t ScaleCoordinate(uint32_t value, float scale) { return TruncateToInt32(double(value) * scale); }

bool AssembleDrawVertices(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                          const uint16_t* indices, VertexInput& input) {
  {
    // The inner scope ends the timing right after preparation, also on failure; a failed draw adds
    // no vertices to the statistics.
    ScopedPerfTimer timer(&Perf().assemble, PerfEnabled());
    if (!PrepareVertexInput(state, primitive, start, count, indices, input)) return false;
  }
  Perf().vertices += input.vertexCount;
  if (input.converted.empty()) ++Perf().rawDraws;
  return true;
}

uint32_t LostDrawVisiblePixels(const DrawState& state) {
  if (ReadRegister(state, 0x17CC) == 0) return 0;  // the draw is not counted
  // A null colour header means a depth-only draw, so the depth surface gives the size.
  const SurfaceSize size = GuestSurfaceSize(state.target.header ? state.target : state.depthSurface);
  return size.width * size.height;
}

}  // namespace gpu
