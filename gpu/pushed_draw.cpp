/*
 * Turns the hardware methods recorded in the walker's shadow into the headers, shader objects and
 * streams of CurrentDrawState, then hands the draw to the backend. DrawPushedArrays sets the
 * order: targets, texture stages, pixel shader and vertex shader come first, each behind its own
 * dirty or valid check, and only then are the index range, attribute groups and staged vertices
 * worked out, because those read the streams the vertex shader step has set. The maps at the top
 * are shared by these steps and keep what was built for a key, so a repeated combination costs a
 * lookup. ResetPushedDraw empties them together with the staging ring and the last layout.
 */
#include "gpu/pushed_draw.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/backend.h"
#include "gpu/device_rules.h"
#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/hash64.h"
#include "gpu/push_buffer.h"
#include "gpu/texture_formats.h"
#include "host/log.h"

namespace gpu {

std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, uint32_t> PushedHeaders;
std::multimap<uint32_t, uint32_t> PushedHeadersByData;
std::map<uint32_t, PushedTargetSize> PushedTargetSizes;
std::map<uint64_t, std::shared_ptr<PixelShader>> PushedPixelShaders;
std::map<uint64_t, std::shared_ptr<VertexShader>> ProgramVertexShaders;
uint32_t AttributeBuffers[16] = {};
StagingRing VertexStagingRing;
uint32_t (*AllocateStagingMemory)(uint32_t size) = nullptr;

namespace {

// The ProgramSlotGeneration at which the vertex shader was last built; a different value forces a
// rebuild even while Walker.vsValid is set.
uint32_t seenGeneration = 0;
LogLimit targetLog{12};

// Takes the method's byte address; the shadow holds one 32-bit word per method, hence the division
// by 4.
uint32_t Shadow(uint32_t method) { return Walker.shadow[method / 4]; }

// The size word of a linear surface: width, height and the pitch in 64-byte units.
uint32_t SizeWord(uint32_t width, uint32_t height, uint32_t pitch) {
  // The pitch is rounded down to 64 bytes and kept at 64 or more, since a pitch of 0 would make
  // the units-minus-one field wrap. A 640x480 surface with pitch 2560 gives 639, 479 and 39,
  // packed as 0x271DF27F.
  uint32_t p = pitch & ~63u;
  if (p < 65) p = 64;
  return ((width - 1) & 0xFFF) | ((height - 1) & 0xFFF) << 12 | (p / 64 - 1) << 24;
}

// Clears the reference first, so header 0 means no surface and nothing of the previous one stays
// behind. The offsets 4, 12 and 16 are the data, format and size words as FindOrMakeHeader lays
// them out.
void SetSurface(SurfaceRef& ref, uint32_t header) {
  ref = {};
  if (header == 0) return;
  ref.header = header;
  const uint8_t* h = GuestSpan(header, 20);
  if (!h) return;
  std::memcpy(&ref.data, h + 4, 4);
  std::memcpy(&ref.format, h + 12, 4);
  std::memcpy(&ref.size, h + 16, 4);
}

void UpdateStages(DrawState& state) {
  uint32_t dirty;
  static_assert(sizeof(Walker.stageDirty) == sizeof(dirty));
  // Reads the four per-stage flags as one word, so a draw with no texture change leaves after a
  // single test. The assertion above it must hold if the number of stages ever changes.
  std::memcpy(&dirty, Walker.stageDirty, sizeof(dirty));
  if (dirty == 0) return;
  // Both tables are indexed by the same three bits (16 to 18) of the filter word, which combine
  // the minification and mip filters: 3 gives 1 and 1, 6 gives 2 and 2.
  static const uint32_t minFilter[8] = {1, 1, 2, 1, 2, 1, 2, 2};
  static const uint32_t mipFilter[8] = {0, 0, 0, 1, 1, 2, 2, 0};
  for (uint32_t s = 0; s < 4; ++s) {
    if (!Walker.stageDirty[s]) continue;
    Walker.stageDirty[s] = false;
    const uint32_t b = 0x1B00 + 64 * s;
    const uint32_t offset = Shadow(b), format = Shadow(b + 4), address = Shadow(b + 8), c0 = Shadow(b + 0xC);
    const uint32_t c1 = Shadow(b + 0x10), filter = Shadow(b + 0x14), rect = Shadow(b + 0x1C);
    const uint32_t palette = Shadow(b + 0x20);
    // With bit 30 clear the stage has no texture, yet its states below are still written.
    if ((c0 & 0x40000000u) == 0) {
      state.textures[s] = state.palettes[s] = 0;
    } else {
      const uint32_t code = (format >> 8) & 0xFF;
      const TextureFormat& row = FindTextureFormat(code);
      // Only a format that is neither swizzled nor compressed gets a size word. For the others it
      // is 0, and the rect and pitch registers do not affect which header is found.
      const uint32_t size = !row.swizzled && !row.compressed ? SizeWord(rect >> 16, rect & 0xFFFF, c1 >> 16) : 0;
      state.textures[s] = FindOrMakeHeader(0x40001, offset & 0x7FFFFFFF, format, size);
      // Only format 0x0B has a palette. Bits 2 and 3 of the register move to the top of the common
      // word and the low six bits are dropped from the address: 0x01234048 gives common 0x80030001
      // and data 0x01234040.
      state.palettes[s] =
          code == 0x0B ? FindOrMakeHeader(((palette >> 2) & 3) << 30 | 0x30001, palette & 0x7FFFFFC0, 0, 0) : 0;
    }
    uint32_t* st = state.stageStates[s];
    st[0] = address & 0xF;
    st[1] = (address >> 8) & 0xF;
    st[2] = (address >> 16) & 0xF;
    st[3] = (filter & 0x0F000000) == 0x01000000 ? 1 : 2;
    st[4] = minFilter[(filter >> 16) & 7];
    st[5] = mipFilter[(filter >> 16) & 7];
    // The shift pair sign-extends the low 13 bits, a fixed-point number with 8 fraction bits:
    // 0x1F80 becomes -128, so the bias is -0.5. The float's bits are stored unchanged in the
    // integer state slot.
    const float bias = float(int32_t(filter << 19) >> 19) / 256.0f;
    std::memcpy(&st[6], &bias, 4);
    st[7] = (c0 >> 26) & 0xF;
    // The two-bit field is an exponent, giving 1, 2, 4 or 8.
    st[8] = 1u << ((c0 >> 4) & 3);
    st[9] = c0 & 3;
    st[11] = c0 & 4;
    for (uint32_t i = 0; i < 4; ++i) st[22 + i] = Shadow(b + 0x28 + 4 * i);
    st[26] = Shadow(b + 0x38);
    st[27] = Shadow(b + 0x3C);
    st[29] = Shadow(b + 0x24);
    MarkStateWrite(state, state.stageStates[s]);
  }
}

// `at` is a byte position in the definition, `first` a method's byte address, and `words` counts
// 32-bit words.
void CopyShadow(uint8_t* definition, uint32_t at, uint32_t first, uint32_t words) {
  for (uint32_t i = 0; i < words; ++i) std::memcpy(definition + at + 4 * i, &Walker.shadow[first / 4 + i], 4);
}

void UpdatePixelShader(DrawState& state) {
  if (Walker.psValid) return;
  Walker.psValid = true;
  // The bytes that no copy below fills must stay zero: the whole block is hashed as the key, so
  // stray values there would turn equal registers into different shaders.
  uint8_t d[240] = {};
  CopyShadow(d, 0, 0x260, 8);
  CopyShadow(d, 32, 0x288, 2);
  CopyShadow(d, 104, 0xAA0, 8);
  CopyShadow(d, 136, 0xAC0, 8);
  CopyShadow(d, 168, 0x17F8, 1);
  CopyShadow(d, 180, 0x1E40, 8);
  CopyShadow(d, 212, 0x1E60, 1);
  CopyShadow(d, 216, 0x1E70, 3);
  const uint64_t key = Hash64(d, sizeof(d), HashSeed);
  auto [it, added] = PushedPixelShaders.try_emplace(key);
  if (added) {
    it->second = std::make_shared<PixelShader>();
    // The size already counts the new entry, so handles run from 0x50000001 and stay distinct as
    // long as entries are not erased one by one.
    it->second->handle = 0x50000000u + uint32_t(PushedPixelShaders.size());
    std::memcpy(it->second->definition, d, sizeof(d));
  }
  state.pixelShader = it->second;
  state.renderStates[136] = Shadow(0x1E70);
  MarkStateWrite(state, state.renderStates[136]);
}

void UpdateVertexShader(DrawState& state) {
  if (Walker.vsValid && seenGeneration == ProgramSlotGeneration) return;
  Walker.vsValid = true;
  seenGeneration = ProgramSlotGeneration;
  VertexShader shader;
  shader.programType = 0x2078;
  // Collects four-word instructions from the start slot up to and including the first whose last
  // word has bit 0 set, or up to slot 135. A start slot of 136 or more yields an empty program.
  for (uint32_t slot = Shadow(0x1EA0); slot < 136; ++slot) {
    shader.programWords.insert(shader.programWords.end(), ProgramSlots[slot], ProgramSlots[slot] + 4);
    if (ProgramSlots[slot][3] & 1) break;
  }
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t f = Shadow(0x1760 + 4 * i);
    // Bits 4 to 7 being zero means the attribute is off. Otherwise the low byte is the element
    // format and the next byte the stride: 0x1832 is format 0x32 with 24 bytes per vertex.
    if ((f & 0xF0) != 0) {
      // Each attribute keeps one header of its own, allocated at first use and reused by later
      // draws. Only its data word changes, here and again in DrawPushedArrays once the vertices
      // are staged.
      if (AttributeBuffers[i] == 0) {
        AttributeBuffers[i] = GuestMemory().AllocatePool(24, 16);
        if (uint8_t* h = GuestWritableSpan(AttributeBuffers[i], 24)) {
          std::memset(h, 0, 24);
          h[0] = 1;
        }
      }
      if (uint8_t* h = GuestWritableSpan(AttributeBuffers[i], 8)) {
        const uint32_t data = Shadow(0x1720 + 4 * i) & 0x7FFFFFFF;
        std::memcpy(h + 4, &data, 4);
      }
      shader.elements[i] = {int32_t(i), 0, f & 0xFF};
      shader.streamStrides[i] = (f >> 8) & 0xFF;
      state.streams[i] = {AttributeBuffers[i], (f >> 8) & 0xFF};
    } else {
      shader.elements[i] = {-1, 0, 0};
      // The empty stream has header 0, which is how AttributeLayout knows to skip this attribute.
      state.streams[i] = {};
    }
  }
  state.vertexShader = FindOrMakeProgramShader(std::move(shader));
  state.vertexShaderHandle = 1;
  MarkStateWrite(state, state.vertexShaderHandle);
}

// `low` and `high` are the smallest and largest array offsets among the group's attributes, and
// `stride` is the one they share.
struct Group {
  uint32_t stride, low, high;
};

// At most one group per attribute.
struct Groups {
  Group items[16];
  uint32_t count = 0;
  bool empty() const { return count == 0; }
};

// Copies the used vertices of every attribute group into the staging ring,
// the guest address of each group's copy into `copies`; false when they do
// not fit or are not all guest memory.
bool StageVertices(const Groups& groups, uint32_t minIndex, uint32_t maxIndex, uint32_t* copies) {
  StagingRing& ring = VertexStagingRing;
  // A draw that recorded no vertices arrives with minIndex 0xFFFFFFFF and maxIndex 0 and is turned
  // away here.
  if (maxIndex < minIndex || groups.empty()) return false;
  const uint64_t vertices = uint64_t(maxIndex) - minIndex + 1;
  // Each group's bytes from its first used vertex on.
  uint64_t bytes[16], total = 0;
  for (uint32_t k = 0; k < groups.count; ++k) {
    const Group& g = groups.items[k];
    // The span from `low` to `high` plus 16 bytes lets the last vertex's highest attribute be read
    // in full. 100 vertices of stride 32 with offsets 0x1000 to 0x1018 take 3200 + 24 + 16 = 3240
    // bytes; stride 0 takes just 16.
    bytes[k] = vertices * g.stride + (g.high - g.low) + 16;
    total += bytes[k];
  }
  if (total > 0x80000) return false;
  const uint8_t* sources[16];
  // Every source is resolved before any copy is made, so a group outside guest memory leaves the
  // ring and its fences untouched.
  for (uint32_t k = 0; k < groups.count; ++k) {
    const Group& g = groups.items[k];
    const uint64_t from = uint64_t(GuestDataAddress(g.low)) + uint64_t(minIndex) * g.stride;
    sources[k] = from > 0xFFFFFFFFull ? nullptr : GuestSpan(uint32_t(from), bytes[k]);
    if (!sources[k]) return false;
  }
  // The ring is allocated on first use. A failure is remembered, so later draws do not try again
  // and go straight to the game's arrays.
  if (ring.base == 0 && !ring.failed) {
    ring.base = AllocateStagingMemory ? AllocateStagingMemory(VertexStagingRingSize) : 0;
    ring.size = VertexStagingRingSize;
    ring.failed = ring.base == 0;
  }
  if (ring.base == 0) return false;
  Backend* backend = PushHooks.backend;
  for (uint32_t k = 0; k < groups.count; ++k) {
    const uint32_t size = uint32_t(bytes[k]);
    const uint32_t a = (size + 63) & ~63u;
    // The ring is used as two halves of 16 MiB, so bit 24 of a position selects the half. `before`
    // is the half of the last byte written; a fresh ring at position 0 counts as coming from half
    // 1, so that its first copy enters half 0.
    const uint32_t before = ring.position == 0 ? 1 : (ring.position - 1) >> 24;
    if (ring.position + a > ring.size) ring.position = 0;
    const uint32_t after = (ring.position + a - 1) >> 24;
    // On entering another half, a fence marks the work issued so far and the fence set when the
    // new half was last left is waited for; without that wait, vertices still being read could be
    // overwritten. At position 0xFFFFC0, a copy of 0x80 bytes ends at 0x100003F and so moves from
    // half 0 to half 1.
    if (before != after) {
      ring.fences[before] = backend->InsertFence();
      backend->BlockOnFence(ring.fences[after]);
    }
    uint8_t* to = GuestWritableSpan(ring.base + ring.position, size);
    if (!to) return false;
    std::memcpy(to, sources[k], size);
    copies[k] = ring.base + ring.position;
    ring.position += a;
  }
  return true;
}

// Which attributes a draw uses and how they group into interleaved vertices
// (attributes of one vertex share a group and are copied together), kept
// from the last draw with what it was worked out from: the streams and the
// array offsets seldom change between draws.
struct Attribute {
  uint32_t index, offset, group;
};
struct Layout {
  bool valid = false;
  DrawState::Stream streams[16];
  uint32_t offsets[16] = {};  // the array-offset methods as written
  Groups groups;
  Attribute attributes[16];
  uint32_t used = 0;
};
Layout lastLayout;

// Whether two blocks of `size` bytes (a multiple of 8) are equal; inline,
// with no early exit: cheaper than a call for the few words of a layout key.
bool SameBytes(const void* a, const void* b, size_t size) {
  uint64_t difference = 0;
  for (size_t i = 0; i < size; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, static_cast<const uint8_t*>(a) + i, 8);
    std::memcpy(&y, static_cast<const uint8_t*>(b) + i, 8);
    difference |= x ^ y;
  }
  return difference == 0;
}

