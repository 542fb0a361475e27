// libFuzzer target: any bytes as the start of the console's physical memory
// (seen at 0x80000000) holding a push buffer, walked from its start to an end
// the first word names, with every kind of word the walker decodes: jumps,
// runs, blits, callbacks, clears and vertex-array draws whose arrays point
// anywhere; then the same bytes as a pushed command block. The input is copied into a buffer of its own size, so a read past
// it shows up under the sanitizer. A separate 32 MB block is the staging ring.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/immediate.h"
#include "gpu/null_backend.h"
#include "gpu/push_buffer.h"
#include "gpu/pushed_draw.h"

void Log(int, const char*, ...) {}

namespace {

constexpr uint32_t Base = 0x80000000, Ring = 0x90000000, Pool = 0xB0000000, PoolSize = 0x10000;

class InputGuest final : public kernel::GuestAccess {
 public:
  InputGuest(std::vector<uint8_t>& bytes, std::vector<uint8_t>& ring, std::vector<uint8_t>& pool)
      : bytes_(bytes), ring_(ring), pool_(pool) {}
  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (size == 0) return nullptr;
    for (auto [base, region] : {std::pair{Base, &bytes_}, std::pair{Ring, &ring_}, std::pair{Pool, &pool_}}) {
      if (address < base) continue;
      const uint64_t offset = uint64_t(address) - base;
      if (offset + size <= region->size()) return region->data() + offset;
    }
    return nullptr;
  }
  uint32_t AllocatePool(uint32_t size, uint32_t) const override {
    if (used_ + size > PoolSize) return 0;
    const uint32_t at = Pool + used_;
    used_ += (size + 15) & ~15u;
    return at;
  }
  void FreePool(uint32_t) const override {}

 private:
  std::vector<uint8_t>& bytes_;
  std::vector<uint8_t>& ring_;
  std::vector<uint8_t>& pool_;
  mutable uint32_t used_ = 0;
};

bool HasFunction(uint32_t address) { return (address & 1) == 0; }
void CallGuest(uint32_t, uint32_t) {}
uint32_t StagingMemory(uint32_t) { return Ring; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  static std::vector<uint8_t> ring(gpu::VertexStagingRingSize);
  std::vector<uint8_t> bytes(data, data + size), pool(PoolSize);
  InputGuest guest(bytes, ring, pool);
  gpu::BindGuestMemory(&guest);
  gpu::ResetPushBufferWalker();
  gpu::ResetPushedDraw();
  static gpu::NullBackend backend;
  gpu::PushHooks = {};
  gpu::PushHooks.backend = &backend;
  gpu::PushHooks.hasFunction = HasFunction;
  gpu::PushHooks.callGuest = CallGuest;
  gpu::AllocateStagingMemory = StagingMemory;
  uint32_t control;
  std::memcpy(&control, data, 4);
  // Mostly ends inside the input, sometimes anywhere.
  const uint32_t end = (control & 0x80000000u) ? control : Base + 4 + 4 * ((control & 0xFFFFFF) % (size / 4));
  gpu::Walker.position = Base + 4;
  gpu::WalkPushBuffer(end);
  if (gpu::Walker.position != end) __builtin_trap();
  // The same bytes as a pushed command block.
  gpu::ResetImmediate();
  gpu::RunPushedCommands(Base + 4, end);
  gpu::BindGuestMemory(nullptr);
  return 0;
}
