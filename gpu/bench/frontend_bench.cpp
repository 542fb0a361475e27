// Speed of the texture level copy and the vertex input. Each line is
// "name: value unit", every figure beside its reference taken in the same run:
// unswizzling a 1024 x 1024 32-bit texture beside memcpy of the same bytes,
// preparing a 10,000-vertex draw that needs CPU conversion beside copying
// its vertices, a read-back's rows written in the target's format beside
// copying its bytes, and the look at a read-back target the game locked
// without writing beside the hash every such look takes first, and a CPU
// rectangle copy of a whole 1024 x 1024 32-bit texture (swizzled to swizzled,
// linear to swizzled) beside memcpy of the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "tests/support/bench_timing.h"
#include "gpu/copy_rects.h"
#include "gpu/draw_helpers.h"
#include "gpu/draw_state.h"
#include "gpu/guest_hash.h"
#include "gpu/guest_memory.h"
#include "gpu/guest_rows.h"
#include "gpu/texture_level.h"
#include "gpu/vertex_input.h"
#include "gpu/write_stamps.h"

void Log(int, const char*, ...) {}

namespace {

volatile uint64_t g_sink;

using bench::Time;

// 16 MB of physical memory at 0x80000000, held by nobody else.
class BenchGuest final : public kernel::GuestAccess {
 public:
  BenchGuest() : bytes_(16 << 20) {}
  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (address < 0x80000000u || uint64_t(address - 0x80000000u) + size > bytes_.size()) return nullptr;
    return const_cast<uint8_t*>(bytes_.data()) + (address - 0x80000000u);
  }
  uint32_t AllocatePool(uint32_t, uint32_t) const override { return 0; }
  void FreePool(uint32_t) const override {}
  uint8_t* At(uint32_t address) { return Span(address, 1); }

 private:
  std::vector<uint8_t> bytes_;
};

void Unswizzle() {
  constexpr uint32_t size = 1024 * 1024 * 4;
  std::vector<uint8_t> source(size), target(size);
  for (uint32_t i = 0; i < size; ++i) source[i] = uint8_t(i * 131 + 7);
  gpu::texturedumper::TextureDesc desc;
  desc.format = 0x06;  // A8R8G8B8, swizzled
  desc.width = desc.height = 1024;
  desc.depth = desc.levels = 1;
  desc.pitch = 4096;
  std::vector<uint8_t> out;
  uint32_t pitch = 0;
  const double copy = Time([&] {
    gpu::CopyTextureLevel(desc, 0, 0, source.data(), source.size(), nullptr, out, pitch);
    g_sink = out[size / 2];
  });
  const double reference = Time([&] {
    std::memcpy(target.data(), source.data(), size);
    g_sink = target[size / 2];
  });
  std::printf("unswizzle_1024x1024_a8r8g8b8: %.2f GB/s\n", size / copy / 1e9);
  std::printf("memcpy_4_mb: %.2f GB/s\n", size / reference / 1e9);
}

void ConvertVertices() {
  BenchGuest guest;
  gpu::BindGuestMemory(&guest);
  constexpr uint32_t vertices = 10000, stride = 24;
  // Position as three floats, a fog value as a normalized short, a normal
  // packed 11:11:10 at offset 14 (which the host cannot fetch), a colour at 20.
  uint8_t* data = guest.At(0x80100000);
  for (uint32_t i = 0; i < vertices * stride; ++i) data[i] = uint8_t(i * 7);
  uint8_t* header = guest.At(0x80000100);
  const uint32_t words[5] = {0x00010001, 0x00100000, 0, 0, 0};
  std::memcpy(header, words, sizeof(words));
  auto shader = std::make_shared<gpu::VertexShader>();
  shader->elements[0] = {0, 0, 0x32};
  shader->elements[2] = {0, 14, 0x16};
  shader->elements[3] = {0, 20, 0x40};
  shader->elements[5] = {0, 12, 0x11};
  shader->streamStrides[0] = stride;
  auto state = std::make_unique<gpu::DrawState>();
  state->vertexShader = shader;
  state->vertexShaderHandle = 0x11;
  state->streams[0] = {0x80000100, stride};
  gpu::VertexInput input;
  std::vector<uint8_t> copy(vertices * stride);
  const double prepare = Time([&] {
    if (!gpu::PrepareVertexInput(*state, gpu::PrimitiveTriangleList, 0, vertices - 1, nullptr, input)) __builtin_trap();
    g_sink = input.converted.size();
  });
  const double reference = Time([&] {
    std::memcpy(copy.data(), data, copy.size());
    g_sink = copy[copy.size() / 2];
  });
  std::printf("prepare_10000_vertices_cpu_conversion: %.1f us\n", prepare * 1e6);
  std::printf("copy_10000_vertices: %.1f us\n", reference * 1e6);
  gpu::BindGuestMemory(nullptr);
}

