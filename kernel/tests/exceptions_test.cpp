// Guest structured exceptions through the kernel's exports, with handlers
// that are translated code of the sample library (tests/game/exceptions.cpp),
// and the debug-output exports. Fatal paths run in a child process and are
// judged by its log.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/memory.h"
#include "kernel/tests/child_log.h"
#include "kernel/tests/export_call.h"
#include "runtime/runtime.h"
#include "tests/runtime/guest_environment.h"
#include "tests/support/guest_setup.h"

namespace {

using kernel::ReadGuest32;
using kernel::WriteGuest32;
using test::CallExport;

constexpr uint32_t kRtlRaiseException = 302;
constexpr uint32_t kExRaiseException = 26;
constexpr uint32_t kRtlUnwind = 312;
// Marks the end of a handler chain: it stands in the last registration's Next, or at fs:[0] when
// there is none.
constexpr uint32_t kChainEnd = 0xFFFFFFFF;

uint32_t Routine(const char* name) { return support::RegisterRoutine(GetModuleHandleW(L"Varnix.dll"), name); }

uint32_t Block(uint32_t size) { return support::PoolBlock(size); }

// A thread's view for the tests: a context whose fs base is a fresh control
// region with an empty handler chain.
X86Context ThreadContext() {
  // Each call gives a control region of its own, so registrations a test leaves linked can't be
  // reached from the next context.
  X86Context ctx = test::FreshContext();
  ctx.fs_base = Block(64);
  WriteGuest32(ctx.fs_base, kChainEnd);
  return ctx;
}
// The first dword at the fs base is the head of the chain, the address of the innermost
// registration.
uint32_t Head(const X86Context& ctx) { return ReadGuest32(ctx.fs_base); }

// One handler call as ExJournalHandler notes it.
struct Entry {
  uint32_t registration, flags, code, context, dispatcher;
};
std::vector<Entry> ReadJournal(uint32_t journal) {
  std::vector<Entry> out;
  for (uint32_t i = 0, n = ReadGuest32(journal); i < n; ++i) {
    // The journal starts with a count, followed by records of 24 bytes, so record 1 begins at
    // journal + 28. The first dword of a record is not read here. A journal of 512 bytes has room
    // for 21 records.
    const uint32_t e = journal + 4 + 24 * i;
    out.push_back({ReadGuest32(e + 4), ReadGuest32(e + 8), ReadGuest32(e + 12), ReadGuest32(e + 16),
                   ReadGuest32(e + 20)});
  }
  return out;
}

// Registrations {Next, Handler, disposition, journal} linked in the given
// order as the thread's chain; returns their addresses, innermost first.
std::vector<uint32_t> LinkChain(X86Context& ctx, uint32_t journal, const std::vector<uint32_t>& dispositions) {
  const uint32_t handler = Routine("ExJournalHandler");
  std::vector<uint32_t> registrations;
  // All blocks are allocated before any is filled in, because each registration needs the address
  // of the next one.
  for (size_t i = 0; i < dispositions.size(); ++i) registrations.push_back(Block(16));
  for (size_t i = 0; i < registrations.size(); ++i) {
    const uint32_t r = registrations[i];
    WriteGuest32(r, i + 1 < registrations.size() ? registrations[i + 1] : kChainEnd);
    WriteGuest32(r + 4, handler);
    // ExJournalHandler answers with this value: 0 tells the dispatcher to continue execution, 1 to
    // go on searching.
    WriteGuest32(r + 8, dispositions[i]);
    WriteGuest32(r + 12, journal);
  }
  WriteGuest32(ctx.fs_base, registrations.empty() ? kChainEnd : registrations[0]);
  return registrations;
}

// Lays out a Windows exception record: code, flags, a nested record at 8 that isn't written here,
// the address at 12, the parameter count at 16 and the parameters from 20. The 80 bytes leave room
// for the 15 parameters Windows allows at most; a longer list would run past the block.
uint32_t Record(uint32_t code, uint32_t flags, std::vector<uint32_t> parameters = {}) {
  const uint32_t record = Block(80);
  WriteGuest32(record, code);
  WriteGuest32(record + 4, flags);
  // The address reported for the exception; the log line checked in FatalPathsLogAndTrap repeats
  // it.
  WriteGuest32(record + 12, 0x00011FF8);
  WriteGuest32(record + 16, uint32_t(parameters.size()));
  for (size_t i = 0; i < parameters.size(); ++i) WriteGuest32(record + 20 + 4 * uint32_t(i), parameters[i]);
  return record;
}

bool AllZero(uint32_t address, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i)
    if (kernel::GuestBase[address + i] != 0) return false;
  return true;
}

