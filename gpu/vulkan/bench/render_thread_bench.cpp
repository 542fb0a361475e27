// What the render thread gives a game, on the Vulkan renderer under Wine
// (lavapipe): the sample title's scene (its library's ScRun) presented frame
// after frame through the render-thread wrapper and on the renderer directly,
// in alternating rounds. Per frame: the game thread's time inside the
// graphics calls, from an override's entry to its return, presents included
// (every override the library imports is timed through its import slot), and
// the frame time, from one Swap's return to the next. Each round gives a
// ratio; the medians are printed beside the direct figures.
//
// Two games run the scene. The sample alone does nothing between its frames,
// so whichever thread renders, it waits for the renderer: its frame time
// shows what the hand-over costs (goal: at most 1.05x direct). A game also
// updates its world between frames; the second does, after each Swap, as
// much processor work as the first spent inside graphics calls directly (its
// median), work the render thread can overlap with the rendering: its time
// inside graphics calls shows what the render thread gives (goal: at most
// 0.3x).
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gpu/backend.h"
#include "gpu/d3d_device.h"
#include "gpu/graphics_settings.h"
#include "gpu/push_buffer.h"
#include "gpu/threaded.h"
#include "gpu/vulkan/bench/bench_window.h"
#include "host/dear_imgui.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/data_exports.h"
#include "kernel/memory.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"
#include "tests/support/bench_timing.h"
#include "tests/support/guest_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kVulkan = 2;  // the renderer setting's value for Vulkan
constexpr uint32_t kFrames = 20, kWarmUpFrames = 5, kRounds = 15;
constexpr uint32_t kImageBase = 0x00010000, kImageSize = 0x00030000;
constexpr uint32_t kStackBase = 0x00100000, kStackTop = 0x00110000;

// The timed import slots: the library's own entries, and the game thread's
// running sums. Only the outermost override of a nesting counts.
constexpr size_t kSlots = 512;
X86Function g_original[kSlots];
size_t g_swap_slot = kSlots;
int g_depth = 0;
Clock::duration g_inside{};

struct Frame {
  Clock::time_point end;     // the Swap's return
  Clock::duration inside{};  // inside graphics calls since the previous Swap's return
};
std::vector<Frame> g_frames;
// The game's own work after each Swap: processor time, outside the calls.
Clock::duration g_gameWork{};

template <size_t I>
void Timed(X86Context& ctx, uint8_t* base) {
  const Clock::time_point start = Clock::now();
  ++g_depth;
  g_original[I](ctx, base);
  --g_depth;
  if (g_depth != 0) return;
  const Clock::time_point end = Clock::now();
  g_inside += end - start;
  if (I == g_swap_slot) {
    g_frames.push_back({end, g_inside});
    g_inside = {};
    while (Clock::now() - end < g_gameWork) {
    }
  }
}

template <size_t... I>
constexpr std::array<X86Function, sizeof...(I)> TimedSlots(std::index_sequence<I...>) {
  return {&Timed<I>...};
}
constexpr auto kTimed = TimedSlots(std::make_index_sequence<kSlots>());

// Points every import of an override ("sub_...") from this executable at
// its timed slot. Returns the number of imports so timed.
size_t TimeOverrides(HMODULE library) {
  auto* bytes = reinterpret_cast<uint8_t*>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  size_t timed = 0;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(bytes + imports.VirtualAddress); d->Name; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(bytes + d->Name), "Varnix.exe") != 0) continue;
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(bytes + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(bytes + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
      const char* name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(bytes + names->u1.AddressOfData)->Name;
      if (std::strncmp(name, "sub_", 4) != 0 || timed == kSlots) continue;
      if (std::strcmp(name, "sub_004B9740") == 0) g_swap_slot = timed;  // D3DDevice_Swap
      g_original[timed] = reinterpret_cast<X86Function>(slots->u1.Function);
      DWORD protection;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
      slots->u1.Function = reinterpret_cast<ULONGLONG>(kTimed[timed]);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      ++timed;
    }
  }
  return timed;
}

