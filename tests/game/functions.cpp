// Hand-written guest functions in the form the translator produces. Guest
// addresses lie in the sample XBE's code section at 0x11000.
#include "tests/game/guest.h"

// Visible to the tests through exported data.
extern "C" __declspec(dllexport) uint32_t SampleDestructorRuns = 0;
extern "C" __declspec(dllexport) X86Resume SampleLastResume = {0, 0};

namespace {
struct FrameGuard {
  ~FrameGuard() { ++SampleDestructorRuns; }
};
}  // namespace

// int add(int a, int b), cdecl.
SUB(00011000) {
  ctx.eax = Arg(ctx, base, 0) + Arg(ctx, base, 1);
  ctx.esp += 4;
}

// int call_indirect(fn target, int a, int b): returns target(a, b) + 1.
SUB(00011020) {
  const uint32_t target = Arg(ctx, base, 0);
  const uint32_t a = Arg(ctx, base, 1);
  Push(ctx, base, Arg(ctx, base, 2));
  Push(ctx, base, a);
  Push(ctx, base, 0x0001102E);  // return address
  x86_icall(ctx, base, target);
  ctx.esp += 8;  // caller pops its arguments
  ctx.eax += 1;
  ctx.esp += 4;
}

// A function body split by the translator: the call below returns into
// 0x00011108, which the library also knows as a continuation.
SUB(00011108) {
  ctx.eax = 0x600D0000 | (ctx.esp & 0xFFFF);
  ctx.esp += 4;
}

static void CallThroughContinuation(X86Context& ctx, uint8_t* base) {
  FrameGuard guard;  // must be destroyed as X86Resume passes through
  Push(ctx, base, 0x00011100);
  x86_icall(ctx, base, 0x00011108);
  ctx.eax = 0xBAD;  // never reached: the call throws
}

// Calls the continuation and resumes there through the runtime.
SUB(00011100) {
  try {
    CallThroughContinuation(ctx, base);
  } catch (X86Resume& resume) {
    SampleLastResume = resume;
    x86_resume(ctx, base, resume);
  }
}

// cpuid leaf 0 and the time-stamp counter, through the executable's entry points.
SUB(00011200) {
  ctx.eax = 0;
  x86_cpuid(ctx);
  const unsigned long long t0 = x86_rdtsc();
  const unsigned long long t1 = x86_rdtsc();
  ctx.eax = (t1 >= t0) ? ctx.ebx : 0;
  x86_priv(ctx, 0x00011210, "cli");
  ctx.edx = x86_trace(ctx, 0x00011200, 0x00011300);
  ctx.esp += 4;
}

// Kernel import by ordinal (the thunk table entry form is x86_icall on the
// pseudo-address; both end in the export table).
SUB(00011300) {
  x86_kernel(ctx, base, Arg(ctx, base, 0));
  ctx.esp += 4;
}

// Calls a kernel import the way translated code does `call [thunk]`:
// call_import(entry, ecx, edx, count, args...) loads ecx and edx, pushes the
// count arguments and a return address, calls through the thunk-table entry
// and records what the call left behind, for the calling-convention tests.
struct CallRecord {
  uint32_t eax, ecx, edx, ebx, ebp, esi, edi;
  uint32_t popped;  // bytes the callee removed, return address included
};
extern "C" __declspec(dllexport) CallRecord SampleCallRecord = {};

SUB(00011500) {
  const uint32_t entry = Arg(ctx, base, 0);
  const uint32_t count = Arg(ctx, base, 3);
  const uint32_t args = ctx.esp + 4 + 16;
  ctx.ecx = Arg(ctx, base, 1);
  ctx.edx = Arg(ctx, base, 2);
  for (uint32_t i = count; i-- > 0;) Push(ctx, base, Read32(base, args + 4 * i));
  Push(ctx, base, 0x0001151A);  // return address
  const uint32_t esp_at_call = ctx.esp;
  x86_icall(ctx, base, Read32(base, entry));
  SampleCallRecord = {ctx.eax, ctx.ecx, ctx.edx, ctx.ebx, ctx.ebp, ctx.esi, ctx.edi, ctx.esp - esp_at_call};
  ctx.esp = esp_at_call + 4 + 4 * count;  // drop what a cdecl callee left
  ctx.esp += 4;
}

// Reads a kernel data export through its import: `mov eax, [thunk]; mov eax, [eax + offset]`.
SUB(00011600) {
  const uint32_t entry = Arg(ctx, base, 0);
  ctx.eax = Read32(base, Read32(base, entry) + Arg(ctx, base, 1));
  ctx.esp += 4;
}

// A translated library function without a guest address of its own, exported
// under a pseudo-address outside the code range.
SUB(FFFF0003) {
  ctx.eax = Arg(ctx, base, 0) * 3;
  ctx.esp += 4;
}

// The game's own bodies of overridden functions: each answers its address
// (the menu routines' bodies are in title.cpp, which calls the executable's
// replacements under the plain names; the Direct3D ones in d3d_resume.cpp).
#define GAME_BODY(address) \
  SUB(address) {           \
    ctx.eax = 0x##address; \
    ctx.esp += 4;          \
  }
GAME_BODY(0002C750)
GAME_BODY(00170B30)
GAME_BODY(00241B70)
GAME_BODY(00241C00)
GAME_BODY(00242570)
GAME_BODY(002F3940)
GAME_BODY(0041D3F2)
GAME_BODY(FFFF0000)
GAME_BODY(FFFF0001)
GAME_BODY(FFFF0002)

// The game's routine that writes one character into a menu cell (ecx the
// row, eax the column; the menu record, the character and two more words on
// the stack): the character becomes the cell's 16-bit value, so that a test
// reads the menu's text as the player would see it. Answers its address.
SUB(001BD740) {
  const uint32_t menu = Arg(ctx, base, 0), row = ctx.ecx, column = ctx.eax;
  const uint16_t character = uint16_t(Arg(ctx, base, 1));
  __builtin_memcpy(base + menu + 276 + 120 * row + 6 * (column / 2) + 2 + 2 * (column % 2), &character, 2);
  ctx.eax = 0x001BD740;
  ctx.esp += 4;
}

// One call back into the executable: the round trip the bench measures.
SUB(00011400) {
  x86_cpuid(ctx);
  ctx.esp += 4;
}