// The chain {1, 7, 0, 0} expects three calls: 1 declines, the unknown answer 7 is passed over like
// a refusal, the first 0 stops the search, and the last handler is never reached.
TEST(GuestExceptions, RaiseCallsHandlersInChainOrderUntilOneContinues) {
  struct Case {
    uint32_t ordinal;
    std::vector<uint32_t> dispositions;  // of the chain, innermost first
    size_t calls;
  } cases[] = {
      {kRtlRaiseException, {0, 1}, 1},
      {kRtlRaiseException, {1, 7, 0, 0}, 3},
      {kExRaiseException, {1, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ordinal " << c.ordinal << ", " << c.dispositions.size() << " handlers");
    X86Context ctx = ThreadContext();
    const uint32_t journal = Block(512);
    const std::vector<uint32_t> chain = LinkChain(ctx, journal, c.dispositions);
    const uint32_t record = Record(0xC0000005, 0);
    // Whatever lay below the caller's frame must not show through the
    // context record the handlers get.
    std::memset(kernel::GuestBase + test::kStackBase, 0xCC, ctx.esp - test::kStackBase);
    // Moves the stack off by 4, so the rounding down to 16 bytes below has something to do.
    ctx.esp -= 4;  // the caller's frame is misaligned on purpose

    const test::ExportCall call = CallExport(ctx, c.ordinal, {record});
    EXPECT_EQ(call.eax, 0u);
    EXPECT_EQ(call.popped, 8u);
    // The export builds its records below the caller's frame at a 16-byte boundary: an entry esp
    // ending in F4 is rounded down to F0.
    const uint32_t aligned = call.entry_esp & ~15u;
    const std::vector<Entry> entries = ReadJournal(journal);
    ASSERT_EQ(entries.size(), c.calls) << "the handler that answers 0 is the last one called";
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].registration, chain[i]);
      EXPECT_EQ(entries[i].flags, 0u);
      EXPECT_EQ(entries[i].code, 0xC0000005u);
      // Together with the dispatcher slot 8 bytes below the boundary this pins the frame layout,
      // which is the same for each handler call of one dispatch.
      EXPECT_EQ(entries[i].context, aligned - 1024);
      EXPECT_EQ(entries[i].dispatcher, aligned - 8);
    }
    // The range runs up to the boundary, so it includes the dispatcher slot. The 0xCC fill above
    // makes the check meaningful, since the stack was non-zero before the call.
    EXPECT_TRUE(AllZero(aligned - 1024, 1024)) << "the context record is 1024 zero bytes";
    EXPECT_EQ(Head(ctx), chain[0]) << "dispatch unlinks nothing";
  }
}

