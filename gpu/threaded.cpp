// The render-thread wrapper on the game's thread: recording, state deltas,
// header snapshots, stamps, fences, waits and read-backs. All of it runs
// under the front end's Direct3D lock, so the title-side state needs no lock
// of its own; batches reach the render thread through a lock-free chain.
#include "gpu/threaded.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <emmintrin.h>

#include "host/log.h"
#include "kernel/dispatch_level.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"

namespace gpu {

namespace {

constexpr uint32_t kRingSize = 0x100000;
constexpr uint32_t kRingMask = kRingSize - 1;
constexpr uint32_t kRingHalf = kRingSize / 2;
constexpr uint64_t kSnapshotReuse = kRingHalf;  // an unchanged header is copied again after this much ring
constexpr uint32_t kHeaderBytes = 20;
constexpr uint32_t kSnapshotSlot = 32;
// The most header copies one call makes: textures, palettes, streams, target, depth.
constexpr uint32_t kCallSnapshots = (4 + 4 + 16 + 2) * kSnapshotSlot;
constexpr size_t kBatchCommands = 64;
constexpr uint32_t kBlock = 64;
constexpr uint32_t kRegisterBytes = sizeof(DrawState::kelvin);
constexpr int kLoggedWaits = 32;
constexpr int kLoggedMissingCopies = 16;

// Ring bytes of a copy: whole 32-byte slots.
constexpr uint64_t RingSlots(uint64_t bytes) { return (bytes + 31) & ~uint64_t(31); }

// Read once at start-up: the recording path asks at every call.
const bool kPerfLogging = std::getenv("XBE_PERF") != nullptr;
bool PerfLogging() { return kPerfLogging; }

// The recording time goes to the statistics, which are only logged with
// XBE_PERF; reading the clock costs more than recording a draw, so it is
// read only then.
int64_t RecordingStart() { return PerfLogging() ? NowNs() : 0; }
void RecordingEnd(int64_t start) {
  if (PerfLogging()) Perf().recordingNs.fetch_add(uint64_t(NowNs() - start), std::memory_order_relaxed);
}

template <typename T>
uint32_t OffsetIn(const DrawState& base, const T& field) {
  return uint32_t(reinterpret_cast<const uint8_t*>(&field) - reinterpret_cast<const uint8_t*>(&base));
}

const uint8_t* Bytes(const DrawState& state) { return reinterpret_cast<const uint8_t*>(&state); }
uint8_t* Bytes(DrawState& state) { return reinterpret_cast<uint8_t*>(&state); }

struct Regions {
  Threaded::Region table[8];
  Regions() {
    static const DrawState s;
    auto span = [&](uint32_t from, uint32_t to) { return Threaded::Region{from, to - from}; };
    table[0] = span(OffsetIn(s, s.renderStates), OffsetIn(s, s.textures));
    table[1] = span(OffsetIn(s, s.indices), OffsetIn(s, s.vertexShaderHandle) + 4);
    table[2] = span(OffsetIn(s, s.constants), OffsetIn(s, s.viewport) + sizeof(s.viewport));
    table[3] = span(OffsetIn(s, s.scissorCount), OffsetIn(s, s.scissors) + sizeof(s.scissors));
    table[4] = span(OffsetIn(s, s.transforms[2]), OffsetIn(s, s.transforms[4]));
    table[5] = span(OffsetIn(s, s.transforms[16]), OffsetIn(s, s.transforms[20]));
    table[6] = span(OffsetIn(s, s.transforms[256]), OffsetIn(s, s.transforms[257]));
    table[7] = span(OffsetIn(s, s.material), OffsetIn(s, s.depthScale) + 4);
  }
};

// The region chunks (64 bytes from a region's start, the last one shorter)
// that overlap each 64-byte block of the record, lowest first, so that the
// marked blocks lead straight to the chunks a full walk would compare.
struct ChunksOfBlocks {
  struct Chunk {
    uint32_t offset = 0, size = 0;
  };
  static constexpr int kMost = 4;
  struct Entry {
    Chunk chunks[kMost];
    uint32_t count = 0;
  };
  Entry blocks[StateBlockWords * 64];
  explicit ChunksOfBlocks(const Threaded::Region* regions) {
    for (int r = 0; r < 8; ++r) {
      for (uint64_t at = regions[r].offset, end = at + regions[r].size; at < end; at += kBlock) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kBlock, end - at));
        for (uint64_t block = at / 64; block <= (at + n - 1) / 64; ++block) {
          Entry& entry = blocks[block];
          if (entry.count < kMost) entry.chunks[entry.count++] = {uint32_t(at), n};
        }
      }
    }
  }
};

