// Memory blocks, 64-bit arithmetic, interlocked operations and lock-free
// lists of the runtime library, on a stand-in guest space.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kernel/rtl_memory.h"
#include "kernel/tests/rtl_fake_guest.h"

namespace {

using namespace kernel::rtl;
using test::FakeGuest;
using test::kData;
using test::kDataEnd;

TEST(RtlMemoryBlocks, FillZeroAndMove) {
  FakeGuest g;
  g.Poison(kData, 32);
  EXPECT_TRUE(FillMemory(g, kData, 5, 0xAB));
  // The sixth byte lies just past the filled block and must keep its poison value.
  EXPECT_EQ(g.Bytes(kData, 6), std::string("\xAB\xAB\xAB\xAB\xAB\xCC", 6));
  EXPECT_TRUE(ZeroMemory(g, kData + 1, 3));
  EXPECT_EQ(g.Bytes(kData, 5), std::string("\xAB\0\0\0\xAB", 5));

  // Length 10: two whole slots, bytes 8 and 9 untouched.
  g.Poison(kData, 16);
  EXPECT_TRUE(FillMemoryUlong(g, kData, 10, 0x44332211));
  EXPECT_EQ(g.Bytes(kData, 10), std::string("\x11\x22\x33\x44\x11\x22\x33\x44\xCC\xCC", 10));
  EXPECT_TRUE(FillMemoryUlong(g, 0, 3, 1));  // no whole slot: nothing to touch

  // Overlap in both directions.
  g.Bytes(kData, "abcdefgh");
  // The source bytes c to e are overwritten during this move, so a plain forward copy would repeat
  // ab instead of giving ababcde.
  EXPECT_TRUE(MoveMemory(g, kData + 2, kData, 5));
  EXPECT_EQ(g.Bytes(kData, 8), "ababcdeh");
  g.Bytes(kData, "abcdefgh");
  EXPECT_TRUE(MoveMemory(g, kData, kData + 3, 5));
  EXPECT_EQ(g.Bytes(kData, 8), "defghfgh");
}

// A range that is not wholly guest memory is refused as a whole, not cut short. The bytes before
// the end of memory must keep their poison too.
TEST(RtlMemoryBlocks, RangesOutsideGuestMemoryAreLeftAlone) {
  FakeGuest g;
  g.Poison(kDataEnd - 16, 16);
  struct Case {
    const char* name;
    uint32_t destination, length;
  } cases[] = {
      {"runs past the end", kDataEnd - 6, 9},
      {"null", 0, 4},
      {"wraps past 4 GB", 0xFFFFFFF0, 0x20},
      {"huge length", kData, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZeroMemory(g, c.destination, c.length));
    EXPECT_FALSE(FillMemory(g, c.destination, c.length, 1));
    // Setting the low two bits gives a length that is not a multiple of 4 but still has a whole
    // slot to write. In the first row 9 becomes 11, which rounds down to 8 bytes where only 6
    // remain.
    EXPECT_FALSE(FillMemoryUlong(g, c.destination, c.length | 3, 1));
    EXPECT_FALSE(MoveMemory(g, c.destination, kData, c.length));
    // The same bad range now serves as the source, so both ends of a move are checked.
    EXPECT_FALSE(MoveMemory(g, kDataEnd - 16, c.destination, c.length));
  }
  EXPECT_EQ(g.Bytes(kDataEnd - 16, 16), std::string(16, '\xCC'));
  // An empty block is always fine, wherever it points.
  EXPECT_TRUE(ZeroMemory(g, 0x12345678, 0));
  EXPECT_TRUE(MoveMemory(g, 0, 0, 0));
}

TEST(RtlMemoryBlocks, Compare) {
  FakeGuest g;
  g.Bytes(kData, "0123456789ABCDEF");
  g.Bytes(kData + 0x100, "0123456789ABCDEF");
  // The result is the number of equal leading bytes, not an ordering: 16 for equal blocks, and 5
  // once byte 5 differs.
  EXPECT_EQ(CompareMemory(g, kData, kData + 0x100, 16), 16u);
  g.At(kData + 0x100)[5] = 'x';
  EXPECT_EQ(CompareMemory(g, kData, kData + 0x100, 16), 5u);
  EXPECT_EQ(CompareMemory(g, kData, kData + 0x100, 0), 0u);
  // Equal across a page boundary of one block only.
  g.Poison(kData + 0x0FF0, 0x40, 7);
  g.Poison(kData + 0x2008, 0x40, 7);
  EXPECT_EQ(CompareMemory(g, kData + 0x0FF0, kData + 0x2008, 0x40), 0x40u);
  // Equal bytes up to the end of the guest's memory: the count stops there.
  g.Poison(kDataEnd - 8, 8, 9);
  g.Poison(kData, 16, 9);
  EXPECT_EQ(CompareMemory(g, kData, kDataEnd - 8, 16), 8u);
  EXPECT_EQ(CompareMemory(g, 0, kData, 16), 0u);
  // A block at the top of the space ends at 4 GB, it does not wrap to 0.
  g.Poison(0xFFFFFFF8, 8, 3);
  g.Poison(kData + 0x3000, 16, 3);
  EXPECT_EQ(CompareMemory(g, 0xFFFFFFF8, kData + 0x3000, 16), 8u);
  for (uint32_t i = 0; i < 2; ++i) g.Put32(0xFFFFFFF8 + 4 * i, 0x03030303);
  EXPECT_EQ(CompareMemoryUlong(g, 0xFFFFFFF8, 16, 0x03030303), 8u);

  struct UlongCase {
    const char* name;
    uint32_t length, mismatch_at;  // byte offset of a spoiled u32, or ~0
    uint32_t expected;
  } ulong_cases[] = {
      {"length 7, all match", 7, ~0u, 4},
      {"mismatch in the second u32", 12, 4, 4},
      {"mismatch in the first", 12, 0, 0},
      {"shorter than one u32", 3, ~0u, 0},
      {"all of 16", 16, ~0u, 16},
  };
  for (const UlongCase& c : ulong_cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each row, which also repairs the word that the previous row spoiled.
    for (uint32_t i = 0; i < 4; ++i) g.Put32(kData + 4 * i, 0xA5A5A5A5);
    // Spoils one byte inside the word. The count is in whole words, so a mismatch at offset 4
    // gives 4, not 6.
    if (c.mismatch_at != ~0u) g.At(kData + c.mismatch_at)[2] = 0;
    EXPECT_EQ(CompareMemoryUlong(g, kData, c.length, 0xA5A5A5A5), c.expected);
  }
  for (uint32_t i = 0; i < 2; ++i) g.Put32(kDataEnd - 8 + 4 * i, 0xA5A5A5A5);
  EXPECT_EQ(CompareMemoryUlong(g, kDataEnd - 8, 16, 0xA5A5A5A5), 8u);  // stops where memory does
}

TEST(RtlArithmetic, Table) {
  EXPECT_EQ(UlongByteSwap(0x11223344), 0x44332211u);
  EXPECT_EQ(UshortByteSwap(0xA1B2), 0xB2A1);

  EXPECT_EQ(uint64_t(ExtendedIntegerMultiply(-3, 7)), 0xFFFFFFFFFFFFFFEBull);
  EXPECT_EQ(ExtendedIntegerMultiply(0x100000000ll, 0x10), 0x1000000000ll);
  EXPECT_EQ(ExtendedIntegerMultiply(INT64_MAX, 2), -2);  // modulo 2^64
  // The true product 2^63 does not fit in a signed 64-bit value and wraps round to the smallest
  // one.
  EXPECT_EQ(ExtendedIntegerMultiply(INT64_MIN, -1), INT64_MIN);

  // Dividing by zero is defined here: quotient and remainder are both 0. The third row needs a
  // quotient wider than 32 bits.
  struct Divide {
    uint64_t dividend;
    uint32_t divisor;
    uint64_t quotient;
    uint32_t remainder;
  } divides[] = {
      {0x100000001ull, 2, 0x80000000, 1},
      {0x100000001ull, 0, 0, 0},
      {~0ull, 0xFFFFFFFF, 0x100000001ull, 0},
      {7, 10, 0, 7},
  };
  for (const Divide& d : divides) {
    // Preset to a value that no row expects, so a remainder left unwritten is noticed, also for
    // the zero divisor.
    uint32_t remainder = 0xDEAD;
    EXPECT_EQ(ExtendedLargeIntegerDivide(d.dividend, d.divisor, remainder), d.quotient) << d.dividend;
    EXPECT_EQ(remainder, d.remainder) << d.dividend;
  }

  // The expected value is the high 64 bits of the magnitude times the magic number, shifted right,
  // with the sign put back. For 1000 the high part is 800, and 800 >> 3 is 100. Working on the
  // magnitude rounds towards zero, so -1000 gives -100 and not -101.
  struct Magic {
    int64_t dividend;
    uint64_t magic;
    uint8_t shift;
    int64_t expected;
  } magics[] = {
      {-10, 1ull << 63, 0, -5},
      {10, 1ull << 63, 0, 5},
      {1000, 0xCCCCCCCCCCCCCCCDull, 3, 100},  // divide by 10
      {-1000, 0xCCCCCCCCCCCCCCCDull, 3, -100},
      {1000, 0xCCCCCCCCCCCCCCCDull, 67, 100},  // shift counts mod 64
      {INT64_MIN, 1ull << 63, 0, -(1ll << 62)},
      {0, ~0ull, 5, 0},
  };
  for (const Magic& m : magics)
    EXPECT_EQ(ExtendedMagicDivide(m.dividend, m.magic, m.shift), m.expected) << m.dividend << " >> " << int(m.shift);
}

TEST(RtlInterlocked, OperationsAndOldValues) {
  FakeGuest g;
  const uint32_t word = kData + 0x40;
  int32_t old = 0;
  g.Put32(word, 5);
  EXPECT_TRUE(InterlockedExchangeAdd(g, word, 3, old));
  EXPECT_EQ(old, 5);
  EXPECT_EQ(g.Get32(word), 8u);
  EXPECT_TRUE(InterlockedExchangeAdd(g, word, -10, old));
  EXPECT_EQ(int32_t(g.Get32(word)), -2);
  EXPECT_TRUE(InterlockedExchange(g, word, 77, old));
  EXPECT_EQ(old, -2);
  EXPECT_EQ(g.Get32(word), 77u);
  // A differing comparand leaves memory alone and answers the current value.
  EXPECT_TRUE(InterlockedCompareExchange(g, word, 1, 76, old));
  EXPECT_EQ(old, 77);
  EXPECT_EQ(g.Get32(word), 77u);
  EXPECT_TRUE(InterlockedCompareExchange(g, word, 1, 77, old));
  EXPECT_EQ(old, 77);
  EXPECT_EQ(g.Get32(word), 1u);
  g.Put32(word, 0x7FFFFFFF);
  EXPECT_TRUE(InterlockedExchangeAdd(g, word, 1, old));  // wraps like the guest's lock xadd
  EXPECT_EQ(g.Get32(word), 0x80000000u);

  // Null, a word with only its first two bytes in guest memory, and an address outside every
  // region.
  for (uint32_t wild : {0u, kDataEnd - 2, 0x50000000u}) {
    EXPECT_FALSE(InterlockedExchangeAdd(g, wild, 1, old)) << wild;
    EXPECT_FALSE(InterlockedExchange(g, wild, 1, old)) << wild;
    EXPECT_FALSE(InterlockedCompareExchange(g, wild, 1, 0, old)) << wild;
  }
}

TEST(RtlInterlocked, IncrementsFromManyThreadsAllCount) {
  FakeGuest g;
  const uint32_t word = kData + 0x80;
  g.Put32(word, 0);
  std::vector<std::thread> threads;
  // The threads share the guest and the word, but each has its own variable for the old value,
  // which would otherwise be a data race of the test itself.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      int32_t old;
      for (int i = 0; i < 20000; ++i) InterlockedExchangeAdd(g, word, 1, old);
    });
  for (std::thread& t : threads) t.join();
  // Eight threads times 20000 increments. A read and write that were not one atomic step would
  // lose some.
  EXPECT_EQ(g.Get32(word), 160000u);
}

