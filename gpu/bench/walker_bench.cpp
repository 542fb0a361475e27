// Speed of the push-buffer walker: a 4 MB push buffer of typical register
// writes and vertex-array draws walked into the draw state and a renderer
// that does nothing, beside memcpy of the same bytes ("name: value unit").
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/bench_timing.h"
#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/null_backend.h"
#include "gpu/push_buffer.h"
#include "gpu/pushed_draw.h"
#include "tests/sample/push_buffer_writer.h"

void Log(int, const char*, ...) {}

namespace {

constexpr uint32_t Base = 0x80000000, Push = 0x80100000, PushSize = 4 << 20, Ring = 0x81000000;
constexpr uint32_t Pool = 0xB0000000;

// 48 MB of physical memory (push buffer, arrays, staging ring) and a pool.
class BenchGuest final : public kernel::GuestAccess {
 public:
  BenchGuest() : bytes_(48 << 20), pool_(1 << 16) {}
  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (address >= Base && uint64_t(address - Base) + size <= bytes_.size())
      return const_cast<uint8_t*>(bytes_.data()) + (address - Base);
    if (address >= Pool && uint64_t(address - Pool) + size <= pool_.size())
      return const_cast<uint8_t*>(pool_.data()) + (address - Pool);
    return nullptr;
  }
  uint32_t AllocatePool(uint32_t size, uint32_t) const override {
    const uint32_t at = Pool + used_;
    used_ += (size + 15) & ~15u;
    return used_ <= pool_.size() ? at : 0;
  }
  void FreePool(uint32_t) const override {}

 private:
  std::vector<uint8_t> bytes_, pool_;
  mutable uint32_t used_ = 0;
};

uint32_t StagingMemory(uint32_t) { return Ring; }

}  // namespace

int main() {
  BenchGuest guest;
  gpu::BindGuestMemory(&guest);
  gpu::NullBackend backend;
  gpu::PushHooks.backend = &backend;
  gpu::AllocateStagingMemory = StagingMemory;
  // A frame's worth of state changes and draws, repeated to fill 4 MB.
  sample::PushBufferWriter writer(Push);
  writer.Methods(0x200, {640u << 16, 480u << 16, 0x28 | 0x5, 2560u << 16 | 2560u, 0x01000000, 0x02000000});
  writer.Methods(0x1720, {0x200000, 0x20000C});
  writer.Methods(0x1760, {24u << 8 | 0x32, 24u << 8 | 0x22, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
                          0x02, 0x02, 0x02, 0x02, 0x02});
  uint32_t draws = 0;
  for (uint32_t draw = 0; writer.Here() + 512 < Push + PushSize; ++draw, ++draws) {
    writer.Methods(0x300, {1, 0x207, 0, 1, 0x302, 0x303});       // blend and depth states
    writer.Methods(0x1D00, {draw, draw + 1, draw + 2, draw + 3});
    writer.Methods(0x1EA4, {96});
    writer.Methods(0x0B80, std::vector<uint32_t>(16, draw));      // a matrix of constants
    writer.Methods(0x17FC, {5});
    writer.Repeat(0x1810, {0x0B000000 | (draw % 64) * 12});      // 12 vertices
    writer.Methods(0x17FC, {0});
  }
  const std::vector<uint8_t> bytes = writer.Bytes();
  std::memcpy(guest.Span(Push, uint32_t(bytes.size())), bytes.data(), bytes.size());
  const uint32_t end = writer.Here();
  const double walk = bench::Time([&] {
    gpu::Walker.position = Push;
    gpu::WalkPushBuffer(end);
  });
  std::vector<uint8_t> copy(bytes.size());
  const double copying = bench::Time([&] {
    std::memcpy(copy.data(), guest.Span(Push, uint32_t(bytes.size())), bytes.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
  });
  const double mb = double(bytes.size()) / (1 << 20);
  std::printf("push_buffer_walk_4mb: %.1f MB/s\n", mb / walk);
  std::printf("push_buffer_memcpy_4mb: %.1f MB/s\n", mb / copying);
  std::printf("push_buffer_walk_vs_memcpy: %.3f x\n", copying / walk);
  // Per group of state words and one draw: the goal of 0.1x is about 33 ns.
  std::printf("push_buffer_walk_per_draw: %.1f ns\n", walk * 1e9 / draws);
  gpu::BindGuestMemory(nullptr);
  return 0;
}
