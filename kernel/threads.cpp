#include "kernel/threads.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/log.h"
#include "kernel/dispatch_level.h"
#include "kernel/dispatcher.h"
#include "kernel/guest_check.h"
#include "kernel/host_threads.h"
#include "kernel/memory.h"
#include "runtime/runtime.h"

namespace kernel {

// The last reference of an ended thread: its stack and KPCR go back to the
// allocators. The KTHREAD stays, since the game may still read it through a
// pointer it kept.
Thread::~Thread() {
  if (stack_base) FreeKernelStack(stack_base);
  if (kpcr) FreePool(kpcr);
}

namespace {

struct ThreadStart {
  uint32_t system_routine;
  uint32_t start_routine;
  uint32_t start_context;
};

std::atomic<uint32_t> g_next_thread_id{0x10};

struct ThreadList {
  std::mutex mutex;
  std::vector<ThreadRef> threads;
};
// Never destroyed: threads still ending while the process exits use them.
ThreadList& Threads() {
  static ThreadList& list = *new ThreadList;
  return list;
}

struct StartRecords {
  std::mutex mutex;
  std::unordered_map<const Thread*, ThreadStart> records;
};
StartRecords& Starts() {
  static StartRecords& starts = *new StartRecords;
  return starts;
}

// The calling host thread's kernel thread. A plain pointer to a heap-held
// reference: it must be releasable by hand before ExitThread, which runs no
// destructors of the thread's frames.
thread_local ThreadRef* t_current = nullptr;

void SetCurrentThread(ThreadRef thread) {
  delete t_current;
  t_current = new ThreadRef(std::move(thread));
}

void ReleaseCurrentThread() {
  delete t_current;
  t_current = nullptr;
}

constexpr uint32_t kHostThreadStack = 0x20000;
constexpr uint32_t kHostThreadTls = 256;

// The registers of a thread's first instruction.
void SetUpContext(X86Context& ctx, Thread& thread) {
  std::memset(&ctx, 0, sizeof ctx);
  ctx.esp = (thread.tls_area & ~15u) - 16;
  ctx.fs_base = thread.kpcr;
  ctx.x87_control = 0x27F;
  ctx.mxcsr = 0x1F80;
  thread.context = &ctx;
}

std::optional<ThreadStart> TakeStartRecord(const Thread& thread) {
  StartRecords& starts = Starts();
  std::lock_guard<std::mutex> lock(starts.mutex);
  auto it = starts.records.find(&thread);
  if (it == starts.records.end()) return std::nullopt;
  const ThreadStart start = it->second;
  starts.records.erase(it);
  return start;
}

// Gives back what CreateGuestThread made for a thread that will never run.
void DiscardGuestThread(Thread& thread) {
  TakeStartRecord(thread);
  UnbindObjectAddress(thread.kthread);
  FreeKernelStack(thread.stack_base);
  FreePool(thread.kpcr);
  FreePool(thread.kthread);
  thread.stack_base = thread.kpcr = thread.kthread = 0;
}

// The end of a thread's life as a kernel object: its KTHREAD no longer holds
// the thread, so that the last handle's close gives the stack back; it binds
// to a signalled stand-in instead, which a wait on a kept KTHREAD pointer
// finds as the ended thread.
void RetireThread(Thread& thread) {
  auto ended = std::make_shared<Object>(ObjectKind::ForeignThread);
  ended->signal_state = 1;
  RegisterObjectAddress(ended, thread.kthread);
  ReleaseCurrentThread();
}

void GuestThreadBody(ThreadRef reference) {
  Thread& thread = *reference;
  SetCurrentThread(std::move(reference));
  char name[32];
  std::snprintf(name, sizeof name, "guest %X", thread.thread_id);
  SetHostThreadName(name);
  X86Context ctx;
  SetUpContext(ctx, thread);
  {
    std::unique_lock<std::mutex> lock(thread.mutex);
    thread.resume_cv.wait(lock, [&thread] { return thread.suspend_count.load() <= 0; });
  }
  const ThreadStart start = TakeStartRecord(thread).value_or(ThreadStart{0, 0, 0});
  Log(LogVerbose, "thread %X starts at %08X (%08X, %08X)", thread.thread_id,
      start.system_routine ? start.system_routine : start.start_routine, start.start_routine,
      start.start_context);
  uint32_t result;
  if (start.system_routine == 0) {
    const uint32_t args[] = {start.start_context};
    result = x86_call(ctx, start.start_routine, args, 1);
  } else {
    const uint32_t args[] = {start.start_routine, start.start_context};
    result = x86_call(ctx, start.system_routine, args, 2);
  }
  Log(LogVerbose, "thread %X returned %08X", thread.thread_id, result);
  // Out of the list before it signals: whoever the end wakes sees it gone.
  RemoveThread(thread);
  FinishThread(thread, result);
  RetireThread(thread);
}

}  // namespace

bool SetUpThreadBlocks(Thread& thread, uint32_t stack_size, uint32_t tls_size) {
  stack_size = stack_size >= 0x10001 ? stack_size : 0x10000;
  tls_size = (tls_size + 3) & ~3u;
  const uint64_t total = uint64_t(stack_size) + tls_size + 4096;
  const uint32_t base = total <= 0xFFFFFFFFull ? AllocateKernelStack(uint32_t(total)) : 0;
  const uint32_t kpcr = base ? AllocatePool(kKpcrSize, 64) : 0;
  const uint32_t kthread = kpcr ? AllocatePool(kKthreadSize, 64) : 0;
  if (!kthread) {
    // Nothing half-made: a thread without all three blocks never exists.
    if (kpcr) FreePool(kpcr);
    if (base) FreeKernelStack(base);
    return false;
  }
  thread.kpcr = kpcr;
  thread.kthread = kthread;
  thread.stack_base = base;
  thread.stack_size = stack_size;
  thread.tls_area = base - tls_size;

  WriteGuest32(kpcr + 0x00, 0xFFFFFFFF);  // ExceptionList: end of the handler chain
  WriteGuest32(kpcr + 0x04, base);
  WriteGuest32(kpcr + 0x08, base - stack_size);
  WriteGuest32(kpcr + 0x18, kpcr);
  WriteGuest32(kpcr + 0x1C, kpcr);
  WriteGuest32(kpcr + 0x20, kpcr + kKpcrCurrentThread);
  StoreGuest8(kpcr + kKpcrIrql, 0);
  WriteGuest32(kpcr + kKpcrCurrentThread, kthread);

  StoreGuest8(kthread + kHeaderType, 6);
  StoreGuest8(kthread + 2, 0x80);
  WriteGuest32(kthread + kHeaderSignalState, uint32_t(thread.signal_state));
  WriteGuest32(kthread + 0x1C, base);
  WriteGuest32(kthread + 0x20, base - stack_size);
  WriteGuest32(kthread + kKthreadTlsData, thread.tls_area);
  WriteGuest32(kthread + kKthreadThreadId, thread.thread_id);
  return true;
}

ThreadRef CreateGuestThread(uint32_t stack_size, uint32_t tls_size, uint32_t system_routine,
                            uint32_t start_routine, uint32_t start_context, bool suspended) {
  auto thread = std::make_shared<Thread>();
  thread->thread_id = g_next_thread_id.fetch_add(4);
  if (!SetUpThreadBlocks(*thread, stack_size, tls_size)) {
    Log(LogWarning, "thread %X: no guest memory for its stack and kernel blocks", thread->thread_id);
    return nullptr;
  }
  RegisterObjectAddress(thread, thread->kthread);
  if (suspended) thread->suspend_count = 1;
  StartRecords& starts = Starts();
  std::lock_guard<std::mutex> lock(starts.mutex);
  starts.records[thread.get()] = ThreadStart{system_routine, start_routine, start_context};
  return thread;
}

bool StartThread(const ThreadRef& thread) {
  {
    ThreadList& list = Threads();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.threads.push_back(thread);
  }
  if (SpawnHostThread([reference = thread]() mutable { GuestThreadBody(std::move(reference)); })) return true;
  Log(LogError, "thread %X: the host thread could not be created", thread->thread_id);
  RemoveThread(*thread);
  DiscardGuestThread(*thread);
  return false;
}

ThreadRef StartHostThread(const char* name, std::function<void(X86Context&)> body) {
  auto thread = std::make_shared<Thread>();
  thread->thread_id = g_next_thread_id.fetch_add(4);
  if (!SetUpThreadBlocks(*thread, kHostThreadStack, kHostThreadTls)) {
    Log(LogError, "%s: no guest memory for the thread's stack and kernel blocks", name);
    return nullptr;
  }
  RegisterObjectAddress(thread, thread->kthread);
  auto host_body = [reference = thread, body = std::move(body), name = std::string(name)]() mutable {
    Thread& self = *reference;
    SetCurrentThread(std::move(reference));
    SetHostThreadName(name.c_str());
    X86Context ctx;
    SetUpContext(ctx, self);
    body(ctx);
    FinishThread(self, 0);
    RetireThread(self);
  };
  if (SpawnHostThread(std::move(host_body))) return thread;
  Log(LogError, "%s: the host thread could not be created", name);
  DiscardGuestThread(*thread);
  return nullptr;
}

Thread* CurrentThread() { return t_current ? t_current->get() : nullptr; }

ThreadRef CurrentThreadRef() { return t_current ? *t_current : nullptr; }

X86Context* CurrentContext() { return CurrentThread()->context; }

std::vector<ThreadRef> ListThreads() {
  ThreadList& list = Threads();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.threads;
}

void FinishThread(Thread& thread, uint32_t exit_status) {
  // Called by the ending thread itself: one that ends raised lets the
  // dispatch level go, so that DPCs and timers go on.
  LeaveDispatchLevelAtThreadEnd();
  thread.exit_status = exit_status;
  std::lock_guard<HostMutex> lock(DispatcherLock());
  SetSignalState(thread, 1);
  WakeAllWaiters();
}

void RemoveThread(const Thread& thread) {
  ThreadList& list = Threads();
  std::lock_guard<std::mutex> lock(list.mutex);
  std::erase_if(list.threads, [&thread](const ThreadRef& t) { return t.get() == &thread; });
}

void ExitGuestThread(uint32_t exit_status) {
  if (Thread* thread = CurrentThread()) {
    Log(LogVerbose, "thread %X exits with %08X", thread->thread_id, exit_status);
    RemoveThread(*thread);
    FinishThread(*thread, exit_status);
    RetireThread(*thread);
  } else {
    ReleaseCurrentThread();
  }
  EndHostThread(exit_status);
}

int32_t SuspendGuestThread(Thread& thread) {
  const int32_t previous = thread.suspend_count.fetch_add(1);
  if (&thread == CurrentThread()) WaitWhileSuspended();
  return previous;
}

void ResumeGuestThread(Thread& thread) {
  std::lock_guard<std::mutex> lock(thread.mutex);
  if (thread.suspend_count.load() > 0) --thread.suspend_count;
  thread.resume_cv.notify_all();
}

void WaitWhileSuspended() {
  Thread* thread = CurrentThread();
  if (!thread || thread->suspend_count.load() <= 0) return;
  // A raised thread suspended lets DPCs run meanwhile.
  DispatchLevelSetAside aside;
  std::unique_lock<std::mutex> lock(thread->mutex);
  thread->resume_cv.wait(lock, [thread] { return thread->suspend_count.load() <= 0; });
}

void QueueApc(Thread& thread, uint32_t routine, uint32_t argument1, uint32_t argument2, uint32_t argument3) {
  {
    std::lock_guard<std::mutex> lock(thread.mutex);
    thread.apc_queue.push_back(ApcRecord{routine, argument1, argument2, argument3});
  }
  // Only the dispatcher knows which waits are alertable: wake them all.
  std::lock_guard<HostMutex> lock(DispatcherLock());
  WakeAllWaiters();
}

bool DeliverApcs(Thread& thread) {
  // The routines are guest code and may leave by X86Resume, which runs no
  // destructor here: the mutex is locked and unlocked by hand and never held
  // across a call.
  thread.mutex.lock();
  const bool any = !thread.apc_queue.empty();
  while (!thread.apc_queue.empty()) {
    const ApcRecord apc = thread.apc_queue.front();
    thread.apc_queue.pop_front();
    thread.mutex.unlock();
    const uint32_t args[] = {apc.argument1, apc.argument2, apc.argument3};
    x86_call(*thread.context, apc.routine, args, 3);
    thread.mutex.lock();
  }
  thread.mutex.unlock();
  return any;
}

}  // namespace kernel