TEST(RtlSList, PushPopAndFlush) {
  FakeGuest g;
  const uint32_t head = kData + 0x100, a = kData + 0x200, b = kData + 0x300, c = kData + 0x400;
  g.Record(head, 0, 0, 0);  // zero the eight bytes
  // Byte 6 is the low byte of the sequence field, after the 4-byte first entry and the 2-byte
  // depth. Starting at 40 shows that the operations count on from the present value.
  g.At(head + 6)[0] = 40;   // some sequence
  auto header = [&] {
    SListHeader h;
    std::memcpy(&h, g.At(head), 8);
    return h;
  };
  uint32_t result = 0xDEAD;
  // A push answers the former first entry and a pop the removed one. Both raise the sequence, so a
  // header that returns to the same first entry still differs from an earlier copy. A pop from the
  // empty list changes nothing, which keeps the sequence at 44.
  struct Step {
    char op;  // '+' push, '-' pop
    uint32_t entry, expected_result, next;
    uint16_t depth, sequence;
  } steps[] = {
      {'+', a, 0, a, 1, 41},
      {'+', b, a, b, 2, 42},
      {'-', 0, b, a, 1, 43},
      {'-', 0, a, 0, 0, 44},
      {'-', 0, 0, 0, 0, 44},  // empty: unchanged
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(s.op == '+' ? PushEntrySList(g, head, s.entry, result) : PopEntrySList(g, head, result));
    EXPECT_EQ(result, s.expected_result);
    EXPECT_EQ(header().next, s.next);
    EXPECT_EQ(header().depth, s.depth);
    EXPECT_EQ(header().sequence, s.sequence);
  }
  EXPECT_EQ(g.Get32(b), a);  // entries link through their first u32

  // Pushed in the order a, b, c, so c is the first entry and the one that the flush hands back
  // with the rest linked behind it.
  for (uint32_t e : {a, b, c}) PushEntrySList(g, head, e, result);
  const uint16_t sequence = header().sequence;
  ASSERT_TRUE(FlushSList(g, head, result));
  EXPECT_EQ(result, c);
  EXPECT_EQ(header().next, 0u);
  EXPECT_EQ(header().depth, 0);
  // Unlike a push or a pop, the flush leaves the sequence as it was.
  EXPECT_EQ(header().sequence, sequence);
}

