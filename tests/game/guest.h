#pragma once
// Helpers in the form translated code takes: guest memory through the guest
// base, the stack through esp.
#include "runtime/x86.h"

inline uint32_t Read32(uint8_t* base, uint32_t address) {
  uint32_t v;
  __builtin_memcpy(&v, base + address, 4);
  return v;
}
inline void Write32(uint8_t* base, uint32_t address, uint32_t v) { __builtin_memcpy(base + address, &v, 4); }
inline void Push(X86Context& ctx, uint8_t* base, uint32_t v) {
  ctx.esp -= 4;
  Write32(base, ctx.esp, v);
}
inline uint32_t Pop(X86Context& ctx, uint8_t* base) {
  const uint32_t v = Read32(base, ctx.esp);
  ctx.esp += 4;
  return v;
}
inline uint32_t Arg(X86Context& ctx, uint8_t* base, int n) { return Read32(base, ctx.esp + 4 + 4 * n); }

// A guest copy of a string at `cursor`, which moves past it (4-aligned);
// returns its address.
inline uint32_t Text(uint8_t* base, uint32_t& cursor, const char* text) {
  const uint32_t at = cursor;
  uint32_t n = 0;
  for (; text[n]; ++n) base[at + n] = uint8_t(text[n]);
  base[at + n] = 0;
  cursor += (n + 4) & ~3u;
  return at;
}

// A kernel import called by ordinal the way translated code calls it:
// arguments pushed right to left, then the return address; the export's
// thunk pops them. Each routine file binds its own recognisable return
// address: `constexpr KernelCaller<0x00011FF0> Kernel;`.
template <uint32_t ReturnAddress>
struct KernelCaller {
  template <typename... A>
  uint32_t operator()(X86Context& ctx, uint8_t* base, uint32_t ordinal, A... args) const {
    const uint32_t values[] = {uint32_t(args)..., 0};
    for (int i = int(sizeof...(A)); i-- > 0;) Push(ctx, base, values[i]);
    Push(ctx, base, ReturnAddress);
    x86_kernel(ctx, base, ordinal);
    return ctx.eax;
  }
};

// Commits `size` bytes at `address` through NtAllocateVirtualMemory: reserved
// and committed, or only committed when the range is reserved already (by an
// earlier call, or inside the image's own range). The address and size words
// the kernel writes back go on the stack meanwhile. The status, 0 on success.
template <uint32_t ReturnAddress>
uint32_t CommitBlock(X86Context& ctx, uint8_t* base, uint32_t address, uint32_t size) {
  constexpr KernelCaller<ReturnAddress> kernel;
  constexpr uint32_t kNtAllocateVirtualMemory = 184, kPageReadWrite = 4;
  constexpr uint32_t kTypes[] = {0x3000, 0x1000};  // MEM_COMMIT | MEM_RESERVE, then MEM_COMMIT
  ctx.esp -= 8;
  uint32_t status = 1;
  for (uint32_t type : kTypes) {
    Write32(base, ctx.esp, address);
    Write32(base, ctx.esp + 4, size);
    status = kernel(ctx, base, kNtAllocateVirtualMemory, ctx.esp, 0, ctx.esp + 4, type, kPageReadWrite);
    if (status == 0) break;
  }
  ctx.esp += 8;
  return status;
}

// A direct call of another translated function, or of an override the
// executable answers for the game, with stdcall arguments under a
// recognisable return address: `constexpr FunctionCaller<0x00011FF8> Call;`.
template <uint32_t ReturnAddress>
struct FunctionCaller {
  template <typename... A>
  uint32_t operator()(X86Context& ctx, uint8_t* base, void (*function)(X86Context&, uint8_t*), A... args) const {
    const uint32_t values[] = {uint32_t(args)..., 0};
    for (int i = int(sizeof...(A)); i-- > 0;) Push(ctx, base, values[i]);
    Push(ctx, base, ReturnAddress);
    function(ctx, base);
    return ctx.eax;
  }
};

#define SUB(address) extern "C" void sub_##address(X86Context& ctx, uint8_t* base)
