#pragma once
// Guest threads: each runs on a host thread of its own with its X86Context
// on the host stack and its stack, TLS area, KPCR and KTHREAD in guest memory.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/objects.h"
#include "runtime/x86.h"

namespace kernel {

struct ApcRecord {
  uint32_t routine;
  uint32_t argument1;
  uint32_t argument2;
  uint32_t argument3;
};

class Thread : public Object {
 public:
  Thread() : Object(ObjectKind::Thread) {}
  ~Thread() override;

  uint32_t thread_id = 0;
  uint32_t kpcr = 0;
  uint32_t kthread = 0;  // also the owner identity and KeGetCurrentThread's answer
  uint32_t stack_base = 0;
  uint32_t stack_size = 0;
  uint32_t tls_area = 0;
  uint32_t exit_status = 0;
  int32_t priority = 0;
  std::atomic<int32_t> suspend_count{0};
  std::mutex mutex;  // guards the APC queue and the wait on the suspend count
  std::deque<ApcRecord> apc_queue;
  std::condition_variable resume_cv;
  X86Context* context = nullptr;  // set by the thread's own host thread before guest code runs
};

using ThreadRef = std::shared_ptr<Thread>;

// Guest block offsets read by other parts of the kernel.
constexpr uint32_t kKpcrSize = 1024;
constexpr uint32_t kKthreadSize = 512;
constexpr uint32_t kKpcrIrql = 0x24;
constexpr uint32_t kKpcrCurrentThread = 0x28;
constexpr uint32_t kKthreadTlsData = 0x28;
constexpr uint32_t kKthreadThreadId = 0x12C;

// Creates the thread object and its guest blocks without starting it. Empty
// when the guest stack or a kernel block cannot be allocated; then nothing
// of the thread is left behind.
ThreadRef CreateGuestThread(uint32_t stack_size, uint32_t tls_size, uint32_t system_routine,
                            uint32_t start_routine, uint32_t start_context, bool suspended);
// Allocates and fills the stack, KPCR and KTHREAD; false (and nothing kept)
// when guest memory runs out.
bool SetUpThreadBlocks(Thread& thread, uint32_t stack_size, uint32_t tls_size);
// Puts the thread in the list and starts its host thread. False when the host
// thread cannot be created: the thread is then taken out of the list again.
bool StartThread(const ThreadRef& thread);
// A named host thread with its own kernel thread and X86Context that runs
// `body` on that context, so that it can call guest code. Empty on failure.
ThreadRef StartHostThread(const char* name, std::function<void(X86Context&)> body);
// Starts a plain host thread with a 64 MB stack reservation; false when the
// thread cannot be created (the function is then destroyed unrun).
bool SpawnHostThread(std::function<void()> function);
void SetHostThreadName(const char* name);

Thread* CurrentThread();
ThreadRef CurrentThreadRef();
// The calling thread's context; the caller must have a kernel thread.
X86Context* CurrentContext();
std::vector<ThreadRef> ListThreads();

[[noreturn]] void ExitGuestThread(uint32_t exit_status);
// The end of the calling thread, `thread`: its status, its signal.
void FinishThread(Thread& thread, uint32_t exit_status);
void RemoveThread(const Thread& thread);

int32_t SuspendGuestThread(Thread& thread);
void ResumeGuestThread(Thread& thread);
void WaitWhileSuspended();

void QueueApc(Thread& thread, uint32_t routine, uint32_t argument1, uint32_t argument2, uint32_t argument3);
// Runs the thread's queued APCs on its own context; true when there were any.
// Called by the thread itself only.
bool DeliverApcs(Thread& thread);

}  // namespace kernel
