// Paths that end the process: each runs as a child (a disabled test of this
// executable) and is judged by the lines it logged before the breakpoint.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/memory.h"
#include "runtime/runtime.h"
#include "tests/runtime/guest_environment.h"
#include "tests/support/text_count.h"

namespace {

// A return address inside the code range, so the stack dump shows it.
constexpr uint32_t kReturn = 0x0001102E;

// Stores kReturn the way a call instruction would, with esp down by 4 and the word at the new top.
// FreshContext's 0010FFF0 thus becomes the 0010FFEC that the expected lines show.
X86Context ContextWithReturn() {
  X86Context ctx = test::FreshContext();
  ctx.esp -= 4;
  kernel::WriteGuest32(ctx.esp, kReturn);
  return ctx;
}

TEST(TrapChild, DISABLED_KernelOrdinalWithoutThunk) {
  X86Context ctx = ContextWithReturn();
  x86_kernel(ctx, kernel::GuestBase, 7);
}
// The same export by its address: 0xFE00001C is 0xFE000000 + 4 * 7, so the expected lines equal
// those of ordinal 7 called directly.
TEST(TrapChild, DISABLED_PseudoAddressWithoutThunk) {
  X86Context ctx = ContextWithReturn();
  x86_icall(ctx, kernel::GuestBase, 0xFE00001C);
}
// 0xFE000640 is 0xFE000000 + 4 * 400. No ordinal reaches that far, so the target is reported as
// unknown code rather than as a missing export.
TEST(TrapChild, DISABLED_PastTheLastOrdinal) {
  X86Context ctx = ContextWithReturn();
  x86_icall(ctx, kernel::GuestBase, 0xFE000640);
}
TEST(TrapChild, DISABLED_HostReturnSentinelAsTarget) {
  X86Context ctx = ContextWithReturn();
  x86_icall(ctx, kernel::GuestBase, kHostReturnSentinel);
}
// The address lies inside the dispatch range 00011000..00012000, yet no function starts there, and
// being in range must not be enough to make the call.
TEST(TrapChild, DISABLED_InsideCodeWithoutFunction) {
  X86Context ctx = ContextWithReturn();
  x86_icall(ctx, kernel::GuestBase, 0x00011004);
}
// A resume address with no match ends in the same report as an indirect call, which is what the
// parent looks for.
TEST(TrapChild, DISABLED_ResumeWithoutSlot) {
  X86Context ctx = ContextWithReturn();
  x86_resume(ctx, kernel::GuestBase, X86Resume{0x00011FF0, ctx.esp});
}
// Four bytes at FFFFFFFE would run past the end of the 32-bit space. The report has to give
// 00000000 as the return address instead of faulting while it reads the stack.
TEST(TrapChild, DISABLED_WildStackPointer) {
  X86Context ctx = test::FreshContext();
  ctx.esp = 0xFFFFFFFE;
  x86_icall(ctx, kernel::GuestBase, 0x00011004);
}
// Returns normally, unlike the other children, so its parent can require a pass. The parent runs
// it with RunChild's second argument set.
TEST(TrapChild, DISABLED_VerboseLines) {
  X86Context ctx = ContextWithReturn();
  x86_build_dispatch();  // logs the dispatch line again, now verbose
  // The repeat at one address checks that a privileged instruction is logged once per place; sti
  // at 00011214 still gets its own line.
  x86_priv(ctx, 0x00011210, "cli");
  x86_priv(ctx, 0x00011210, "cli");
  x86_priv(ctx, 0x00011214, "sti");
  x86_trace(ctx, 0x00011000, 0);
  // eax is the value the return line prints, so 7 shows up as 00000007. A third argument of 0 logs
  // the entry, a nonzero one the return to that address.
  ctx.eax = 7;
  x86_trace(ctx, 0x00011000, 0x00011020);
  // The dump stops at the first invalid stack address: only the register line.
  X86Context unmapped = test::FreshContext();
  unmapped.esp = 0x60000000;
  x86_dump_registers(unmapped, 64);
  std::fflush(stderr);
}


TEST(Traps, EndWithTheirLinesTheRegisterDumpAndABreakpoint) {
  const std::string registers = "error:   eax 00000000 ecx 00000000 edx 00000000 ebx 00001111 esp 0010FFEC";
  struct Case {
    const char* child;
    std::vector<std::string> lines;
  } cases[] = {
      {"KernelOrdinalWithoutThunk",
       {"error: kernel export 7 (DbgLoadImageSymbols) is not implemented, return address 0001102E",
        "error: guest trap at 0001102E: unimplemented kernel export", registers, "error:   [esp+000] 0001102E"}},
      {"PseudoAddressWithoutThunk",
       {"error: kernel export 7 (DbgLoadImageSymbols) is not implemented, return address 0001102E",
        "error: guest trap at 0001102E: unimplemented kernel export"}},
      {"PastTheLastOrdinal",
       {"error: indirect call to FE000640 has no recompiled function (return address 0001102E, esp 0010FFEC)",
        "error: add 0xFE000640 to [functions] in the image's config/*.toml and rebuild",
        "error: guest trap at 0001102E: indirect call to unknown code", registers}},
      {"HostReturnSentinelAsTarget",
       {"error: indirect call to FFFFFFF0 has no recompiled function",
        "error: guest trap at 0001102E: indirect call to unknown code"}},
      {"InsideCodeWithoutFunction",
       {"error: indirect call to 00011004 has no recompiled function (return address 0001102E, esp 0010FFEC)"}},
      {"ResumeWithoutSlot",
       {"error: indirect call to 00011FF0 has no recompiled function",
        "error: guest trap at 0001102E: indirect call to unknown code"}},
      {"WildStackPointer",
       {"error: indirect call to 00011004 has no recompiled function (return address 00000000, esp FFFFFFFE)",
        "error: guest trap at 00000000: indirect call to unknown code"}},
  };
  for (const Case& c : cases) {
    const test::ChildResult child = test::RunChild(std::string("TrapChild.DISABLED_") + c.child);
    SCOPED_TRACE(c.child);
    // Each line is searched for on its own, so neither their order nor extra lines in between
    // matter.
    for (const std::string& line : c.lines) EXPECT_NE(child.log.find(line), std::string::npos) << line << "\n" << child.log;
    EXPECT_EQ(child.output.find("[  PASSED  ]"), std::string::npos) << "the trap never returns";
    EXPECT_NE(child.exit_code, 0u);
  }
}

TEST(Traps, VerboseLinesOfDispatchPrivilegedInstructionsAndTrace) {
  const test::ChildResult child = test::RunChild("TrapChild.DISABLED_VerboseLines", true);
  const std::string& out = child.log;
  // Every row of the sample's table walked, those outside the range too.
  EXPECT_NE(out.find("dispatch: 19 functions over 00011000..00012000"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "privileged instruction cli at 00011210 ignored"), 1u) << out;
  EXPECT_EQ(Count(out, "privileged instruction sti at 00011214 ignored"), 1u) << out;
  EXPECT_NE(out.find("trace 00011000 from 0001102E ("), std::string::npos) << out;
  EXPECT_NE(out.find("trace 00011000 returned 00000007 to 00011020"), std::string::npos) << out;
  EXPECT_NE(out.find("esp 60000000"), std::string::npos) << out;
  EXPECT_EQ(out.find("[esp+"), std::string::npos) << "no stack words from an uncommitted page\n" << out;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
