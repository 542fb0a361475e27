/*
 * Draws vertices that don't come from the title's own vertex buffers: attributes sent one at a
 * time, arrays passed by pointer, and draws inside pushed command blocks. RunPushedCommands splits
 * a block into method and value pairs, and BlockWord collects indices, inline vertices and ranges
 * until the end method, or hands attributes to CollectImmediateVertex. DrawImmediate packs the
 * collected vertices and, like inline vertices, they go through DrawUserVertices, which copies
 * them into a guest ring and draws from there with stream 0 replaced for the time. The state is
 * global and no lock is taken here.
 */
#include "gpu/immediate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "gpu/backend.h"
#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/push_buffer.h"
#include "gpu/pushed_draw.h"
#include "gpu/vertex_declarations.h"
#include "host/log.h"

namespace gpu {

ImmediateState Immediate;
std::map<ImmediateShaderKey, std::shared_ptr<VertexShader>> ImmediateVertexShaders;
UserRing UserVertexRing;

namespace {

LogLimit pretransformedLog{1}, oversizeLog{8}, blockStopLog{8}, blockArraysLog{16}, blockDroppedLog{8};

// Takes all 16 attributes of 4 floats, used or not, so an attribute that wasn't sent for this
// vertex repeats its current value. DrawImmediate drops the ones outside the mask.
void AppendVertex() {
  const float* v = &Immediate.current[0][0];
  Immediate.vertices.insert(Immediate.vertices.end(), v, v + 64);
}

// Vertices of one primitive of a list kind; 0 for strips, fans, loops and polygons.
uint32_t ListVertices(uint32_t primitive) {
  switch (primitive) {
    case 1: return 1;
    case 2: return 2;
    case 5: return 3;
    case 8: return 4;
    default: return 0;
  }
}

// Allocates on first use. Whatever fails stays 0 and is tried again at the next draw. The 20-byte
// header acts as stream 0's vertex buffer; its word at offset 4 is filled in for each copy.
bool PrepareRing() {
  UserRing& ring = UserVertexRing;
  if (ring.base == 0) ring.base = AllocateStagingMemory ? AllocateStagingMemory(UserVertexRingSize) : 0;
  if (ring.header == 0) {
    ring.header = GuestMemory().AllocatePool(20, 16);
    if (uint8_t* h = GuestWritableSpan(ring.header, 20)) {
      std::memset(h, 0, 20);
      h[0] = 1;
    }
  }
  return ring.base != 0 && GuestSpan(ring.header, 20) != nullptr;
}

// Copies bytes into the ring and draws from there.
void CopyAndDraw(uint32_t primitive, uint32_t start, uint32_t count, const uint8_t* data, uint32_t bytes,
                 uint32_t stride, const uint16_t* indices) {
  UserRing& ring = UserVertexRing;
  Backend* backend = PushHooks.backend;
  const uint32_t block = (bytes + 63) & ~63u;
  // The ring is watched in pieces of 2 MB (2^21). Position - 1 is the last byte used, so a block
  // that ends exactly at 2 MB still counts as piece 0. At position 0 there is no such byte, and
  // piece 1 is taken as the one before.
  const uint32_t before = ring.position == 0 ? 1 : (ring.position - 1) >> 21;
  if (ring.position + block > UserVertexRingSize) ring.position = 0;
  const uint32_t after = (ring.position + block - 1) >> 21;
  // When the new block ends in another piece, a fence is recorded for the piece left behind, and
  // the one last recorded for the piece entered is waited for before its bytes are overwritten.
  if (before != after) {
    ring.fences[before] = backend->InsertFence();
    backend->BlockOnFence(ring.fences[after]);
  }
  uint8_t* to = GuestWritableSpan(ring.base + ring.position, bytes);
  if (!to) return;
  std::memcpy(to, data, bytes);
  const uint32_t physical = ToPhysical(ring.base + ring.position);
  std::memcpy(GuestWritableSpan(ring.header + 4, 4), &physical, 4);
  ring.position += block;
  DrawState& state = CurrentDrawState;
  // Saved and put back after the draw, so the title's own stream 0 survives.
  const DrawState::Stream saved = state.streams[0];
  state.streams[0] = {ring.header, stride};
  backend->Draw(state, primitive, start, count, indices);
  state.streams[0] = saved;
}

}  // namespace

// The current attribute values are kept, so a value set before the begin still applies to the
// vertices after it.
void BeginImmediate(uint32_t primitive) {
  Immediate.primitive = primitive;
  Immediate.mask = 0;
  Immediate.vertices.clear();
}

// Takes method m with value p and returns false when the method isn't one of its own, which lets
// the caller treat it as an ordinary register.
bool CollectImmediateVertex(uint32_t m, uint32_t p) {
  ImmediateState& im = Immediate;
  float value;
  std::memcpy(&value, &p, 4);
  uint32_t attribute;
  bool last;
  if (m == 0x17FC) {
    if (p != 0) BeginImmediate(p);
    else DrawImmediate();
    return true;
  } else if (m >= 0x1880 && m <= 0x18FF) {
    // Two floats an attribute, 8 bytes apart: 0x188C is attribute 1, component 1. The other two
    // components get 0 and 1.
    attribute = (m & 0x78) >> 3;
    const uint32_t component = (m & 4) >> 2;
    im.current[attribute][component] = value;
    im.current[attribute][2] = 0.0f;
    im.current[attribute][3] = 1.0f;
    last = component == 1;
  } else if (m >= 0x1940 && m <= 0x197F) {
    attribute = (m & 0x3C) / 4;
    // Four bytes in one word, the lowest first, scaled so that 0xFF becomes 1.0.
    for (uint32_t i = 0; i < 4; ++i) im.current[attribute][i] = float((p >> (8 * i)) & 0xFF) / 255.0f;
    last = true;
  } else if (m >= 0x1A00 && m <= 0x1AFF) {
    // Four floats an attribute, 16 bytes apart: 0x1A98 is attribute 9, component 2.
    attribute = (m & 0xF0) >> 4;
    const uint32_t component = (m >> 2) & 3;
    im.current[attribute][component] = value;
    last = component == 3;
  } else if (m >= 0x1500 && m <= 0x150B) {
    attribute = 0;
    im.current[0][(m - 0x1500) / 4] = value;
    im.current[0][3] = 1.0f;
    last = m == 0x1508;
  } else if (m >= 0x1518 && m <= 0x1527) {
    attribute = 0;
    im.current[0][(m - 0x1518) / 4] = value;
    last = m == 0x1524;
  } else {
    return false;
  }
  // Outside a begin and end only the current value changes. Inside, the last component of
  // attribute 0 completes the vertex, so a vertex's other attributes must be sent before it.
  if (im.primitive != 0) {
    im.mask |= 1u << attribute;
    if (attribute == 0 && last) AppendVertex();
  }
  return true;
}

void DrawImmediate() {
  ImmediateState& im = Immediate;
  const uint32_t primitive = im.primitive;
  // Cleared before the early return, so that an empty primitive is closed too.
  im.primitive = 0;
  const uint32_t n = uint32_t(im.vertices.size() / 64);
  if (primitive == 0 || n == 0) return;
  DrawState& state = CurrentDrawState;
  if ((state.vertexShaderHandle & 0xF) == 4 && pretransformedLog.Take())
    Log(1, "d3d: pretransformed immediate mode vertices are not supported");
  const VertexShader* base = (state.vertexShaderHandle & 1) ? state.vertexShader.get() : nullptr;
  ImmediateShaderKey key{im.mask};
  if (base) {
    key.programType = base->programType;
    key.programWords = base->programWords;
  }
  // One shader is kept for each pair of attribute mask and program, so repeated draws of the same
  // shape reuse it.
  auto [it, added] = ImmediateVertexShaders.try_emplace(std::move(key));
  if (added) {
    auto shader = std::make_shared<VertexShader>();
    // Read from the stored key, because the local one has been moved from.
    shader->programWords = it->first.programWords;
    shader->programType = it->first.programType;
    uint32_t size = 0;
    for (uint32_t k = 0; k < 16; ++k) {
      if (!(im.mask & (1u << k))) continue;
      // Attributes in use lie one after another, 16 bytes each: mask 0x9 puts attribute 0 at
      // offset 0 and attribute 3 at 16, with a stride of 32. The packing loop below must keep this
      // same order.
      shader->elements[k] = {0, size, 0x42};
      size += 16;
    }
    shader->streamStrides[0] = size;
    it->second = std::move(shader);
  }
  im.packed.clear();
  for (uint32_t v = 0; v < n; ++v)
    for (uint32_t k = 0; k < 16; ++k)
      if (im.mask & (1u << k)) im.packed.insert(im.packed.end(), &im.vertices[64 * v + 4 * k], &im.vertices[64 * v + 4 * k + 4]);
  // The copy of the shared pointer keeps the title's shader alive while another stands in its
  // place.
  const auto savedShader = state.vertexShader;
  const uint32_t savedHandle = state.vertexShaderHandle;
  state.vertexShader = it->second;
  state.vertexShaderHandle |= 1;
  MarkStateWrite(state, state.vertexShaderHandle);
  DrawUserVertices(primitive, n, reinterpret_cast<const uint8_t*>(im.packed.data()), it->second->streamStrides[0],
                   nullptr);
  state.vertexShader = savedShader;
  state.vertexShaderHandle = savedHandle;
  MarkStateWrite(state, state.vertexShaderHandle);
}

void DrawUserVertices(uint32_t primitive, uint32_t count, const uint8_t* data, uint32_t stride,
                      const uint16_t* indices) {
  if (stride == 0 || count == 0 || !PushHooks.backend || !data) return;
  if (PushHooks.copyDeferredStates) PushHooks.copyDeferredStates();
  uint32_t vertices = count;
  // An indexed draw needs the data up to its highest index: indices 0, 5 and 2 take 6 vertices.
  if (indices) vertices = uint32_t(*std::max_element(indices, indices + count)) + 1;
  const uint64_t bytes = uint64_t(vertices) * stride;
  if (!PrepareRing()) return;
  if (bytes <= UserDrawLimit) {
    CopyAndDraw(primitive, 0, count, data, uint32_t(bytes), stride, indices);
    return;
  }
  // Too big for one copy: whole primitives of a list in pieces that fit;
  // other kinds would need vertices of the neighbouring piece.
  const uint32_t per = ListVertices(primitive);
  // Rounded down to whole primitives: where 100 vertices would fit, triangles go 99 at a time. It
  // is 0 for kinds that can't be split and when not even one primitive fits.
  const uint32_t piece = per ? UserDrawLimit / stride / per * per : 0;
  if (indices || piece == 0) {
    if (oversizeLog.Take())
      Log(1, "d3d: user-pointer draw of %u vertices of %u bytes skipped, more than the %u bytes the ring takes",
          vertices, stride, UserDrawLimit);
    return;
  }
  for (uint32_t first = 0; first < count; first += piece) {
    const uint32_t n = std::min(piece, count - first);
    CopyAndDraw(primitive, 0, n, data + uint64_t(first) * stride, n * stride, stride, nullptr);
  }
}

namespace {

// What a pushed block's draw methods collect between begin and end.
struct BlockDraw {
  uint32_t primitive = 0;
  std::vector<uint16_t> indices;
  std::vector<uint32_t> inlineWords;
  bool pending = false;
  uint32_t start = 0, count = 0;
};

// Doesn't test the backend itself; callers must have done so.
void DrawRange(uint32_t primitive, uint32_t start, uint32_t count) {
  if (PushHooks.copyDeferredStates) PushHooks.copyDeferredStates();
  PushHooks.backend->Draw(CurrentDrawState, primitive, start, count, nullptr);
}

// Draws whatever the block collected since its begin, then resets for the next primitive. Without
// a backend the collected data is dropped.
void EndBlockPrimitive(BlockDraw& d) {
  DrawState& state = CurrentDrawState;
  if (d.primitive != 0 && PushHooks.backend) {
    uint32_t stride = 0;
    if (state.vertexShaderHandle & 1) {
      stride = state.vertexShader ? state.vertexShader->streamStrides[0] : 0;
    } else {
      VertexShader layout;
      DeclarationFromFvf(state.vertexShaderHandle, layout);
      stride = layout.streamStrides[0];
    }
    const uint32_t bytes = uint32_t(d.inlineWords.size() * 4);
    if (!d.inlineWords.empty()) {
      // The inline words must make whole vertices: 24 words are 96 bytes, or 3 vertices at a
      // stride of 32.
      if (stride != 0 && bytes % stride == 0)
        DrawUserVertices(d.primitive, bytes / stride, reinterpret_cast<const uint8_t*>(d.inlineWords.data()), stride,
                         nullptr);
      else if (blockDroppedLog.Take())
        Log(1, "d3d: EndPush primitive %u dropped, %u bytes of vertices of %u", d.primitive, bytes, stride);
    }
    if (!d.indices.empty()) {
      if (PushHooks.copyDeferredStates) PushHooks.copyDeferredStates();
      PushHooks.backend->Draw(state, d.primitive, 0, uint32_t(d.indices.size()), d.indices.data());
    }
    if (d.pending) DrawRange(d.primitive, d.start, d.count);
  }
  d.indices.clear();
  d.inlineWords.clear();
  // The begin method also opened an immediate primitive, so it must be closed here; with no
  // vertices collected it draws nothing.
  DrawImmediate();
  d.primitive = 0;
  d.pending = false;
}

void BlockWord(BlockDraw& d, uint32_t o, uint32_t t) {
  DrawState& state = CurrentDrawState;
  if (o == 0x17CC) {
    MarkRegisterWrite(state, o, t);
    return;
  }
  // These two methods don't return here: they go on to the end of the function, where the register
  // write is recorded as well.
  if (PushHooks.backend && o == 0x17C8) {
    PushHooks.backend->BeginVisibilityTest();
  } else if (PushHooks.backend && o == 0x17D0) {
    PushHooks.backend->EndVisibilityTest(GuestDataAddress(t & 0xFFFFFF));
  } else if (o == 0x17FC) {
    if (t == 0) {
      EndBlockPrimitive(d);
    } else {
      d.indices.clear();
      d.inlineWords.clear();
      d.primitive = t;
      d.pending = false;
      BeginImmediate(t);
    }
    return;
  } else if (d.primitive != 0 && (o == 0x1800 || o == 0x1808 || o == 0x1810 || o == 0x1818)) {
    if (o == 0x1800) {
      // Two 16-bit indices, the low half first: 0x00020001 adds 1 and then 2.
      d.indices.push_back(uint16_t(t & 0xFFFF));
      d.indices.push_back(uint16_t(t >> 16));
    } else if (o == 0x1808) {
      d.indices.push_back(uint16_t(t & 0xFFFF));
    } else if (o == 0x1818) {
      d.inlineWords.push_back(t);
    } else {
      // The low 24 bits are the first vertex and the top 8 the count less one: 0x02000010 is 3
      // vertices from 16. One word covers at most 256, so a longer run comes in several words;
      // those that join end to end are merged into a single draw, which keeps strips unbroken.
      const uint32_t start = t & 0xFFFFFF, count = (t >> 24) + 1;
      if (d.pending && start == d.start + d.count) {
        d.count += count;
      } else {
        if (d.pending && PushHooks.backend) DrawRange(d.primitive, d.start, d.count);
        d.pending = true;
        d.start = start;
        d.count = count;
      }
    }
    return;
  } else if (o == 0x1800 || o == 0x1808 || o == 0x1810 || o == 0x1818) {
    return;
  }
  // The four draw methods tested above have already returned, so in the second range only the
  // addresses between them arrive here.
  if ((o >= 0x1720 && o <= 0x179F) || (o >= 0x1800 && o <= 0x1817)) {
    if (blockArraysLog.Take())
      Log(1, "d3d: pushed commands draw from vertex arrays (method %04X), which is not run", o);
  } else if (o == 0x1EA4) {
    // Constant data that follows is loaded from this index, starting with its first word.
    Walker.constantLoadIndex = t;
    Walker.constantLoadWord = 0;
  } else if (o >= 0x0B80 && o <= 0x0BFF) {
    LoadTransformConstant(t);
  } else if (!CollectImmediateVertex(o, t) && o < 0x2000) {
    MarkRegisterWrite(state, o, t);
  }
}

}  // namespace

void RunPushedCommands(uint32_t start, uint32_t end) {
  if (start == 0 || uint64_t(start) + 4 > end) return;
  BlockDraw d;
  for (uint32_t p = start; uint64_t(p) + 4 <= end;) {
    uint32_t w = 0;
    const bool read = ReadGuestWord(p, w);
    // A command is a header and n data words: n in bits 18 to 28, the method in bits 2 to 12, and
    // bit 30 to send every word to the same method. 0x000C1880 sends 3 words to 0x1880, 0x1884 and
    // 0x1888; 0x400C1818 sends all 3 to 0x1818.
    const uint32_t n = (w >> 18) & 0x7FF;
    const uint8_t* words = read ? GuestSpan(p + 4, 4ull * n) : nullptr;
    // A bad header gives no way to find the next one, so the run ends here. What an open primitive
    // had gathered in d is lost with it.
    if (!read || (w & 0xA0030003u) != 0 || n * 4 > end - (p + 4) || (n != 0 && !words)) {
      if (blockStopLog.Take())
        Log(1, "d3d: pushed commands stop at %08X, %u bytes before the end", w, end - p - 4);
      break;
    }
    const uint32_t method = w & 0x1FFC;
    const bool same = (w & 0x40000000u) != 0;
    std::vector<uint32_t> values(n);
    if (n) std::memcpy(values.data(), words, 4ull * n);
    for (uint32_t i = 0; i < n; ++i) BlockWord(d, same ? method : ((method + 4 * i) & 0x1FFC), values[i]);
    p += 4 + 4 * n;
  }
}

// Forgets the ring's addresses along with the collected vertices and shaders, so the next draw
// allocates again, and lets each message be logged anew.
void ResetImmediate() {
  Immediate = {};
  ImmediateVertexShaders.clear();
  UserVertexRing = {};
  pretransformedLog.count = oversizeLog.count = blockStopLog.count = blockArraysLog.count = blockDroppedLog.count = 0;
}

}  // namespace gpu
