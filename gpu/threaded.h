#pragma once
// The render-thread wrapper: the backend the Direct3D front end always talks
// to. Every call on the game's thread is recorded as a fixed-size command
// into the current batch, with the bytes of the draw state that changed since
// the previous command; one "render" thread replays the batches on the real
// renderer. Batch numbers are the fences, and every guest resource a command
// uses is stamped with its batch, so CPU access waits for exactly that batch.
// threaded.cpp holds the game's side, render_thread.cpp the render thread,
// the renderer start-up, fall-back and switch.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/backend.h"
#include "gpu/perf_counters.h"

namespace gpu {

// FNV-1a of a guest address's four bytes.
struct AddressHash {
  size_t operator()(uint32_t address) const {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 4; ++i) h = (h ^ ((address >> (8 * i)) & 0xFF)) * 16777619u;
    return h;
  }
};

// Buffers in whole cache lines of their own: a line the render thread uses
// must not also hold what the game's thread writes at every call (such a
// line moves between the two cores at every write).
template <typename T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new((n * sizeof(T) + 63) & ~size_t(63), std::align_val_t(64)));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
  template <typename U>
  bool operator==(const LineAllocator<U>&) const { return true; }
};

// Makes a renderer of a kind (gpu::CreateBackend in the program).
using BackendFactory = std::function<std::unique_ptr<Backend>(uint32_t kind)>;

// Aligned to cache lines, as its batches and render side are (see
// LineAllocator).
class alignas(64) Threaded final : public Backend {
 public:
  enum CommandKind : uint8_t {
    CmdState = 0,
    CmdDraw = 1,
    CmdClear = 2,
    CmdCopyRects = 3,
    CmdPresent = 4,
    CmdReadBack = 5,
    CmdStartCopy = 6,
    CmdWaitIdle = 7,
    CmdSetGammaRamp = 8,
    CmdBeginVisibilityTest = 9,
    CmdEndVisibilityTest = 10,
  };

  struct Command {
    uint8_t kind = 0;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    float e = 0, f = 0;
    uint32_t dataOffset = 0;
    uint32_t dataSize = 0;
    int32_t vertexShaderIndex = -1;
    int32_t pixelShaderIndex = -1;
    SurfaceRef first;
    SurfaceRef second;
  };
  static_assert(sizeof(Command) == 76);

  struct alignas(64) Batch {
    uint64_t number = 0;
    // The batch handed over after this one; set once, by the game's thread.
    std::atomic<Batch*> next{nullptr};
    std::vector<Command, LineAllocator<Command>> commands;
    std::vector<uint8_t, LineAllocator<uint8_t>> data;
    std::vector<std::shared_ptr<VertexShader>> vertexShaders;
    std::vector<std::shared_ptr<PixelShader>> pixelShaders;
  };

  struct Region {
    uint64_t offset = 0;
    uint64_t size = 0;
  };

  struct HeaderSnapshot {
    uint32_t copy = 0;        // guest address of the frozen copy
    uint64_t position = 0;    // ring position just after the copy; 0 = none yet
    uint8_t bytes[20] = {};
  };

  // One thread sleeping until a condition holds, and the other waking it
  // after making it hold. The sleep is the host's wait on an address, which
  // under Wine is a futex: no server round trip, unlike an event or the
  // POSIX-threads layer's condition variables.
  class Sleeper {
   public:
    // Waits until `done()` holds: a short spin, since the other side is
    // usually at work on another core, then sleeps. With `timeoutMs`, gives
    // up after about that long and says whether `done()` held.
    template <typename Done>
    bool Await(Done done, int64_t timeoutMs = -1) {
      if (done()) return true;
      if (Spin([](const void* d) { return (*static_cast<const Done*>(d))(); }, &done)) return true;
      const int64_t deadline = timeoutMs < 0 ? -1 : NowNs() + timeoutMs * 1000000;
      for (;;) {
        asleep_.store(1);  // before the last look, so that a Wake after it sees it
        if (done()) break;
        if (!Sleep(deadline)) break;
      }
      asleep_.store(0, std::memory_order_relaxed);
      return done();
    }
    // After the condition was made to hold: wakes the thread if it sleeps.
    void Wake() {
      if (asleep_.load() != 0) WakeSleeper();
    }

   private:
    bool Spin(bool (*check)(const void*), const void* done);
    bool Sleep(int64_t deadlineNs);  // false when the deadline passed
    void WakeSleeper();
    std::atomic<uint32_t> asleep_{0};
  };

  // Everything the render thread touches lives here, shared with it, so that
  // a wrapper destroyed while its thread is stuck in a renderer leaves that
  // thread valid memory to return to.
  //
  // The hand-over is a chain of batches in the order of their numbers, with
  // no lock: the game's thread links each submitted batch behind `tail`; the
  // render thread replays `replayed->next` and then moves `replayed` on to
  // it. Every batch before `replayed` is done with, and the game's thread
  // takes them back from `oldest` for new recordings. Each pointer has one
  // writer; the fields of each side sit on cache lines of their own.
  struct RenderSide {
    RenderSide();
    ~RenderSide();
    // The game's thread.
    Batch* oldest = nullptr;
    Batch* tail = nullptr;
    Sleeper gameSleeper;
    // The batch it waits for: it is woken only once that one is replayed.
    std::atomic<uint64_t> awaited{0};
    // The render thread.
    alignas(64) std::atomic<Batch*> replayed{nullptr};
    std::atomic<uint64_t> lastReplayed{0};
    std::atomic<bool> exited{false};
    Sleeper renderSleeper;
    alignas(64) std::atomic<bool> stop{false};
    Backend* inner = nullptr;  // owned by the wrapper while it lives
    DrawState state;           // what the inner renderer draws with
    uint64_t failedCommands = 0;
  };

