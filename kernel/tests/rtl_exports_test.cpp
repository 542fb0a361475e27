// The runtime-library exports through their thunks, on the program's guest
// space: names, ordinals, argument conventions and pops, results, and wild
// pointers into memory the guest does not have.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/export_table.h"
#include "kernel/guest_format.h"
#include "kernel/memory.h"
#include "runtime/x86.h"

namespace {

constexpr uint32_t kRegion = 0x00100000;  // 64 KB committed; the page after it is not
constexpr uint32_t kRegionEnd = 0x00110000;
constexpr uint32_t kStackTop = kRegionEnd - 0x100;
constexpr uint32_t kReserved = 0x40000000;  // never committed

// Runs once before the tests and commits the one region they share. Tests therefore see what
// earlier ones left in it, and each sets up the bytes it depends on.
class RtlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    uint32_t base = kRegion, size = kRegionEnd - kRegion;
    ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
    // The base is passed as a variable that the call can change. The scratch addresses below are
    // constants, so a region placed elsewhere would make them all wrong.
    ASSERT_EQ(base, kRegion);
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RtlEnvironment);

uint8_t* At(uint32_t address) { return kernel::GuestBase + address; }
uint32_t Get32(uint32_t address) { return kernel::ReadGuest32(address); }
void Put32(uint32_t address, uint32_t value) { kernel::WriteGuest32(address, value); }
void PutBytes(uint32_t address, const std::string& bytes) { std::memcpy(At(address), bytes.data(), bytes.size()); }
std::string GetBytes(uint32_t address, uint32_t n) { return std::string(reinterpret_cast<char*>(At(address)), n); }
void PutUnits(uint32_t address, const std::u16string& units) { std::memcpy(At(address), units.data(), 2 * units.size()); }
// Writes the 8-byte counted-string record: length at 0, maximum at 2, buffer address at 4. Read
// back as one 32-bit word, the first half has the maximum in its high 16 bits and the length in
// its low 16.
void PutRecord(uint32_t address, uint16_t length, uint16_t maximum, uint32_t buffer) {
  kernel::WriteGuest16(address, length);
  kernel::WriteGuest16(address + 2, maximum);
  Put32(address + 4, buffer);
}

// The popped count starts at the return address, so it includes those 4 bytes: an export with two
// stack arguments pops 12, one with register arguments only pops 4.
struct Outcome {
  uint32_t eax, edx, popped;
};

// Calls an export the way translated code does: ecx and edx loaded, the
// stack arguments pushed right to left, then the return address.
Outcome Call(X86Context& ctx, uint32_t ordinal, uint32_t ecx, uint32_t edx, const std::vector<uint32_t>& stack) {
  // Restored at the end whatever the thunk popped, so a wrong pop count fails its own check
  // without shifting the stack of the next call.
  const uint32_t saved = ctx.esp;
  // Counts down without the unsigned index going below zero, and does nothing for an empty
  // argument list.
  for (size_t i = stack.size(); i-- > 0;) {
    ctx.esp -= 4;
    Put32(ctx.esp, stack[i]);
  }
  ctx.esp -= 4;
  Put32(ctx.esp, kHostReturnSentinel);
  const uint32_t entry = ctx.esp;
  ctx.ecx = ecx;
  ctx.edx = edx;
  const X86Function thunk = kernel::ExportThunk(ordinal);
  // An ASSERT cannot be used in a function that returns a value. With a null thunk the call is
  // skipped, and the outcome then shows the old eax and edx and a pop of 0.
  EXPECT_NE(thunk, nullptr) << ordinal;
  if (thunk) thunk(ctx, kernel::GuestBase);
  const Outcome outcome{ctx.eax, ctx.edx, ctx.esp - entry};
  ctx.esp = saved;
  return outcome;
}

// The four registers that a call must preserve get distinct values, so that a lost or swapped one
// shows up in the checks.
X86Context Context(uint32_t stack_top) {
  X86Context ctx{};
  ctx.esp = stack_top;
  ctx.ebx = 0x1111;
  ctx.esi = 0x2222;
  ctx.edi = 0x3333;
  ctx.ebp = 0x4444;
  return ctx;
}

