// The thunk convention, exercised the way the game uses it: translated code in
// the sample library loads ecx/edx, pushes arguments and calls through a
// resolved thunk-table entry; the record shows what the export left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/memory.h"
#include "kernel/thunk.h"
#include "runtime/runtime.h"
#include "tests/runtime/guest_environment.h"

namespace {

using kernel::GuestPtr;
using kernel::VarArgs;

// Test exports on ordinals that no console export uses (367..398).
uint32_t Sum3(uint32_t a, uint32_t b, uint32_t c) { return a + 2 * b + 3 * c; }
uint64_t WideProduct(int64_t a, int32_t b) { return uint64_t(a * b); }
bool IsOdd(uint32_t value) { return value & 1; }
uint16_t Narrow(uint16_t value, uint8_t add) { return uint16_t(value + add); }
void Store(GuestPtr<uint32_t> target, uint32_t value) {
  if (target) *target = value;
}
uint32_t Fast3(uint32_t in_ecx, uint32_t in_edx, uint32_t on_stack) { return in_ecx * 100 + in_edx * 10 + on_stack; }
uint32_t Fast1(uint32_t in_ecx) { return ~in_ecx; }
uint32_t SumRest(GuestPtr<const char> format, VarArgs rest) {
  uint32_t sum = 0;
  for (size_t i = 0; format && format.get()[i]; ++i) sum += format.get()[i] == 'q' ? uint32_t(rest.Next64() >> 32) : rest.Next32();
  return sum;
}
// The context is passed through and takes no slot; esp still points at the
// return address while the export runs.
uint32_t ReturnAddressXor(X86Context& ctx, uint32_t value) { return kernel::ReadGuest32(ctx.esp) ^ value; }
// Runs guest code on the calling context from inside an export.
uint32_t CallGuestAdd(X86Context& ctx, uint32_t a, uint32_t b) {
  const uint32_t args[] = {a, b};
  return x86_call(ctx, 0x00011000, args, 2);
}

KERNEL_EXPORT(370, Sum3);
KERNEL_EXPORT(371, WideProduct);
KERNEL_EXPORT(372, IsOdd);
KERNEL_EXPORT(373, Narrow);
KERNEL_EXPORT(374, Store);
KERNEL_EXPORT_FASTCALL(375, Fast3);
KERNEL_EXPORT_FASTCALL(376, Fast1);
KERNEL_EXPORT(377, SumRest);
KERNEL_EXPORT(378, ReturnAddressXor);
KERNEL_EXPORT(379, CallGuestAdd);

struct CallRecord {
  uint32_t eax, ecx, edx, ebx, ebp, esi, edi;
  uint32_t popped;
};

constexpr uint32_t kText = 0x00038000;  // guest scratch inside the image

TEST(ThunkConvention, ArgumentsResultsAndPops) {
  std::memcpy(kernel::GuestBase + kText, "dqd", 4);
  struct Case {
    const char* name;
    uint32_t ordinal, ecx, edx;
    std::vector<uint32_t> args;
    uint32_t eax, edx_out, popped;
    uint32_t stored = 0;  // what the export left at kText + 0x100
  } cases[] = {
      {"stdcall", 370, 0xEC, 0xED, {1, 2, 3}, 14, 0xED, 16},
      {"64-bit argument and result", 371, 0, 0xED, {0x00000002, 0x00000001, 0xFFFFFFFF}, 0xFFFFFFFE, 0xFFFFFFFE, 16},
      {"bool zero-extended", 372, 0, 0, {0xFFFFFF03}, 1, 0, 8},
      {"narrow types from the low bits", 373, 0, 0, {0xABCDFFFE, 0x1203}, 0x0001, 0, 12},
      {"void result clears eax", 374, 0, 0, {kText + 0x100, 0x5EED}, 0, 0, 12, 0x5EED},
      {"null guest pointer", 374, 0, 0, {0, 0x5EED}, 0, 0, 12},
      {"ecx, edx, then the stack", 375, 1, 2, {3}, 123, 2, 8},
      {"ecx only", 376, 0x0F0F0F0F, 0xED, {}, 0xF0F0F0F0, 0xED, 4},
      {"variadic pops the return address only", 377, 0, 0, {kText, 5, 0xAAAA, 7, 9}, 5 + 7 + 9, 0, 4},
      {"context parameter", 378, 0, 0, {0x0001151A}, 0, 0, 8},
      {"guest code from inside an export", 379, 0, 0, {40, 2}, 42, 0, 12},
  };
  const uint32_t kOrdinalSlot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::WriteGuest32(kText + 0x100, 0);
    const uint32_t entry = test::ResolveImport(kOrdinalSlot, c.ordinal);
    std::vector<uint32_t> args = {entry, c.ecx, c.edx, uint32_t(c.args.size())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    X86Context ctx = test::FreshContext();
    x86_call(ctx, 0x00011500, args.data(), uint32_t(args.size()));
    const CallRecord& r = *test::LibraryData<CallRecord>("SampleCallRecord");
    EXPECT_EQ(r.eax, c.eax);
    EXPECT_EQ(r.edx, c.edx_out);
    EXPECT_EQ(r.popped, c.popped);
    // Nothing else changes: the registers the caller loaded come back as they were.
    EXPECT_EQ(r.ecx, c.ecx);
    EXPECT_EQ(r.ebx, 0x1111u);
    EXPECT_EQ(r.ebp, 0x5555u);
    EXPECT_EQ(r.esi, 0x2222u);
    EXPECT_EQ(r.edi, 0x3333u);
    EXPECT_EQ(kernel::ReadGuest32(kText + 0x100), c.stored);
  }
}

TEST(ThunkConvention, PopIsKnownAtCompileTime) {
  static_assert(kernel::kThunkPop<&Sum3> == 16);
  static_assert(kernel::kThunkPop<&WideProduct> == 16);
  static_assert(kernel::kThunkPop<&Fast3, kernel::ThunkArgs::EcxEdx> == 8);
  static_assert(kernel::kThunkPop<&SumRest> == 4);
  static_assert(kernel::kThunkPop<&ReturnAddressXor> == 8);
  EXPECT_STREQ(x86_kernel_export_name(375), "Fast3") << "registered under the function's own name";
}

}  // namespace