  // Runs `factory` for every renderer made after the first.
  Threaded(std::unique_ptr<Backend> inner, bool fallbackAllowed, uint32_t kind,
           BackendFactory factory = CreateBackend);
  ~Threaded() override;

  bool Init(uint32_t width, uint32_t height) override;
  void Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color, float z,
             uint32_t stencil) override;
  void Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
            const uint16_t* indices) override;
  void CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                 uint32_t points, float scaleX, float scaleY) override;
  void Present(const SurfaceRef& surface) override;
  void ReadBack(uint32_t address, uint32_t size) override;
  void Lock(uint32_t address, uint32_t size) override;
  void WaitIdle() override;
  void SetGammaRamp(const uint8_t* ramp) override;
  void BeginVisibilityTest() override;
  void EndVisibilityTest(uint32_t report) override;
  void Kick() override;
  uint32_t InsertFence() override;
  bool IsFencePending(uint32_t fence) override;
  void BlockOnFence(uint32_t fence) override;
  bool IsResourceBusy(uint32_t header) override;
  void BlockOnResource(uint32_t header) override;

  // For tests and the statistics.
  uint32_t CurrentKind() const { return kind_; }
  uint64_t CurrentBatchNumber() const { return current_->number; }
  size_t CurrentBatchCommands() const { return current_->commands.size(); }
  uint64_t LastReplayed() const { return render_->lastReplayed.load(); }
  // True while the game's thread waits for a batch to be replayed.
  bool TitleWaits() const { return render_->awaited.load() > render_->lastReplayed.load(); }
  uint32_t RingAddress() const { return ring_; }
  bool IsDrawnSurface(uint32_t address) const { return drawn_.count(address) != 0; }
  // Submits the current batch and waits until it has been replayed.
  void Flush();
  static const Region* StateRegions();

 private:
  Batch* TakeBatch();
  uint64_t Submit();
  void WaitFor(uint64_t n, WaitReason reason, const char* text);
  Command& Record(uint8_t kind);
  uint32_t AppendData(const void* bytes, uint32_t size);
  void RecordStateDelta(const DrawState& state);
  void CompareMarked(const DrawState& state);
  void RecordResources(const DrawState& state);
  void AppendEntry(uint32_t offset, const void* bytes, uint32_t size);
  // Sends the changed 64-byte chunks of a range; the offset of the first, or -1.
  int64_t CompareRange(const DrawState& state, uint64_t offset, uint64_t size);
  void CheckUnmarked(const DrawState& state);
  uint32_t Snapshot(uint32_t header);
  SurfaceRef SnapshotSurface(const SurfaceRef& surface);
  uint64_t RingPlace(uint32_t size);
  uint32_t RingAllocate(uint32_t size);
  void RingReserve(uint32_t size);
  uint32_t RingCopy(uint32_t address, uint32_t size);
  void Stamp(uint32_t header);
  void ReadBackNow(uint32_t address, bool noOverwrite, uint32_t size);

  // render_thread.cpp
  static void RenderThreadMain(std::shared_ptr<RenderSide> side);
  static void Replay(RenderSide& side, Batch& batch);
  bool StartKind(uint32_t kind);
  bool FallBack(uint32_t failed);
  void CheckRenderer();
  void AfterRendererChange();

  std::unique_ptr<Backend> inner_;
  bool fallbackAllowed_ = false;
  uint32_t kind_ = 0;
  uint32_t width_ = 0, height_ = 0;
  BackendFactory factory_;
  std::unordered_map<uint32_t, HeaderSnapshot, AddressHash> snapshots_;
  std::vector<uint8_t> gamma_;
  struct SnapshotSlot {
    uint32_t header = 0;
    HeaderSnapshot* entry = nullptr;
  } snapshotCache_[64];
  struct StampSlot {
    uint32_t header = 0;
    uint64_t* value = nullptr;
  } stampCache_[64];
  uint32_t ring_ = 0;
  uint64_t ringPosition_ = 0;
  // The ring is fenced by halves: the number of half starts it has passed,
  // and per half the last batch that names a copy in it.
  uint64_t ringHalves_ = 0;
  uint64_t ringFences_[2] = {};
  Batch* current_ = nullptr;
  DrawState title_;  // what the render thread has been told so far
  // The textures, palettes and streams, and the target and depth surface, of
  // the previous call as the game's record held them (before snapshots), and
  // whether they named no header at all.
  struct Resources {
    uint32_t textures[4] = {};
    uint32_t palettes[4] = {};
    DrawState::Stream streams[16];
    SurfaceRef target, depthSurface;
  } last_;
  bool noHeaders_ = false;
  std::unordered_map<uint32_t, uint64_t, AddressHash> stamps_;
  std::unordered_set<uint32_t> drawn_;
  std::unordered_set<uint64_t> loggedReadBacks_;
  uint64_t lastNumber_ = 0;
  uint64_t previousPresent_ = 0;
  uint64_t frames_ = 0;
  std::shared_ptr<RenderSide> render_;
};

std::unique_ptr<Threaded> MakeThreaded(std::unique_ptr<Backend> inner, uint32_t kind);
std::unique_ptr<Threaded> MakeThreadedNoFallback(std::unique_ptr<Backend> inner);

// Both draw-state copies start so: zeroed, viewport 640 x 480, depth 0..1,
// depth scale 16777215.
void InitialDrawState(DrawState& state);

}  // namespace gpu