// Flag 2 says that an unwind is under way, and 4 is added when it runs to the end of the chain:
// frame 0 gives 6, a target frame gives 2. Without a record the export supplies one whose code is
// 0xC0000027, the status for an unwind.
TEST(GuestExceptions, UnwindCallsTheHandlersAboveTheTargetAndUnlinksThem) {
  struct Case {
    const char* name;
    int target;  // index of the target registration, -1 for frame 0
    bool with_record;
    uint32_t expected_calls, expected_flags, expected_code;
  } cases[] = {
      {"exit unwind", -1, true, 3, 6, 0xE06D7363},
      {"to the second registration", 1, true, 1, 2, 0xE06D7363},
      {"without a record", -1, false, 3, 6, 0xC0000027},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X86Context ctx = ThreadContext();
    const uint32_t journal = Block(512);
    const std::vector<uint32_t> chain = LinkChain(ctx, journal, {1, 1, 0});
    const uint32_t record = c.with_record ? Record(0xE06D7363, 0) : 0;
    // With target 1 the second registration is where the unwind stops: handler 0 is called,
    // handler 1 is not, and registration 1 becomes the new head.
    const uint32_t target = c.target < 0 ? 0 : chain[size_t(c.target)];

    const test::ExportCall call = CallExport(ctx, kRtlUnwind, {target, 0x00011000, record, 0x1234ABCD});
    EXPECT_EQ(call.eax, 0x1234ABCDu);
    // Four arguments and the return address.
    EXPECT_EQ(call.popped, 20u);
    const std::vector<Entry> entries = ReadJournal(journal);
    ASSERT_EQ(entries.size(), c.expected_calls);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].registration, chain[i]);
      EXPECT_EQ(entries[i].flags, c.expected_flags);
      EXPECT_EQ(entries[i].code, c.expected_code);
      // The context record lies lower than in a raise, at 1120 bytes below the boundary instead of
      // 1024.
      EXPECT_EQ(entries[i].context, (call.entry_esp & ~15u) - 1120);
    }
    EXPECT_EQ(Head(ctx), c.target < 0 ? kChainEnd : target);
    if (record) {
      // The flags were 0 when the record was built, so the export must have written them into the
      // guest's own record.
      EXPECT_EQ(ReadGuest32(record + 4), c.expected_flags) << "the caller's record carries the flags";
    }
  }
}

// Records and status blocks the guest does not have: the host never touches
// them; the guest gets an access violation, as a status or through its own
// handler chain, and nothing is unwound.
TEST(GuestExceptions, WildRecordsAndStatusBlocksNeverFaultTheHost) {
  const uint32_t unmapped = support::EdgeOfMemory(0);  // the first byte of the reserved page
  // Starts 8 bytes before the reserved page: the code and flags are readable, the rest of the
  // record isn't. Checking just the start address would let it through.
  const uint32_t straddling = support::EdgeOfMemory(8);
  const uint32_t completion = Routine("IoRecordCompletion");
  // Besides null and unaligned addresses there are two ways for an 8-byte status block to run off:
  // 0xFFFFFFFC wraps past the top of the address space, and the last one has its second half in
  // the reserved page.
  for (uint32_t status_block : {0u, 1u, 0xFFFFFFFFu, 0xFFFFFFFCu, unmapped, support::EdgeOfMemory(4)}) {
    SCOPED_TRACE(testing::Message() << "status block " << std::hex << status_block);
    X86Context ctx = ThreadContext();
    const test::ExportCall call = CallExport(ctx, 232, {completion, status_block, 0});
    EXPECT_EQ(call.eax, 0xC0000005u);
    EXPECT_EQ(call.popped, 16u);
  }
  for (uint32_t ordinal : {kRtlUnwind, kRtlRaiseException}) {
    // 0xFFFFFFF0 leaves 16 bytes below the top of the address space, less than the 20 bytes in
    // front of a record's parameters, so its end wraps around.
    for (uint32_t record : {1u, 0xFFFFFFFFu, 0xFFFFFFF0u, unmapped, straddling}) {
      SCOPED_TRACE(testing::Message() << "ordinal " << ordinal << ", record " << std::hex << record);
      X86Context ctx = ThreadContext();
      const uint32_t journal = Block(512);
      const std::vector<uint32_t> chain = LinkChain(ctx, journal, {1, 0});
      const test::ExportCall call = ordinal == kRtlUnwind ? CallExport(ctx, ordinal, {0, 0x00011000, record, 0x1234ABCD})
                                                          : CallExport(ctx, ordinal, {record});
      // Even though the bad record becomes an exception of its own, the unwind still returns the
      // value it was given once a handler has continued.
      if (ordinal == kRtlUnwind) {
        EXPECT_EQ(call.eax, 0x1234ABCDu);
        EXPECT_EQ(call.popped, 20u);
      }
      const std::vector<Entry> entries = ReadJournal(journal);
      // The first handler declines and the second continues, so both are noted. Flags of 0 tell a
      // search from an unwind, which would have set 2.
      ASSERT_EQ(entries.size(), 2u) << "dispatched, not unwound";
      for (const Entry& entry : entries) {
        EXPECT_EQ(entry.code, 0xC0000005u);
        EXPECT_EQ(entry.flags, 0u);
      }
      EXPECT_EQ(Head(ctx), chain[0]) << "nothing unlinked";
    }
  }
}

