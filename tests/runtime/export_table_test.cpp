// The export table's names and queries, the data exports at their fixed
// addresses with their boot values, and the clock thread.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "kernel/clock.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "tests/runtime/guest_environment.h"

namespace {

using kernel::GuestBase;
using kernel::ReadGuest32;

uint16_t Read16(uint32_t address) {
  uint16_t v;
  std::memcpy(&v, GuestBase + address, 2);
  return v;
}

TEST(ExportTable, NamesOfEveryOrdinal) {
  struct Case {
    uint32_t ordinal;
    const char* name;
  } cases[] = {
      {0, "?"},   {367, "?"}, {400, "?"}, {0xFFFFFFFF, "?"},
      {1, "AvGetSavedDataAddress"},    {7, "DbgLoadImageSymbols"},  // no row, named by the list
      {156, "KeTickCount"},            {366, "HalWriteSMCScratchRegister"},
      {102, "MmGlobalData"},           {245, "ObpObjectHandleTable"},
  };
  for (const Case& c : cases) EXPECT_STREQ(x86_kernel_export_name(c.ordinal), c.name) << c.ordinal;

  std::set<std::string> unique;
  for (uint32_t ordinal = 1; ordinal <= 366; ++ordinal) {
    ASSERT_NE(kernel::kBuiltInExportNames[ordinal], nullptr) << ordinal;
    unique.insert(kernel::kBuiltInExportNames[ordinal]);
    // A registered name is always the console kernel's name of that ordinal.
    if (const char* registered = kernel::g_export_table[ordinal].name) {
      EXPECT_STREQ(registered, kernel::kBuiltInExportNames[ordinal]) << ordinal;
    }
  }
  EXPECT_EQ(unique.size(), 366u);
}

TEST(ExportTable, ResolvedAndDataAddressQueries) {
  struct Case {
    uint32_t ordinal;
    bool resolved;
    uint32_t data;
  } cases[] = {
      {7, false, 0},           {156, true, 0x80001000}, {321, true, 0x80001540},
      {400, false, 0},         {0, false, 0},           {102, false, 0},
      {120, true, 0x80001510}, {357, true, 0x800013D0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x86_kernel_export_resolved(c.ordinal), c.resolved) << c.ordinal;
    EXPECT_EQ(x86_kernel_data_address(c.ordinal), c.data) << c.ordinal;
  }
}

TEST(ExportTable, DataExportsSitAtTheirFixedAddresses) {
  const uint32_t expected[][2] = {
      {156, 0x80001000}, {164, 0x80001010}, {322, 0x80001020}, {324, 0x80001030}, {326, 0x80001040},
      {41, 0x80001090},  {42, 0x800010D0},  {40, 0x80001100},  {356, 0x80001110}, {323, 0x80001120},
      {325, 0x80001130}, {353, 0x80001140}, {354, 0x80001150}, {355, 0x80001250}, {16, 0x80001370},
      {71, 0x80001390},  {259, 0x800013B0}, {357, 0x800013D0}, {22, 0x80001410},  {30, 0x80001430},
      {31, 0x80001450},  {64, 0x80001470},  {70, 0x80001490},  {240, 0x800014B0}, {249, 0x800014D0},
      {88, 0x800014F0},  {89, 0x80001500},  {120, 0x80001510}, {154, 0x80001520}, {157, 0x80001530},
      {321, 0x80001540},
  };
  for (const auto& [ordinal, address] : expected) EXPECT_EQ(x86_kernel_data_address(ordinal), address) << ordinal;

  // A second registration keeps the first address and moves nothing.
  EXPECT_EQ(x86_register_kernel_data(156, "KeTickCount", 64), 0x80001000u);
  EXPECT_EQ(x86_register_kernel_data(399, "test data", 16), 0x80001550u) << "the next new export lands where it would have";
}

TEST(ExportTable, BootValuesOfTheDataExports) {
  EXPECT_EQ(ReadGuest32(0x80001010), 0u);  // LaunchDataPage
  EXPECT_EQ(ReadGuest32(0x80001020), 0x20u);
  EXPECT_EQ(GuestBase[0x80001024], 0xD3);
  EXPECT_EQ(GuestBase[0x80001025], 0xB1);
  EXPECT_EQ(Read16(0x80001030), 1);
  EXPECT_EQ(Read16(0x80001032), 0);
  EXPECT_EQ(Read16(0x80001034), 5838);
  EXPECT_EQ(Read16(0x80001036), 1);

  struct AnsiCase {
    uint32_t address;
    const char* text;
  } strings[] = {
      {0x80001040, "\\Device\\CdRom0\\default.xbe"},
      {0x80001090, "XALT HARD DISK"},
      {0x800010D0, "0000000000000000"},
  };
  for (const AnsiCase& c : strings) {
    const uint16_t length = uint16_t(std::strlen(c.text));
    EXPECT_EQ(Read16(c.address), length) << c.text;
    EXPECT_EQ(Read16(c.address + 2), length + 1) << c.text;
    EXPECT_EQ(ReadGuest32(c.address + 4), c.address + 8) << c.text;
    EXPECT_STREQ(reinterpret_cast<const char*>(GuestBase + c.address + 8), c.text);
  }
  EXPECT_EQ(ReadGuest32(0x80001100), 3u);
  EXPECT_EQ(ReadGuest32(0x80001110), 0u);
  EXPECT_EQ(ReadGuest32(0x800013D0 + 40), 0x800013F8u);
  EXPECT_EQ(ReadGuest32(0x800013D0 + 44), 0x800013F8u);
  EXPECT_EQ(ReadGuest32(0x800014F0), 0u);
  EXPECT_EQ(ReadGuest32(0x80001500), 1u);
  EXPECT_EQ(ReadGuest32(0x80001530), 10000u);

  // Keys and object types: zero throughout.
  const uint32_t zero_blocks[][2] = {
      {0x80001120, 16}, {0x80001130, 16}, {0x80001140, 16}, {0x80001150, 256}, {0x80001250, 284},
      {0x80001540, 16}, {0x80001370, 32}, {0x80001390, 32}, {0x800013B0, 32}, {0x80001410, 32},
      {0x80001430, 32}, {0x80001450, 32}, {0x80001470, 32}, {0x80001490, 32}, {0x800014B0, 32},
      {0x800014D0, 32}, {0x800013D0, 40},
  };
  for (const auto& [address, size] : zero_blocks)
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(GuestBase[address + i], 0) << std::hex << address << "+" << i;
}

struct SystemTime {
  uint32_t low;
  int32_t high1, high2;
};
SystemTime ReadSystemTime(uint32_t address) {
  SystemTime t;
  std::memcpy(&t, GuestBase + address, sizeof t);
  return t;
}
uint64_t Value(const SystemTime& t) { return (uint64_t(uint32_t(t.high1)) << 32) | t.low; }

TEST(Clock, ThreadKeepsTheTimeExportsCurrent) {
  const uint32_t tick0 = ReadGuest32(0x80001000);
  const uint64_t interrupt0 = Value(ReadSystemTime(0x80001510));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint32_t tick1 = ReadGuest32(0x80001000);
  EXPECT_GT(tick1, tick0);
  EXPECT_LT(tick1 - tick0, 5000u);

  const SystemTime interrupt = ReadSystemTime(0x80001510);
  const SystemTime system = ReadSystemTime(0x80001520);
  EXPECT_EQ(interrupt.high1, interrupt.high2);
  EXPECT_EQ(system.high1, system.high2);
  EXPECT_GT(Value(interrupt), interrupt0);
  // Both counted the way the kernel's own time functions count.
  const uint64_t interrupt_now = (kernel::SteadyNanoseconds() - kernel::InterruptTimeOrigin()) / 100;
  EXPECT_LE(Value(interrupt), interrupt_now);
  EXPECT_LT(interrupt_now - Value(interrupt), 10000000u) << "within a second";
  const int64_t system_now = kernel::HostSystemTime();
  EXPECT_LT(std::llabs(system_now - int64_t(Value(system))), 10000000) << "within a second";
  EXPECT_GT(system_now, 130000000000000000) << "NT time counts from 1601";
}

// Right after the clock starts, before its thread's first pass, the three
// exports already hold the time.
TEST(Clock, TheFirstReadAfterTheStartIsRight) {
  // The far end of the tests' guest stack, which they never reach: the clock
  // writes there for good.
  const uint32_t block = test::kStackBase;
  std::memset(GuestBase + block, 0xCC, 64);
  const uint64_t interrupt_before = (kernel::SteadyNanoseconds() - kernel::InterruptTimeOrigin()) / 100;
  kernel::StartClock(block, block + 16, block + 32);
  const SystemTime interrupt = ReadSystemTime(block + 16);
  const SystemTime system = ReadSystemTime(block + 32);
  // Taken after the reads: the clock's thread may have written a newer time
  // meanwhile.
  const uint64_t interrupt_after = (kernel::SteadyNanoseconds() - kernel::InterruptTimeOrigin()) / 100;
  EXPECT_LT(ReadGuest32(block), 1000u);
  EXPECT_EQ(interrupt.high1, interrupt.high2);
  EXPECT_GE(Value(interrupt), interrupt_before);
  EXPECT_LE(Value(interrupt), interrupt_after);
  EXPECT_LT(std::llabs(kernel::HostSystemTime() - int64_t(Value(system))), 10000000) << "within a second";
}

// The whole program registers every export the console kernel's games need:
// 239 functions and 31 data exports. The 96 ordinals below have no row, so a
// game that calls one ends in the unimplemented-export trap. Ordinals past
// the console's 366 are left to the tests that register their own exports.
TEST(ExportTable, InventoryOfTheWholeProgram) {
  const std::set<uint32_t> without_row = {
      7,   9,   10,  11,  12,  13,  18,  19,  20,  21,  25,  27,  28,  32,  33,  34,  38,  39,  43,  45,
      48,  50,  59,  60,  61,  63,  66,  68,  72,  73,  75,  76,  77,  78,  79,  80,  82,  93,  94,  96,
      102, 105, 106, 111, 114, 115, 116, 117, 118, 133, 134, 135, 136, 141, 147, 155, 162, 163, 177, 183,
      188, 191, 201, 208, 209, 212, 213, 214, 216, 223, 227, 239, 241, 242, 243, 244, 245, 256, 257, 265,
      297, 303, 329, 330, 331, 332, 333, 334, 341, 342, 343, 348, 350, 351, 363, 364};
  ASSERT_EQ(without_row.size(), 96u);
  uint32_t functions = 0, data = 0;
  for (uint32_t ordinal = 1; ordinal <= 366; ++ordinal) {
    const kernel::ExportEntry& row = kernel::g_export_table[ordinal];
    const bool has_row = row.thunk != nullptr || row.data != 0;
    const bool expected = !without_row.count(ordinal);
    EXPECT_EQ(has_row, expected) << "ordinal " << ordinal << " " << x86_kernel_export_name(ordinal);
    functions += row.thunk != nullptr;
    data += row.data != 0;
  }
  EXPECT_EQ(functions, 239u);
  EXPECT_EQ(data, 31u);
}

}  // namespace