// A cache line wanted for writing soon (a hint that never faults; processors
// without the instruction take it as a no-op).
inline void PrefetchForWrite(const void* at) { asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at))); }
constexpr size_t kWriteAhead = 8 * sizeof(Threaded::Command);

// Equality of two byte ranges, 16 bytes at a time and inline: the state
// compare runs at every recorded call, and most ranges are equal.
__attribute__((always_inline)) inline bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    for (size_t k = 16; k < 64; k += 16)
      x = _mm_or_si128(x, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + k)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + k))));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) != 0xFFFF) return false;
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    if (_mm_movemask_epi8(x) != 0xFFFF) return false;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A word of marks, cleared (the look first spares the locked exchange on
// the words without a mark).
inline uint64_t TakeMarks(MarkWord& word) {
  return word.load(std::memory_order_relaxed) != 0 ? word.exchange(0, std::memory_order_acquire) : 0;
}

}  // namespace

void InitialDrawState(DrawState& state) {
  state = DrawState{};
  state.viewport = {0, 0, 640, 480, 0.0f, 1.0f};
  state.depthScale = 16777215.0f;
}

const Threaded::Region* Threaded::StateRegions() {
  static const Regions regions;
  return regions.table;
}

Threaded::Threaded(std::unique_ptr<Backend> inner, bool fallbackAllowed, uint32_t kind, BackendFactory factory)
    : inner_(std::move(inner)), fallbackAllowed_(fallbackAllowed), kind_(kind), factory_(std::move(factory)) {
  InitialDrawState(title_);
  render_ = std::make_shared<RenderSide>();
  render_->inner = inner_.get();
  InitialDrawState(render_->state);
  if (kernel::GuestBase) ring_ = kernel::AllocatePool(kRingSize, 64);
  current_ = TakeBatch();
  // A thread that cannot start throws, which ends the process: the front
  // end cannot draw without it.
  std::thread(RenderThreadMain, render_).detach();
}

std::unique_ptr<Threaded> MakeThreaded(std::unique_ptr<Backend> inner, uint32_t kind) {
  return std::make_unique<Threaded>(std::move(inner), true, kind);
}

std::unique_ptr<Threaded> MakeThreadedNoFallback(std::unique_ptr<Backend> inner) {
  return std::make_unique<Threaded>(std::move(inner), false, 0);
}

Threaded::Batch* Threaded::TakeBatch() {
  RenderSide& side = *render_;
  Batch* batch;
  // The oldest batch is free once the render thread has moved past it.
  if (side.oldest != side.replayed.load(std::memory_order_acquire)) {
    batch = side.oldest;
    side.oldest = batch->next.load(std::memory_order_relaxed);
    batch->next.store(nullptr, std::memory_order_relaxed);
    batch->commands.clear();
    batch->data.clear();
    // Its lines were last read on the render thread's core: asked for all
    // at once here, they arrive while the first commands are recorded.
    const uint8_t* at = reinterpret_cast<const uint8_t*>(batch->commands.data());
    for (size_t line = 0; line <= kBatchCommands * sizeof(Command) / 64; ++line) PrefetchForWrite(at + line * 64);
  } else {
    batch = new Batch;
    batch->commands.reserve(2 * kBatchCommands);
  }
  batch->number = ++lastNumber_;
  return batch;
}

uint64_t Threaded::Submit() {
  RenderSide& side = *render_;
  const uint64_t number = current_->number;
  side.tail->next.store(current_);  // sequentially consistent: the wake below sees a sleeper
  side.tail = current_;
  side.renderSleeper.Wake();
  current_ = TakeBatch();
  return number;
}

void Threaded::Flush() { WaitFor(Submit(), WaitFlush, nullptr); }

