// Guest memory: the space's layout, the views, the four allocators and the
// failure paths. Every test gives back what it allocates, so each starts from
// the regions as boot leaves them (image and test stack only).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/memory.h"
#include "kernel/memory_state.h"
#include "tests/runtime/guest_environment.h"
#include "tests/support/memory_hold_probe.h"
#include "tests/support/text_count.h"

namespace {

using namespace kernel;

MEMORY_BASIC_INFORMATION HostInfo(uint64_t guest_offset) {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(GuestBase + guest_offset, &info, sizeof info);
  return info;
}

// Whether the flag is set within about `ms` milliseconds.
bool Within(const std::atomic<bool>& flag, int ms) {
  for (int i = 0; i < ms && !flag.load(); ++i) Sleep(1);
  return flag.load();
}

// A thread that takes the memory lock one way, says when it has it, and
// holds it until told to let go (at the latest when it is destroyed).
class LockHolder {
 public:
  enum Way { kShared, kExclusive };
  explicit LockHolder(Way way) : way_(way), thread_([this] { Run(); }) {}
  ~LockHolder() {
    Release();
    thread_.join();
  }
  bool In(int ms) const { return Within(in_, ms); }
  void Release() { release_.store(true); }

 private:
  void Run() {
    way_ == kShared ? MemoryLock().lock_shared() : MemoryLock().lock();
    in_.store(true);
    while (!release_.load()) Sleep(1);
    way_ == kShared ? MemoryLock().unlock_shared() : MemoryLock().unlock();
  }
  const Way way_;
  std::atomic<bool> in_{false}, release_{false};
  std::thread thread_;  // last: started once the flags exist
};

TEST(GuestSpace, LayoutOfReservationsViewsAndGuard) {
  struct Case {
    uint64_t offset;
    DWORD state;
    DWORD type;  // 0: not checked
  } cases[] = {
      {0x00000000, MEM_RESERVE, MEM_PRIVATE},
      {0x80000000, MEM_COMMIT, MEM_MAPPED},
      {0x83FFF000, MEM_COMMIT, MEM_MAPPED},
      {0x84000000, MEM_RESERVE, MEM_PRIVATE},
      {0xEFFFF000, MEM_RESERVE, MEM_PRIVATE},
      {0xF0000000, MEM_COMMIT, MEM_MAPPED},
      {0xF4000000, MEM_RESERVE, MEM_PRIVATE},
      {0xFFFFF000, MEM_RESERVE, MEM_PRIVATE},
      // The guard: a guest address plus a length past 4 GB faults here.
      {0x100000000, MEM_RESERVE, MEM_PRIVATE},
      {0x1FFFFF000, MEM_RESERVE, MEM_PRIVATE},
  };
  for (const Case& c : cases) {
    const MEMORY_BASIC_INFORMATION info = HostInfo(c.offset);
    EXPECT_EQ(info.State, c.state) << std::hex << c.offset;
    EXPECT_EQ(info.Type, c.type) << std::hex << c.offset;
  }
  EXPECT_EQ(HostInfo(0x100000000).AllocationBase, GuestBase + 0x100000000);
  EXPECT_EQ(HostInfo(0x100000000).RegionSize, 0x100000000u);
  EXPECT_TRUE(ReserveGuestSpace()) << "a second call keeps the space";
  EXPECT_EQ(HostInfo(0).AllocationBase, GuestBase);
}

TEST(GuestSpace, PhysicalMemoryIsOneSectionSeenTwice) {
  volatile uint32_t* low = reinterpret_cast<uint32_t*>(GuestBase + 0x80081234);
  volatile uint32_t* high = reinterpret_cast<uint32_t*>(GuestBase + 0xF0081234);
  *low = 0xA5A5F00D;
  EXPECT_EQ(*high, 0xA5A5F00Du);
  *high = 0;
  EXPECT_EQ(*low, 0u);
}

TEST(GuestSpace, AddressConversions) {
  struct Case {
    uint32_t in, to_physical, to_virtual;
  } cases[] = {
      {0x80001234, 0x1234, 0x80001234},   {0xF0001234, 0x1234, 0xF0001234},
      {0x03FFFFFF, 0x03FFFFFF, 0x83FFFFFF}, {0x04000000, 0x04000000, 0x04000000},
      {0x00000000, 0x00000000, 0x80000000}, {0x84000000, 0x84000000, 0x84000000},
      {0xF3FFFFFF, 0x03FFFFFF, 0xF3FFFFFF}, {0xF4000000, 0xF4000000, 0xF4000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VirtualToPhysical(c.in), c.to_physical) << std::hex << c.in;
    EXPECT_EQ(PhysicalToVirtual(c.in), c.to_virtual) << std::hex << c.in;
  }
}

TEST(GuestSpace, ValidityAndCommits) {
  EXPECT_TRUE(IsGuestAddressValid(0x80000000));
  EXPECT_TRUE(IsGuestAddressValid(0xF3FFFFFF));
  EXPECT_TRUE(IsGuestAddressValid(test::kImageBase));
  EXPECT_FALSE(IsGuestAddressValid(0x84000000));
  EXPECT_FALSE(IsGuestAddressValid(0x00000000));

  EXPECT_TRUE(CommitGuestRange(0x60000FFF, 2));  // two pages
  EXPECT_TRUE(IsGuestAddressValid(0x60000000));
  EXPECT_TRUE(IsGuestAddressValid(0x60001FFF));
  EXPECT_FALSE(IsGuestAddressValid(0x60002000));
  DecommitGuestRange(0x60000000, 0x2000);
  EXPECT_FALSE(IsGuestAddressValid(0x60001000));
  EXPECT_EQ(HostInfo(0x60000000).State, DWORD(MEM_RESERVE));

  EXPECT_TRUE(CommitGuestRange(0x80000000, 0x100000)) << "the views are always present";
  EXPECT_TRUE(CommitGuestRange(0x60000000, 0));
  // A range that runs from reserved memory into a view, or past 4 GB, cannot be committed.
  EXPECT_FALSE(CommitGuestRange(0x7FFFF000, 0x2000));
  EXPECT_FALSE(CommitGuestRange(0xFFFFF000, 0x2000));
  EXPECT_FALSE(IsGuestAddressValid(0x7FFFF000));
}

TEST(Contiguous, TopDownPlacementRangesAndStatistics) {
  const MemoryStatisticsRecord before = MemoryStatistics();
  const uint32_t a = AllocateContiguous(1, 0, 0xFFFFFFFF, 0);
  EXPECT_EQ(a, 0x83FFF000u);
  EXPECT_EQ(AllocationSize(a), 0x1000u);
  const MemoryStatisticsRecord after = MemoryStatistics();
  EXPECT_EQ(after.total_pages, 0x4000u);
  EXPECT_EQ(after.contiguous_pages, before.contiguous_pages + 1);
  EXPECT_EQ(after.available_pages, before.available_pages - 1);

  const uint32_t b = AllocateContiguous(0x3000, 0x1000000, 0x1FFFFFF, 0x10000);
  EXPECT_GE(b, 0x81000000u);
  EXPECT_LE(b + 0x3000 - 1, 0x81FFFFFFu);
  EXPECT_EQ(b % 0x10000, 0u);

  std::memset(GuestBase + a, 0xCC, 0x1000);
  FreeContiguous(a + 0x10);  // not a block start: ignored
  EXPECT_EQ(AllocationSize(a), 0x1000u);
  FreeContiguous(a);
  FreeContiguous(b);
  EXPECT_EQ(MemoryStatistics().contiguous_pages, before.contiguous_pages);
  const uint32_t again = AllocateContiguous(16, 0, 0xFFFFFFFF, 0);
  EXPECT_EQ(again, a);
  EXPECT_EQ(GuestBase[again + 0xFFF], 0) << "blocks are zero-filled";
  FreeContiguous(again);

  EXPECT_EQ(AllocateContiguous(0x5000000, 0, 0xFFFFFFFF, 0), 0u) << "larger than physical memory";
}

TEST(Pool, FirstFitAlignmentAndMergingFrees) {
  const uint32_t a = AllocatePool(0, 0);
  const uint32_t b = AllocatePool(1, 0);
  EXPECT_EQ(a, 0xB0000000u);
  EXPECT_EQ(b, 0xB0000010u);
  const uint32_t c = AllocatePool(0x20, 0x100);
  EXPECT_EQ(c, 0xB0000100u);
  EXPECT_EQ(AllocationSize(c), 0x20u);
  EXPECT_TRUE(IsGuestAddressValid(c));
  for (const uint32_t order : {0u, 1u}) {
    const uint32_t x = AllocatePool(16, 0), y = AllocatePool(16, 0);
    FreePool(order ? y : x);
    FreePool(order ? x : y);
  }
  FreePool(c);
  FreePool(b);
  FreePool(a);
  const MemoryShared hold;
  ASSERT_EQ(Regions().pool.free.size(), 1u) << "adjacent frees merge into one range";
  EXPECT_EQ(Regions().pool.free.begin()->first, 0xB0000000u);
  EXPECT_EQ(Regions().pool.free.begin()->second, 0x10000000u);
}

TEST(KernelStack, GuardBelowStaysUncommitted) {
  const uint32_t top = AllocateKernelStack(0x4000);
  EXPECT_EQ(top, 0xD0020000u);
  EXPECT_FALSE(IsGuestAddressValid(0xD0000000));
  EXPECT_FALSE(IsGuestAddressValid(0xD000FFFF));
  EXPECT_TRUE(IsGuestAddressValid(0xD0010000));
  EXPECT_TRUE(IsGuestAddressValid(top - 4));
  EXPECT_EQ(AllocateKernelStack(0x10001), 0xD0050000u) << "64 KB granularity plus the guard";
  FreeKernelStack(0xD0050000);
  FreeKernelStack(top + 0x1000);  // unknown top: nothing happens
  EXPECT_TRUE(IsGuestAddressValid(top - 4));
  FreeKernelStack(top);
  EXPECT_FALSE(IsGuestAddressValid(top - 4));
  EXPECT_EQ(AllocateKernelStack(0x4000), top) << "the block returned to the free map";
  FreeKernelStack(top);
}

TEST(Virtual, ReserveCommitWriteBack) {
  struct Case {
    const char* name;
    uint32_t base, size, type;
    uint32_t status, out_base, out_size;
  } cases[] = {
      {"top-down", 0, 1, kMemReserve | kMemCommit | kMemTopDown, kStatusSuccess, 0x7FFD0000, 0x10000},
      {"commit alone reserves at base 0", 0, 0x12345, kMemCommit | kMemTopDown, kStatusSuccess, 0x7FFC0000, 0x20000},
      {"fixed base", 0x20001234, 0x10000, kMemReserve, kStatusSuccess, 0x20000000, 0x20000},
      {"zero size", 0, 0, kMemReserve, kStatusInvalidParameter, 0, 0},
      {"inside the image", test::kImageBase + 0x10000, 0x1000, kMemReserve, kStatusConflictingAddresses,
       test::kImageBase + 0x10000, 0x1000},
      {"below the region", 0x1000, 0x1000, kMemReserve, kStatusConflictingAddresses, 0x1000, 0x1000},
      {"commit without reservation", 0x30000000, 0x1000, kMemCommit, kStatusInvalidPageProtection, 0x30000000,
       0x1000},
  };
  for (const Case& c : cases) {
    uint32_t base = c.base, size = c.size;
    EXPECT_EQ(AllocateVirtual(base, size, c.type, 4), c.status) << c.name;
    EXPECT_EQ(base, c.out_base) << c.name;
    EXPECT_EQ(size, c.out_size) << c.name;
    if (c.status == kStatusSuccess) {
      uint32_t free_size = 0;
      EXPECT_EQ(FreeVirtual(base, free_size, kMemRelease), kStatusSuccess) << c.name;
    }
  }
  // Bottom-up: the first 64 KB-aligned gap above the image.
  uint32_t base = 0, size = 1;
  ASSERT_EQ(AllocateVirtual(base, size, kMemReserve | kMemCommit, 4), kStatusSuccess);
  EXPECT_EQ(base, test::kImageBase + test::kImageSize);
  EXPECT_EQ(size, 0x10000u);
  EXPECT_TRUE(IsGuestAddressValid(base + 0xFFFF));
  uint32_t zero = 0;
  EXPECT_EQ(FreeVirtual(base, zero, kMemRelease), kStatusSuccess);
}

TEST(Virtual, CommitDecommitReleaseAndQuery) {
  uint32_t base = 0x20000000, size = 0x40000;
  ASSERT_EQ(AllocateVirtual(base, size, kMemReserve, 4), kStatusSuccess);
  uint32_t commit_base = 0x20011800, commit_size = 0x1000;
  ASSERT_EQ(AllocateVirtual(commit_base, commit_size, kMemCommit, 4), kStatusSuccess);
  EXPECT_EQ(commit_base, 0x20011000u);
  EXPECT_EQ(commit_size, 0x2000u);
  uint32_t past_end = 0x2003F000, past_size = 0x2000;
  EXPECT_EQ(AllocateVirtual(past_end, past_size, kMemCommit, 4), kStatusConflictingAddresses);

  VirtualInfo info;
  ASSERT_TRUE(QueryVirtual(0x20011234, info));
  EXPECT_EQ(info.base_address, 0x20011000u);
  EXPECT_EQ(info.allocation_base, 0x20000000u);
  EXPECT_EQ(info.region_size, 0x2000u);
  EXPECT_EQ(info.state, kMemCommit);
  EXPECT_EQ(info.protect, 4u);
  EXPECT_EQ(info.type, kMemPrivate);
  ASSERT_TRUE(QueryVirtual(0x20013000, info));
  EXPECT_EQ(info.state, kMemReserve);
  EXPECT_EQ(info.protect, 0u);
  EXPECT_EQ(info.region_size, 0x2D000u) << "up to the reservation's end";
  ASSERT_TRUE(QueryVirtual(0x20040000, info));
  EXPECT_EQ(info.state, kMemFree);
  EXPECT_EQ(info.protect, kPageNoAccess);
  EXPECT_FALSE(QueryVirtual(0x7FFE0000, info));
  EXPECT_EQ(info.state, kMemFree);
  EXPECT_EQ(AllocationSize(0x20030000), 0x10000u);

  uint32_t decommit_base = 0x20012000, decommit_size = 0x100;
  EXPECT_EQ(FreeVirtual(decommit_base, decommit_size, kMemDecommit), kStatusSuccess);
  EXPECT_EQ(decommit_size, 0x1000u);
  EXPECT_FALSE(IsGuestAddressValid(0x20012000));
  EXPECT_TRUE(IsGuestAddressValid(0x20011000));
  uint32_t beyond = 0x2003F000, beyond_size = 0x3000;
  EXPECT_EQ(FreeVirtual(beyond, beyond_size, kMemDecommit), kStatusConflictingAddresses);
  uint32_t nowhere = 0x30000000, nowhere_size = 0;
  EXPECT_EQ(FreeVirtual(nowhere, nowhere_size, kMemRelease), kStatusFreeVmNotAtBase);

  // Releasing from the middle frees the whole reservation.
  uint32_t middle = 0x20025000, any_size = 0x10;
  EXPECT_EQ(FreeVirtual(middle, any_size, kMemRelease), kStatusSuccess);
  EXPECT_EQ(middle, 0x20000000u);
  EXPECT_EQ(any_size, 0x40000u);
  EXPECT_FALSE(IsGuestAddressValid(0x20011000));
  ASSERT_TRUE(QueryVirtual(0x20000000, info));
  EXPECT_EQ(info.state, kMemFree);
}

TEST(Virtual, StatisticsCountCommittedPages) {
  const MemoryStatisticsRecord before = MemoryStatistics();
  uint32_t base = 0, size = 0x3000;
  ASSERT_EQ(AllocateVirtual(base, size, kMemReserve, 4), kStatusSuccess);
  uint32_t commit = base, commit_size = 0x3000;
  ASSERT_EQ(AllocateVirtual(commit, commit_size, kMemCommit, 4), kStatusSuccess);
  EXPECT_EQ(MemoryStatistics().committed_virtual_pages, before.committed_virtual_pages + 3);
  uint32_t zero = 0;
  FreeVirtual(base, zero, kMemRelease);
  EXPECT_EQ(MemoryStatistics().committed_virtual_pages, before.committed_virtual_pages);
}

// Child: with the host reservations under the allocators gone, commits fail
// and every allocator reports failure instead of handing out the block.
TEST(MemoryChild, DISABLED_FailedCommitsFailTheAllocation) {
  VirtualFree(GuestBase + 0x84000000, 0, MEM_RELEASE);
  VirtualFree(GuestBase, 0, MEM_RELEASE);
  EXPECT_EQ(AllocatePool(16, 0), 0u);
  EXPECT_EQ(AllocatePool(16, 0), 0u) << "the first block went back to the free map";
  EXPECT_EQ(AllocateKernelStack(0x4000), 0u);
  uint32_t base = 0, size = 0x1000;
  EXPECT_EQ(AllocateVirtual(base, size, kMemReserve | kMemCommit, 4), kStatusNoMemory);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(size, 0x1000u);
  VirtualInfo info;
  QueryVirtual(test::kImageBase + test::kImageSize, info);
  EXPECT_EQ(info.state, kMemFree) << "the reservation made by the failed call is undone";
  const MemoryShared hold;
  EXPECT_TRUE(Regions().pool.allocated.empty());
  EXPECT_TRUE(Regions().stacks.allocated.empty());
  std::printf("child done\n");
}

TEST(Memory, FailedCommitIsAFailedAllocation) {
  const test::ChildResult child = test::RunChild("MemoryChild.DISABLED_FailedCommitsFailTheAllocation");
  EXPECT_NE(child.output.find("child done"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  EXPECT_NE(child.log.find("error: memory: commit B0000000+1000 failed"), std::string::npos) << child.log;
  EXPECT_NE(child.log.find("error: memory: commit D0010000+10000 failed"), std::string::npos) << child.log;
}

// Holds that only touch pages run side by side; a free of pages waits for
// every hold, and a hold that nests on its thread while that free waits
// goes on (taking the lock again there would wait behind the free for ever).
TEST(Holds, SharedBesideEachOtherAndAFreeWaitsForThem) {
  uint32_t base = 0, size = 0x10000;
  ASSERT_EQ(AllocateVirtual(base, size, kMemReserve | kMemCommit, 4), kStatusSuccess);
  std::atomic<bool> other_held{false}, freed{false};
  std::thread other, decommit;
  {
    const GuestMemoryGuard hold;
    other = std::thread([&] {
      const GuestMemoryGuard its_hold;
      uint32_t word = 0;
      other_held.store(CopyFromGuest(&word, base, 4));
    });
    EXPECT_TRUE(Within(other_held, 5000)) << "a second hold waited for the first";
    decommit = std::thread([&] {
      uint32_t first = base, length = 0x1000;
      FreeVirtual(first, length, kMemDecommit);
      freed.store(true);
    });
    EXPECT_FALSE(Within(freed, 200)) << "the free did not wait for the hold";
    {
      const GuestMemoryGuard nested;  // while the free waits
      uint32_t word = 1;
      EXPECT_TRUE(CopyToGuest(base, &word, 4));
      EXPECT_TRUE(StoreGuestWord(base + 4, 2));
    }
    EXPECT_TRUE(IsGuestAddressValid(base)) << "the page went while it was held";
  }
  other.join();
  decommit.join();
  EXPECT_TRUE(freed.load());
  EXPECT_FALSE(IsGuestAddressValid(base));
  uint32_t zero = 0;
  FreeVirtual(base, zero, kMemRelease);
}

// A free (or commit, or map change) that waits for the shared holds in lets
// new ones in meanwhile; only one that runs keeps them out. A slim
// reader/writer lock of the host queues a new shared taker behind a waiting
// exclusive one: one long hold plus a queued free then stops every hold.
TEST(Holds, AWaitingFreeLetsNewHoldsInARunningOneKeepsThemOut) {
  auto long_hold = std::make_unique<LockHolder>(LockHolder::kShared);
  ASSERT_TRUE(long_hold->In(5000));
  LockHolder freeing(LockHolder::kExclusive);
  for (int i = 0; i < 5000 && ExclusiveTakersWaiting() == 0; ++i) Sleep(1);
  ASSERT_EQ(ExclusiveTakersWaiting(), 1u);
  Sleep(50);  // asleep in the lock by now
  auto newcomer = std::make_unique<LockHolder>(LockHolder::kShared);
  const bool admitted = newcomer->In(5000);
  EXPECT_FALSE(freeing.In(0)) << "the free ran beside shared holds";
  if (!admitted) {
    freeing.Release();  // lets the queue behind the long hold run out
    long_hold.reset();
    FAIL() << "a new shared hold waited behind a free that waits";
  }
  newcomer.reset();
  EXPECT_FALSE(freeing.In(100)) << "the free ran beside the long hold";
  long_hold.reset();
  ASSERT_TRUE(freeing.In(5000)) << "the free never ran once the holds were out";
  EXPECT_EQ(ExclusiveTakersWaiting(), 0u);
  {
    LockHolder shut_out(LockHolder::kShared);
    EXPECT_FALSE(shut_out.In(200)) << "a shared hold ran beside a running free";
    freeing.Release();
    EXPECT_TRUE(shut_out.In(5000)) << "the end of the free did not let the hold in";
  }
}

// A thread that takes hold after hold with no gap (a copy in pieces) does
// not keep frees out: the last hold out hands the lock over to the free
// that waits, which a new hold then waits for.
TEST(Holds, HoldsTakenBackToBackLetFreesIn) {
  std::atomic<bool> done{false}, frees_done{false};
  std::atomic<uint32_t> holds{0};
  const auto copy_in_pieces = [&] {
    std::vector<uint8_t> piece(0x20000);
    while (!done.load()) {
      const GuestMemoryGuard hold;
      std::memcpy(piece.data(), GuestBase + test::kImageBase, piece.size());
      holds.fetch_add(1);
    }
  };
  std::thread pieces(copy_in_pieces), more_pieces(copy_in_pieces);
  while (holds.load() == 0) std::this_thread::yield();
  std::thread frees([&] {
    for (int i = 0; i < 100; ++i) {
      const MemoryExclusive lock(MemoryLock());
    }
    frees_done.store(true);
  });
  EXPECT_TRUE(Within(frees_done, 10000)) << "100 frees beside holds taken back to back";
  done.store(true);
  frees.join();
  pieces.join();
  more_pieces.join();
}

// Child: the ways one thread's holds nest. Each step takes or drops a hold
// of this thread, then asks another thread for the lock the other way: the
// answer shows how this thread holds it now.
TEST(HoldsChild, DISABLED_NestingAndLapses) {
  MemoryLockType& lock = MemoryLock();
  // Whether another thread gets the lock `way` while this one holds it; the
  // other thread is let go (and joined) once this one has dropped its holds.
  std::vector<std::unique_ptr<LockHolder>> others;
  const auto other_gets = [&](LockHolder::Way way) {
    others.push_back(std::make_unique<LockHolder>(way));
    const bool in = others.back()->In(200);
    if (in) others.pop_back();
    return in;
  };
  const auto let_others_in = [&] {
    for (auto& other : others) EXPECT_TRUE(other->In(5000));
    others.clear();
  };
  // Exclusive twice: still exclusive after one end.
  lock.lock();
  lock.lock();
  lock.unlock();
  EXPECT_FALSE(other_gets(LockHolder::kShared)) << "one end of two ended a nested exclusive hold";
  lock.unlock();
  let_others_in();
  // A shared hold inside an exclusive one takes nothing, and is held once
  // the exclusive hold ends; nested shared holds end with the last.
  lock.lock();
  lock.lock_shared();
  EXPECT_FALSE(other_gets(LockHolder::kShared)) << "a shared hold inside the exclusive one ended it";
  lock.unlock();
  let_others_in();
  lock.lock_shared();
  EXPECT_TRUE(other_gets(LockHolder::kShared));
  lock.unlock_shared();
  EXPECT_FALSE(other_gets(LockHolder::kExclusive)) << "the shared hold left after the exclusive one is held";
  lock.unlock_shared();
  let_others_in();
  // A shared hold lapses while its thread goes exclusive, and is back (and
  // shared again) after; each lapse is an error, counted.
  for (int lapse = 0; lapse < 10; ++lapse) {
    lock.lock_shared();
    lock.lock();
    if (lapse == 0) {
      EXPECT_FALSE(other_gets(LockHolder::kShared)) << "exclusive over a lapsed hold";
    }
    lock.unlock();
    let_others_in();
    if (lapse == 0) {
      EXPECT_FALSE(other_gets(LockHolder::kExclusive)) << "the lapsed hold is back";
    }
    lock.unlock_shared();
    let_others_in();
  }
  std::printf("child done\n");
}

TEST(Holds, NestingAndLapsesWithACountedErrorLine) {
  const test::ChildResult child = test::RunChild("HoldsChild.DISABLED_NestingAndLapses");
  EXPECT_NE(child.output.find("child done"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  EXPECT_EQ(Count(child.log, "error: memory: a thread holding guest pages takes them away"), 8u)
      << "ten lapses, eight lines\n" << child.log;
}

// Many threads hold shared, nested now and then; two take it exclusively,
// nested now and then, while one holds shared for a millisecond at a time so
// that the exclusive takers often wait. No shared hold runs beside an
// exclusive one, no two exclusive ones run together, and every thread ends
// (a lost wake-up would leave one asleep). Bounded by rounds.
TEST(Holds, ManyHoldsAndFreesKeepTheirExclusionAndAllEnd) {
  constexpr int kReaders = 6, kWriters = 2, kReads = 20000, kWrites = 2000, kLongReads = 100;
  MemoryLockType& lock = MemoryLock();
  std::atomic<int> shared_in{0}, exclusive_in{0}, shared_beside_exclusive{0}, exclusive_beside_other{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  // `rounds` holds one way, every `nest_every`th of them taken twice.
  const auto holds = [&](bool exclusive, int rounds, int nest_every, int offset) {
    for (int i = 0; i < rounds; ++i) {
      const int depth = (i + offset) % nest_every == 0 ? 2 : 1;
      for (int d = 0; d < depth; ++d) exclusive ? lock.lock() : lock.lock_shared();
      (exclusive ? exclusive_in : shared_in).fetch_add(1);
      if (exclusive ? exclusive_in.load() != 1 || shared_in.load() != 0 : exclusive_in.load() != 0)
        (exclusive ? exclusive_beside_other : shared_beside_exclusive).fetch_add(1);
      for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      (exclusive ? exclusive_in : shared_in).fetch_sub(1);
      for (int d = 0; d < depth; ++d) exclusive ? lock.unlock() : lock.unlock_shared();
    }
    ended.fetch_add(1);
  };
  for (int r = 0; r < kReaders; ++r) threads.emplace_back(holds, false, kReads, 3, r);
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(holds, true, kWrites, 2, w);
  threads.emplace_back([&] {
    for (int i = 0; i < kLongReads; ++i) {
      const GuestMemoryGuard hold;
      Sleep(1);
    }
    ended.fetch_add(1);
  });
  const int all = int(threads.size());
  for (int ms = 0; ms < 120000 && ended.load() < all; ms += 10) Sleep(10);
  if (ended.load() < all) {
    ADD_FAILURE() << all - ended.load() << " threads never ended: a lost wake-up";
    std::fflush(stdout);
    std::_Exit(1);  // they hold or wait for the lock every later test needs
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared_beside_exclusive.load(), 0);
  EXPECT_EQ(exclusive_beside_other.load(), 0);
  EXPECT_EQ(ExclusiveTakersWaiting(), 0u);
}

// As the game does it: one thread holds guest memory for
// 40 ms every 60 ms while another frees a pool block every millisecond. The
// mixer (a short hold every 10 ms) never waits for the long hold: the free
// queued behind it lets the mixer's hold in.
TEST(Holds, AFreeQueuedBehindALongHoldNeverStallsTheMixer) {
  support::MemoryHoldProbe mixer(test::kImageBase);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> frees{0};
  std::thread frees_thread([&] {
    while (!done.load()) {
      FreePool(AllocatePool(64, 0));
      frees.fetch_add(1);
      Sleep(1);
    }
  });
  for (int round = 0; round < 6; ++round) {
    {
      const GuestMemoryGuard long_hold;
      Sleep(40);
    }
    Sleep(20);
  }
  done.store(true);
  frees_thread.join();
  mixer.Stop();
  EXPECT_GT(frees.load(), 0u);
  EXPECT_LT(mixer.LongestWaitMs(), 30.0) << "over " << mixer.Passes() << " passes";
}

// 16 and 32 MB blocks of one allocator (the zeroing of which touches every
// fresh page) beside a thread that takes guest memory every 10 ms as the
// mixer does; its longest wait is printed.
void LargeBlocksBesideTheMixer(uint32_t (*allocate)(uint32_t size), void (*free)(uint32_t block)) {
  support::MemoryHoldProbe mixer(test::kImageBase);
  uint32_t blocks[2] = {};
  for (const uint32_t size : {16u << 20, 32u << 20}) {
    const uint32_t block = blocks[size >> 25] = allocate(size);
    ASSERT_NE(block, 0u) << size;
    EXPECT_EQ(ReadGuest32(block + size - 4), 0u) << "the block is zeroed";
    std::memset(GuestBase + block, 0xA5, size);  // the next blocks there must be zeroed again
  }
  for (const uint32_t block : blocks) free(block);
  for (const uint32_t size : {32u << 20, 16u << 20}) {
    const uint32_t block = allocate(size);
    ASSERT_NE(block, 0u) << size;
    EXPECT_EQ(ReadGuest32(block), 0u);
    EXPECT_EQ(ReadGuest32(block + size - 4), 0u);
    free(block);
  }
  Sleep(30);  // a pass or two more
  mixer.Stop();
  std::printf("longest wait %.1f ms over %u passes\n", mixer.LongestWaitMs(), mixer.Passes());
}

// Children: a fresh process, whose physical memory (or pool) no block has
// touched yet.
TEST(MemoryChild, DISABLED_LargeContiguousBlocksBesideTheMixer) {
  LargeBlocksBesideTheMixer([](uint32_t size) { return AllocateContiguous(size, 0, 0xFFFFFFFF, 0); }, FreeContiguous);
}
TEST(MemoryChild, DISABLED_LargePoolBlocksBesideTheMixer) {
  LargeBlocksBesideTheMixer([](uint32_t size) { return AllocatePool(size, 16); }, FreePool);
}

// The mixer's output keeps 30-40 ms queued: its hold of guest memory never
// waits 30 ms for an allocation (zeroing a fresh 32 MB contiguous block under
// the lock kept it waiting 100-340 ms).
TEST(Memory, LargeBlocksNeverStallTheMixer) {
  for (const char* child : {"MemoryChild.DISABLED_LargeContiguousBlocksBesideTheMixer",
                            "MemoryChild.DISABLED_LargePoolBlocksBesideTheMixer"}) {
    const test::ChildResult run = test::RunChild(child);
    ASSERT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << child << "\n" << run.output;
    const size_t at = run.output.find("longest wait ");
    ASSERT_NE(at, std::string::npos) << child << "\n" << run.output;
    EXPECT_LT(std::stod(run.output.substr(at + 13)), 30.0) << child << "\n" << run.output;
  }
}

}  // namespace