struct Round {
  double insideMs, frameMs;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One round of the scene on a new renderer, wrapped or not. The game's
// thread, a kernel thread of its own, makes the renderer, runs the scene and
// lets the renderer go, as a game's thread does; this thread only pumps the
// window's messages meanwhile, as the program's window thread does (a
// renderer presents to a window whose thread must answer it). Medians over
// the frames after the warm-up.
Round RunScene(uint32_t routine, bool threaded, Clock::duration gameWork) {
  g_frames.clear();
  g_inside = {};
  g_gameWork = gameWork;
  std::atomic<bool> done{false}, started{false};
  kernel::StartHostThread("scene", [&](X86Context& ctx) {
    gpu::CurrentBackend = gpu::CreateBackend(kVulkan);
    if (threaded) gpu::CurrentBackend = gpu::MakeThreaded(std::move(gpu::CurrentBackend), kVulkan);
    started.store(gpu::CurrentBackend->Init(640, 480));
    if (started.load()) {
      const uint32_t frames = kFrames;
      x86_call(ctx, routine, &frames, 1);
      gpu::CurrentBackend->WaitIdle();
    }
    gpu::PushHooks.backend = nullptr;
    gpu::CurrentBackend.reset();
    done.store(true);
  });
  while (!done.load()) {
    vulkanbench::Pump();
    Sleep(1);
  }
  if (!started.load()) return {0, 0};
  std::vector<double> inside, frame;
  for (size_t i = kWarmUpFrames + 1; i < g_frames.size(); ++i) {
    inside.push_back(Ms(g_frames[i].inside));
    frame.push_back(Ms(g_frames[i].end - g_frames[i - 1].end));
  }
  return {bench::Median(inside), bench::Median(frame)};
}

struct Figures {
  bool ok = false;
  double directInside = 0, threadedInside = 0, insideRatio = 0;
  double directFrame = 0, threadedFrame = 0, frameRatio = 0;
};

// Alternating rounds, direct then threaded; the medians of each.
Figures Compare(uint32_t routine, Clock::duration gameWork) {
  std::vector<double> directInside, threadedInside, insideRatio, directFrame, threadedFrame, frameRatio;
  for (uint32_t round = 0; round < kRounds; ++round) {
    const Round direct = RunScene(routine, false, gameWork);
    const Round threaded = RunScene(routine, true, gameWork);
    if (direct.frameMs == 0 || threaded.frameMs == 0) {
      std::printf("render_thread_bench: the renderer did not start\n");
      return {};
    }
    directInside.push_back(direct.insideMs);
    threadedInside.push_back(threaded.insideMs);
    insideRatio.push_back(threaded.insideMs / direct.insideMs);
    directFrame.push_back(direct.frameMs);
    threadedFrame.push_back(threaded.frameMs);
    frameRatio.push_back(threaded.frameMs / direct.frameMs);
  }
  return {true,
          bench::Median(directInside),
          bench::Median(threadedInside),
          bench::Median(insideRatio),
          bench::Median(directFrame),
          bench::Median(threadedFrame),
          bench::Median(frameRatio)};
}

void Line(const std::string& name, double value, const char* unit) {
  std::printf("%s: %.3f %s\n", name.c_str(), value, unit);
}

// One game's figures, each ratio after the two figures it compares.
void Print(const std::string& prefix, const Figures& f, const char* insideUnit, const char* frameUnit) {
  Line(prefix + "direct_frame_time", f.directFrame, "ms");
  Line(prefix + "threaded_frame_time", f.threadedFrame, "ms");
  Line(prefix + "frame_time", f.frameRatio, frameUnit);
  Line(prefix + "direct_in_calls_per_frame", f.directInside, "ms");
  Line(prefix + "threaded_in_calls_per_frame", f.threadedInside, "ms");
  Line(prefix + "in_calls", f.insideRatio, insideUnit);
}

}  // namespace

int main() {
  HWND window = vulkanbench::MakeWindow(L"Render thread bench");
  MainWindowHandle = window;
  StartDearImGui(window);
  GetSettings().renderer = kVulkan;  // the wrapper switches to the setting's renderer otherwise
  GetSettings().vsync = false;
  GetSettings().fps_cap = 0;  // the vertical blank at its fastest: the frames run as fast as they can
  gpu::AsyncShaders = false;
  vulkanbench::Pump();
  uint32_t stack = kStackBase, size = kStackTop - kStackBase;
  if (!kernel::ReserveGuestSpace()) return 1;
  kernel::InitGuestMemory(kImageBase, kImageSize);
  // The sample's device block and presentation data, as its image would hold them.
  uint32_t device = 0x004C3000, deviceSize = 0x5000;
  if (kernel::AllocateVirtual(stack, size, kernel::kMemReserve | kernel::kMemCommit, 4) != 0 ||
      kernel::AllocateVirtual(device, deviceSize, kernel::kMemReserve | kernel::kMemCommit, 4) != 0)
    return 1;
  kernel::InitKernelData();
  if (!support::LoadGameCode(support::FindGameLibrary())) {
    std::printf("render_thread_bench: no sample library\n");
    return 1;
  }
  HMODULE library = GetModuleHandleW(L"Varnix.dll");
  if (TimeOverrides(library) == 0 || g_swap_slot == kSlots) {
    std::printf("render_thread_bench: the library's overrides were not found\n");
    return 1;
  }
  const uint32_t routine = support::RegisterRoutine(library, "ScRun");
  if (routine == 0) return 1;

  // The sample alone, then the game with its own work per frame.
  const Figures alone = Compare(routine, {});
  if (!alone.ok) return 1;
  const auto work = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(alone.directInside));
  const Figures game = Compare(routine, work);
  if (!game.ok) return 1;
  Print("gpu_render_thread_", alone, "x direct", "x direct (goal at most 1.05)");
  Line("gpu_render_thread_game_work_per_frame", Ms(work), "ms");
  Print("gpu_render_thread_game_", game, "x direct (goal at most 0.3)", "x direct");
  std::fflush(stdout);
  std::_Exit(0);
}
