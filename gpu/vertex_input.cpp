#include "gpu/vertex_input.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/vertex_declarations.h"
#include "host/log.h"

namespace gpu {
namespace {

constexpr uint8_t FormatFloat4 = 2;  // R32G32B32A32_FLOAT

std::atomic<uint32_t> cpu_path_lines{0};
CountedLog outside_memory_log, outsized_log;

bool ConvertUnaligned() {
  static const bool set = std::getenv("XBE_CONVERT_UNALIGNED") != nullptr;
  return set;
}

// The vertex index of each draw position.
struct Positions {
  const uint16_t* indices;
  uint64_t first;  // first vertex, or the base vertex index with indices
  uint64_t operator()(uint32_t p) const { return indices ? first + indices[p] : first + p; }
};

// One stream of the draw in guest memory.
struct Stream {
  uint32_t base = 0;    // guest address of vertex 0
  uint32_t stride = 0;
  int buffer = -1;      // index into out.buffers (direct path)
};

// Host address of the guest bytes [base + lo, base + hi), or null.
const uint8_t* StreamSpan(uint32_t base, uint64_t lo, uint64_t hi) {
  if (hi < lo || base + lo > 0xFFFFFFFFull) return nullptr;
  return GuestSpan(uint32_t(base + lo), hi - lo);
}

// Reads `bytes` at `offset` in vertices of a stream: one check when every
// vertex from `first` to `last` lies in guest memory, else one per vertex
// (a sparse draw over memory with holes).
class StreamReader {
 public:
  StreamReader(uint32_t base, uint32_t stride, uint64_t offset, uint64_t bytes, uint64_t first, uint64_t last)
      : base_(base), stride_(stride), offset_(offset), bytes_(bytes), start_(stride * first + offset) {
    run_ = StreamSpan(base, start_, stride * last + offset + bytes);
  }
  const uint8_t* At(uint64_t vertex) const {
    const uint64_t at = stride_ * vertex + offset_;
    return run_ ? run_ + (at - start_) : StreamSpan(base_, at, at + bytes_);
  }
  // True when each of the `count` vertices vertexOf(0 .. count - 1) lies in
  // guest memory. Asked before anything is allocated for the draw, so that a
  // wild count costs no copy of its size.
  template <class V>
  bool Reads(uint32_t count, V vertexOf) const {
    if (run_) return true;
    for (uint32_t i = 0; i < count; ++i)
      if (!At(vertexOf(i))) return false;
    return true;
  }