// A 640 x 480 target read back earlier, then locked by the game (its write
// stamp moves) without a pixel changed: the renderer looks whether there is
// anything to take in, in each of the two pixel sizes.
void LookAtALockedTarget() {
  BenchGuest guest;
  gpu::BindGuestMemory(&guest);
  constexpr uint32_t width = 640, height = 480, data = 0x80200000, header = 0x80000200;
  std::vector<uint32_t> rows(size_t(width) * height);
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = i * 2654435761u;
  const uint32_t words[5] = {0x00040001, data & 0x7FFFFFFF, 0, 0, 0};
  std::memcpy(guest.At(header), words, sizeof(words));
  for (const auto& [code, name] : {std::pair{0x12u, "a8r8g8b8"}, std::pair{0x11u, "r5g6b5"}}) {
    gpu::TargetRecord record;
    record.width = width;
    record.height = height;
    record.dataAddress = data;
    record.guestFormat = code;
    record.byteSize = gpu::TargetByteSize(false, width, height, code);
    gpu::WriteGuestRows(code, guest.At(data), record.byteSize, reinterpret_cast<const uint8_t*>(rows.data()),
                        width * 4, width, height, &record.writtenBack);
    gpu::NoteContentTaken(record);
    gpu::BumpWriteStamp(header);
    const double look = Time([&] {
      record.lastWriteStamp = 0;
      if (gpu::TextureChanged(record)) __builtin_trap();
    });
    const double hash = Time([&] { g_sink = gpu::HashGuestRange(data, record.byteSize); });
    std::vector<uint8_t> written(record.byteSize);
    const double write = Time([&] {
      gpu::WriteGuestRows(code, written.data(), record.byteSize, reinterpret_cast<const uint8_t*>(rows.data()),
                          width * 4, width, height, &record.writtenBack);
      g_sink = written[written.size() / 2];
    });
    const double copy = Time([&] {
      std::memcpy(written.data(), rows.data(), std::min<size_t>(written.size(), rows.size() * 4));
      g_sink = written[written.size() / 2];
    });
    std::printf("read_back_rows_640x480_%s: %.1f us\n", name, write * 1e6);
    std::printf("memcpy_640x480_%s_target: %.1f us\n", name, copy * 1e6);
    std::printf("look_at_locked_640x480_%s_target: %.1f us\n", name, look * 1e6);
    std::printf("hash_640x480_%s_target: %.1f us\n", name, hash * 1e6);
  }
  gpu::BindGuestMemory(nullptr);
}

// The copy between two textures that no target holds, as the render thread
// makes it on the processor: 4 MB each way.
void CpuRectangleCopy() {
  BenchGuest guest;
  gpu::BindGuestMemory(&guest);
  constexpr uint32_t size = 1024 * 1024 * 4, source = 0x80000000, destination = 0x80800000;
  constexpr uint32_t swizzled = 0x80000100, linear = 0x80000120, target = 0x80000140;
  for (uint32_t i = 0; i < size; ++i) guest.At(source + 0x1000)[i] = uint8_t(i * 131 + 7);
  // Headers {Common, Data, Lock, Format, Size}: A8R8G8B8 swizzled 2^10 x 2^10,
  // and LIN_A8R8G8B8 1024 x 1024 with a 4096-byte pitch.
  const uint32_t swizzledWords[5] = {0x00040001, (source + 0x1000) & 0x7FFFFFFF, 0, 0x0AA10620, 0};
  const uint32_t linearWords[5] = {0x00040001, (source + 0x1000) & 0x7FFFFFFF, 0, 0x00001200,
                                   1023u | (1023u << 12) | (63u << 24)};
  const uint32_t targetWords[5] = {0x00040001, destination & 0x7FFFFFFF, 0, 0x0AA10620, 0};
  std::memcpy(guest.At(swizzled), swizzledWords, sizeof swizzledWords);
  std::memcpy(guest.At(linear), linearWords, sizeof linearWords);
  std::memcpy(guest.At(target), targetWords, sizeof targetWords);
  for (const auto& [header, name] : {std::pair{swizzled, "swizzled"}, std::pair{linear, "linear"}}) {
    const double copy = Time([&] {
      if (!gpu::CopyRectsOnCpu(gpu::SurfaceRef{header}, gpu::SurfaceRef{target}, 0, 0, 0)) __builtin_trap();
      g_sink = guest.At(destination)[size / 2];
    });
    std::printf("copy_rects_cpu_1024x1024_a8r8g8b8_%s_to_swizzled: %.3f ms\n", name, copy * 1e3);
  }
  const double reference = Time([&] {
    std::memcpy(guest.At(destination), guest.At(source + 0x1000), size);
    g_sink = guest.At(destination)[size / 2];
  });
  std::printf("memcpy_4_mb_guest_to_guest: %.3f ms\n", reference * 1e3);
  gpu::BindGuestMemory(nullptr);
}

}  // namespace

int main() {
  Unswizzle();
  ConvertVertices();
  LookAtALockedTarget();
  CpuRectangleCopy();
  return 0;
}