const Layout& AttributeLayout(const DrawState& state) {
  Layout& l = lastLayout;
  const uint32_t* offsets = &Walker.shadow[0x1720 / 4];
  // SameBytes reads eight bytes at a time and would run past a block whose size is not a multiple
  // of 8.
  static_assert(sizeof(l.streams) % 8 == 0 && sizeof(l.offsets) % 8 == 0);
  if (l.valid && SameBytes(l.streams, state.streams, sizeof(l.streams)) &&
      SameBytes(l.offsets, offsets, sizeof(l.offsets)))
    return l;
  std::memcpy(l.streams, state.streams, sizeof(l.streams));
  std::memcpy(l.offsets, offsets, sizeof(l.offsets));
  l.valid = true;
  l.groups.count = 0;
  l.used = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    if (state.streams[i].header == 0) continue;
    const uint32_t offset = offsets[i] & 0x7FFFFFFF, stride = state.streams[i].stride;
    uint32_t g = 0;
    for (; stride != 0 && g < l.groups.count; ++g) {
      Group& group = l.groups.items[g];
      // Attributes share a group when their strides match and their offsets lie less than one
      // stride from its `low`. With stride 32, offsets 0x1000 and 0x1018 join, while 0x1020 starts
      // a new group. The 64-bit sums keep high offsets from wrapping.
      if (group.stride == stride && uint64_t(offset) + stride > group.low && uint64_t(offset) < uint64_t(group.low) + stride) {
        group.low = std::min(group.low, offset);
        group.high = std::max(group.high, offset);
        break;
      }
    }
    // Stride 0 skips the search and gets its own group; it needs its own test because `g` is then
    // still 0 and may name an existing group.
    if (stride == 0 || g == l.groups.count) {
      g = l.groups.count++;
      l.groups.items[g] = {stride, offset, offset};
    }
    l.attributes[l.used++] = {i, offset, g};
  }
  return l;
}

}  // namespace

