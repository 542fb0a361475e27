#pragma once
// The contract between the executable and the game-code library. Both sides
// compile this header (the library with clang for the Microsoft ABI and no C
// runtime), so it uses only freestanding headers and every offset is fixed.
#include <stddef.h>
#include <stdint.h>

// Register record of one guest thread. The "library" byte ranges belong to the
// translated code: the host zeroes them before first use and never touches
// them again.
struct alignas(64) X86Context {
  uint32_t eax;
  uint32_t ecx;
  uint32_t edx;
  uint32_t ebx;
  uint32_t esp;
  uint32_t ebp;
  uint32_t esi;
  uint32_t edi;
  uint8_t library_a[28];
  uint32_t fs_base;           // guest address of the processor control region
  uint32_t x87_top;           // low three bits count
  uint16_t x87_control;       // 0x27F at thread start
  uint8_t library_b[2];
  uint32_t mxcsr;             // 0x1F80 at thread start
  uint8_t library_c[4];
  double x87[8];              // physical R0..R7; ST(i) is x87[(top + i) & 7]
  uint8_t library_d[196];
  uint32_t last_indirect_target;
  uint8_t library_e[40];
};
static_assert(sizeof(X86Context) == 384, "X86Context layout is shared with the game-code library");
static_assert(offsetof(X86Context, fs_base) == 60, "X86Context layout");
static_assert(offsetof(X86Context, x87_top) == 64, "X86Context layout");
static_assert(offsetof(X86Context, x87_control) == 68, "X86Context layout");
static_assert(offsetof(X86Context, mxcsr) == 72, "X86Context layout");
static_assert(offsetof(X86Context, x87) == 80, "X86Context layout");
static_assert(offsetof(X86Context, last_indirect_target) == 340, "X86Context layout");

// Thrown by x86_icall when a call lands on a continuation; the library's
// catch clause matches it by its type name, so the name is part of the ABI.
struct X86Resume {
  uint32_t address;
  uint32_t esp;
};

// Every translated function and every target the runtime calls for it.
using X86Function = void (*)(X86Context&, uint8_t* guest_base);

// One row of the library's X86FuncMappings; the table ends at a null function.
struct X86FuncMapping {
  uint32_t address;
  uint32_t padding;
  X86Function function;
};
static_assert(sizeof(X86FuncMapping) == 16, "X86FuncMappings row");

// Entry points exported by the executable under their Microsoft-decorated
// names (the library imports them by those names).
void x86_icall(X86Context& ctx, unsigned char* guest_base, unsigned target);
void x86_kernel(X86Context& ctx, unsigned char* guest_base, unsigned ordinal);
void x86_resume(X86Context& ctx, unsigned char* guest_base, const X86Resume& resume);
[[noreturn]] void x86_trap(X86Context& ctx, unsigned address, const char* reason);
unsigned x86_trace(X86Context& ctx, unsigned address, unsigned returned_to);
void x86_priv(X86Context& ctx, unsigned address, const char* instruction);
unsigned long long x86_rdtsc();
void x86_cpuid(X86Context& ctx);

// Guest pseudo-addresses with a meaning to the runtime.
constexpr uint32_t kKernelImportBase = 0xFE000000u;  // + 4 * ordinal
constexpr uint32_t kCallbackBase = 0xFD000000u;      // + 4 * index
constexpr uint32_t kHostReturnSentinel = 0xFFFFFFF0u;