// The game's C++ catch: an inner handler declines, the outer one unwinds it
// and resumes guest code in the catch block, leaving the raise behind.
TEST(GuestExceptions, NestedHandlersEnterACatchBlockThroughAContinuation) {
  X86Context ctx = ThreadContext();
  // The journal takes the start of the block, with room for 10 records below 0x100. From 0x100 on
  // are the slots that ExTryCatch uses: the two handler addresses go in, and the values checked
  // below come out.
  const uint32_t block = Block(0x200);
  WriteGuest32(block + 0x100, Routine("ExJournalHandler"));
  WriteGuest32(block + 0x104, Routine("ExCatchingHandler"));
  const uint32_t esp_before = ctx.esp;
  const uint32_t frame_esp = esp_before - 8;  // the argument and x86_call's return sentinel

  const uint32_t args[] = {block};
  const uint32_t result = x86_call(ctx, Routine("ExTryCatch"), args, 1);

  // The low half of the result is the frame's esp, so a catch block entered at a wrong stack depth
  // changes the return value.
  EXPECT_EQ(result, 0x600D0000u | (frame_esp & 0xFFFF)) << "the catch block ran at the frame's esp";
  EXPECT_EQ(ReadGuest32(block + 0x108), 0u) << "the raise never returned";
  EXPECT_EQ(ReadGuest32(block + 0x10C), frame_esp + 4);
  EXPECT_EQ(ReadGuest32(block + 0x114), frame_esp - 16) << "only the outer registration is left in the catch";
  EXPECT_EQ(ReadGuest32(block + 0x110), kChainEnd);
  EXPECT_EQ(Head(ctx), kChainEnd);
  // The raise and its unwind were abandoned midway, yet the stack must be level again once
  // x86_call returns.
  EXPECT_EQ(ctx.esp, esp_before);

  // Both registrations lie on the guest stack in the frame of ExTryCatch, 16 bytes apart, the
  // inner one lower.
  const uint32_t outer = frame_esp - 16, inner = frame_esp - 32;
  const std::vector<Entry> entries = ReadJournal(block);
  // The search asks the inner handler, which declines, and then the outer one. That one unwinds to
  // itself, which calls the inner handler a second time, now with flag 2.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].registration, inner);
  EXPECT_EQ(entries[0].flags, 0u);
  EXPECT_EQ(entries[1].registration, outer);
  EXPECT_EQ(entries[1].flags, 0u);
  EXPECT_EQ(entries[2].registration, inner) << "unwound by the outer handler";
  EXPECT_EQ(entries[2].flags, 2u);
  for (const Entry& e : entries) EXPECT_EQ(e.code, 0xE06D7363u);

  // The thread goes on raising and catching afterwards.
  WriteGuest32(block, 0);
  EXPECT_EQ(x86_call(ctx, Routine("ExTryCatch"), args, 1), result);
  EXPECT_EQ(ReadJournal(block).size(), 3u);
}

// Copies the terminator as well, since the guest side gets no length.
uint32_t GuestText(const char* text) {
  const uint32_t address = Block(uint32_t(std::strlen(text)) + 1);
  std::memcpy(kernel::GuestBase + address, text, std::strlen(text) + 1);
  return address;
}