// Strips the base from the view at 0xF0000000 and from the 64 MiB view at 0x80000000; other
// addresses pass through. 0xF0012000 becomes 0x12000.
uint32_t ToPhysical(uint32_t address) {
  if (address >= 0xF0000000u) return address - 0xF0000000u;
  if (address >= 0x80000000u && address < 0x84000000u) return address - 0x80000000u;
  return address;
}

std::shared_ptr<VertexShader> FindOrMakeProgramShader(VertexShader&& shader) {
  uint64_t key = Hash64(shader.programWords.data(), shader.programWords.size() * 4, HashSeed);
  // Each hash seeds the next, so the key covers all three parts. A field added to the shader that
  // can differ between programs must join this chain, or different shaders would share an entry.
  key = Hash64(shader.elements, sizeof(shader.elements), key);
  key = Hash64(shader.streamStrides, sizeof(shader.streamStrides), key);
  auto [it, added] = ProgramVertexShaders.try_emplace(key);
  if (added) it->second = std::make_shared<VertexShader>(std::move(shader));
  return it->second;
}

uint32_t FindOrMakeHeader(uint32_t common, uint32_t data, uint32_t format, uint32_t size) {
  auto [it, added] = PushedHeaders.try_emplace({common, data, format, size}, 0);
  if (!added) return it->second;
  const uint32_t header = GuestMemory().AllocatePool(24, 16);
  uint8_t* h = GuestWritableSpan(header, 24);
  if (!h) {
    // Removes the placeholder entry, so that a later call tries the allocation again instead of
    // finding 0 as a finished header.
    PushedHeaders.erase(it);
    return 0;
  }
  const uint32_t words[6] = {common, data, 0, format, size, 0};
  std::memcpy(h, words, sizeof(words));
  it->second = header;
  PushedHeadersByData.emplace(GuestDataAddress(data), header);
  return header;
}

