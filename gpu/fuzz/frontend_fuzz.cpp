// libFuzzer target: any bytes as a piece of the console's physical memory
// (seen at 0x80000000, so that physical addresses in the headers point into
// it) holding a texture header, a vertex declaration, vertex streams, indices
// and rectangle lists. The input is copied into a buffer of its own size, so
// a read past what a header or declaration claims shows up under the sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/copy_rects.h"
#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/texture_level.h"
#include "gpu/vertex_declarations.h"
#include "gpu/vertex_input.h"

void Log(int, const char*, ...) {}

namespace {

constexpr uint32_t Base = 0x80000000;

class InputGuest final : public kernel::GuestAccess {
 public:
  explicit InputGuest(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (address < Base || size == 0) return nullptr;
    const uint64_t offset = uint64_t(address) - Base;
    return offset + size <= bytes_.size() ? bytes_.data() + offset : nullptr;
  }
  uint32_t AllocatePool(uint32_t, uint32_t) const override { return 0; }
  void FreePool(uint32_t) const override {}

 private:
  std::vector<uint8_t>& bytes_;
};

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t w = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&w, bytes.data() + offset, 4);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 64) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  InputGuest guest(bytes);
  gpu::BindGuestMemory(&guest);
  const uint32_t control = Word(bytes, 0);

  // A texture header at +4: every level and face it claims.
  gpu::texturedumper::TextureDesc desc;
  if (gpu::DescribeGuestTexture(Base + 4, desc) &&
      uint64_t(desc.width) * desc.height * desc.depth <= (uint64_t{1} << 18)) {  // keeps each run short
    static uint32_t palette[256];
    std::vector<uint8_t> out;
    uint32_t pitch = 0;
    for (uint32_t face = 0; face < (desc.cube ? 6u : 1u); ++face)
      for (uint32_t level = 0; level < desc.levels; ++level) {
        gpu::CopyGuestTextureLevel(desc, level, face, (control & 1) ? palette : nullptr, out, pitch);
        if (!out.empty() && pitch == 0) __builtin_trap();
      }
  }

  // A declaration from +24 on, then a draw through it or through an FVF code.
  auto shader = std::make_shared<gpu::VertexShader>();
  const size_t tokens = std::min<size_t>((size - 24) / 4, 64);
  shader->declarationTokens.resize(tokens);
  std::memcpy(shader->declarationTokens.data(), bytes.data() + 24, tokens * 4);
  gpu::ParseVertexShaderDeclaration(*shader);
  static auto state = std::make_unique<gpu::DrawState>();
  state->vertexShader = shader;
  state->vertexShaderHandle = (control & 2) ? 0x11 : Word(bytes, 8) & 0xFFFFF;
  for (uint32_t s = 0; s < 4; ++s) state->streams[s] = {Base + (Word(bytes, 12) >> (8 * s) & 0x3F), (control >> (8 + 4 * s)) & 0x3F};
  state->indices.baseVertex = (control & 4) ? Word(bytes, 16) : 0;
  const uint32_t count = (control >> 24) & 0x3F;
  std::vector<uint16_t> indices(count);
  if (count && count * 2 <= size) std::memcpy(indices.data(), bytes.data() + size - count * 2, count * 2);
  gpu::VertexInput input;
  if (gpu::PrepareVertexInput(*state, (control >> 4) & 0xF, Word(bytes, 20) & 0xFFFF, count,
                              (control & 8) ? indices.data() : nullptr, input)) {
    volatile uint8_t sum = 0;
    for (uint32_t b = 0; b < input.bufferCount; ++b)
      for (uint32_t i = 0; i < input.buffers[b].size; i += 4)
        sum = sum + static_cast<const uint8_t*>(input.buffers[b].data)[i];
    for (uint32_t i = 0; i < input.indexCount; ++i)
      if (!input.indices16 && static_cast<const uint32_t*>(input.indexData)[i] >= input.vertexCount) __builtin_trap();
  }

  // A rectangle copy between the texture at +4 and another at the declaration's place.
  gpu::SurfaceRef source{Base + 4}, destination{Base + 24};
  gpu::CopyRectsOnCpu(source, destination, (control >> 16) & 7, Base + 32, (control & 16) ? Base + 48 : 0);
  gpu::BindGuestMemory(nullptr);
  state->vertexShader.reset();
  return 0;
}
