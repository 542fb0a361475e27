// The memory exports through their thunks: what each returns and writes back,
// the failure answers, and sections loaded on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/guest_check.h"
#include "kernel/xbe.h"
#include "tests/files/environment.h"
#include "tests/support/memory_hold_probe.h"

namespace {

using namespace filetest;

enum : uint32_t {
  kExAllocatePool = 14,
  kExAllocatePoolWithTag = 15,
  kExFreePool = 17,
  kExQueryPoolBlockSize = 23,
  kMmAllocateContiguousMemory = 165,
  kMmAllocateContiguousMemoryEx = 166,
  kMmAllocateSystemMemory = 167,
  kMmClaimGpuInstanceMemory = 168,
  kMmCreateKernelStack = 169,
  kMmDeleteKernelStack = 170,
  kMmFreeContiguousMemory = 171,
  kMmFreeSystemMemory = 172,
  kMmGetPhysicalAddress = 173,
  kMmIsAddressValid = 174,
  kMmLockUnlockBufferPages = 175,
  kMmLockUnlockPhysicalPage = 176,
  kMmPersistContiguousMemory = 178,
  kMmQueryAddressProtect = 179,
  kMmQueryAllocationSize = 180,
  kMmQueryStatistics = 181,
  kMmSetAddressProtect = 182,
  kNtAllocateVirtualMemory = 184,
  kNtFreeVirtualMemory = 199,
  kNtProtectVirtualMemory = 204,
  kNtQueryVirtualMemory = 217,
  kXeLoadSection = 327,
  kXeUnloadSection = 328,
};

TEST(MemoryExports, PoolContiguousSystemAndStacks) {
  const uint32_t pool = Call(kExAllocatePoolWithTag, {100, 0x656C6946});
  ASSERT_NE(pool, 0u);
  EXPECT_EQ(pool % 16, 0u);
  EXPECT_EQ(Call(kExQueryPoolBlockSize, {pool}), 112u);
  EXPECT_EQ(Call(kExFreePool, {pool}), 0u);
  EXPECT_EQ(Call(kExQueryPoolBlockSize, {pool}), 0u);
  const uint32_t plain = Call(kExAllocatePool, {16});
  EXPECT_NE(plain, 0u);
  Call(kExFreePool, {plain});

  const uint32_t one = Call(kMmAllocateContiguousMemory, {1});
  ASSERT_NE(one, 0u);
  EXPECT_EQ(one % 4096, 0u);
  EXPECT_GE(one, 0x80100000u);
  EXPECT_EQ(Call(kMmQueryAllocationSize, {one}), 4096u);
  EXPECT_EQ(Call(kMmGetPhysicalAddress, {one}), one & 0x3FFFFFF);
  EXPECT_EQ(Call(kMmFreeContiguousMemory, {one}), 0u);
  const uint32_t aligned = Call(kMmAllocateContiguousMemoryEx, {0x3000, 0, 0x3FFFFFF, 0x10000, 4});
  EXPECT_EQ(aligned % 0x10000, 0u);
  Call(kMmFreeContiguousMemory, {aligned});

  const uint32_t system = Call(kMmAllocateSystemMemory, {5000, 4});
  EXPECT_EQ(system % 4096, 0u);
  EXPECT_EQ(Call(kMmFreeSystemMemory, {system, 1234}), 1234u);

  const uint32_t top = Call(kMmCreateKernelStack, {0x4000, 0});
  ASSERT_NE(top, 0u);
  EXPECT_EQ(Call(kMmIsAddressValid, {top - 4}), 1u);
  EXPECT_EQ(Call(kMmDeleteKernelStack, {top, top - 0x4000}), 0u);
  EXPECT_EQ(Call(kMmIsAddressValid, {top - 4}), 0u);
  EXPECT_EQ(Call(kMmIsAddressValid, {kUnmapped}), 0u);
}

TEST(MemoryExports, GpuInstanceMemoryIsTheEndOfItsBlockOrZero) {
  const uint32_t padding = Block(4);
  Write(padding, 0xAAAAAAAA);
  const uint32_t end = Call(kMmClaimGpuInstanceMemory, {0x5000, padding});
  ASSERT_NE(end, 0u);
  EXPECT_EQ(Read(padding), 0u);
  EXPECT_EQ(Call(kMmQueryAllocationSize, {end - 0x5000}), 0x5000u);
  Call(kMmFreeContiguousMemory, {end - 0x5000});
  // More than there is: a failure, never the size as an address.
  EXPECT_EQ(Call(kMmClaimGpuInstanceMemory, {0x8000000, 0}), 0u);
}

// Small sizes beside sizes whose rounding wraps or that exceed every region.
constexpr uint32_t kSizes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFF001, 0xFFFFFFF1, 0xFFFFFFFF};