void Threaded::WaitFor(uint64_t n, WaitReason reason, const char* text) {
  if (n == 0 || render_->lastReplayed.load() >= n) return;
  // A batch that was never submitted could not finish: submit it first.
  if (n >= current_->number) n = Submit();
  const int64_t start = NowNs();
  RenderSide& side = *render_;
  side.awaited.store(n, std::memory_order_relaxed);  // seen by whoever sees the sleeper
  {
    // A caller at the dispatch level lets it go while the render thread
    // catches up: DPCs, and the game's other threads that raise their level,
    // go on meanwhile. It takes the level back holding the Direct3D lock,
    // which comes before the level.
    kernel::DispatchLevelSetAside aside;
    side.gameSleeper.Await([&] { return side.lastReplayed.load() >= n || side.exited.load(); });
  }
  const uint64_t waited = uint64_t(NowNs() - start);
  Perf().waitNs.fetch_add(waited, std::memory_order_relaxed);
  Perf().waitReasonNs[reason].fetch_add(waited, std::memory_order_relaxed);
  if (!text) return;
  Perf().waits.fetch_add(1, std::memory_order_relaxed);
  static std::atomic<int> logged{0};
  if (PerfLogging() && logged.fetch_add(1) < kLoggedWaits)
    Log(LogVerbose, "render thread: the title waited %.2f ms for a %s", double(waited) / 1e6, text);
}

Threaded::Command& Threaded::Record(uint8_t kind) {
  Command& command = current_->commands.emplace_back();
  command.kind = kind;
  // The same further on, for batches longer than a prefetched one.
  PrefetchForWrite(reinterpret_cast<const uint8_t*>(&command) + kWriteAhead);
  PrefetchForWrite(reinterpret_cast<const uint8_t*>(&command) + kWriteAhead + 64);
  return command;
}

uint32_t Threaded::AppendData(const void* bytes, uint32_t size) {
  auto& data = current_->data;
  data.resize((data.size() + 3) & ~size_t(3), 0);
  const uint32_t offset = uint32_t(data.size());
  data.insert(data.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  return offset;
}

void Threaded::AppendEntry(uint32_t offset, const void* bytes, uint32_t size) {
  auto& data = current_->data;
  const uint32_t head[2] = {offset, size};
  const uint8_t* h = reinterpret_cast<const uint8_t*>(head);
  data.insert(data.end(), h, h + sizeof head);
  data.insert(data.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
}

int64_t Threaded::CompareRange(const DrawState& state, uint64_t offset, uint64_t size) {
  // Most ranges are unchanged between two calls: one comparison says so.
  if (SameBytes(Bytes(state) + offset, Bytes(title_) + offset, size)) return -1;
  int64_t first = -1;
  for (uint64_t at = offset, end = offset + size; at < end; at += kBlock) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kBlock, end - at));
    if (SameBytes(Bytes(state) + at, Bytes(title_) + at, n)) continue;
    std::memcpy(Bytes(title_) + at, Bytes(state) + at, n);
    AppendEntry(uint32_t(at), Bytes(state) + at, n);
    if (first < 0) first = int64_t(at);
  }
  return first;
}

void Threaded::CheckUnmarked(const DrawState& state) {
  auto check = [&](uint64_t offset, uint64_t size) {
    const int64_t at = CompareRange(state, offset, size);
    if (at < 0) return;
    ++UnmarkedStateWrites;
    Log(LogError, "render thread: the state bytes at %lld changed without a mark", static_cast<long long>(at));
  };
  if (DirtyTracking) check(0, kRegisterBytes);
  if (StateTracking)
    for (int i = 0; i < 8; ++i) check(StateRegions()[i].offset, StateRegions()[i].size);
}

