// The walker's services in the program: pushed callbacks run as guest code on
// the calling thread, and the staging rings live in contiguous memory.
#include "gpu/push_buffer.h"
#include "gpu/pushed_draw.h"
#include "kernel/memory.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"

namespace gpu {
namespace {

void CallGuest(uint32_t address, uint32_t context) {
  if (X86Context* ctx = kernel::CurrentContext()) x86_call(*ctx, address, &context, 1);
}

uint32_t ContiguousMemory(uint32_t size) { return kernel::AllocateContiguous(size, 0, 0xFFFFFFFF, 4096); }

struct Binding {
  Binding() {
    PushHooks.hasFunction = x86_has_function;
    PushHooks.callGuest = CallGuest;
    AllocateStagingMemory = ContiguousMemory;
  }
} binding;

}  // namespace
}  // namespace gpu
