// The library fixes with the sample library's stand-ins for the game's own
// versions (each answers its address in eax and pops only its return
// address) and for 0xFFFF0003 (answers 3 * its argument); and the x87 math
// overrides as the game calls them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kernel/memory.h"
#include "runtime/x86.h"
#include "tests/runtime/guest_environment.h"

extern "C" {
// With C linkage the symbol names carry no parameter types, so the linker will not notice a
// declaration that differs from its definition. All of them share one signature, which lets
// CallFix and the override table hold them as plain function pointers.
void sub_FFFF0000(X86Context& ctx, uint8_t* base);
void sub_FFFF0001(X86Context& ctx, uint8_t* base);
void sub_FFFF0002(X86Context& ctx, uint8_t* base);
void sub_FFFF0082(X86Context& ctx, uint8_t* base);
void sub_FFFF007F(X86Context& ctx, uint8_t* base);
void sub_FFFF0084(X86Context& ctx, uint8_t* base);
void sub_004253D5(X86Context& ctx, uint8_t* base);
void sub_004253B8(X86Context& ctx, uint8_t* base);
void sub_00425309(X86Context& ctx, uint8_t* base);
void sub_004252EC(X86Context& ctx, uint8_t* base);
void sub_FFFF007E(X86Context& ctx, uint8_t* base);
void sub_FFFF0083(X86Context& ctx, uint8_t* base);
void sub_FFFF0080(X86Context& ctx, uint8_t* base);
void sub_FFFF0081(X86Context& ctx, uint8_t* base);
void sub_00416620(X86Context& ctx, uint8_t* base);
}