// Snapshots of the resource headers a call names, sent where they differ
// from what the render thread has.
void Threaded::RecordResources(const DrawState& state) {
  auto snapshotWords = [&](const uint32_t (&from)[4], uint32_t (&to)[4]) {
    uint32_t words[4];
    for (int i = 0; i < 4; ++i) words[i] = from[i] ? Snapshot(from[i]) : 0;
    if (SameBytes(reinterpret_cast<const uint8_t*>(words), reinterpret_cast<const uint8_t*>(to), sizeof words)) return;
    std::memcpy(to, words, sizeof words);
    AppendEntry(OffsetIn(title_, to), words, sizeof words);
  };
  snapshotWords(state.textures, title_.textures);
  snapshotWords(state.palettes, title_.palettes);

  DrawState::Stream streams[16];
  for (int i = 0; i < 16; ++i) {
    const uint32_t header = state.streams[i].header;
    streams[i] = {header ? Snapshot(header) : 0, state.streams[i].stride};
  }
  if (!SameBytes(reinterpret_cast<const uint8_t*>(streams), reinterpret_cast<const uint8_t*>(title_.streams), sizeof streams)) {
    std::memcpy(title_.streams, streams, sizeof streams);
    AppendEntry(OffsetIn(title_, title_.streams), streams, sizeof streams);
  }
  auto snapshotTarget = [&](const SurfaceRef& from, SurfaceRef& to) {
    const SurfaceRef surface = from.header ? SnapshotSurface(from) : from;
    if (SameBytes(reinterpret_cast<const uint8_t*>(&surface), reinterpret_cast<const uint8_t*>(&to), sizeof surface))
      return;
    to = surface;
    AppendEntry(OffsetIn(title_, to), &surface, sizeof surface);
  };
  snapshotTarget(state.target, title_.target);
  snapshotTarget(state.depthSurface, title_.depthSurface);

  std::memcpy(last_.textures, state.textures, sizeof last_.textures);
  std::memcpy(last_.palettes, state.palettes, sizeof last_.palettes);
  std::memcpy(last_.streams, state.streams, sizeof last_.streams);
  last_.target = state.target;
  last_.depthSurface = state.depthSurface;
  uint32_t headers = state.target.header | state.depthSurface.header;
  for (int i = 0; i < 4; ++i) headers |= state.textures[i] | state.palettes[i];
  for (const DrawState::Stream& stream : state.streams) headers |= stream.header;
  noHeaders_ = headers == 0;
}

// The register blocks and state chunks the writers marked, or all of them
// where tracking is off.
void Threaded::CompareMarked(const DrawState& state) {
  // Each word of marks is taken and cleared at once: a setter on another
  // thread may mark a block meanwhile, and that mark stays for the next call.
  if (DirtyTracking) {
    for (uint32_t word = 0; word < 2; ++word)
      for (uint64_t bits = TakeMarks(DirtyBlocks[word]); bits; bits &= bits - 1)
        CompareRange(state, uint64_t(word) * 4096 + kBlock * uint32_t(__builtin_ctzll(bits)), kBlock);
  } else {
    CompareRange(state, 0, kRegisterBytes);
  }
  const Region* regions = StateRegions();
  if (StateTracking) {
    // Only the chunks of marked blocks, in the order of a full walk; a chunk
    // that spans two marked blocks is compared once.
    static const ChunksOfBlocks table(regions);
    uint64_t next = 0;
    for (size_t word = 0; word < StateBlockWords; ++word) {
      for (uint64_t bits = TakeMarks(DirtyStateBlocks[word]); bits; bits &= bits - 1) {
        const ChunksOfBlocks::Entry& entry = table.blocks[word * 64 + uint32_t(__builtin_ctzll(bits))];
        for (uint32_t i = 0; i < entry.count; ++i) {
          if (entry.chunks[i].offset < next) continue;
          CompareRange(state, entry.chunks[i].offset, entry.chunks[i].size);
          next = uint64_t(entry.chunks[i].offset) + 1;
        }
      }
    }
  } else {
    for (int i = 0; i < 8; ++i) CompareRange(state, regions[i].offset, regions[i].size);
  }
}

void Threaded::RecordStateDelta(const DrawState& state) {
  // The ring room for this call's header copies, while nothing of it is
  // recorded yet (the ring may wait for a batch, which submits this one).
  RingReserve(kCallSnapshots);
  const size_t start = current_->data.size();
  int32_t vertexIndex = -1, pixelIndex = -1;

  // Most calls follow no write at all: one look at the marks says so.
  uint64_t marked = DirtyBlocks[0].load(std::memory_order_relaxed) | DirtyBlocks[1].load(std::memory_order_relaxed);
  for (const MarkWord& word : DirtyStateBlocks) marked |= word.load(std::memory_order_relaxed);
  if (marked != 0 || !DirtyTracking || !StateTracking) CompareMarked(state);
  if (StateWriteCheck) CheckUnmarked(state);

  // The resource words as the game's record holds them: while they are the
  // previous call's and name no header, the snapshots below would give what
  // title_ already holds.
  auto same = [](const auto& a, const auto& b) {
    return SameBytes(reinterpret_cast<const uint8_t*>(&a), reinterpret_cast<const uint8_t*>(&b), sizeof a);
  };
  if (!noHeaders_ || !same(state.streams, last_.streams) || !same(state.textures, last_.textures) ||
      !same(state.palettes, last_.palettes) || !same(state.target, last_.target) ||
      !same(state.depthSurface, last_.depthSurface))
    RecordResources(state);

  if (state.vertexShader != title_.vertexShader) {
    title_.vertexShader = state.vertexShader;
    vertexIndex = int32_t(current_->vertexShaders.size());
    current_->vertexShaders.push_back(state.vertexShader);
  }
  if (state.pixelShader != title_.pixelShader) {
    title_.pixelShader = state.pixelShader;
    pixelIndex = int32_t(current_->pixelShaders.size());
    current_->pixelShaders.push_back(state.pixelShader);
  }

  const size_t grown = current_->data.size() - start;
  if (grown == 0 && vertexIndex < 0 && pixelIndex < 0) return;
  Command& command = Record(CmdState);
  command.dataOffset = uint32_t(start);
  command.dataSize = uint32_t(grown);
  command.vertexShaderIndex = vertexIndex;
  command.pixelShaderIndex = pixelIndex;
}

