// Figures of the game-code library boundary, each beside a plain indirect
// call measured in the same run. Prints "name: value unit" lines.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "kernel/memory.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kStackTop = 0x00100000;

__attribute__((noinline)) void PlainTarget(X86Context& ctx, uint8_t*) {
  ctx.eax += 1;
  __asm__ volatile("" ::: "memory");
}

// Median over many rounds of the per-call time of `batch` calls.
template <typename F>
double MedianNs(F&& f, int batch = 2000, int rounds = 51) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / batch);
  }
  std::nth_element(samples.begin(), samples.begin() + rounds / 2, samples.end());
  return samples[rounds / 2];
}

}  // namespace

int main() {
  kernel::GuestBase = static_cast<uint8_t*>(VirtualAlloc(nullptr, 1ull << 32, MEM_RESERVE, PAGE_NOACCESS));
  VirtualAlloc(kernel::GuestBase + kStackTop - 0x10000, 0x10000, MEM_COMMIT, PAGE_READWRITE);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  const auto library = std::filesystem::path(path).parent_path().parent_path() / "game" / "Varnix.dll";
  if (!x86_load_game_code(library.wstring())) {
    std::fprintf(stderr, "cannot load %ls\n", library.c_str());
    return 1;
  }
  x86_build_dispatch();

  X86Context ctx{};
  ctx.esp = kStackTop - 16;
  void (*volatile plain)(X86Context&, uint8_t*) = PlainTarget;
  const double reference = MedianNs([&] { plain(ctx, kernel::GuestBase); });

  X86Function round_trip = x86_lookup_function(0x00011400);
  const double trip = MedianNs([&] {
    ctx.eax = 2;
    ctx.esp -= 4;
    round_trip(ctx, kernel::GuestBase);
  });
  const double resume = MedianNs([&] { x86_call(ctx, 0x00011100, nullptr, 0); }, 200, 31);

  std::printf("indirect_call_reference: %.2f ns\n", reference);
  std::printf("library_round_trip: %.2f ns\n", trip);
  std::printf("x86resume_throw_catch: %.2f ns\n", resume);
  return 0;
}
