// The sample title's main routine: guest threads that meet on events, a
// semaphore, a mutant and a critical section under contention, a wait that
// times out and a periodic timer with a DPC.
#include <gtest/gtest.h>

#include "kernel/dispatcher.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "tests/kernel_objects/environment.h"

namespace {

using namespace test;

TEST(SampleTitle, ThreadsMeetOnKernelObjects) {
  const uint32_t block = GuestBlock(0x200);
  Write(block + 0xDC, Guest().worker);
  Write(block + 0xE0, Guest().dpc);
  Write64(block + 0x110, Milliseconds(10));
  Write64(block + 0x118, Milliseconds(30000));
  kernel::ThreadRef main = kernel::CreateGuestThread(0x10000, 0, 0, Guest().main, block, false);
  ASSERT_TRUE(main);
  kernel::ObjectRef object = main;
  ASSERT_TRUE(kernel::StartThread(main));
  ASSERT_EQ(kernel::WaitForObjects({object}, false, Milliseconds(60000), false), 0u);
  EXPECT_EQ(main->exit_status, 0u) << "the step of the scenario that failed";
  EXPECT_EQ(Read(block + 0xEC), 0x102u) << "the wait before the go timed out";
  EXPECT_EQ(Read(block + 0xD0), 4u * 200) << "critical-section count";
  EXPECT_EQ(Read(block + 0xD4), 4u * 200) << "mutant count";
  EXPECT_GE(Read(block + 0xD8), 5u) << "DPC runs of the periodic timer";
}

}  // namespace