TEST(FormattedPrinting, SprintfAndSnprintfCopyWhatFits) {
  X86Context ctx = test::FreshContext();
  const uint32_t format = GuestText("%d-%5.2f-%s");
  const uint32_t text = GuestText("ab");
  const double one_and_a_half = 1.5;
  uint32_t halves[2];
  // A double takes two stack slots, the low half first: 1.5 is passed as 0x00000000 and
  // 0x3FF80000.
  std::memcpy(halves, &one_and_a_half, 8);
  const char expected[] = "7- 1.50-ab";

  const uint32_t buffer = Block(16);
  std::memset(kernel::GuestBase + buffer, '#', 16);
  const test::ExportCall sprintf_call = CallExport(ctx, 362, {buffer, format, 7, halves[0], halves[1], text});
  EXPECT_EQ(sprintf_call.eax, 10u);
  // The function takes variable arguments, so it pops just its return address.
  EXPECT_EQ(sprintf_call.popped, 4u) << "the caller removes the arguments";
  EXPECT_EQ(std::memcmp(kernel::GuestBase + buffer, expected, 11), 0);
  EXPECT_EQ(kernel::GuestBase[buffer + 11], '#');

  // The text has 10 characters and needs 11 bytes with the terminator. A count of 10 therefore
  // fills the buffer without a terminator and returns 0xFFFFFFFF, while 11 fits and returns the
  // length, 10.
  struct Case {
    uint32_t count, result, written;
    bool terminated;
  } cases[] = {{4, 0xFFFFFFFF, 4, false}, {10, 0xFFFFFFFF, 10, false}, {11, 10, 11, true}, {0, 0xFFFFFFFF, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::memset(kernel::GuestBase + buffer, '#', 16);
    const test::ExportCall call = CallExport(ctx, 361, {buffer, c.count, format, 7, halves[0], halves[1], text});
    EXPECT_EQ(call.eax, c.result);
    EXPECT_EQ(call.popped, 4u);
    EXPECT_EQ(std::memcmp(kernel::GuestBase + buffer, expected, c.written), 0);
    // The buffer is refilled with '#' before each case, so the byte behind the written part shows
    // an overrun, even for a count of 0.
    EXPECT_EQ(kernel::GuestBase[buffer + c.written], '#') << "nothing past count";
    if (c.terminated) { EXPECT_EQ(kernel::GuestBase[buffer + c.written - 1], 0); }
  }
  // A buffer that is not guest memory gets nothing and the length still comes back.
  EXPECT_EQ(CallExport(ctx, 362, {0x60000000, format, 7, halves[0], halves[1], text}).eax, 10u);
}

// --- Paths that end the process, and log lines --------------------------------

// A thrown object whose first word points to UTF-16 text.
uint32_t ThrownObject(const std::u16string& text) {
  // The pointer sits at offset 0 and the text follows at 16, in one block, with two bytes for each
  // UTF-16 unit and the terminator.
  const uint32_t object = Block(16 + 2 * uint32_t(text.size() + 1));
  WriteGuest32(object, object + 16);
  std::memcpy(kernel::GuestBase + object + 16, text.c_str(), 2 * (text.size() + 1));
  return object;
}

// The DISABLED_ prefix keeps these tests out of a normal run, where the trap would end the whole
// process. The parent tests start them by name in a child process.
TEST(ExceptionsChild, DISABLED_NotHandled) {
  X86Context ctx = ThreadContext();
  const uint32_t object = ThrownObject(u"Bad \u00e9vent\u4e00!");
  // There is no handler in the chain, so the raise ends in the trap. The record has five
  // parameters, one more than the log shows.
  CallExport(ctx, kRtlRaiseException, {Record(0xE06D7363, 1, {0x19930520, object, 0x1234, 5, 6})});
}

TEST(ExceptionsChild, DISABLED_ThrowLines) {
  X86Context ctx = ThreadContext();
  // The handler answers 0, so each throw returns and the next can follow. The journal is sized for
  // 80 records because all 66 raises below are noted in it.
  LinkChain(ctx, Block(4 + 24 * 80), {0});
  const uint32_t object = ThrownObject(u"caught \u00ff");
  CallExport(ctx, kRtlRaiseException, {Record(0xE06D7363, 0, {0x19930520})});  // one parameter: no line
  // One more throw than the 64 lines the log is expected to hold.
  for (int i = 0; i < 65; ++i) CallExport(ctx, kRtlRaiseException, {Record(0xE06D7363, 0, {0x19930520, object})});
  std::fflush(stderr);
}

TEST(ExceptionsChild, DISABLED_RtlRip) {
  X86Context ctx = ThreadContext();
  // The null in the middle prints as nothing, which leaves two spaces between "first" and "third"
  // in the log.
  CallExport(ctx, 352, {GuestText("first"), 0, GuestText("third")});
}

TEST(ExceptionsChild, DISABLED_KeBugCheck) {
  X86Context ctx = ThreadContext();
  CallExport(ctx, 95, {0xDEAD0042});
}

TEST(ExceptionsChild, DISABLED_DebugLines) {
  X86Context ctx = ThreadContext();
  EXPECT_EQ(CallExport(ctx, 5, {}).popped, 4u);
  EXPECT_EQ(CallExport(ctx, 6, {0xC0DE}).popped, 8u);
  EXPECT_EQ(CallExport(ctx, 264, {GuestText("x > 0"), GuestText("game.cpp"), 42, GuestText("bad x")}).popped, 20u);
  // A null message is allowed: the line then ends in the space that would have come before it.
  EXPECT_EQ(CallExport(ctx, 264, {GuestText("y"), GuestText("f.c"), 7, 0}).popped, 20u);
  EXPECT_EQ(CallExport(ctx, 8, {GuestText("frame %u of %s\r\n"), 12, GuestText("intro")}).popped, 4u);
  // A lone percent sign at the end of the format is dropped, so the log reads "loaded 100".
  EXPECT_EQ(CallExport(ctx, 8, {GuestText("loaded 100%")}).eax, 0u);
}

// Searches for each line on its own anywhere in the log, so neither the order nor other lines in
// between matter. The whole log is printed on a failure.
void ExpectLines(const test::ChildResult& child, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) EXPECT_NE(child.log.find(line), std::string::npos) << line << "\n" << child.log;
}