// Scratch addresses inside the committed region.
constexpr uint32_t S = kRegion + 0x100;     // blocks
constexpr uint32_t W = kRegion + 0x200;     // an interlocked word
constexpr uint32_t H = kRegion + 0x210;     // a list header
constexpr uint32_t E1 = kRegion + 0x220, E2 = kRegion + 0x230;
constexpr uint32_t T = kRegion + 0x300;     // "hello"
constexpr uint32_t TW = kRegion + 0x310;    // u"aBc"
constexpr uint32_t N = kRegion + 0x320;     // "-0x1A"
constexpr uint32_t R1 = kRegion + 0x400, R2 = R1 + 8, R3 = R1 + 16, R4 = R1 + 24, R5 = R1 + 32, R6 = R1 + 40;
constexpr uint32_t B3 = kRegion + 0x500, B4 = kRegion + 0x540;  // buffers of R3 and R4
constexpr uint32_t O = kRegion + 0x600;     // conversion output
constexpr uint32_t C = kRegion + 0x680;     // a count
constexpr uint32_t V = kRegion + 0x684;     // a value

// The steps form one sequence over shared scratch memory, and many expected results depend on
// earlier steps. The list steps, for instance, push E1 and E2, pop E2, flush the remaining E1 and
// then pop from an empty list. Adding, removing or reordering a step can change later results and
// the final checks.
TEST(RtlExports, EveryExportThroughItsThunk) {
  // Clears all the scratch addresses at once. The list header must start empty, and several final
  // checks count on zero bytes after the text.
  std::memset(At(kRegion), 0, 0x1000);
  PutBytes(S, "0123456789abcdef");
  Put32(W, 10);
  // The explicit length keeps the terminating zero, which PutBytes would otherwise not copy.
  PutBytes(T, std::string("hello\0", 6));
  PutUnits(TW, std::u16string(u"aBc\0", 4));
  PutBytes(N, std::string("-0x1A\0", 6));
  PutRecord(R3, 0, 32, B3);
  PutRecord(R4, 0, 32, B4);

  struct Step {
    uint32_t ordinal;
    const char* name;
    uint32_t pop, ecx, edx;
    std::vector<uint32_t> stack;
    uint32_t eax;
    uint32_t edx_out = 0;  // checked for the 64-bit results only
  } steps[] = {
      // Memory blocks, arithmetic, stack traces.
      {320, "RtlZeroMemory", 12, 0, 0, {S + 2, 2}, 0},
      {284, "RtlFillMemory", 16, 0, 0, {S + 4, 2, 0x17A}, 0},
      {285, "RtlFillMemoryUlong", 16, 0, 0, {S + 8, 7, 0x44434241}, 0},
      {298, "RtlMoveMemory", 16, 0, 0, {S + 16, S, 16}, 0},
      {268, "RtlCompareMemory", 16, 0, 0, {S, S + 16, 16}, 16},
      {269, "RtlCompareMemoryUlong", 16, 0, 0, {S + 8, 7, 0x44434241}, 4},
      {307, "RtlUlongByteSwap", 4, 0x11223344, 0, {}, 0x44332211},
      {318, "RtlUshortByteSwap", 4, 0xFFFFA1B2, 0, {}, 0xB2A1},
      {281, "RtlExtendedIntegerMultiply", 16, 0, 0, {uint32_t(-3), 0xFFFFFFFF, 7}, 0xFFFFFFEB, 0xFFFFFFFF},
      {282, "RtlExtendedLargeIntegerDivide", 20, 0, 0, {1, 1, 2, V}, 0x80000000, 0},
      {283, "RtlExtendedMagicDivide", 24, 0, 0, {uint32_t(-10), 0xFFFFFFFF, 0, 0x80000000, 0x100}, 0xFFFFFFFB,
       0xFFFFFFFF},
      {288, "RtlGetCallersAddress", 12, 0, 0, {C, 0}, 0},
      {266, "RtlCaptureStackBackTrace", 20, 0, 0, {0, 4, O, C}, 0},
      {319, "RtlWalkFrameChain", 16, 0, 0, {O, 4, 0}, 0},
      // Interlocked: ecx and edx, then the stack.
      {53, "InterlockedIncrement", 4, W, 0xED, {}, 11},
      {52, "InterlockedDecrement", 4, W, 0xED, {}, 10},
      {55, "InterlockedExchangeAdd", 4, W, 5, {}, 10},
      {54, "InterlockedExchange", 4, W, 3, {}, 15},
      {51, "InterlockedCompareExchange", 8, W, 99, {4}, 3},  // comparand differs: unchanged
      {51, "InterlockedCompareExchange", 8, W, 99, {3}, 3},
      {58, "InterlockedPushEntrySList", 4, H, E1, {}, 0},
      {58, "InterlockedPushEntrySList", 4, H, E2, {}, E1},
      {57, "InterlockedPopEntrySList", 4, H, 0, {}, E2},
      {56, "InterlockedFlushSList", 4, H, 0, {}, E1},
      {57, "InterlockedPopEntrySList", 4, H, 0, {}, 0},
      // Strings.
      {289, "RtlInitAnsiString", 12, 0, 0, {R1, T}, 0},
      {290, "RtlInitUnicodeString", 12, 0, 0, {R2, TW}, 0},
      {272, "RtlCopyString", 12, 0, 0, {R3, R1}, 0},
      {317, "RtlUpperString", 12, 0, 0, {R3, R1}, 0},
      {273, "RtlCopyUnicodeString", 12, 0, 0, {R4, R2}, 0},
      {314, "RtlUpcaseUnicodeString", 16, 0, 0, {R4, R2, 0x100}, 0},  // the flag is the low byte
      {276, "RtlDowncaseUnicodeString", 16, 0, 0, {R4, R2, 0}, 0},
      {270, "RtlCompareString", 16, 0, 0, {R1, R3, 1}, 0},
      {279, "RtlEqualString", 16, 0, 0, {R1, R3, 0}, 0},
      {279, "RtlEqualString", 16, 0, 0, {R1, R3, 1}, 1},
      {271, "RtlCompareUnicodeString", 16, 0, 0, {R2, R4, 0}, uint32_t('B' - 'b')},
      {280, "RtlEqualUnicodeString", 16, 0, 0, {R2, R4, 1}, 1},
      {261, "RtlAppendStringToString", 12, 0, 0, {R3, R1}, 0},
      {262, "RtlAppendUnicodeStringToString", 12, 0, 0, {R4, R2}, 0},
      {263, "RtlAppendUnicodeToString", 12, 0, 0, {R4, TW}, 0},
      {274, "RtlCreateUnicodeString", 12, 0, 0, {R5, TW}, 1},
      {287, "RtlFreeUnicodeString", 8, 0, 0, {R5}, 0},
      {260, "RtlAnsiStringToUnicodeString", 16, 0, 0, {R5, R1, 1}, 0},
      {308, "RtlUnicodeStringToAnsiString", 16, 0, 0, {R6, R2, 1}, 0},
      {286, "RtlFreeAnsiString", 8, 0, 0, {R6}, 0},
      {316, "RtlUpperChar", 8, 0, 0, {0x161}, 'A'},
      {296, "RtlLowerChar", 8, 0, 0, {'Q'}, 'q'},
      {313, "RtlUpcaseUnicodeChar", 8, 0, 0, {0x10061}, 'A'},
      {275, "RtlDowncaseUnicodeChar", 8, 0, 0, {0x263A}, 0x263A},
      {299, "RtlMultiByteToUnicodeN", 24, 0, 0, {O, 16, C, T, 5}, 0},
      {310, "RtlUnicodeToMultiByteN", 24, 0, 0, {O, 16, C, TW, 6}, 0},
      {315, "RtlUpcaseUnicodeToMultiByteN", 24, 0, 0, {O + 3, 16, C, TW, 6}, 0},
      {300, "RtlMultiByteToUnicodeSize", 16, 0, 0, {C, T, 5}, 0},
      {311, "RtlUnicodeToMultiByteSize", 16, 0, 0, {V, TW, 6}, 0},
      {267, "RtlCharToInteger", 16, 0, 0, {N, 0, V}, 0},
      {309, "RtlUnicodeStringToInteger", 16, 0, 0, {R2, 17, V}, 0xC000000D},
      {292, "RtlIntegerToChar", 20, 0, 0, {255, 16, 2, O + 8}, 0},
      {293, "RtlIntegerToUnicodeString", 16, 0, 0, {0xABC, 16, R3}, 0xC0000023},  // R3 now claims 4 bytes
      {301, "RtlNtStatusToDosError", 8, 0, 0, {0xC0000034}, 2},
  };
  X86Context ctx = Context(kStackTop);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_STREQ(x86_kernel_export_name(s.ordinal), s.name);
    // Done here because the string steps have finished with R3 by now and the integer conversion
    // is still to come. That one needs 6 bytes for the three units of ABC and finds a maximum of
    // 4.
    if (s.ordinal == 316) PutRecord(R3, 10, 4, B3);  // too small for the IntegerToUnicodeString step
    const Outcome o = Call(ctx, s.ordinal, s.ecx, s.edx, s.stack);
    EXPECT_EQ(o.popped, s.pop);
    EXPECT_EQ(o.eax, s.eax);
    // These three ordinals return 64 bits, with the high half in edx. For the others edx is not
    // compared.
    if (s.ordinal >= 281 && s.ordinal <= 283) {
      EXPECT_EQ(o.edx, s.edx_out);
    }
    // Only eax, edx and esp change.
    EXPECT_EQ(ctx.ebx, 0x1111u);
    EXPECT_EQ(ctx.esi, 0x2222u);
    EXPECT_EQ(ctx.edi, 0x3333u);
    EXPECT_EQ(ctx.ebp, 0x4444u);
    EXPECT_EQ(ctx.ecx, s.ecx);
  }

  // What the steps left behind.
  const std::string blocks("01\0\0zz67ABCDcdef", 16);  // zeroed, filled, one whole slot of seven bytes
  // The fill value 0x17A counts only by its low byte 0x7A, which is 'z'. The 32-bit pattern
  // 0x44434241 lies in memory as ABCD, lowest byte first.
  EXPECT_EQ(GetBytes(S, 16), blocks);
  // The move step ran after the fills, so the second half equals the finished first half.
  EXPECT_EQ(GetBytes(S + 16, 16), blocks);
  // The word goes 10, 11, 10, 15, 3, stays 3 on the failed compare and ends at 99. Increment and
  // decrement answer the new value, while the exchanges answer the old one.
  EXPECT_EQ(Get32(W), 99u);
  // Popping E2 does not clear its link, so the address of E1 can still be read there.
  EXPECT_EQ(Get32(E2), E1);  // pushed entries link through their first u32
  EXPECT_EQ(Get32(H), 0u);
  EXPECT_EQ(GetBytes(B3, 11), std::string("HELLOhello\0", 11));  // upper-cased copy, then the append
  // Low half 10 is the length and high half 4 the maximum, just as they were set before the
  // RtlUpperChar step.
  EXPECT_EQ(Get32(R3), 0x0004000Au);  // the failed integer conversion left the record alone
  std::u16string b4(10, u'\0');
  std::memcpy(b4.data(), At(B4), 20);
  // R4 receives aBc, is overwritten by ABC and then by abc, and finally gets aBc appended twice:
  // nine units, with a zero as the tenth.
  EXPECT_EQ(b4, std::u16string(u"abcaBcaBc\0", 10));
  // Several conversions overlap here. The five units of hello fill ten bytes, aBc replaces bytes 0
  // to 2, ABC bytes 3 to 5, and the digits FF bytes 8 and 9. Bytes 6 and 7 are what is left of the
  // second 'l'.
  EXPECT_EQ(GetBytes(O, 10), std::string("aBcABCl\0FF", 10));
  // Last written by RtlMultiByteToUnicodeSize: 5 characters take 10 bytes.
  EXPECT_EQ(Get32(C), 10u);
  // Base 0 takes the base from the 0x prefix, so -0x1A gives -26. The later conversion with base
  // 17 is refused and must leave this value in place.
  EXPECT_EQ(int32_t(Get32(V)), -26);
  const uint32_t pool_buffer = Get32(R5 + 4);
  // Length 10 and maximum 12: five units, plus room for the terminator that the comparison of 12
  // bytes below includes.
  EXPECT_EQ(Get32(R5), 0x000C000Au);
  EXPECT_GE(pool_buffer, 0xB0000000u);
  EXPECT_LT(pool_buffer, 0xC0000000u);
  EXPECT_EQ(std::memcmp(At(pool_buffer), u"hello", 12), 0);
  // Freeing the string also clears its record, so no stale buffer address stays behind.
  EXPECT_EQ(Get32(R6), 0u);
  EXPECT_EQ(Get32(R6 + 4), 0u);
}

