// The render thread of the wrapper, which replays recorded batches on the
// inner renderer, and the wrapper's choice of renderer at run time: start-up
// with fall-back, restart after a lost device, and a switch when the player
// changes the renderer setting. Renderers are replaced only on the game's
// thread, between two presents, while the render thread is idle.
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include <x86intrin.h>

#include "gpu/null_backend.h"
#include "gpu/perf_stats.h"
#include "gpu/texture_dumper.h"
#include "gpu/threaded.h"
#include "gpu/window_target.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/memory.h"
#include "kernel/relaunch.h"
#include "kernel/threads.h"

namespace gpu {

namespace {

constexpr int64_t kStopWaitMs = 500;
// How a waiting thread spins before it sleeps, in time-stamp counter ticks:
// on the core for well under a microsecond (the other side usually answers
// within it), then giving the core away at each look, so that where both
// threads share a core the one it waits for can run; about 25 us in all, as
// sleeping and waking cost more than that.
constexpr uint64_t kPauseTicks = 1 << 10;
constexpr uint64_t kSpinTicks = 1 << 16;

// A renderer that throws while starting has failed to start. Whichever
// renderer starts finds the dump and pack settings taken in (the render
// thread is idle while a renderer starts).
bool InitSafely(Backend* backend, uint32_t width, uint32_t height) {
  if (!backend) return false;
  // The process's end waits for the start-up (kernel::EndHold).
  const kernel::EndHold hold;
  const bool closed = CloseWindowIfTestAsks();
  bool started = false;
  try {
    texturedumper::RefreshFolders();
    started = backend->Init(width, height);
  } catch (const std::exception& e) {
    Log(LogError, "Renderer: start-up failed: %s", e.what());
  } catch (...) {
    Log(LogError, "Renderer: start-up failed");
  }
  if (closed) Log(LogInfo, "Renderer: test switch: the start-up has ended (%s)", started ? "started" : "failed");
  return started;
}

}  // namespace

bool Threaded::Sleeper::Spin(bool (*check)(const void*), const void* done) {
  const uint64_t start = __rdtsc();
  for (uint64_t spent = 0; spent < kSpinTicks; spent = __rdtsc() - start) {
    if (spent < kPauseTicks) {
      for (int i = 0; i < 16; ++i) _mm_pause();
    } else {
      SwitchToThread();
    }
    if (check(done)) return true;
  }
  return false;
}

bool Threaded::Sleeper::Sleep(int64_t deadlineNs) {
  DWORD ms = INFINITE;
  if (deadlineNs >= 0) {
    const int64_t left = deadlineNs - NowNs();
    if (left <= 0) return false;
    ms = DWORD((left + 999999) / 1000000);
  }
  uint32_t asleep = 1;
  return WaitOnAddress(&asleep_, &asleep, sizeof asleep, ms) || GetLastError() != ERROR_TIMEOUT;
}

void Threaded::Sleeper::WakeSleeper() {
  asleep_.store(0);
  WakeByAddressAll(&asleep_);
}

// The chain starts at a batch that stands for batch 0, replayed already.
Threaded::RenderSide::RenderSide() {
  Batch* start = new Batch;
  oldest = tail = start;
  replayed.store(start);
}

Threaded::RenderSide::~RenderSide() {
  for (Batch* batch = oldest; batch;) delete std::exchange(batch, batch->next.load());
}

void Threaded::RenderThreadMain(std::shared_ptr<RenderSide> side) {
  kernel::SetHostThreadName("render");
  Batch* last = side->replayed.load();
  for (;;) {
    Batch* batch = last->next.load(std::memory_order_acquire);
    if (!batch) {
      // The game's thread wakes this one after linking a batch or asking it
      // to stop; whatever was linked before the stop is still replayed.
      side->renderSleeper.Await([&] { return last->next.load() != nullptr || side->stop.load(); });
      if (last->next.load(std::memory_order_acquire) == nullptr) {
        side->exited.store(true);
        side->gameSleeper.Wake();
        return;
      }
      continue;
    }
    Replay(*side, *batch);
    // The shaders are let go here; the game's thread clears the rest when it
    // takes the batch back.
    batch->vertexShaders.clear();
    batch->pixelShaders.clear();
    side->replayed.store(batch, std::memory_order_release);
    side->lastReplayed.store(batch->number);  // sequentially consistent: the wake below sees a sleeper
    if (batch->number >= side->awaited.load(std::memory_order_relaxed)) side->gameSleeper.Wake();
    last = batch;
  }
}

void Threaded::Replay(RenderSide& side, Batch& batch) {
  DrawState& state = side.state;
  uint8_t* stateBytes = reinterpret_cast<uint8_t*>(&state);
  // The batch was written on the game thread's core: all its lines asked for
  // at once arrive together rather than one by one as the commands are read.
  const char* commands = reinterpret_cast<const char*>(batch.commands.data());
  for (size_t at = 0, size = batch.commands.size() * sizeof(Command); at < size; at += 64)
    _mm_prefetch(commands + at, _MM_HINT_T0);
  for (const Command& command : batch.commands) {
    if (command.kind > CmdEndVisibilityTest) continue;
    const uint8_t* data = batch.data.data() + command.dataOffset;
    Backend& inner = *side.inner;
    // A renderer that throws loses that one command, not the thread.
    try {
      switch (command.kind) {
        case CmdState: {
          for (const uint8_t *p = data, *end = data + command.dataSize; p + 8 <= end;) {
            uint32_t head[2];
            std::memcpy(head, p, sizeof head);
            p += sizeof head;
            if (head[1] > size_t(end - p) || uint64_t(head[0]) + head[1] > sizeof(DrawState)) break;
            std::memcpy(stateBytes + head[0], p, head[1]);
            p += head[1];
          }
          if (command.vertexShaderIndex >= 0) state.vertexShader = batch.vertexShaders[command.vertexShaderIndex];
          if (command.pixelShaderIndex >= 0) state.pixelShader = batch.pixelShaders[command.pixelShaderIndex];
          break;
        }
        case CmdDraw:
          // The draw reads the game's textures and vertices long after the
          // game's call, and the game may free them meanwhile. The front
          // end's readers hold guest memory while they copy the bytes into
          // host memory, one step with their check (a page already gone
          // gives an empty texture or a skipped draw); the renderer's
          // compiles, pipelines, conversions, uploads and waits for the GPU
          // come after, on the copies, with nothing held, so that the
          // mixer, the network and the game's memory calls never wait for
          // them.
          inner.Draw(state, command.a, command.b, command.c,
                     command.d ? reinterpret_cast<const uint16_t*>(data) : nullptr);
          break;
        case CmdClear:
          inner.Clear(state, command.a, command.dataSize ? reinterpret_cast<const Rect*>(data) : nullptr, command.b,
                      command.c, command.e, command.d);
          break;
        case CmdCopyRects:
          inner.CopyRects(command.first, command.second, command.a, command.b, command.c, command.e, command.f);
          break;
        case CmdPresent:
          // Dump and pack settings, and the pack folder's changes, once a
          // frame; the statistics once a frame; for every renderer alike.
          texturedumper::RefreshFolders();
          inner.Present(command.first);
          if (PerfEnabled()) LogPerfStats();
          break;
        case CmdReadBack: inner.ReadBack(command.a, command.b); break;
        case CmdStartCopy: inner.StartCopy(command.a); break;
        case CmdWaitIdle: inner.WaitIdle(); break;
        case CmdSetGammaRamp: inner.SetGammaRamp(data); break;
        case CmdBeginVisibilityTest: inner.BeginVisibilityTest(); break;
        case CmdEndVisibilityTest: inner.EndVisibilityTest(command.a); break;
      }
    } catch (...) {
      if (side.failedCommands++ == 0) Log(LogError, "Renderer: a command of kind %u failed", command.kind);
    }
  }
}

bool Threaded::StartKind(uint32_t kind) {
  render_->inner = nullptr;
  inner_.reset();
  try {
    inner_ = factory_(kind);
  } catch (...) {
    inner_.reset();
  }
  const bool started = InitSafely(inner_.get(), width_, height_);
  if (!inner_) inner_ = std::make_unique<NullBackend>();
  render_->inner = inner_.get();
  return started;
}

bool Threaded::Init(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  if (InitSafely(inner_.get(), width, height)) return true;
  if (!fallbackAllowed_) return false;
  Log(LogError, "Renderer: %s could not be started", RendererName(kind_));
  return FallBack(kind_);
}

bool Threaded::FallBack(uint32_t failed) {
  auto attempt = [&](uint32_t kind) {
    if (!StartKind(kind)) {
      Log(LogError, "Renderer: %s could not be started", RendererName(kind));
      return false;
    }
    Log(LogInfo, "Renderer: %s in place of %s", RendererName(kind), RendererName(failed));
    kind_ = kind;
    GetSettings().renderer = kind;
    SaveSettings();
    return true;
  };
  if (failed != RendererD3D12 && attempt(RendererD3D12)) return true;
  if (failed != RendererD3D11 && attempt(RendererD3D11)) return true;
  if (failed == RendererVulkan) return false;
  return attempt(RendererVulkan);
}

void Threaded::AfterRendererChange() {
  if (!gamma_.empty()) inner_->SetGammaRamp(gamma_.data());
  drawn_.clear();
}

void Threaded::CheckRenderer() {
  bool lost = false;
  try {
    lost = inner_->IsDeviceLost();
  } catch (...) {
    lost = true;
  }
  if (lost) {
    // Without any renderer the game keeps running without a picture.
    Log(LogError, "Renderer: %s lost the GPU", RendererName(kind_));
    Flush();
    if (!FallBack(kind_) && !StartKind(kind_)) {
      Log(LogError, "Renderer: %s could not be started again", RendererName(kind_));
      render_->inner = nullptr;
      inner_ = std::make_unique<NullBackend>();
      render_->inner = inner_.get();
    }
    AfterRendererChange();
    return;
  }
  const uint32_t wanted = GetSettings().renderer;
  if (wanted == kind_) return;
  const uint32_t old = kind_;
  Flush();
  Log(LogInfo, "Renderer: %s to %s", RendererName(old), RendererName(wanted));
  if (StartKind(wanted)) {
    kind_ = wanted;
  } else {
    Log(LogError, "Renderer: %s could not be started, back to %s", RendererName(wanted), RendererName(old));
    if (!StartKind(old)) Log(LogError, "Renderer: %s could not be started again", RendererName(old));
    GetSettings().renderer = old;
    SaveSettings();
  }
  AfterRendererChange();
}

Threaded::~Threaded() {
  RenderSide& side = *render_;
  side.stop.store(true);
  side.renderSleeper.Wake();
  side.awaited.store(UINT64_MAX, std::memory_order_relaxed);  // woken by the thread's end only
  // A render thread stuck in the renderer may still use it: abandon it.
  if (!side.gameSleeper.Await([&] { return side.exited.load(); }, kStopWaitMs)) {
    (void)inner_.release();
    return;  // the ring and the current batch are left to it too
  }
  delete current_;
  if (ring_) kernel::FreePool(ring_);
}

}  // namespace gpu
