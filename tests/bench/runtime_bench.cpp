// Figures of the game-code library boundary, each printed beside its
// reference measured in the same run. Prints "name: value unit" lines.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "kernel/memory.h"
#include "runtime/runtime.h"
#include "tests/support/bench_timing.h"

namespace {

constexpr uint32_t kStackBase = 0x00100000;
constexpr uint32_t kStackTop = 0x00110000;
constexpr uint32_t kAdd = 0x00011000;          // add(a, b): pops its return address
constexpr uint32_t kContinuationCaller = 0x00011100;

double TimeNs(auto&& f, int batch) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / batch;
}

// A measurement beside its reference: rounds alternate between the two so
// that both see the same machine load; medians of the per-call times and of
// the per-round ratio.
struct Pair {
  double reference, measured, ratio;
};
template <typename R, typename M>
Pair Measure(R&& reference, M&& measured, int batch = 20000, int rounds = 31) {
  std::vector<double> r, m, q;
  for (int i = 0; i < rounds; ++i) {
    r.push_back(TimeNs(reference, batch));
    m.push_back(TimeNs(measured, batch));
    q.push_back(m.back() / r.back());
  }
  return {bench::Median(r), bench::Median(m), bench::Median(q)};
}

// The host side of a plain indirect call: the same work as the library's
// round-trip function without leaving the executable.
__attribute__((noinline)) void HostCpuidCall(X86Context& ctx, uint8_t*) {
  x86_cpuid(ctx);
  ctx.esp += 4;
}

// A native C++ throw and catch through the frames a continuation call
// passes: the catching function, a frame with a destructor, the call into the
// executable and the frame that throws.
struct NativeResume {
  uint32_t address;
};
struct NativeGuard {
  volatile int* counter;
  ~NativeGuard() { *counter = *counter + 1; }
};
volatile int g_guards_run = 0;
__attribute__((noinline)) void NativeThrow(uint32_t address) { throw NativeResume{address}; }
__attribute__((noinline)) void NativeCall(uint32_t address) {
  NativeThrow(address);
  g_guards_run = -1;  // never reached
}
__attribute__((noinline)) void NativeGuardedCall(uint32_t address) {
  NativeGuard guard{&g_guards_run};
  NativeCall(address);
}
__attribute__((noinline)) uint32_t NativeThrowAndCatch(uint32_t address) {
  try {
    NativeGuardedCall(address);
  } catch (const NativeResume& resume) {
    return resume.address;
  }
  return 0;
}

void Line(const char* name, double value, const char* unit) { std::printf("%s: %.2f %s\n", name, value, unit); }

}  // namespace

int main() {
  if (!kernel::ReserveGuestSpace()) return 1;
  kernel::InitGuestMemory(0x00010000, 0x30000);
  uint32_t base = kStackBase, size = kStackTop - kStackBase;
  kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  const auto library = std::filesystem::path(path).parent_path().parent_path() / "game" / "Varnix.dll";
  if (!x86_load_game_code(library.wstring())) {
    std::fprintf(stderr, "cannot load %ls\n", library.c_str());
    return 1;
  }
  x86_build_dispatch();
  uint8_t* const guest = kernel::GuestBase;

  X86Context ctx{};
  ctx.esp = kStackTop - 64;

  // Indirect call: the runtime's dispatch of a translated target beside a
  // plain indirect call of the same function through a host table.
  static X86Function table[0x1000];
  table[0] = x86_lookup_function(kAdd);
  X86Function* volatile table_pointer = table;
  volatile uint32_t target = kAdd;
  const Pair icall = Measure(
      [&] {
        ctx.esp -= 4;
        table_pointer[target - kAdd](ctx, guest);
      },
      [&] {
        ctx.esp -= 4;
        x86_icall(ctx, guest, target);
      });
  Line("indirect_call_table_reference", icall.reference, "ns");
  Line("x86_icall_dispatch", icall.measured, "ns");
  Line("x86_icall_dispatch_ratio", icall.ratio, "x");

  // Host-to-guest call: x86_call beside the same guest function called
  // directly with its arguments pushed by hand.
  const uint32_t args[] = {40, 2};
  const Pair call = Measure(
      [&] {
        ctx.esp -= 12;
        kernel::WriteGuest32(ctx.esp + 4, args[0]);
        kernel::WriteGuest32(ctx.esp + 8, args[1]);
        table_pointer[0](ctx, guest);
        ctx.esp += 8;
      },
      [&] { x86_call(ctx, kAdd, args, 2); });
  Line("direct_guest_call_reference", call.reference, "ns");
  Line("x86_call_round_trip", call.measured, "ns");
  Line("x86_call_round_trip_ratio", call.ratio, "x");

  // Executable to library and back: a translated function that calls an
  // entry point of the executable, beside a plain indirect call of a host
  // function doing the same.
  void (*volatile host_function)(X86Context&, uint8_t*) = HostCpuidCall;
  X86Function round_trip = x86_lookup_function(0x00011400);
  const Pair trip = Measure(
      [&] {
        ctx.eax = 2;
        ctx.esp -= 4;
        host_function(ctx, guest);
      },
      [&] {
        ctx.eax = 2;
        ctx.esp -= 4;
        round_trip(ctx, guest);
      });
  Line("indirect_call_reference", trip.reference, "ns");
  Line("library_round_trip", trip.measured, "ns");
  Line("library_round_trip_ratio", trip.ratio, "x");

  // A call that lands on a continuation: X86Resume thrown through the library
  // and resumed, beside an x86_call that returns normally.
  const Pair resume = Measure([&] { x86_call(ctx, kAdd, args, 2); },
                              [&] { x86_call(ctx, kContinuationCaller, nullptr, 0); }, 500, 21);
  Line("x86_call_plain_reference", resume.reference, "ns");
  Line("x86resume_throw_and_resume", resume.measured, "ns");
  const Pair native = Measure([&] { NativeThrowAndCatch(0x00011108); },
                              [&] { x86_call(ctx, kContinuationCaller, nullptr, 0); }, 500, 21);
  Line("native_throw_and_catch_reference", native.reference, "ns");
  Line("x86resume_over_native_throw_ratio", native.ratio, "x");
  return 0;
}