TEST(ExceptionsAndDebugOutput, FatalPathsLogAndTrap) {
  struct Case {
    const char* child;
    std::vector<std::string> lines;
  } cases[] = {
      {"NotHandled",
       {"error: RtlRaiseException code E06D7363 flags 1 address 00011FF8 params 5, not handled\n",
        "error:   param 0 = 19930520\n", "error:   param 2 = 00001234\n", "error:   param 3 = 00000005\n",
        "error:   thrown: Bad ?vent?!\n", "error: guest trap at 0001102E: guest raised an exception\n",
        "error:   eax "}},
      {"RtlRip", {"error: RtlRip: first  third\n", "error: guest trap at 0001102E: RtlRip\n"}},
      {"KeBugCheck", {"error: KeBugCheck DEAD0042\n", "error: guest trap at 0001102E: KeBugCheck\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    // The child is named by suite and test; its log and its own gtest output are judged
    // separately.
    const test::ChildResult child = test::RunChildLog(std::string("ExceptionsChild.DISABLED_") + c.child);
    ExpectLines(child, c.lines);
    EXPECT_EQ(child.log.find("param 4 ="), std::string::npos) << "at most four parameters are shown";
    // A child that got past the trap would finish its test and report it as passed.
    EXPECT_EQ(child.output.find("[  PASSED  ]"), std::string::npos) << "the trap never returns";
    EXPECT_NE(child.exit_code, 0u);
  }
}

TEST(ExceptionsAndDebugOutput, ThrowLinesAreLimitedAndNeedTheObject) {
  const test::ChildResult child = test::RunChildLog("ExceptionsChild.DISABLED_ThrowLines", true);
  EXPECT_EQ(test::Count(child.log, "c++ throw: caught ?\n"), 64u) << child.log;
  // Counts the bare prefix too: with exactly 64 of both, no throw line has any other text, so the
  // first raise, which carried no object, left none. The character outside ASCII appears as a
  // question mark.
  EXPECT_EQ(test::Count(child.log, "c++ throw:"), 64u) << "the one-parameter throw logs nothing";
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(ExceptionsAndDebugOutput, BreakPointsAndAssertionsOnlyLog) {
  const test::ChildResult child = test::RunChildLog("ExceptionsChild.DISABLED_DebugLines", true);
  // These patterns begin at the closing bracket, so whatever stands before it in the log line
  // doesn't matter. The "\r\n" of the guest's format must end up as a plain line end.
  ExpectLines(child, {"] DbgBreakPoint from 0001102E\n", "] DbgBreakPointWithStatus 0000C0DE from 0001102E\n",
                      "error: RtlAssert: x > 0 at game.cpp:42 bad x\n", "error: RtlAssert: y at f.c:7 \n",
                      "] DbgPrint: frame 12 of intro\n", "] DbgPrint: loaded 100\n"});
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