namespace {

using kernel::ReadGuest32;
using kernel::WriteGuest32;

constexpr uint32_t kGameVersionPop = 4;  // the stand-ins' own return

struct FixCall {
  uint32_t eax;
  uint32_t popped;
  uint32_t last_target;  // what the fix called through x86_call, if anything
};

// Calls a fix the way the game calls the replaced stdcall function.
FixCall CallFix(void (*fix)(X86Context&, uint8_t*), uint32_t object) {
  // Each call gets a fresh context, so whatever a fix remembers about an object between calls
  // cannot be kept in the registers.
  X86Context ctx = test::FreshContext();
  // A marker value, so that a fix which returns without setting eax can be told from one that
  // answers 0.
  ctx.eax = 0x5A5A5A5A;
  ctx.esp -= 4;
  WriteGuest32(ctx.esp, object);
  ctx.esp -= 4;
  WriteGuest32(ctx.esp, 0x0001102E);
  const uint32_t entry = ctx.esp;
  fix(ctx, kernel::GuestBase);
  return {ctx.eax, ctx.esp - entry, ctx.last_indirect_target};
}

// The order of the calls matters. The first fix asks 0xFFFF0003, gets a nonzero answer (three
// times the address) and remembers the object; the second fix then swallows one call for it and
// forgets it again.
TEST(LibraryFixes, AnObjectTheCheckAcceptsNeverReachesTheGame) {
  constexpr uint32_t kObject = 0x00012340;
  FixCall call = CallFix(sub_FFFF0000, kObject);
  EXPECT_EQ(call.last_target, 0xFFFF0003u);
  EXPECT_EQ(call.eax, 0u);
  EXPECT_EQ(call.popped, 8u);

  call = CallFix(sub_FFFF0002, kObject);  // swallowed once
  EXPECT_EQ(call.eax, 0x5A5A5A5Au) << "eax untouched";
  EXPECT_EQ(call.popped, 8u);

  call = CallFix(sub_FFFF0002, kObject);  // the next one reaches the game
  EXPECT_EQ(call.eax, 0xFFFF0002u);
  EXPECT_EQ(call.popped, kGameVersionPop);

  call = CallFix(sub_FFFF0002, kObject + 4);  // never tracked
  EXPECT_EQ(call.eax, 0xFFFF0002u);
}

TEST(LibraryFixes, ANullObjectGoesStraightToTheGame) {
  const FixCall call = CallFix(sub_FFFF0000, 0);
  EXPECT_EQ(call.last_target, 0u) << "0xFFFF0003 is not asked";
  EXPECT_EQ(call.eax, 0xFFFF0000u);
  EXPECT_EQ(call.popped, kGameVersionPop);
}

// The limit is the upper 32 bits of rate * 1000, and the field at +0x13C becomes the larger of the
// two. A rate of 0x80000000 gives 500, so 300 is raised and 600 stays; 0xFFFFFFFF gives 999
// because the fraction is cut off.
TEST(LibraryFixes, TheLimitFieldIsRaisedBeforeTheGameRuns) {
  struct Case {
    uint32_t rate, field, expected;
  } cases[] = {
      {0x80000000, 300, 500},  // high half of 0x80000000 * 1000
      {0x80000000, 600, 600},  // already above the limit
      {0xFFFFFFFF, 0, 999},
      {0x00100000, 0, 0},      // the limit rounds down to 0
  };
  const uint32_t object = kernel::AllocatePool(0x200, 16);
  for (const Case& c : cases) {
    WriteGuest32(object + 0x134, c.rate);
    WriteGuest32(object + 0x13C, c.field);
    const FixCall call = CallFix(sub_FFFF0001, object);
    EXPECT_EQ(ReadGuest32(object + 0x13C), c.expected) << std::hex << c.rate << " " << c.field;
    EXPECT_EQ(call.eax, 0xFFFF0001u);
    EXPECT_EQ(call.popped, kGameVersionPop);
  }
  // A null object has no fields to adjust, but the call must still reach the game's version.
  EXPECT_EQ(CallFix(sub_FFFF0001, 0).eax, 0xFFFF0001u);
}

TEST(X87Overrides, EachReplacesStZeroWithItsFunction) {
  struct Case {
    void (*override)(X86Context&, uint8_t*);
    double x, expected;
  } cases[] = {
      {sub_FFFF0082, 0.5, std::sin(0.5)},  {sub_FFFF007F, 0.5, std::cos(0.5)},  {sub_FFFF0084, 0.5, std::tan(0.5)},
      {sub_004253D5, 0.5, std::asin(0.5)}, {sub_004253B8, 0.5, std::asin(0.5)}, {sub_00425309, 0.5, std::acos(0.5)},
      {sub_004252EC, 0.5, std::acos(0.5)}, {sub_FFFF007E, 0.5, std::atan(0.5)}, {sub_FFFF0083, 9.0, 3.0},
      {sub_FFFF0080, 0.5, std::log(0.5)},  {sub_FFFF0081, 1000.0, std::log10(1000.0)},
  };
  for (const Case& c : cases) {
    X86Context ctx = test::FreshContext();
    // Gives every register its own value, so a result written to the wrong slot shows up in the
    // last loop.
    for (int i = 0; i < 8; ++i) ctx.x87[i] = 100.0 + i;
    ctx.x87_top = 7;
    ctx.x87[7] = c.x;
    const uint32_t esp = ctx.esp;
    c.override(ctx, kernel::GuestBase);
    // Compared exactly, so the override may not differ from the C++ library function even in the
    // last bit.
    EXPECT_EQ(ctx.x87[7], c.expected);
    EXPECT_EQ(ctx.x87_top, 7u);
    EXPECT_EQ(ctx.esp, esp + 4);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(ctx.x87[i], 100.0 + i);
  }
}

TEST(X87Overrides, PowerReadsItsOperandsFromTheStack) {
  X86Context ctx = test::FreshContext();
  ctx.x87_top = 3;
  const double x = 2.0, y = 10.0;
  ctx.esp -= 16;
  // The operands are two doubles just above the return address slot: the base at +4 and the
  // exponent at +12.
  std::memcpy(kernel::GuestBase + ctx.esp + 4, &x, 8);
  std::memcpy(kernel::GuestBase + ctx.esp + 12, &y, 8);
  const uint32_t esp = ctx.esp;
  sub_00416620(ctx, kernel::GuestBase);
  EXPECT_EQ(ctx.x87[3], 1024.0);
  // The result replaces the current top register and nothing is pushed. Only the return address is
  // popped, which leaves the operands for the caller to remove.
  EXPECT_EQ(ctx.x87_top, 3u);
  EXPECT_EQ(ctx.esp, esp + 4);
}

}  // namespace