TEST(MemoryExports, AllocatorsRefuseSizesThatWrapOrExceedTheirRegion) {
  struct Allocator {
    const char* name;
    uint32_t allocate, free;
    std::initializer_list<uint32_t> more;  // arguments after the size
  };
  const uint32_t padding = Block(4);
  const Allocator allocators[] = {
      {"ExAllocatePool", kExAllocatePool, kExFreePool, {}},
      {"ExAllocatePoolWithTag", kExAllocatePoolWithTag, kExFreePool, {0x656C6946}},
      {"MmAllocateSystemMemory", kMmAllocateSystemMemory, kExFreePool, {4}},
      {"MmAllocateContiguousMemory", kMmAllocateContiguousMemory, kMmFreeContiguousMemory, {}},
      {"MmAllocateContiguousMemoryEx", kMmAllocateContiguousMemoryEx, kMmFreeContiguousMemory, {0, 0xFFFFFFFF, 0, 4}},
      {"MmClaimGpuInstanceMemory", kMmClaimGpuInstanceMemory, kMmFreeContiguousMemory, {padding}},
  };
  for (const Allocator& a : allocators) {
    for (const uint32_t size : kSizes) {
      std::vector<uint32_t> args{size};
      args.insert(args.end(), a.more.begin(), a.more.end());
      uint32_t result = 0;
      switch (args.size()) {
        case 1: result = Call(a.allocate, {args[0]}); break;
        case 2: result = Call(a.allocate, {args[0], args[1]}); break;
        default: result = Call(a.allocate, {args[0], args[1], args[2], args[3], args[4]}); break;
      }
      // The GPU's claim answers the end of its block.
      const uint32_t block = result == 0 || a.allocate != kMmClaimGpuInstanceMemory ? result : result - size;
      if (size > 1) {
        EXPECT_EQ(result, 0u) << a.name << " of " << std::hex << size;
        if (result != 0) Call(a.free, {block});
        continue;
      }
      ASSERT_NE(result, 0u) << a.name << " of " << size;
      EXPECT_GE(Call(kMmQueryAllocationSize, {block}), 1u) << a.name;
      Call(a.free, {block});
    }
  }
  for (const uint32_t size : kSizes) {
    const uint32_t top = Call(kMmCreateKernelStack, {size, 0});
    if (size > 1) {
      EXPECT_EQ(top, 0u) << "MmCreateKernelStack of " << std::hex << size;
      if (top != 0) Call(kMmDeleteKernelStack, {top, 0});
      continue;
    }
    ASSERT_NE(top, 0u);
    Call(kMmDeleteKernelStack, {top, 0});
  }
}

