/*
 * Loads the sample library for the tests, keeps the guest addresses of its routines for Guest(),
 * and wraps the support helpers for guest memory, kernel threads and export calls. A gtest
 * environment registered during static initialisation runs SetUpGuest, which has to succeed before
 * a test uses g_routines; until then its entries are 0.
 */
#include "tests/kernel_objects/environment.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/runtime.h"
#include "tests/support/guest_setup.h"

namespace test {
namespace {

Routines g_routines;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new support::SetUpOnce(SetUpGuest));

uint32_t Register(HMODULE library, const char* name) { return support::RegisterRoutine(library, name); }

}  // namespace

bool SetUpGuest() {
  HMODULE library = support::LoadSampleLibrary();
  if (!library) return false;
  // The initialisers are positional. Every member is a uint32_t, so an entry out of step with
  // Routines would still compile and start the wrong guest routine.
  g_routines = Routines{
      Register(library, "KoMain"),           Register(library, "KoWorker"),
      Register(library, "KoDpc"),            Register(library, "KoReturnArgument"),
      Register(library, "KoRecordApc"),      Register(library, "KoRecordDpc"),
      Register(library, "KoReport"),         Register(library, "KoSuspendSelf"),
      Register(library, "KoAlertableDelay"), Register(library, "KoTerminate"),
      Register(library, "KoApcToContinuation"),
      Register(library, "KoWaitLeftByResume"), Register(library, "KoCountDpc"),
      Register(library, "KoTimerDpc"),         Register(library, "KoFreeBlockDpc"),
      Register(library, "KoObjectDpc"),      Register(library, "KoLockWordDpc"),
      Register(library, "KoRequeueDpc"),     Register(library, "KoRemoveDpc"),
  };
  return true;
}

const Routines& Guest() { return g_routines; }

bool WaitForWord(uint32_t address, uint32_t value, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // The word is read before the clock, so a value already reached succeeds even with a zero
  // time-out.
  while (Read(address) < value) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

uint32_t GuestBlock(uint32_t size) { return support::PoolBlock(size); }

void OnKernelThread(const std::function<void(X86Context&)>& body) { support::OnKernelThread("test", body); }

uint32_t CallExportWith(X86Context& ctx, uint32_t ordinal, uint32_t pop, const uint32_t* args, uint32_t count) {
  // `pop` counts the return address as well: three stack arguments make 4 + 3 * 4 = 16.
  const support::ExportCall call = support::CallThunk(ctx, ordinal, args, count, kHostReturnSentinel);
  EXPECT_EQ(call.popped, pop) << x86_kernel_export_name(ordinal);
  return call.eax;
}

}  // namespace test