// Where `size` bytes of ring go: inside one half when they fit one, else
// from the ring's start. The ring is fenced by halves, as the staging rings
// are: before it enters a half again, the batch that last named a copy there
// must have been replayed, else the render thread would read this call's
// bytes for an earlier one's. That wait may submit the batch being recorded,
// so the ring is placed only before a call records anything.
uint64_t Threaded::RingPlace(uint32_t size) {
  uint64_t at = ringPosition_;
  if (size > kRingHalf) {
    if ((at & kRingMask) != 0) at = (at | kRingMask) + 1;
  } else if ((at & (kRingHalf - 1)) + size > kRingHalf) {
    at = (at | (kRingHalf - 1)) + 1;
  }
  for (const uint64_t last = (at + std::max(size, 1u) - 1) / kRingHalf; ringHalves_ < last;) {
    ringFences_[ringHalves_ & 1] = current_->number;
    ++ringHalves_;
    WaitFor(ringFences_[ringHalves_ & 1], WaitFence, "ring half");
  }
  return at;
}

uint32_t Threaded::RingAllocate(uint32_t size) {
  const uint64_t at = RingPlace(size);
  ringPosition_ = at + size;
  return ring_ + uint32_t(at & kRingMask);
}

// Makes the next `size` bytes of ring allocations wait for nothing.
void Threaded::RingReserve(uint32_t size) {
  if (ring_ != 0) ringPosition_ = RingPlace(size);
}

uint32_t Threaded::Snapshot(uint32_t header) {
  if (header == 0 || ring_ == 0) return header;
  // A header the game placed in memory that is not there cannot be frozen;
  // the renderer gets the address as it is and treats it as it would.
  if (!kernel::IsGuestRangeValid(header, kHeaderBytes)) return header;
  uint8_t bytes[kHeaderBytes];
  std::memcpy(bytes, kernel::GuestBase + header, kHeaderBytes);
  const uint32_t type = (kernel::ReadGuest32(header) >> 16) & 7;
  if (type == 0 || type == 1 || type == 3) std::memset(bytes + 12, 0, 8);  // buffers and palettes

  SnapshotSlot& slot = snapshotCache_[(header >> 3) & 63];
  if (slot.header != header || !slot.entry) {
    slot.header = header;
    slot.entry = &snapshots_[header];
  }
  HeaderSnapshot& entry = *slot.entry;
  if (entry.position != 0 && std::memcmp(entry.bytes, bytes, kHeaderBytes) == 0 &&
      ringPosition_ - entry.position < kSnapshotReuse) {
    // A copy in the half the ring has just left, named again: that half
    // now waits for this batch too.
    const uint64_t half = (entry.position - 1) / kRingHalf;
    if (half != ringHalves_) ringFences_[half & 1] = current_->number;
    return entry.copy;
  }
  const uint32_t copy = RingAllocate(kSnapshotSlot);
  std::memcpy(kernel::GuestBase + copy, bytes, kHeaderBytes);
  entry.copy = copy;
  entry.position = ringPosition_;
  std::memcpy(entry.bytes, bytes, kHeaderBytes);
  return copy;
}

SurfaceRef Threaded::SnapshotSurface(const SurfaceRef& surface) {
  SurfaceRef copy = surface;
  copy.header = Snapshot(surface.header);
  return copy;
}

