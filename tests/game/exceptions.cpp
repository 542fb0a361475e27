// Structured exception handling the way the game's compiled code does it:
// registrations on the guest stack linked at fs:[0], handlers called by the
// kernel's dispatch, a catch entered by resuming guest code at a
// continuation. Exported by name; the host registers them as callbacks.
#include "tests/game/guest.h"

namespace {

enum : uint32_t {
  kRtlRaiseException = 302,
  kRtlUnwind = 312,
};

// A continuation of the sample library (tests/game/functions.cpp): resumed
// there, it sets eax to 0x600D0000 | (esp & 0xFFFF) and returns.
constexpr uint32_t kCatchContinuation = 0x00011108;
constexpr uint32_t kReturnAddress = 0x00011FF4;

uint32_t ChainHead(X86Context& ctx, uint8_t* base) { return Read32(base, ctx.fs_base); }
void SetChainHead(X86Context& ctx, uint8_t* base, uint32_t r) { Write32(base, ctx.fs_base, r); }

constexpr KernelCaller<kReturnAddress> Kernel;

// Journal of handler calls: {count, entries of kEntryWords u32}.
constexpr uint32_t kEntryWords = 6;
void Journal(uint8_t* base, uint32_t journal, uint32_t who, uint32_t record, uint32_t registration,
             uint32_t context, uint32_t dispatcher) {
  const uint32_t n = Read32(base, journal);
  const uint32_t entry = journal + 4 + 4 * kEntryWords * n;
  Write32(base, entry, who);
  Write32(base, entry + 4, registration);
  Write32(base, entry + 8, Read32(base, record + 4));  // flags
  Write32(base, entry + 12, Read32(base, record));     // code
  Write32(base, entry + 16, context);
  Write32(base, entry + 20, dispatcher);
  Write32(base, journal, n + 1);
}

}  // namespace

// EXCEPTION_DISPOSITION __cdecl (record, registration, context, dispatcher),
// for registrations {Next, Handler, disposition, journal}: notes the call in
// the journal and answers the registration's disposition.
extern "C" __declspec(dllexport) void ExJournalHandler(X86Context& ctx, uint8_t* base) {
  const uint32_t registration = Arg(ctx, base, 1);
  Journal(base, Read32(base, registration + 12), registration, Arg(ctx, base, 0), registration, Arg(ctx, base, 2),
          Arg(ctx, base, 3));
  ctx.eax = Read32(base, registration + 8);
  ctx.esp += 4;
}

// The try/catch scenario's block.
enum : uint32_t {
  kTcJournal = 0x000,        // handler journal (count + entries)
  kTcInnerHandler = 0x100,   // guest address of ExJournalHandler, written by the host
  kTcOuterHandler = 0x104,   // guest address of ExCatchingHandler, written by the host
  kTcFellThrough = 0x108,    // set when the raise returned (it must not)
  kTcEspAfter = 0x10C,       // esp after the catch returned
  kTcChainAfter = 0x110,     // fs:[0] after the function restored it
  kTcChainInCatch = 0x114,   // fs:[0] when the catch block ran
};

// The outer handler of the scenario: registration {Next, Handler, frame esp,
// block}. On the first pass it unwinds the registrations above its own and
// enters the catch block: the frame's esp is restored and guest code resumes
// at a continuation, which leaves this handler, the kernel's dispatch and the
// raise behind.
extern "C" __declspec(dllexport) void ExCatchingHandler(X86Context& ctx, uint8_t* base) {
  const uint32_t record = Arg(ctx, base, 0);
  const uint32_t registration = Arg(ctx, base, 1);
  const uint32_t block = Read32(base, registration + 12);
  Journal(base, block + kTcJournal, registration, record, registration, Arg(ctx, base, 2), Arg(ctx, base, 3));
  if (Read32(base, record + 4) & 6) {  // unwinding: nothing to clean up
    ctx.eax = 1;
    ctx.esp += 4;
    return;
  }
  Kernel(ctx, base, kRtlUnwind, registration, 0, record, 0);
  Write32(base, block + kTcChainInCatch, ChainHead(ctx, base));
  ctx.esp = Read32(base, registration + 8);
  x86_icall(ctx, base, kCatchContinuation);  // throws X86Resume
}

// ULONG __stdcall ExTryCatch(block): an outer registration that catches and
// an inner one that declines, then a C++-style throw. Returns what the catch
// left in eax.
extern "C" __declspec(dllexport) void ExTryCatch(X86Context& ctx, uint8_t* base) {
  const uint32_t block = Arg(ctx, base, 0);
  const uint32_t frame_esp = ctx.esp;
  try {
    // Outer registration {Next, Handler, frame esp, block}.
    Push(ctx, base, block);
    Push(ctx, base, frame_esp);
    Push(ctx, base, Read32(base, block + kTcOuterHandler));
    Push(ctx, base, ChainHead(ctx, base));
    const uint32_t outer = ctx.esp;
    SetChainHead(ctx, base, outer);
    // Inner registration {Next, Handler, disposition "continue search", journal}.
    Push(ctx, base, block + kTcJournal);
    Push(ctx, base, 1);
    Push(ctx, base, Read32(base, block + kTcInnerHandler));
    Push(ctx, base, outer);
    SetChainHead(ctx, base, ctx.esp);
    // Exception record: code, flags, nested, address, 2 parameters.
    Push(ctx, base, 0);
    Push(ctx, base, 0);
    Push(ctx, base, 2);
    Push(ctx, base, 0x00011FF8);
    Push(ctx, base, 0);
    Push(ctx, base, 0);
    Push(ctx, base, 0xE06D7363);
    Kernel(ctx, base, kRtlRaiseException, ctx.esp);
    Write32(base, block + kTcFellThrough, 1);
  } catch (X86Resume& resume) {
    x86_resume(ctx, base, resume);
    // The continuation returned from this function (esp past the return
    // address); the epilogue unlinks the outer registration.
    Write32(base, block + kTcEspAfter, ctx.esp);
    SetChainHead(ctx, base, Read32(base, frame_esp - 16));
    Write32(base, block + kTcChainAfter, ChainHead(ctx, base));
    ctx.esp += 4;  // stdcall: the argument
  }
}

// VOID WINAPI (error, bytes, status block): the game's completion routine of
// an asynchronous file request; notes its arguments at status block + 8.
extern "C" __declspec(dllexport) void IoRecordCompletion(X86Context& ctx, uint8_t* base) {
  const uint32_t block = Arg(ctx, base, 2);
  Write32(base, block + 8, Arg(ctx, base, 0));
  Write32(base, block + 12, Arg(ctx, base, 1));
  Write32(base, block + 16, block);
  ctx.esp += 16;
}