TEST(MemoryExports, VirtualMemoryRefusesSizesThatWrapAndKeepsItsReservations) {
  const uint32_t base = Block(4), size = Block(4);
  // A reservation at the top of the region, where the top-down form looks first.
  Write(base, 0);
  Write(size, 0x10000);
  ASSERT_EQ(Call(kNtAllocateVirtualMemory, {base, 0, size, 0x102000, 4}), 0u);
  const uint32_t kept = Read(base);
  for (const uint32_t type : {0x3000u, 0x2000u, 0x103000u, 0x102000u}) {
    for (const uint32_t asked : kSizes) {
      Write(base, 0);
      Write(size, asked);
      const uint32_t status = Call(kNtAllocateVirtualMemory, {base, 0, size, type, 4});
      if (asked > 1) {
        EXPECT_EQ(status, 0xC0000017u) << std::hex << type << " size " << asked;
        EXPECT_EQ(Read(base), 0u);
        EXPECT_EQ(Read(size), asked);
        if (status == 0 && Read(base) != 0) {
          Write(size, 0);
          Call(kNtFreeVirtualMemory, {base, size, 0x8000});
        }
        continue;
      }
      if (asked == 0) {
        EXPECT_EQ(status, 0xC000000Du);
        continue;
      }
      ASSERT_EQ(status, 0u) << std::hex << type;
      EXPECT_NE(Read(base), kept);
      EXPECT_GE(Read(size), 1u);
      Write(size, 0);
      ASSERT_EQ(Call(kNtFreeVirtualMemory, {base, size, 0x8000}), 0u);
    }
  }
  // The first reservation is still on the books: it can be sized and released.
  EXPECT_EQ(Call(kMmQueryAllocationSize, {kept}), 0x10000u);
  Write(base, kept);
  Write(size, 0);
  EXPECT_EQ(Call(kNtFreeVirtualMemory, {base, size, 0x8000}), 0u);
  EXPECT_EQ(Read(size), 0x10000u);
}

TEST(MemoryExports, FreeingTheMemoryThatHoldsItsOwnPointers) {
  const uint32_t base = Block(4), size = Block(4);
  const auto reserve = [&] {
    Write(base, 0);
    Write(size, 0x3000);
    EXPECT_EQ(Call(kNtAllocateVirtualMemory, {base, 0, size, 0x3000, 4}), 0u);
    return Read(base);
  };
  // Released with its pointers inside: the range is gone, nothing is written.
  uint32_t region = reserve();
  Write(region, region);
  Write(region + 4, 0);
  EXPECT_EQ(Call(kNtFreeVirtualMemory, {region, region + 4, 0x8000}), 0xC0000005u);
  EXPECT_EQ(Call(kMmIsAddressValid, {region}), 0u);
  EXPECT_EQ(Call(kMmQueryAllocationSize, {region}), 0u);

  // Decommitting the page that holds the pointers.
  region = reserve();
  Write(region + 0x1000, region + 0x1000);
  Write(region + 0x1004, 0x1000);
  EXPECT_EQ(Call(kNtFreeVirtualMemory, {region + 0x1000, region + 0x1004, 0x4000}), 0xC0000005u);
  EXPECT_EQ(Call(kMmIsAddressValid, {region + 0x1000}), 0u);
  EXPECT_EQ(Call(kMmIsAddressValid, {region}), 1u);
  // Decommitting another page of the same block: both values are written back.
  Write(region, region + 0x2000 + 8);
  Write(region + 4, 4);
  ASSERT_EQ(Call(kNtFreeVirtualMemory, {region, region + 4, 0x4000}), 0u);
  EXPECT_EQ(Read(region), region + 0x2000);
  EXPECT_EQ(Read(region + 4), 0x1000u);
  EXPECT_EQ(Call(kMmIsAddressValid, {region + 0x2000}), 0u);
  // The size pointer alone in the released range.
  Write(base, region);
  EXPECT_EQ(Call(kNtFreeVirtualMemory, {base, region + 4, 0x8000}), 0xC0000005u);
  EXPECT_EQ(Read(base), region);
  EXPECT_EQ(Call(kMmQueryAllocationSize, {region}), 0u);
}