// Pointers into the page after the committed region, into reserved but never
// committed space, and ranges that straddle the region's end: statuses, and
// nothing written anywhere.
TEST(RtlExports, WildPointersIntoTheRealSpace) {
  X86Context ctx = Context(kStackTop);
  constexpr uint32_t kTail = kRegionEnd - 8;  // the last 8 committed bytes
  constexpr uint32_t kRec = kRegion + 0x800, kSrcRec = kRegion + 0x808, kBuf = kRegion + 0x840;
  // These bytes and the text in kBuf are witnesses: a call that writes part of its output before
  // it notices the bad range would change them.
  std::memset(At(kTail), 0xCC, 8);
  PutBytes(kBuf, "0123456789abcdef");
  PutRecord(kSrcRec, 16, 16, kBuf);

  struct Case {
    const char* name;
    uint32_t ordinal;
    std::vector<uint32_t> stack;
    uint32_t eax;
    // By default the destination claims room for 32 bytes although just 8 are committed, so
    // checking against the maximum alone would not be enough. The row with an unterminated text
    // uses a valid destination instead, which leaves the source as the only reason to fail.
    uint16_t dest_maximum = 32;
    uint32_t dest_buffer = kTail;  // the destination record's Buffer
  } cases[] = {
      {"RtlMoveMemory across the end", 298, {kTail, kBuf, 9}, 0},
      {"RtlMoveMemory from reserved space", 298, {kTail, kReserved, 8}, 0},
      {"RtlZeroMemory across the end", 320, {kTail, 4096}, 0},
      {"RtlFillMemory wrapping", 284, {0xFFFFFFF0, 0x20, 1}, 0},
      {"RtlCompareMemory into reserved space", 268, {kBuf, kReserved, 16}, 0},
      {"RtlCopyString across the end", 272, {kRec, kSrcRec}, 0},
      {"RtlCopyString from a wild record", 272, {kRec, kReserved}, 0},
      {"RtlUpcaseUnicodeString", 314, {kRec, kSrcRec, 0}, 0xC000000D},
      {"RtlAnsiStringToUnicodeString", 260, {kRec, kSrcRec, 0}, 0xC000000D},
      {"RtlUnicodeStringToAnsiString", 308, {kRec, kSrcRec, 0}, 0xC000000D},
      {"RtlAppendStringToString", 261, {kRec, kSrcRec}, 0xC000000D},
      {"RtlAppendUnicodeToString of an unterminated text", 263, {kRec, kTail}, 0xC000000D, 64, kBuf},
      {"RtlMultiByteToUnicodeN", 299, {kTail, 32, 0, kBuf, 16}, 0xC000000D},
      {"RtlUnicodeToMultiByteN", 310, {kTail, 32, 0, kBuf, 32}, 0xC000000D},
      {"RtlMultiByteToUnicodeSize", 300, {kReserved, kBuf, 4}, 0xC000000D},
      {"RtlCharToInteger value", 267, {kBuf, 10, kRegionEnd - 2}, 0xC000000D},
      {"RtlCharToInteger text", 267, {kReserved, 10, kBuf}, 0xC000000D},
      {"RtlIntegerToChar", 292, {1234567, 10, 16, kTail + 2}, 0xC000000D},
      {"RtlIntegerToUnicodeString", 293, {1234567, 10, kRec}, 0xC000000D},
      {"RtlCreateUnicodeString of an unterminated text", 274, {kRec, kTail}, 0},
      {"RtlEqualString of a wild record", 279, {kReserved, kReserved, 0}, 0},
      {"RtlExtendedLargeIntegerDivide remainder", 282, {7, 0, 2, kRegionEnd - 2}, 3},
      {"RtlGetCallersAddress", 288, {kReserved, kRegionEnd - 1}, 0},
  };
  // The bad range is often short by very little: the move wants 9 bytes where 8 exist, and 1234567
  // needs 7 characters where 6 exist. The division still answers its quotient 3 although the
  // remainder has nowhere to go.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each row, since the rows use different destinations and must not depend on one
    // another.
    PutRecord(kRec, 0, c.dest_maximum, c.dest_buffer);
    const uint32_t record_before = Get32(kRec), buffer_before = Get32(kRec + 4);
    const Outcome o = Call(ctx, c.ordinal, 0, 0, c.stack);
    EXPECT_EQ(o.eax, c.eax);
    EXPECT_EQ(GetBytes(kTail, 8), std::string(8, '\xCC'));
    EXPECT_EQ(Get32(kRec), record_before);
    EXPECT_EQ(Get32(kRec + 4), buffer_before);
    EXPECT_EQ(GetBytes(kBuf, 16), "0123456789abcdef");
  }
}