void Threaded::Stamp(uint32_t header) {
  if (header == 0) return;
  StampSlot& slot = stampCache_[(header >> 3) & 63];
  if (slot.header != header || !slot.value) {
    slot.header = header;
    slot.value = &stamps_[header];
  }
  *slot.value = current_->number;
}

void Threaded::Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color,
                     float z, uint32_t stencil) {
  const int64_t start = RecordingStart();
  RecordStateDelta(state);
  Command& command = Record(CmdClear);
  command.a = count;
  command.b = flags;
  command.c = color;
  command.d = stencil;
  command.e = z;
  if (count != 0 && rects) {
    command.dataOffset = AppendData(rects, count * uint32_t(sizeof(Rect)));
    command.dataSize = count * uint32_t(sizeof(Rect));
  }
  Stamp(state.target.header);
  Stamp(state.depthSurface.header);
  if ((flags & 0xF0) && state.target.header) drawn_.insert(kernel::PhysicalToVirtual(state.target.data));
  RecordingEnd(start);
}

void Threaded::Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                    const uint16_t* indices) {
  const int64_t began = RecordingStart();
  RecordStateDelta(state);
  Command& command = Record(CmdDraw);
  command.a = primitive;
  command.b = start;
  command.c = count;
  command.d = indices ? 1 : 0;
  if (indices) command.dataOffset = AppendData(indices, count * 2);
  if (noHeaders_) {
    // Nothing to stamp (RecordStateDelta has just looked).
    if (current_->commands.size() >= kBatchCommands) Submit();
    RecordingEnd(began);
    return;
  }
  for (uint32_t header : state.textures)
    if (header) Stamp(header);
  for (uint32_t header : state.palettes)
    if (header) Stamp(header);
  for (const DrawState::Stream& stream : state.streams)
    if (stream.header) Stamp(stream.header);
  Stamp(state.target.header);
  Stamp(state.depthSurface.header);
  if (state.target.header) drawn_.insert(kernel::PhysicalToVirtual(state.target.data));
  if (current_->commands.size() >= kBatchCommands) Submit();
  RecordingEnd(began);
}

uint32_t Threaded::RingCopy(uint32_t address, uint32_t size) {
  const uint32_t copy = RingAllocate(uint32_t(RingSlots(size)));
  std::memcpy(kernel::GuestBase + copy, kernel::GuestBase + address, size);
  return copy;
}

void Threaded::CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                         uint32_t points, float scaleX, float scaleY) {
  const int64_t start = RecordingStart();
  // The rectangles are frozen in the ring, since the game may reuse its
  // array before the render thread reads it. Without the ring (or with
  // arrays the ring cannot hold in one pass or guest memory does not have)
  // the copy of those rectangles cannot be made faithfully and is dropped.
  if (count != 0 && (rects != 0 || points != 0)) {
    // The ring room of the whole call (both arrays in their 32-byte slots and
    // the two header copies), placed before anything of it is copied: a wait
    // for a ring half between two of its copies would submit the batch, and
    // the command would be recorded in the next one while its rectangles
    // were fenced by the old.
    const uint64_t rectBytes = rects ? RingSlots(uint64_t(count) * 16) : 0;
    const uint64_t pointBytes = points ? RingSlots(uint64_t(count) * 8) : 0;
    const uint64_t bytes = rectBytes + pointBytes + 2 * kSnapshotSlot;
    const bool fits = ring_ != 0 && bytes <= kRingSize;
    const bool readable = kernel::IsOptionalGuestRangeValid(rects, count * 16) &&
                          kernel::IsOptionalGuestRangeValid(points, count * 8);
    if (!fits || !readable) {
      static std::atomic<int> dropped{0};
      if (dropped.fetch_add(1) == 0)
        Log(LogWarning, "render thread: a rectangle copy of %u rectangles at %08X was dropped", count, rects);
      return;
    }
    RingReserve(uint32_t(bytes));
    if (rects) rects = RingCopy(rects, count * 16);
    if (points) points = RingCopy(points, count * 8);
  } else {
    RingReserve(2 * kSnapshotSlot);
    rects = points = 0;
  }
  // Every ring copy of the call before its command is recorded.
  const SurfaceRef first = SnapshotSurface(source), second = SnapshotSurface(destination);
  Command& command = Record(CmdCopyRects);
  command.a = count;
  command.b = rects;
  command.c = points;
  command.e = scaleX;
  command.f = scaleY;
  command.first = first;
  command.second = second;
  Stamp(source.header);
  Stamp(destination.header);
  if (destination.header) drawn_.insert(kernel::PhysicalToVirtual(destination.data));
  RecordingEnd(start);
}

