#pragma once
// The console's DISPATCH_LEVEL as one lock. On the console no thread runs
// while a DPC does, and a thread at DISPATCH_LEVEL keeps DPCs off; here the
// "dpc" thread holds this lock while it expires timers and runs DPC
// routines, every timer and DPC call takes it for its work, and a kernel
// thread that raises its level to DISPATCH_LEVEL holds it until it lowers
// below. So a call comes wholly before or wholly after a DPC run, and
// nothing else needs to wait for one.
//
// The lock is fair: first come, first served, except that the "dpc" thread,
// when DPCs are due, goes ahead of the threads in line (on the console a due
// DPC runs as soon as the level drops). A thread takes it again freely while
// it holds it.
//
// Lock order: this lock comes before the guest-memory hold, the object
// tables and the dispatcher mutex, and before the DirectSound lock. The
// Direct3D front end's lock comes before it: its holders run the game's
// code, which may raise; a raised thread that finds that lock taken sets the
// level aside while it waits for it. Whoever holds this lock never waits for
// another host thread but for such short holds; a holder that must block (a
// wait, a delay, a wait for the render thread) sets the level aside for the
// blocking part (DispatchLevelSetAside).
#include <cstdint>

namespace kernel {

// Takes the lock for a timer or DPC call, or for a raise; recursive.
void EnterDispatchLevel();
// Gives back one EnterDispatchLevel.
void LeaveDispatchLevel();
// True when the calling thread holds the lock.
bool AtDispatchLevel();

// A timer or DPC call's hold for its whole scope. Never held across guest
// code that may leave by X86Resume.
class DispatchLevelCall {
 public:
  DispatchLevelCall() { EnterDispatchLevel(); }
  ~DispatchLevelCall() { LeaveDispatchLevel(); }
  DispatchLevelCall(const DispatchLevelCall&) = delete;
  DispatchLevelCall& operator=(const DispatchLevelCall&) = delete;
};

// The same by hand, where the taking back must wait until another lock is
// let go (a lock that comes after the dispatch level): the holds let go of,
// and their taking back.
uint32_t SetDispatchLevelAside();
void TakeDispatchLevelBack(uint32_t depth);

// Lets go of every hold of the calling thread (none is fine) for a part that
// blocks, and takes them all back at the end of the scope. On the console a
// thread at DISPATCH_LEVEL that blocks is a fault; here the wait goes on and
// the DPCs it waits for may run meanwhile.
class DispatchLevelSetAside {
 public:
  DispatchLevelSetAside() : depth_(SetDispatchLevelAside()) {}
  ~DispatchLevelSetAside() { TakeDispatchLevelBack(depth_); }
  DispatchLevelSetAside(const DispatchLevelSetAside&) = delete;
  DispatchLevelSetAside& operator=(const DispatchLevelSetAside&) = delete;

 private:
  uint32_t depth_;
};

// The calling thread's IRQL goes from `from` to `to` (KfRaiseIrql,
// KfLowerIrql and the other raises): reaching DISPATCH_LEVEL from below
// takes the lock, going below it gives it back. Lowering more often than
// raising gives back nothing, and a raise within the level takes nothing.
void IrqlChanged(uint8_t from, uint8_t to);
constexpr uint8_t kDispatchLevel = 2;

// A host thread that calls the game's code on its own (the "dpc" thread,
// the vertical blank, the "dsound" worker) has it come back at the level it
// was called at: a raise the code left behind is given back, and the
// thread's KPCR holds `level` again. On the console such code returning at
// another level is a fault; here the thread must not keep DPCs off for good.
void RestoreCallbackLevel(uint8_t level);

// A thread that ends holding the lock (it ended raised) gives it back, with
// a line in the log.
void LeaveDispatchLevelAtThreadEnd();

// For the "dpc" thread: takes the lock ahead of the threads in line.
void EnterDispatchLevelAhead();

// Threads in line for the lock now (tests use it to know that a call met a
// DPC run, or a raised thread).
uint32_t DispatchLevelWaiters();

}  // namespace kernel