// Another guest thread decommits and commits again the page that holds an
// export's values while this one calls it: each call ends in a status (the
// page is there for all of it, or the call is refused), never in a host fault
// between a check and the read or write it allows.
TEST(MemoryExports, TheValuesPageFreedByAnotherThreadMeanwhile) {
  const uint32_t base = Block(4), size = Block(4);
  const auto reserve = [&](uint32_t type) {
    Write(base, 0);
    Write(size, 0x1000);
    EXPECT_EQ(Call(kNtAllocateVirtualMemory, {base, 0, size, type, 4}), 0u);
    return Read(base);
  };
  const uint32_t values = reserve(0x2000), target = reserve(0x3000);
  const uint32_t target_word = Block(4);
  // The page holds a size of one page at its start and a statistics record's
  // size word after it.
  const uint32_t statistics = values + 0x40;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> cycles{0};
  // Left alone the other thread races the calls, and on a busy machine a
  // case may meet only one of the page's two states (or a page an earlier
  // case wrote). So each case first asks for both: a page committed afresh
  // after the request, held until the export has answered once, then a page
  // taken away and kept away until the export has refused once.
  enum Phase : int { kRace, kHold, kAway };
  std::atomic<int> phase{kRace}, reached{kRace};
  const auto keep = [&](Phase p) {
    reached = p;
    while (!done.load() && phase.load() == p) std::this_thread::yield();
  };
  std::thread freer([&] {
    while (!done.load()) {
      const int wanted = phase.load();
      uint32_t at = values, length = 0x1000;
      kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4);
      Write(values, 0x1000);
      Write(statistics, 36);
      if (wanted == kHold) keep(kHold);
      for (int spin = 0; spin < 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      at = values;
      length = 0x1000;
      kernel::FreeVirtual(at, length, kernel::kMemDecommit);
      if (phase.load() == kAway) keep(kAway);
      ++cycles;
    }
  });
  // Ends the other thread however the test ends.
  struct Stop {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Stop() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } stop{done, freer};
  const auto ask = [&](Phase p) {
    reached = kRace;
    phase = p;
    while (reached.load() != p) std::this_thread::yield();
  };
  while (cycles.load() == 0) std::this_thread::yield();

  constexpr uint32_t kDone = 0, kRefused = 0xC0000005u, kInvalid = 0xC000000Du;
  struct Case {
    const char* name;
    std::function<uint32_t(int)> call;
    uint32_t answered;  // the status when the page was there throughout
    std::vector<uint32_t> refusals;
  };
  const Case cases[] = {
      // Commits and decommits the target page through a size on the page; a
      // size of 0 (the page committed afresh) is refused too.
      {"NtAllocateVirtualMemory and NtFreeVirtualMemory",
       [&](int i) {
         Write(target_word, target);
         return i % 2 == 0 ? Call(kNtAllocateVirtualMemory, {target_word, 0, values, 0x1000, 4})
                           : Call(kNtFreeVirtualMemory, {target_word, values, 0x4000});
       },
       kDone, {kRefused, kInvalid}},
      {"NtProtectVirtualMemory", [&](int) { return Call(kNtProtectVirtualMemory, {base, size, 4, values}); }, kDone,
       {kRefused}},
      {"NtQueryVirtualMemory", [&](int) { return Call(kNtQueryVirtualMemory, {target, values}); }, kDone,
       {kRefused}},
      // The page committed afresh holds a record size of 0.
      {"MmQueryStatistics", [&](int) { return Call(kMmQueryStatistics, {statistics}); }, kDone,
       {kRefused, kInvalid}},
      // A section header with no references. It runs before the loads: a
      // page they counted on keeps its references until the other thread
      // next decommits it.
      {"XeUnloadSection", [&](int) { return Call(kXeUnloadSection, {values}); }, kInvalid, {kRefused}},
      // A section header of an empty section: loaded, then counted.
      {"XeLoadSection", [&](int) { return Call(kXeLoadSection, {values}); }, kDone, {kRefused}},
  };
  for (const Case& c : cases) {
    ask(kHold);
    EXPECT_EQ(c.call(0), c.answered) << c.name << ": the page was there";
    ask(kAway);
    const uint32_t status = c.call(1);
    EXPECT_NE(std::find(c.refusals.begin(), c.refusals.end(), status), c.refusals.end())
        << c.name << ": the page was gone, " << std::hex << status;
    phase = kRace;
    // Racing until both answers came often: the page there and not there.
    uint32_t answered = 0, refused = 0;
    for (int i = 2; i < 2000000 && (answered < 2000 || refused < 2000); ++i) {
      const uint32_t status = c.call(i);
      const bool refusal = std::find(c.refusals.begin(), c.refusals.end(), status) != c.refusals.end();
      ASSERT_TRUE(status == c.answered || refusal) << c.name << " " << std::hex << status;
      (refusal ? refused : answered) += 1;
    }
  }
  done = true;
  freer.join();
  Write(base, values);
  Write(size, 0);
  EXPECT_EQ(Call(kNtFreeVirtualMemory, {base, size, 0x8000}), 0u);
  Write(base, target);
  EXPECT_EQ(Call(kNtFreeVirtualMemory, {base, size, 0x8000}), 0u);
}