void UpdatePushedTarget() {
  if (!Walker.targetDirty) return;
  Walker.targetDirty = false;
  const uint32_t clipX = Shadow(0x200), clipY = Shadow(0x204), f = Shadow(0x208), pitch = Shadow(0x20C);
  const uint32_t x = clipX & 0xFFFF, width = clipX >> 16, y = clipY & 0xFFFF, height = clipY >> 16;
  // The dirty flag is already cleared, so an empty clip or zero pitch keeps the previous targets
  // until the flag is set again.
  if (width == 0 || height == 0 || pitch == 0) return;
  static const uint32_t colourCodes[9] = {0, 0x10, 0x10, 0x11, 0x1E, 0x1E, 0x1E, 0x1E, 0x12};
  static const uint32_t swizzledCodes[9] = {0, 0x02, 0x02, 0x05, 0x07, 0x07, 0x07, 0x07, 0x06};
  const uint32_t colour = f & 0xF, depthKind = (f >> 4) & 0xF, aa = (f >> 12) & 0xF;
  // Shifts that turn pixels into samples: any nonzero mode doubles the width, and mode 2 doubles
  // the height too.
  const uint32_t sx = aa != 0 ? 1 : 0, sy = aa == 2 ? 1 : 0;
  // A swizzled surface (type 2) is a level of a swizzled texture, its sides
  // in the register: its headers describe it as the library describes such
  // a level (sides in the format word, size word 0), so that the one
  // guest-size rule sizes it as it sizes a texture of that memory.
  const bool swizzled = ((f >> 8) & 0xF) == 2;
  const uint32_t code = colour <= 8 ? (swizzled ? swizzledCodes : colourCodes)[colour] : 0;
  const uint32_t depthCode = depthKind == 0 ? 0 : depthKind == 1 ? (swizzled ? 0x2C : 0x30) : (swizzled ? 0x2A : 0x2E);
  const uint32_t colourOffset = Shadow(0x210), depthOffset = Shadow(0x214);
  const uint32_t colourPitch = pitch & 0xFFFF, depthPitch = pitch >> 16;
  uint32_t sides = 0, w = 0, h = 0;
  if (swizzled) {
    sides = ((f >> 16) & 0xF) << 20 | ((f >> 24) & 0xF) << 24;
  } else {
    const uint32_t keyOffset = (code ? colourOffset : depthOffset) & 0x7FFFFFFF;
    const uint16_t keyPitch = uint16_t(code ? colourPitch : depthPitch);
    // The clip may cover only part of a surface, so the extent is remembered per offset and only
    // grows while the pitch stays the same. After a 640x480 clip, a 320x240 one at the same origin
    // still finds the 640x480 header. A new pitch starts over from zero.
    PushedTargetSize& size = PushedTargetSizes[keyOffset];
    if (size.pitch != keyPitch) size = {keyPitch, 0, 0};
    size.right = std::max(size.right, x + width);
    size.bottom = std::max(size.bottom, y + height);
    w = size.right << sx;
    h = size.bottom << sy;
  }
  const auto header = [&](uint32_t offset, uint32_t formatCode, uint32_t surfacePitch) {
    return FindOrMakeHeader(0x50001, offset & 0x7FFFFFFF, (formatCode << 8) | 0x10029 | sides,
                            swizzled ? 0 : SizeWord(w, h, surfacePitch));
  };
  DrawState& state = CurrentDrawState;
  SetSurface(state.target, code ? header(colourOffset, code, colourPitch) : 0);
  SetSurface(state.depthSurface, depthCode ? header(depthOffset, depthCode, depthPitch) : 0);
  state.viewport = {x << sx, y << sy, width << sx, height << sy, 0.0f, 1.0f};
  // Must follow SetSurface, as it is derived from the depth surface just set.
  state.depthScale = DepthScaleOfSurface(state.depthSurface);
  MarkStateWrite(state, state.viewport);
  MarkStateWrite(state, state.depthScale);
  if (targetLog.Take())
    Log(1, "d3d: pushed target %ux%u format %08X colour %08X depth %08X pitch %08X", width, height, f, colourOffset,
        depthOffset, pitch);
}