TEST(RtlSList, WildHeadersAndEntriesChangeNothing) {
  FakeGuest g;
  const uint32_t head = kData + 0x100, a = kData + 0x200;
  g.Record(head, 0, 0, 0);
  uint32_t result;
  EXPECT_FALSE(PushEntrySList(g, 0x50000000, a, result));
  // The entry's link word would straddle the end of memory. The push must find this out before it
  // touches the header, which is checked to be still empty.
  EXPECT_FALSE(PushEntrySList(g, head, kDataEnd - 2, result));
  EXPECT_FALSE(PushEntrySList(g, head, 0, result));
  EXPECT_EQ(g.Get32(head), 0u);
  // The first half of this header is guest memory but the second is not, and all eight bytes are
  // needed.
  EXPECT_FALSE(PopEntrySList(g, kDataEnd - 4, result));
  EXPECT_FALSE(FlushSList(g, 0, result));
  // A first entry that is not guest memory: the pop cannot read its link.
  g.Put32(head, 0x50000000);
  g.At(head + 4)[0] = 1;
  EXPECT_FALSE(PopEntrySList(g, head, result));
  // The failed pop must leave first entry and depth as they were, since it has no next entry to
  // put in their place.
  EXPECT_EQ(g.Get32(head), 0x50000000u);
  EXPECT_EQ(g.At(head + 4)[0], 1);
}

}  // namespace