// The host's own ways into guest memory while another guest thread
// decommits and commits again the second of two pages (the first stays):
// each copy is whole or refused, a refused copy wrote nothing (not even the
// part on the page that stays), and a page checked under the memory guard
// stays until the guard ends. A copy that touched a page freed after its
// check would fault this thread.
TEST(GuestCopies, WholeOrRefusedWhileAnotherThreadFreesThePage) {
  uint32_t range = 0, length = 0x2000;
  ASSERT_EQ(kernel::AllocateVirtual(range, length, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  const uint32_t second = range + 0x1000, tail = second - 0x20;
  std::vector<uint8_t> pattern(0x20);
  for (uint32_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(0x5A ^ i);
  ASSERT_TRUE(kernel::CopyToGuest(tail, pattern.data(), 0x20));
  const auto tail_is = [&](const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> now(0x20);
    return kernel::CopyFromGuest(now.data(), tail, 0x20) && now == bytes;
  };
  std::atomic<bool> done{false};
  std::atomic<uint32_t> cycles{0};
  std::thread freer([&] {
    while (!done.load()) {
      uint32_t at = second, bytes = 0x1000;
      kernel::FreeVirtual(at, bytes, kernel::kMemDecommit);
      for (int spin = 0; spin < 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      at = second;
      bytes = 0x1000;
      kernel::AllocateVirtual(at, bytes, kernel::kMemCommit, 4);  // zero-filled
      for (int spin = 0; spin < 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      ++cycles;
    }
  });
  while (cycles.load() == 0) std::this_thread::yield();

  // Each case returns whether it was done, after checking what it left.
  constexpr uint8_t kUntouched = 0xEE;
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"CopyFromGuest over both pages",
       [&] {
         std::vector<uint8_t> host(0x40, kUntouched), whole(pattern);
         whole.resize(0x40, 0);
         const bool copied = kernel::CopyFromGuest(host.data(), tail, 0x40);
         EXPECT_EQ(host, copied ? whole : std::vector<uint8_t>(0x40, kUntouched));
         return copied;
       }},
      {"CopyFromGuest inside the second page",
       [&] {
         std::vector<uint8_t> host(0x40, kUntouched);
         const bool copied = kernel::CopyFromGuest(host.data(), second + 0x100, 0x40);
         EXPECT_EQ(host, std::vector<uint8_t>(0x40, copied ? 0 : kUntouched));
         return copied;
       }},
      {"LoadGuestWord",
       [&] {
         uint32_t value = 0xEEEEEEEE;
         const bool copied = kernel::LoadGuestWord(second + 0x10, value);
         EXPECT_EQ(value, copied ? 0u : 0xEEEEEEEEu);
         return copied;
       }},
      // The whole page read under the guard: it cannot go in between.
      {"GuestMemoryGuard",
       [&] {
         const kernel::GuestMemoryGuard guard;
         if (!kernel::IsGuestAddressValid(second)) return false;
         uint32_t sum = 0;
         for (uint32_t at = second; at < second + 0x1000; at += 4) sum |= kernel::ReadGuest32(at);
         EXPECT_EQ(sum, 0u);
         EXPECT_TRUE(kernel::IsGuestAddressValid(second));
         return true;
       }},
      // Last: a whole copy leaves bytes on the second page until it is next decommitted.
      {"CopyToGuest over both pages",
       [&] {
         const std::vector<uint8_t> bytes(0x40, 0xC3);
         const bool copied = kernel::CopyToGuest(tail, bytes.data(), 0x40);
         EXPECT_TRUE(tail_is(copied ? std::vector<uint8_t>(0x20, 0xC3) : pattern));
         EXPECT_TRUE(kernel::CopyToGuest(tail, pattern.data(), 0x20));
         return copied;
       }},
  };
  for (const Case& c : cases) {
    // Until both answers came often: the page there and not there.
    uint32_t whole = 0, refused = 0;
    for (int i = 0; i < 2000000 && (whole < 2000 || refused < 2000); ++i) {
      (c.call() ? whole : refused) += 1;
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(whole, 0u) << c.name;
    EXPECT_GT(refused, 0u) << c.name;
    ASSERT_FALSE(::testing::Test::HasFailure()) << c.name;
  }
  done = true;
  freer.join();
  uint32_t value = 0;
  EXPECT_TRUE(kernel::CopyFromGuest(nullptr, kUnmapped, 0)) << "nothing to copy";
  EXPECT_FALSE(kernel::LoadGuestWord(kUnmapped, value));
  length = 0;
  EXPECT_EQ(kernel::FreeVirtual(range, length, kernel::kMemRelease), 0u);
}

TEST(MemoryExports, FixedAnswers) {
  EXPECT_EQ(Call(kMmLockUnlockBufferPages, {0x1000, 10, 0}), 0u);
  EXPECT_EQ(Call(kMmLockUnlockPhysicalPage, {0x1000, 1}), 0u);
  EXPECT_EQ(Call(kMmPersistContiguousMemory, {0x80100000, 10, 1}), 0u);
  EXPECT_EQ(Call(kMmQueryAddressProtect, {kUnmapped}), 4u);
  EXPECT_EQ(Call(kMmSetAddressProtect, {0x10000, 0x1000, 2}), 0u);
  const uint32_t old = Block(4);
  EXPECT_EQ(Call(kNtProtectVirtualMemory, {kUnmapped, kUnmapped, 2, old}), 0u);
  EXPECT_EQ(Read(old), 4u);
  EXPECT_EQ(Call(kNtProtectVirtualMemory, {0, 0, 2, 0}), 0u);
}

TEST(MemoryExports, Statistics) {
  const uint32_t record = Block(40);
  Write(record, 32);
  Write(record + 4, 0xAAAAAAAA);
  EXPECT_EQ(Call(kMmQueryStatistics, {record}), 0xC000000Du);
  EXPECT_EQ(Read(record + 4), 0xAAAAAAAAu);
  Write(record, 36);
  ASSERT_EQ(Call(kMmQueryStatistics, {record}), 0u);
  EXPECT_EQ(Read(record + 4), 0x4000u);
  EXPECT_LE(Read(record + 8), 0x4000u);
  EXPECT_EQ(Read(record + 12), Read(record + 16));
  EXPECT_EQ(Read(record + 12) % 4096, 0u);
  EXPECT_GT(Read(record + 24), 0u);  // these tests use pool memory
  EXPECT_EQ(Call(kMmQueryStatistics, {kUnmapped}), 0xC0000005u);
}

TEST(MemoryExports, VirtualMemoryWritesBackOnlyOnSuccess) {
  const uint32_t base = Block(4), size = Block(4);
  Write(base, 0);
  Write(size, 0);
  EXPECT_EQ(Call(kNtAllocateVirtualMemory, {base, 0, size, 0x3000, 4}), 0xC000000Du);
  EXPECT_EQ(Read(base), 0u);
  EXPECT_EQ(Read(size), 0u);

  Write(size, 0x2800);
  ASSERT_EQ(Call(kNtAllocateVirtualMemory, {base, 0, size, 0x3000, 4}), 0u);
  const uint32_t region = Read(base);
  EXPECT_EQ(region % 0x10000, 0u);
  EXPECT_GE(Read(size), 0x2800u);
  EXPECT_EQ(Call(kMmIsAddressValid, {region + 0x27FF}), 1u);

  const uint32_t info = Block(28);
  ASSERT_EQ(Call(kNtQueryVirtualMemory, {region + 0x1000, info}), 0u);
  EXPECT_EQ(Read(info + 4), region);  // allocation base
  EXPECT_EQ(Read(info + 16), 0x1000u);  // MEM_COMMIT
  EXPECT_EQ(Call(kNtQueryVirtualMemory, {0x90000000u, info}), 0xC000000Du);

  Write(size, 0);
  ASSERT_EQ(Call(kNtFreeVirtualMemory, {base, size, 0x8000}), 0u);
  EXPECT_EQ(Call(kMmIsAddressValid, {region}), 0u);
  EXPECT_EQ(Call(kNtAllocateVirtualMemory, {kUnmapped, 0, size, 0x3000, 4}), 0xC0000005u);
}

TEST(MemoryExports, SectionsLoadOnFirstReferenceAndCount) {
  kernel::XbeImage image;
  image.bytes.assign(0x3000, 0);
  for (uint32_t i = 0; i < 0x100; ++i) image.bytes[0x2000 + i] = uint8_t(i);
  const kernel::XbeImage* saved = kernel::CurrentXbe;
  kernel::CurrentXbe = &image;

  constexpr uint32_t kSection = 0x30000000;
  const uint32_t header = Block(56);
  Write(header + 4, kSection);
  Write(header + 8, 0x1800);   // virtual size
  Write(header + 12, 0x2000);  // raw address
  Write(header + 16, 0x100);   // raw size
  Write(header + 20, CString("$$XTIMAGE"));
  ASSERT_EQ(Call(kXeLoadSection, {header}), 0u);
  EXPECT_EQ(Read(header + 24), 1u);
  EXPECT_EQ(kernel::LoadGuest8(kSection + 0xFF), 0xFFu);
  EXPECT_EQ(kernel::LoadGuest8(kSection + 0x100), 0u);
  EXPECT_TRUE(kernel::IsGuestRangeValid(kSection, 0x1800));

  Write(kSection + 0x400, 0x12345678);  // the game's own data survives a second load
  ASSERT_EQ(Call(kXeLoadSection, {header}), 0u);
  EXPECT_EQ(Read(header + 24), 2u);
  EXPECT_EQ(Read(kSection + 0x400), 0x12345678u);
  EXPECT_EQ(Call(kXeUnloadSection, {header}), 0u);
  EXPECT_EQ(Call(kXeUnloadSection, {header}), 0u);
  EXPECT_EQ(Call(kXeUnloadSection, {header}), 0xC000000Du);
  EXPECT_EQ(Read(kSection + 0x400), 0x12345678u);  // stays committed with its contents

  // Raw data beyond the file (also by a sum that wraps) is not copied.
  const uint32_t damaged = Block(56);
  Write(damaged + 4, kSection + 0x10000);
  Write(damaged + 8, 0x100);
  Write(damaged + 12, 0xFFFFFF00);
  Write(damaged + 16, 0x200);
  ASSERT_EQ(Call(kXeLoadSection, {damaged}), 0u);
  EXPECT_EQ(Read(kSection + 0x10000), 0u);
  EXPECT_EQ(Call(kXeLoadSection, {kUnmapped}), 0xC0000005u);
  kernel::CurrentXbe = saved;
}

// An image whose bytes from 0x1000 on are the raw data of a section, made
// current for the life of the object, and section headers that use it.
class SectionImage {
 public:
  static constexpr uint32_t kRawAddress = 0x1000;
  explicit SectionImage(uint32_t raw_size) : saved_(kernel::CurrentXbe) {
    image_.bytes.resize(kRawAddress + raw_size);
    for (uint32_t i = 0; i < raw_size; ++i) image_.bytes[kRawAddress + i] = uint8_t(1 + i % 251);
    kernel::CurrentXbe = &image_;
  }
  ~SectionImage() { kernel::CurrentXbe = saved_; }
  const uint8_t* Raw() const { return image_.bytes.data() + kRawAddress; }
  // A header of a section of `size` bytes at `address` whose first
  // `raw_size` come from the image, with no references.
  static uint32_t Header(uint32_t address, uint32_t size, uint32_t raw_size) {
    const uint32_t header = Block(56);
    Write(header + 4, address);
    Write(header + 8, size);
    Write(header + 12, kRawAddress);
    Write(header + 16, raw_size);
    Write(header + 20, CString("$$XSECTION"));
    return header;
  }

 private:
  kernel::XbeImage image_;
  const kernel::XbeImage* saved_;
};

// An 8 MB section on fresh pages, loaded three times, beside a thread that
// holds guest memory every 10 ms as the mixer does: the load fills the
// section under short holds, so the mixer never waits for the whole fill
// (under the exclusive lock it waited 189-401 ms, the whole load).
TEST(MemoryExports, ALargeSectionLoadNeverStallsTheMixer) {
  constexpr uint32_t kSection = 0x38000000, kSize = 8u << 20, kRawSize = 6u << 20;
  const SectionImage image(kRawSize);
  const uint32_t header = SectionImage::Header(kSection, kSize, kRawSize);
  support::MemoryHoldProbe mixer(Block(4));
  for (int load = 0; load < 3; ++load) {
    ASSERT_EQ(Call(kXeLoadSection, {header}), 0u);
    EXPECT_EQ(Read(header + 24), 1u);
    EXPECT_EQ(std::memcmp(kernel::GuestBase + kSection, image.Raw(), kRawSize), 0) << "the raw data";
    const std::vector<uint8_t> zeros(kSize - kRawSize, 0);
    EXPECT_EQ(std::memcmp(kernel::GuestBase + kSection + kRawSize, zeros.data(), zeros.size()), 0) << "the rest";
    ASSERT_EQ(Call(kXeUnloadSection, {header}), 0u);
    kernel::DecommitGuestRange(kSection, kSize);  // fresh pages for the next load
  }
  mixer.Stop();
  EXPECT_LT(mixer.LongestWaitMs(), 30.0) << "over " << mixer.Passes() << " passes";
}

// A second thread loads a section while the first still fills it: it
// returns once the section is filled, counted twice. Rounds until the
// second came while the last byte was not yet written.
TEST(MemoryExports, ASecondLoadReturnsOnceTheSectionIsFilled) {
  constexpr uint32_t kSection = 0x38000000, kSize = 8u << 20;
  const SectionImage image(kSize);
  const uint32_t header = SectionImage::Header(kSection, kSize, kSize);
  const uint8_t last = image.Raw()[kSize - 1];
  bool came_during_the_fill = false;
  for (int round = 0; round < 20 && !came_during_the_fill; ++round) {
    Write(header + 24, 0);
    std::atomic<uint32_t> first_status{~0u};
    std::thread first([&] { first_status = Call(kXeLoadSection, {header}); });
    for (int spin = 0; spin < 50000000 && Read(header + 24) == 0; ++spin) std::this_thread::yield();
    came_during_the_fill = kernel::LoadGuest8(kSection + kSize - 1) != last;
    EXPECT_EQ(Call(kXeLoadSection, {header}), 0u);
    EXPECT_EQ(kernel::LoadGuest8(kSection + kSize - 1), last) << "returned before the section was filled";
    first.join();
    EXPECT_EQ(first_status.load(), 0u);
    EXPECT_EQ(Read(header + 24), 2u);
    kernel::DecommitGuestRange(kSection, kSize);
  }
  EXPECT_TRUE(came_during_the_fill) << "the second load never came while the first filled";
}

// Two threads load and unload one loaded section at once, each one load and
// two unloads a round, from a count of two per round: every call succeeds
// and the count ends at 0 (counted down under a shared hold, two unloads at
// once lost references).
TEST(MemoryExports, LoadsAndUnloadsFromTwoThreadsKeepEveryReference) {
  constexpr uint32_t kSection = 0x3C000000, kRounds = 100000;
  const SectionImage image(0x100);
  const uint32_t header = SectionImage::Header(kSection, 0x1000, 0x100);
  ASSERT_EQ(Call(kXeLoadSection, {header}), 0u);
  Write(header + 24, 2 * kRounds);
  std::atomic<uint32_t> failed{0};
  const auto rounds = [&] {
    for (uint32_t i = 0; i < kRounds; ++i)
      for (const uint32_t ordinal : {kXeLoadSection, kXeUnloadSection, kXeUnloadSection})
        if (Call(ordinal, {header}) != 0) failed.fetch_add(1);
  };
  std::thread other(rounds);
  rounds();
  other.join();
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(Read(header + 24), 0u) << "references lost";
  EXPECT_EQ(Call(kXeUnloadSection, {header}), 0xC000000Du);
  kernel::DecommitGuestRange(kSection, 0x1000);
}

}  // namespace
