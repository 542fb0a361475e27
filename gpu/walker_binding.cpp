// The walker's services in the program: pushed callbacks run as guest code on
// the calling thread, and the staging rings live in contiguous memory.
#include "gpu/d3d_device.h"
#include "gpu/push_buffer.h"
#include "gpu/pushed_draw.h"
#include "kernel/memory.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"

namespace gpu {
namespace {

// Every walk runs under the graphics lock, taken once by the override that
// started it. The callback runs without it: the game's code may wait for
// another thread's graphics call, or resume an exception past the walk,
// whose frames run no destructors on the way and would leave the lock held
// for good. The walk copes with the push buffer walked by another thread
// meanwhile as with one walked by the callback itself.
void CallGuest(uint32_t address, uint32_t context) {
  X86Context* ctx = kernel::CurrentContext();
  if (!ctx) return;
  D3DMutex.unlock();
  x86_call(*ctx, address, &context, 1);
  D3DMutex.lock();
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