 private:
  uint32_t base_;
  uint64_t stride_, offset_, bytes_, start_;
  const uint8_t* run_;
};

// Calls touch(bytes, i) for i in [0, count) with the `bytes` read at
// `offset` in vertex vertexOf(i) of a stream, in pieces under a hold of
// their own, each looking at its vertices again: another guest thread may
// free them between two pieces, and a free waits for one piece, never for
// the whole draw. A piece reads, and its touches write, at most about
// GuestHoldPieceBytes. `consecutive`: vertexOf(i + 1) is vertexOf(i) + 1.
// False, the touches incomplete, when a vertex is not guest memory.
template <class V, class Touch>
bool ReadInPieces(uint32_t base, uint32_t stride, uint64_t offset, uint64_t bytes, uint32_t count, bool consecutive,
                  V vertexOf, Touch touch) {
  const uint64_t perPiece = std::max<uint64_t>(1, GuestHoldPieceBytes / std::max<uint64_t>(stride, 16));
  for (uint32_t i = 0; i < count;) {
    const uint32_t end = uint32_t(std::min<uint64_t>(count, i + perPiece));
    uint64_t lowest = vertexOf(i), highest = consecutive ? vertexOf(end - 1) : lowest;
    for (uint32_t k = i + 1; !consecutive && k < end; ++k) {
      lowest = std::min<uint64_t>(lowest, vertexOf(k));
      highest = std::max<uint64_t>(highest, vertexOf(k));
    }
    const GuestMemoryHold hold;
    const StreamReader reader(base, stride, offset, bytes, lowest, highest);
    for (; i < end; ++i) {
      const uint8_t* at = reader.At(vertexOf(i));
      if (!at) return false;
      touch(at, i);
    }
  }
  return true;
}

// Buffers an outsized draw grew beyond this are given back at the next draw.
constexpr size_t KeptBufferBytes = size_t(16) << 20;

template <class T>
void ReleaseIfOutsized(std::vector<T>& buffer) {
  if (buffer.capacity() * sizeof(T) > KeptBufferBytes) std::vector<T>().swap(buffer);
}

void SkipDraw(const char* what, uint32_t stream) {
  GPU_COUNTED_LOG(outside_memory_log, LogWarning, "vertex: %s of stream %u lies outside guest memory; draw skipped",
                  what, stream);
}

template <class V>
void BuildIndexList(uint32_t primitive, uint32_t c, V v, VertexInput& out) {
  std::vector<uint32_t>& list = out.indexList;
  list.reserve(size_t(3) * c);
  auto put = [&](std::initializer_list<uint32_t> values) { list.insert(list.end(), values); };
  switch (primitive) {
    case PrimitivePointList:
      out.topology = 0;
      for (uint32_t i = 0; i < c; ++i) put({v(i)});
      break;
    case PrimitiveLineList:
      out.topology = 1;
      for (uint32_t i = 0; i + 1 < c; i += 2) put({v(i), v(i + 1)});
      break;
    case PrimitiveLineLoop:
    case PrimitiveLineStrip:
      out.topology = 1;
      if (c < 2) break;
      for (uint32_t i = 0; i + 2 <= c; ++i) put({v(i), v(i + 1)});
      if (primitive == PrimitiveLineLoop && c != 2) put({v(c - 1), v(0)});
      break;
    case PrimitiveTriangleList:
      out.topology = 2;
      for (uint32_t i = 0; i + 2 < c; i += 3) put({v(i), v(i + 1), v(i + 2)});
      break;
    case PrimitiveTriangleStrip:
      out.topology = 2;
      for (uint32_t i = 0; i + 3 <= c; ++i) {
        if (i & 1) put({v(i + 1), v(i), v(i + 2)});
        else put({v(i), v(i + 1), v(i + 2)});
      }
      break;
    case PrimitiveTriangleFan:
    case PrimitivePolygon:
      out.topology = 2;
      for (uint32_t i = 1; i + 2 <= c; ++i) put({v(0), v(i), v(i + 1)});
      break;
    case PrimitiveQuadList:
      out.topology = 2;
      for (uint32_t i = 0; i + 3 < c; i += 4) put({v(i), v(i + 1), v(i + 2), v(i), v(i + 2), v(i + 3)});
      break;
    case PrimitiveQuadStrip:
      out.topology = 2;
      for (uint32_t i = 0; i + 3 < c; i += 2) put({v(i), v(i + 1), v(i + 2), v(i + 1), v(i + 3), v(i + 2)});
      break;
  }
  out.indexData = list.data();
  out.indexCount = uint32_t(list.size());
}

// Source bytes the CPU path reads for an element type.
uint32_t CpuReadBytes(uint32_t type) {
  if (type == 0x72) return 12;
  const uint32_t c = std::min(type >> 4, 4u);
  switch (type & 0xF) {
    case 0: case 6: return 4;
    case 1: case 5: return 2 * c;
    case 2: return 4 * c;
    case 4: return c;
    default: return 0;
  }
}

inline float SignedBits(uint32_t value, uint32_t bits) {
  const int32_t shift = int32_t(32 - bits);
  return float(int32_t(value << shift) >> shift);
}

inline __attribute__((always_inline)) void ConvertElement(uint32_t type, const uint8_t* s, float* v) {
  v[0] = v[1] = v[2] = 0;
  v[3] = 1;
  const uint32_t c = std::min(type >> 4, 4u);
  auto s16 = [&](uint32_t i) { int16_t x; std::memcpy(&x, s + 2 * i, 2); return x; };
  auto f32 = [&](uint32_t i) { float x; std::memcpy(&x, s + 4 * i, 4); return x; };
  if (type == 0x72) {
    v[0] = f32(0);
    v[1] = f32(1);
    v[2] = 0;
    v[3] = f32(2);
    return;
  }
  switch (type & 0xF) {
    case 0:
      v[0] = s[2] / 255.0f;
      v[1] = s[1] / 255.0f;
      v[2] = s[0] / 255.0f;
      v[3] = s[3] / 255.0f;
      break;
    case 1:
      for (uint32_t i = 0; i < c; ++i) v[i] = std::max(-1.0f, s16(i) / 32767.0f);
      break;
    case 2:
      for (uint32_t i = 0; i < c; ++i) v[i] = f32(i);
      break;
    case 4:
      for (uint32_t i = 0; i < c; ++i) v[i] = s[i] / 255.0f;
      break;
    case 5:
      for (uint32_t i = 0; i < c; ++i) v[i] = float(s16(i));
      break;
    case 6: {
      uint32_t p;
      std::memcpy(&p, s, 4);
      v[0] = std::max(-1.0f, SignedBits(p & 0x7FF, 11) / 1023.0f);
      v[1] = std::max(-1.0f, SignedBits((p >> 11) & 0x7FF, 11) / 1023.0f);
      v[2] = std::max(-1.0f, SignedBits(p >> 22, 10) / 511.0f);
      v[3] = 1;
      break;
    }
    default:
      break;
  }
}

}  // namespace

VertexTypeInfo VertexElementTypeInfo(uint32_t type) {
  switch (type) {
    case 0x11: return {58, 0, 2};
    case 0x12: return {41, 0, 4};
    case 0x14: return {61, 0, 1};
    case 0x15: return {59, 2, 2};
    case 0x16: return {42, 4, 4};
    case 0x21: return {37, 0, 4};
    case 0x22: return {16, 0, 8};
    case 0x24: return {49, 0, 2};
    case 0x25: return {38, 2, 4};
    case 0x31: return {13, 1, 8};
    case 0x32: return {6, 0, 12};
    case 0x34: return {28, 1, 4};
    case 0x35: return {14, 3, 8};
    case 0x40: return {87, 0, 4};
    case 0x41: return {13, 0, 8};
    case 0x42: return {2, 0, 16};
    case 0x44: return {28, 0, 4};
    case 0x45: return {14, 2, 8};
    case 0x72: return {6, 5, 12};
    default: return {};
  }
}

bool PrepareVertexInput(const DrawState& state, uint32_t primitive, uint32_t first, uint32_t count,
                        const uint16_t* indices, VertexInput& out) {
  out.converted.clear();
  out.indexList.clear();
  ReleaseIfOutsized(out.converted);
  ReleaseIfOutsized(out.indexList);
  for (std::vector<uint8_t>& storage : out.bufferStorage) ReleaseIfOutsized(storage);
  out.usedRegisters = 0;
  out.vertexCount = 0;
  out.strip = 0;
  out.conversionKinds = 0;
  out.bufferCount = 0;
  out.indexData = nullptr;
  out.indices16 = 0;
  out.indexCount = 0;
  out.drawCount = 0;
  out.baseVertex = 0;
  out.topology = 2;
  out.pretransformed = 0;
  if (count == 0 || primitive < PrimitivePointList || primitive > PrimitivePolygon) return false;
  // Every guest byte the draw reads is checked and copied into host memory
  // in one step, under a hold, a piece at a time: another guest thread may
  // free the vertices. Host buffers are made before a hold and log lines
  // come after it; the renderer compiles, makes pipelines and uploads from
  // the copies with nothing held. A look at guest memory outside a hold
  // only refuses a draw before anything is made for it.

  // The layout: the bound vertex shader's declaration, or one made from the FVF code.
  static thread_local VertexShader fvf_layout;
  const VertexShader* layout;
  if (state.vertexShaderHandle & 1) {
    if (!state.vertexShader) return false;
    layout = state.vertexShader.get();
  } else {
    DeclarationFromFvf(state.vertexShaderHandle, fvf_layout);
    layout = &fvf_layout;
    out.pretransformed = (state.vertexShaderHandle & 0xE) == 4;
  }

  // The range of vertex indices the draw reads.
  uint32_t lowest = 0, highest = count - 1;
  uint64_t firstVertex = first;
  if (indices) {
    const auto [lo, hi] = std::minmax_element(indices, indices + count);
    lowest = *lo;
    highest = *hi;
    firstVertex = uint64_t(state.indices.baseVertex) + lowest;
  }
  const uint64_t range = uint64_t(highest) - lowest + 1;
  const Positions position{indices, indices ? uint64_t(state.indices.baseVertex) : uint64_t(first)};

  // Used registers and their streams, the headers read in one step.
  Stream streams[16];
  int unreadHeader = -1;
  {
    const GuestMemoryHold hold;
    for (uint32_t r = 0; r < 16 && unreadHeader < 0; ++r) {
      const VertexElement& e = layout->elements[r];
      if (e.stream < 0 || e.stream > 15 || e.type == 0 || e.type == 2) continue;
      const DrawState::Stream& source = state.streams[e.stream];
      if (source.header == 0) continue;
      Stream& s = streams[e.stream];
      if (s.base == 0) {
        uint32_t data;
        if (!ReadGuestWord(source.header + 4, data)) {
          unreadHeader = e.stream;
          break;
        }
        s.base = GuestDataAddress(data);
        s.stride = source.stride ? source.stride : layout->streamStrides[e.stream];
      }
      out.usedRegisters |= uint16_t(1u << r);
    }
  }
  if (unreadHeader >= 0) return SkipDraw("the header", uint32_t(unreadHeader)), false;
  if (out.usedRegisters == 0) return false;

  // The host fetches the elements itself unless a type, stride or offset forbids it.
  bool cpu = false;
  for (uint32_t r = 0; r < 16 && !cpu; ++r) {
    if (!(out.usedRegisters & (1u << r))) continue;
    const VertexElement& e = layout->elements[r];
    const VertexTypeInfo info = VertexElementTypeInfo(e.type);
    const uint32_t stride = streams[e.stream].stride;
    cpu = stride == 0 || info.format == 0 || (ConvertUnaligned() && stride % 4 != 0) || e.offset > 0xFFFF ||
          e.offset % std::min<uint32_t>(info.size, 4) != 0;
    if (cpu && cpu_path_lines.fetch_add(1, std::memory_order_relaxed) < 32)
      Log(LogVerbose, "vertex: converted on the CPU: v%u type %02X offset %u stride %u", r, e.type, e.offset, stride);
  }

  if (!cpu) {
    const bool rangeMode = range <= uint64_t(4) * count + 1024;
    const uint32_t n = uint32_t(rangeMode ? range : count);
    out.vertexCount = n;
    for (uint32_t r = 0; r < 16; ++r) {
      if (!(out.usedRegisters & (1u << r))) continue;
      const VertexElement& e = layout->elements[r];
      Stream& s = streams[e.stream];
      if (s.buffer < 0) {
        s.buffer = int(out.bufferCount++);
        VertexInput::Buffer& buffer = out.buffers[s.buffer];
        std::vector<uint8_t>& storage = out.bufferStorage[s.buffer];
        const uint64_t stride = s.stride;
        const uint32_t padded = (s.stride + 3) & ~3u;
        const bool aligned = stride % 4 == 0;
        if (aligned && rangeMode) {
          const uint64_t from = stride * firstVertex, bytes = stride * range;
          if (!StreamSpan(s.base, from, from + bytes)) return SkipDraw("the vertices", uint32_t(e.stream)), false;
          storage.assign(size_t(bytes), 0);
          if (!CopyGuestBytes(storage.data(), uint32_t(s.base + from), bytes))
            return SkipDraw("the vertices", uint32_t(e.stream)), false;
          buffer = {storage.data(), uint32_t(storage.size()), s.stride};
        } else {
          // Copies: whole vertices, each padded to a multiple of 4 bytes.
          const uint32_t outStride = aligned ? s.stride : padded;
          const uint32_t copies = aligned ? count : n;
          auto vertexOf = [&](uint32_t i) { return (!aligned && rangeMode) ? firstVertex + i : position(i); };
          const StreamReader look(s.base, s.stride, 0, s.stride, firstVertex, firstVertex + range - 1);
          if (!look.Reads(copies, vertexOf)) return SkipDraw("a vertex", uint32_t(e.stream)), false;
          storage.assign(size_t(outStride) * copies, 0);
          uint8_t* to = storage.data();
          const uint32_t vertexBytes = s.stride;
          const bool consecutive = (!aligned && rangeMode) || !indices;
          if (!ReadInPieces(s.base, s.stride, 0, s.stride, copies, consecutive, vertexOf,
                            [&](const uint8_t* at, uint32_t i) {
                std::memcpy(to + size_t(i) * outStride, at, vertexBytes);
              }))
            return SkipDraw("a vertex", uint32_t(e.stream)), false;
          buffer = {storage.data(), uint32_t(storage.size()), outStride};
        }
      }
      const VertexTypeInfo info = VertexElementTypeInfo(e.type);
      out.elements[r] = {info.format, uint8_t(s.buffer), uint16_t(e.offset)};
      out.conversionKinds |= uint64_t(info.kind) << (4 * r);
    }
    switch (primitive) {
      case PrimitivePointList: case PrimitiveLineList: case PrimitiveLineStrip:
      case PrimitiveTriangleList: case PrimitiveTriangleStrip:
        out.topology = primitive == PrimitivePointList ? 0 : (primitive <= PrimitiveLineStrip ? 1 : 2);
        out.strip = primitive == PrimitiveLineStrip || primitive == PrimitiveTriangleStrip;
        if (rangeMode && indices) {
          out.indexData = indices;
          out.indices16 = 1;
          out.indexCount = count;
          out.baseVertex = -int32_t(lowest);
        } else {
          out.drawCount = count;
        }
        return count >= (out.topology == 0 ? 1u : (out.topology == 1 ? 2u : 3u));
      default:
        if (rangeMode)
          BuildIndexList(primitive, count, [&](uint32_t p) { return uint32_t(position(p) - firstVertex); }, out);
        else
          BuildIndexList(primitive, count, [](uint32_t p) { return p; }, out);
        return !out.indexList.empty();
    }
  }

  // CPU path: every used register becomes float4.
  const bool rangeMode = range <= uint64_t(2) * count + 64;
  const uint32_t n = uint32_t(rangeMode ? range : count);
  out.vertexCount = n;
  const uint32_t u = uint32_t(__builtin_popcount(out.usedRegisters));
  // The converted vertices and the index list are sized by the count, which
  // the range check does not bound where a stream has a stride of 0 (every
  // vertex reads the same bytes): neither may outgrow the kept buffers.
  const uint64_t convertedBytes = uint64_t(n) * u * 16, listBytes = uint64_t(count) * 3 * sizeof(uint32_t);
  if (convertedBytes > KeptBufferBytes || listBytes > KeptBufferBytes) {
    GPU_COUNTED_LOG(outsized_log, LogWarning,
                    "vertex: a draw of %u vertices converted on the CPU needs %llu MB, more than %u MB; draw skipped",
                    count, static_cast<unsigned long long>((std::max(convertedBytes, listBytes) + (1u << 20) - 1) >> 20),
                    uint32_t(KeptBufferBytes >> 20));
    return false;
  }
  auto vertexOf = [&](uint32_t v) { return rangeMode ? firstVertex + v : position(v); };
  auto readerOf = [&](const VertexElement& element) {
    const Stream& s = streams[element.stream];
    return StreamReader(s.base, s.stride, element.offset, CpuReadBytes(element.type), firstVertex,
                        firstVertex + range - 1);
  };
  for (uint32_t r = 0; r < 16; ++r) {
    const VertexElement& element = layout->elements[r];
    if ((out.usedRegisters & (1u << r)) && CpuReadBytes(element.type) != 0 && !readerOf(element).Reads(n, vertexOf))
      return SkipDraw("a vertex", uint32_t(element.stream)), false;
  }
  out.converted.assign(size_t(n) * u * 4, 0.0f);
  uint32_t e = 0;
  for (uint32_t r = 0; r < 16; ++r) {
    if (!(out.usedRegisters & (1u << r))) continue;
    const VertexElement& element = layout->elements[r];
    const uint32_t type = element.type, reads = CpuReadBytes(type);
    float* const to = &out.converted[size_t(e) * 4];
    const size_t vertexFloats = size_t(u) * 4;
    if (reads == 0) {
      for (uint32_t v = 0; v < n; ++v) ConvertElement(type, nullptr, to + v * vertexFloats);
    } else {
      const Stream& s = streams[element.stream];
      if (!ReadInPieces(s.base, s.stride, element.offset, reads, n, rangeMode || !indices, vertexOf,
                        [&](const uint8_t* at, uint32_t v) {
            ConvertElement(type, at, to + v * vertexFloats);
          }))
        return SkipDraw("a vertex", uint32_t(element.stream)), false;
    }
    out.elements[r] = {FormatFloat4, 0, uint16_t(e * 16)};
    ++e;
  }
  out.buffers[0] = {out.converted.data(), uint32_t(out.converted.size() * sizeof(float)), u * 16};
  out.bufferCount = 1;
  if (rangeMode)
    BuildIndexList(primitive, count, [&](uint32_t p) { return uint32_t(position(p) - firstVertex); }, out);
  else
    BuildIndexList(primitive, count, [](uint32_t p) { return p; }, out);
  return !out.indexList.empty();
}

}  // namespace gpu
