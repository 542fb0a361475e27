// A game-code library for the crash and thread-dump probes: functions in the
// form the translator produces that fault or spin inside translated code.
#include "runtime/x86.h"

namespace {

uint32_t Read32(uint8_t* base, uint32_t address) {
  uint32_t v;
  __builtin_memcpy(&v, base + address, 4);
  return v;
}
void Write32(uint8_t* base, uint32_t address, uint32_t v) { __builtin_memcpy(base + address, &v, 4); }
uint32_t Arg(X86Context& ctx, uint8_t* base, int n) { return Read32(base, ctx.esp + 4 + 4 * n); }

}  // namespace

#define SUB(address) extern "C" void sub_##address(X86Context& ctx, uint8_t* base)

// void store(uint32_t* address): *address = 0xC0FFEE, with the return address
// of a nested call on the stack, as inside a callee.
SUB(00011000) {
  // Volatile, so that esp and the nested return address are in place when
  // the store faults, as they are in the guest's own instruction order.
  const uint32_t address = Arg(ctx, base, 0);
  volatile uint32_t* esp = &ctx.esp;
  *esp = *esp - 4;
  Write32(base, *esp, 0x0001100C);
  *reinterpret_cast<volatile uint32_t*>(base + address) = 0xC0FFEE;
  *esp = *esp + 8;
}

// uint32_t load_host(uintptr_t host): reads host memory directly, as a wild
// pointer in translated code would.
SUB(00011040) {
  ctx.eax = *reinterpret_cast<volatile uint32_t*>(uintptr_t(Arg(ctx, base, 0)));
  ctx.esp += 4;
}

// void spin(uint32_t* flag): loops until *flag is not 0.
SUB(00011080) {
  const uint32_t flag = Arg(ctx, base, 0);
  while (*reinterpret_cast<volatile uint32_t*>(base + flag) == 0) {
  }
  ctx.esp += 4;
}

// A runaway recursion of the kind translated code can fall into (a call
// chain without end), on the host stack only.
__attribute__((noinline)) uint32_t Recurse(volatile uint32_t* depth) {
  volatile uint8_t frame[512];
  frame[0] = uint8_t(*depth);
  *depth = *depth + 1;
  if (*depth == 0) return frame[0];
  // Work after the call keeps it from becoming a loop.
  frame[1] = uint8_t(Recurse(depth));
  return frame[1];
}

// void recurse(void): never returns.
SUB(000110C0) {
  volatile uint32_t depth = 1;
  ctx.eax = Recurse(&depth);
  ctx.esp += 4;
}

extern "C" {

extern __declspec(dllexport) const X86FuncMapping X86FuncMappings[] = {
    {0x00011000, 0, sub_00011000},
    {0x00011040, 0, sub_00011040},
    {0x00011080, 0, sub_00011080},
    {0x000110C0, 0, sub_000110C0},
    {0, 0, nullptr},
};
extern __declspec(dllexport) const uint32_t X86Continuations[] = {0};
extern __declspec(dllexport) const uint32_t X86CodeBase = 0x00011000;
extern __declspec(dllexport) const uint32_t X86CodeEnd = 0x00012000;
extern __declspec(dllexport) const uint32_t X86EntryPoint = 0x00011000;
}