void Threaded::Present(const SurfaceRef& surface) {
  const int64_t start = RecordingStart();
  const SurfaceRef copy = SnapshotSurface(surface);  // before the command is recorded
  Record(CmdPresent).first = copy;
  Stamp(surface.header);
  const uint64_t submitted = Submit();
  RecordingEnd(start);
  // One frame in flight: the game runs at most one frame ahead.
  WaitFor(previousPresent_, WaitNextFrame, nullptr);
  if (frames_ != 0) {
    kernel::DispatchLevelSetAside aside;  // the wait for the GPU, as the one above
    inner_->WaitFrameSlot(uint32_t(frames_ - 1));
    ++frames_;
  } else {
    frames_ = 1;
  }
  previousPresent_ = submitted;
  if (fallbackAllowed_) CheckRenderer();
}

void Threaded::ReadBackNow(uint32_t address, bool noOverwrite, uint32_t size) {
  if (drawn_.erase(address) == 0) return;  // guest memory already holds the surface
  (noOverwrite ? Perf().noOverwriteReadBacks : Perf().lockReadBacks).fetch_add(1, std::memory_order_relaxed);
  if (PerfLogging() && loggedReadBacks_.insert(uint64_t(address) * 2 + (noOverwrite ? 1 : 0)).second)
    Log(LogVerbose, "render thread: read-back of %08X for %s", address,
        noOverwrite ? "a NOOVERWRITE lock without a finished copy" : "a lock / BlockOnResource");
  Command& command = Record(CmdReadBack);
  command.a = address;
  command.b = size;
  WaitFor(Submit(), WaitReadBack, "read-back");
}

void Threaded::ReadBack(uint32_t address, uint32_t size) { ReadBackNow(address, false, size); }

void Threaded::Lock(uint32_t address, uint32_t size) {
  if (!inner_->TakeFinishedCopy(address, size)) {
    static std::atomic<int> logged{0};
    if (PerfLogging() && logged.fetch_add(1) < kLoggedMissingCopies)
      Log(LogVerbose, "render thread: no finished copy of %08X for a NOOVERWRITE lock, reading it back now", address);
    drawn_.insert(address);
    ReadBackNow(address, true, size);
  }
  Record(CmdStartCopy).a = address;
}

void Threaded::WaitIdle() {
  Record(CmdWaitIdle);
  WaitFor(Submit(), WaitFlush, "flush");
}

void Threaded::SetGammaRamp(const uint8_t* ramp) {
  gamma_.assign(ramp, ramp + 768);
  Record(CmdSetGammaRamp).dataOffset = AppendData(ramp, 768);
}

void Threaded::BeginVisibilityTest() { Record(CmdBeginVisibilityTest); }

void Threaded::EndVisibilityTest(uint32_t report) { Record(CmdEndVisibilityTest).a = report; }

// The batch being recorded goes to the render thread, which replays it
// while the game goes on.
void Threaded::Kick() {
  if (!current_->commands.empty()) Submit();
}

uint32_t Threaded::InsertFence() { return uint32_t(current_->number); }

bool Threaded::IsFencePending(uint32_t fence) {
  // A fence of the batch still being recorded passes only once that batch
  // is submitted: a game that only polls it would wait for ever.
  if (fence == current_->number) Submit();
  return render_->lastReplayed.load() < fence;
}

void Threaded::BlockOnFence(uint32_t fence) { WaitFor(fence, WaitFence, "fence"); }

bool Threaded::IsResourceBusy(uint32_t header) {
  const auto found = stamps_.find(header);
  if (found == stamps_.end()) return false;
  // Used by the batch still being recorded: as with a fence, the resource
  // passes only once that batch is submitted, and a game that only polls
  // would wait for ever.
  if (found->second == current_->number) Submit();
  return render_->lastReplayed.load() < found->second;
}

void Threaded::BlockOnResource(uint32_t header) {
  const auto found = stamps_.find(header);
  if (found != stamps_.end()) WaitFor(found->second, WaitResource, "resource");
}

}  // namespace gpu