TEST(RtlExports, InterlockedIncrementsFromManyThreadsAllCount) {
  constexpr uint32_t kWord = kRegion + 0x900;
  Put32(kWord, 0);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Call writes arguments and return address to guest memory, so threads sharing a stack would
      // overwrite each other's. The stacks start 0x1000 bytes apart, inside the committed region.
      X86Context ctx = Context(kRegion + 0x4000 + 0x1000 * t);  // a stack of its own
      for (int i = 0; i < 5000; ++i) {
        Call(ctx, 53, kWord, 0, {});
        Call(ctx, 55, kWord, 2, {});
        Call(ctx, 52, kWord, 0, {});
      }
    });
  for (std::thread& t : threads) t.join();
  // Each round adds 1 and 2 and takes 1 away, a net 2, so the total is 40000. A single lost update
  // would change it.
  EXPECT_EQ(Get32(kWord), 4u * 5000u * 2u);
}

TEST(RtlExports, FormatterReadsTheGuestStack) {
  constexpr uint32_t kFormat = kRegion + 0xA00, kText = kRegion + 0xA40, kArgs = kRegion + 0xA80;
  PutBytes(kFormat, std::string("%s=%d %5.2f %S|%s\r\n\0", 20));
  PutBytes(kText, std::string("hp\0", 3));
  const double value = 1.5;
  // A double takes two 32-bit argument slots, low half first. If the formatter consumed only one,
  // the two text pointers after it would be read from the wrong slots.
  uint32_t halves[2];
  std::memcpy(halves, &value, 8);
  const uint32_t args[] = {kText, uint32_t(-4), halves[0], halves[1], kText, kReserved};
  for (uint32_t i = 0; i < 6; ++i) Put32(kArgs + 4 * i, args[i]);
  std::string out;
  // The last argument asks for the trailing line break to be dropped, which is why the expected
  // text ends at the bar.
  kernel::FormatGuestString(out, kFormat, kArgs, true);
  EXPECT_EQ(out, "hp=-4  1.50 ?|");  // "hp" as 16-bit units is one unit 0x7068; a wild text shows nothing
}

}  // namespace