void DrawPushedArrays() {
  DrawState& state = CurrentDrawState;
  Backend* backend = PushHooks.backend;
  UpdatePushedTarget();
  UpdateStages(state);
  UpdatePixelShader(state);
  if (state.indices.baseVertex != 0) {
    state.indices.baseVertex = 0;
    MarkStateWrite(state, state.indices.baseVertex);
  }
  UpdateVertexShader(state);
  std::vector<uint16_t>& indices = Walker.indices;
  std::vector<PushBufferWalker::Range>& ranges = Walker.ranges;
  uint32_t minIndex = 0xFFFFFFFFu, maxIndex = 0;
  for (uint16_t i : indices) {
    minIndex = std::min<uint32_t>(minIndex, i);
    maxIndex = std::max<uint32_t>(maxIndex, i);
  }
  for (const auto& r : ranges) {
    minIndex = std::min(minIndex, r.start);
    maxIndex = std::max(maxIndex, r.start + r.count - 1);
  }
  const Layout& layout = AttributeLayout(state);
  uint32_t copies[16];
  const bool copied = StageVertices(layout.groups, minIndex, maxIndex, copies);
  // The copies start at vertex minIndex, so indices 100 to 103 must become 0 to 3. The walker's
  // own lists are changed in place, so they no longer hold the recorded values afterwards.
  if (copied) {
    for (uint16_t& i : indices) i = uint16_t(i - minIndex);
    for (auto& r : ranges) r.start -= minIndex;
  }
  for (uint32_t k = 0; k < layout.used; ++k) {
    const Attribute& a = layout.attributes[k];
    // Runs on every draw, even when the layout is unchanged, because the header may still hold the
    // previous draw's staging address. An attribute at 0x1018 in a group with low 0x1000, copied
    // to physical 0x200000, gets 0x200018; without a copy it gets the game's own offset back.
    const uint32_t data = copied ? ToPhysical(copies[a.group]) + a.offset - layout.groups.items[a.group].low : a.offset;
    if (uint8_t* h = GuestWritableSpan(state.streams[a.index].header, 8)) std::memcpy(h + 4, &data, 4);
  }
  // Recorded indices take precedence and go out as one draw; otherwise each range is a draw of its
  // own.
  if (!indices.empty()) {
    backend->Draw(state, Walker.primitive, 0, uint32_t(indices.size()), indices.data());
  } else {
    for (const auto& r : ranges) backend->Draw(state, Walker.primitive, r.start, r.count, nullptr);
  }
}

// Forgets guest headers and the ring without freeing their memory, so the next draws allocate
// anew. The walker's flags and AllocateStagingMemory are not touched.
void ResetPushedDraw() {
  PushedHeaders.clear();
  PushedHeadersByData.clear();
  PushedTargetSizes.clear();
  PushedPixelShaders.clear();
  ProgramVertexShaders.clear();
  std::memset(AttributeBuffers, 0, sizeof(AttributeBuffers));
  VertexStagingRing = {};
  seenGeneration = 0;
  targetLog.count = 0;
  lastLayout = {};
}

}  // namespace gpu
