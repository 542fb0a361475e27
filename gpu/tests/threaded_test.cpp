// The render-thread wrapper against the recording renderer: what is recorded
// and what reaches the renderer on the render thread (state deltas, header
// snapshots, stamps, fences, waits, read-backs), and the choice of renderer
// (fall-back order, lost device, live switch, bounded destruction).
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/perf_stats.h"
#include "gpu/threaded.h"
#include "gpu/tests/recording_backend.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/tests/temp_folder.h"
#include "kernel/memory.h"
#include "tests/support/log_text.h"

namespace {

using gpu::DrawState;
using gpu::Threaded;
using gpu::test::Call;
using gpu::test::RecordingBackend;

std::filesystem::path g_folder;

class ThreadedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    g_folder = ProcessTempFolder() / "data";
    std::filesystem::create_directories(g_folder / "logs");
    SetEnvironmentVariableW(L"TOVRIGAN_DATA", g_folder.wstring().c_str());
    OpenLog(g_folder / "logs", "threaded", false);
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ThreadedEnvironment);



// A guest surface header (type 5) with its pixels' physical address.
uint32_t SurfaceHeader(uint32_t pixels) {
  const uint32_t header = kernel::AllocatePool(24, 16);
  kernel::WriteGuest32(header + 0, 0x00050001);
  kernel::WriteGuest32(header + 4, kernel::VirtualToPhysical(pixels));
  kernel::WriteGuest32(header + 12, 0x12 << 8);
  kernel::WriteGuest32(header + 16, (63) | (63 << 12) | (3 << 24));
  return header;
}

gpu::SurfaceRef RefOf(uint32_t header) {
  return {header, kernel::ReadGuest32(header + 4), kernel::ReadGuest32(header + 12), kernel::ReadGuest32(header + 16)};
}

// The recording renderer that also keeps the first word of each rectangle
// copy's array as the render thread finds it.
struct CopyReadingBackend : RecordingBackend {
  std::vector<uint32_t> firstRectangleWords;
  void CopyRects(const gpu::SurfaceRef& source, const gpu::SurfaceRef& destination, uint32_t count, uint32_t rects,
                 uint32_t points, float scaleX, float scaleY) override {
    firstRectangleWords.push_back(rects ? kernel::ReadGuest32(rects) : 0);
    RecordingBackend::CopyRects(source, destination, count, rects, points, scaleX, scaleY);
  }
};

struct Fixture : ::testing::Test {
  CopyReadingBackend* inner = new CopyReadingBackend;
  std::unique_ptr<Threaded> threaded = gpu::MakeThreadedNoFallback(std::unique_ptr<gpu::Backend>(inner));
  DrawState state;
  uint32_t pixels = kernel::AllocateContiguous(64 * 64 * 4, 0, 0xFFFFFFFF, 4096);
  uint32_t target = SurfaceHeader(pixels);

  Fixture() {
    gpu::InitialDrawState(state);
    gpu::DirtyTracking = 1;
    gpu::DirtyBlocks[0] = gpu::DirtyBlocks[1] = 0;
    gpu::StateTracking = 0;
  }
  std::vector<Call> Replayed() {
    threaded->Flush();
    return inner->Calls();
  }
};

using ThreadedRecording = Fixture;

TEST_F(ThreadedRecording, ADrawWithoutChangesRecordsOnlyTheDraw) {
  state.renderStates[100] = 7;
  threaded->Draw(state, 4, 0, 3, nullptr);
  EXPECT_EQ(threaded->CurrentBatchCommands(), 2u) << "a State command, then the Draw";
  threaded->Draw(state, 4, 3, 3, nullptr);
  EXPECT_EQ(threaded->CurrentBatchCommands(), 3u);
}

TEST_F(ThreadedRecording, TheRenderSideSeesEveryShippedFieldAndNothingElse) {
  const DrawState* seen = nullptr;
  DrawState copy;
  inner->inspect = [&](const DrawState& s) {
    copy.renderStates[100] = s.renderStates[100];
    copy.stageStates[3][31] = s.stageStates[3][31];
    copy.indices = s.indices;
    copy.vertexShaderHandle = s.vertexShaderHandle;
    std::memcpy(copy.constants[191], s.constants[191], 16);
    copy.viewport = s.viewport;
    copy.scissorCount = s.scissorCount;
    copy.transforms[3][15] = s.transforms[3][15];
    copy.transforms[19][0] = s.transforms[19][0];
    copy.transforms[256][5] = s.transforms[256][5];
    copy.transforms[5][0] = s.transforms[5][0];
    copy.transforms[257][0] = s.transforms[257][0];
    copy.depthScale = s.depthScale;
    copy.lightEnableMask = s.lightEnableMask;
    copy.kelvin[0x300 / 4] = s.kelvin[0x300 / 4];
    copy.kelvin[0x17CC / 4] = s.kelvin[0x17CC / 4];
    seen = &s;
  };
  state.renderStates[100] = 1;
  state.stageStates[3][31] = 2;
  state.indices = {0, 0x1234, 5};
  state.vertexShaderHandle = 0x142;
  state.constants[191][3] = 4.5f;
  state.viewport = {1, 2, 320, 240, 0.25f, 0.75f};
  state.scissorCount = 3;
  state.transforms[3][15] = 6;
  state.transforms[19][0] = 7;
  state.transforms[256][5] = 8;
  state.transforms[5][0] = 99;    // not a transform the renderers use
  state.transforms[257][0] = 99;  // nor this one
  state.depthScale = 65535.0f;
  state.lightEnableMask = 0x81;
  state.kelvin[0x300 / 4] = 1;            // not marked dirty: not shipped
  gpu::MarkRegisterWrite(state, 0x17CC, 9);  // marked: shipped
  threaded->Draw(state, 4, 0, 3, nullptr);
  Replayed();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(copy.renderStates[100], 1u);
  EXPECT_EQ(copy.stageStates[3][31], 2u);
  EXPECT_EQ(copy.indices.data, 0x1234u);
  EXPECT_EQ(copy.indices.baseVertex, 5u);
  EXPECT_EQ(copy.vertexShaderHandle, 0x142u);
  EXPECT_EQ(copy.constants[191][3], 4.5f);
  EXPECT_EQ(copy.viewport.width, 320u);
  EXPECT_EQ(copy.viewport.maxZ, 0.75f);
  EXPECT_EQ(copy.scissorCount, 3u);
  EXPECT_EQ(copy.transforms[3][15], 6.0f);
  EXPECT_EQ(copy.transforms[19][0], 7.0f);
  EXPECT_EQ(copy.transforms[256][5], 8.0f);
  EXPECT_EQ(copy.transforms[5][0], 0.0f);
  EXPECT_EQ(copy.transforms[257][0], 0.0f);
  EXPECT_EQ(copy.depthScale, 65535.0f);
  EXPECT_EQ(copy.lightEnableMask, 0x81u);
  EXPECT_EQ(copy.kelvin[0x300 / 4], 0u);
  EXPECT_EQ(copy.kelvin[0x17CC / 4], 9u);
  EXPECT_EQ(gpu::DirtyBlocks[1], 0u) << "shipped blocks are no longer dirty";

  // Without dirty tracking every register block is compared.
  gpu::DirtyTracking = 0;
  threaded->Draw(state, 4, 0, 3, nullptr);
  Replayed();
  EXPECT_EQ(copy.kelvin[0x300 / 4], 1u);
}

// With state tracking the wrapper compares only the marked blocks; what the
// render side ends up with is the same as after comparing every region.
TEST_F(ThreadedRecording, MarkedWritesShipAsAFullCompareWouldAndUnmarkedOnesWaitForIt) {
  std::vector<uint8_t> seen(sizeof(DrawState));
  inner->inspect = [&](const DrawState& s) { std::memcpy(seen.data(), &s, sizeof s); };
  auto sameRegions = [&] {
    const uint8_t* game = reinterpret_cast<const uint8_t*>(&state);
    for (int r = 0; r < 8; ++r) {
      const Threaded::Region region = Threaded::StateRegions()[r];
      if (std::memcmp(seen.data() + region.offset, game + region.offset, region.size) != 0) return false;
    }
    return true;
  };
  gpu::StateTracking = 1;
  std::fill(std::begin(gpu::DirtyStateBlocks), std::end(gpu::DirtyStateBlocks), 0);
  // Writes across every region, at region edges and across block edges.
  const std::vector<std::pair<void*, size_t>> writes = {
      {&state.renderStates[0], 4},        {&state.stageStates[3][31], 4}, {&state.indices, sizeof state.indices},
      {&state.vertexShaderHandle, 4},     {state.constants[0], 16},       {state.constants[100], 64},
      {state.pixelConstants[15], 16},     {&state.viewport, sizeof state.viewport},
      {&state.scissors[7], 16},           {state.transforms[3], 64},      {state.transforms[16], 256},
      {state.transforms[256], 64},        {state.material, sizeof state.material},
      {state.lights[7], 104},             {&state.depthScale, 4},
  };
  uint8_t value = 1;
  for (const auto& [field, size] : writes) {
    std::memset(field, value++, size);
    gpu::MarkStateWrite(state, field, size);
    threaded->Draw(state, 4, 0, 3, nullptr);
    Replayed();
    EXPECT_TRUE(sameRegions()) << "after write " << int(value - 1);
  }
  for (uint64_t word : gpu::DirtyStateBlocks) EXPECT_EQ(word, 0u) << "compared blocks are no longer marked";

  state.constants[5][0] = 3.0f;  // not marked: not shipped while tracking
  threaded->Draw(state, 4, 0, 3, nullptr);
  Replayed();
  EXPECT_FALSE(sameRegions());
  gpu::StateTracking = 0;  // every region compared again
  threaded->Draw(state, 4, 0, 3, nullptr);
  Replayed();
  EXPECT_TRUE(sameRegions());
}

TEST_F(ThreadedRecording, ShadersTravelWithTheBatchAndAMissingIndexKeepsThePointer) {
  auto vertex = std::make_shared<gpu::VertexShader>();
  auto pixel = std::make_shared<gpu::PixelShader>();
  std::vector<std::pair<gpu::VertexShader*, gpu::PixelShader*>> seen;
  inner->inspect = [&](const DrawState& s) { seen.push_back({s.vertexShader.get(), s.pixelShader.get()}); };
  state.vertexShader = vertex;
  state.pixelShader = pixel;
  threaded->Draw(state, 4, 0, 3, nullptr);
  state.vertexShader = nullptr;  // only the vertex shader changes
  threaded->Draw(state, 4, 0, 3, nullptr);
  Replayed();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, vertex.get());
  EXPECT_EQ(seen[0].second, pixel.get());
  EXPECT_EQ(seen[1].first, nullptr);
  EXPECT_EQ(seen[1].second, pixel.get());
}

TEST_F(ThreadedRecording, TheSixtyFourthCommandSubmitsTheBatchButOnlyAfterADraw) {
  const uint64_t first = threaded->CurrentBatchNumber();
  EXPECT_EQ(first, 1u);
  for (int i = 0; i < 70; ++i) threaded->Clear(state, 0, nullptr, gpu::ClearDepth, 0, 1.0f, 0);
  EXPECT_EQ(threaded->CurrentBatchNumber(), first) << "clears never submit";
  threaded->Draw(state, 4, 0, 3, nullptr);
  EXPECT_EQ(threaded->CurrentBatchNumber(), first + 1);
}

TEST_F(ThreadedRecording, OperationsReachTheRendererInOrderWithTheirArguments) {
  const gpu::Rect rects[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const uint16_t indices[3] = {2, 1, 0};
  uint8_t ramp[768];
  for (int i = 0; i < 768; ++i) ramp[i] = uint8_t(i);
  threaded->Clear(state, 2, rects, 0xF3, 0xFF00FF00, 0.5f, 7);
  threaded->Clear(state, 0, nullptr, gpu::ClearDepth, 0, 1.0f, 0);
  threaded->Draw(state, 5, 10, 3, indices);
  threaded->SetGammaRamp(ramp);
  threaded->BeginVisibilityTest();
  threaded->EndVisibilityTest(0x1234);
  threaded->WaitIdle();
  const std::vector<Call> calls = inner->Calls();
  std::vector<std::string> ops;
  for (const Call& call : calls) ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"Clear", "Clear", "Draw", "SetGammaRamp", "BeginVisibilityTest",
                                           "EndVisibilityTest", "WaitIdle"}));
  EXPECT_EQ(calls[0].a, 2u);
  EXPECT_EQ(calls[0].b, 0xF3u);
  EXPECT_EQ(calls[0].c, 0xFF00FF00u);
  EXPECT_EQ(calls[0].d, 7u);
  EXPECT_EQ(calls[0].e, 0.5f);
  EXPECT_EQ(calls[0].data.size(), 32u);
  EXPECT_EQ(std::memcmp(calls[0].data.data(), rects, 32), 0);
  EXPECT_TRUE(calls[1].data.empty()) << "no rectangles: the whole target";
  EXPECT_EQ(calls[2].d, 1u);
  EXPECT_EQ(std::memcmp(calls[2].data.data(), indices, 6), 0);
  EXPECT_EQ(std::memcmp(calls[3].data.data(), ramp, 768), 0);
  EXPECT_EQ(calls[5].a, 0x1234u);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id()) << "replayed on the render thread";
}

// A poll of a fence or a resource of the batch being recorded submits that
// batch, since a game that only polls would otherwise wait for ever; the
// render thread may then replay it before the poll looks. Here the render
// thread is still busy with an earlier batch (a present held in the
// renderer), so the poll finds it pending.

TEST_F(ThreadedRecording, FencesAreBatchNumbers) {
  inner->holdPresent = true;
  threaded->Present({});
  const uint32_t fence = threaded->InsertFence();
  EXPECT_EQ(fence, threaded->CurrentBatchNumber());
  EXPECT_TRUE(threaded->IsFencePending(fence));
  EXPECT_GT(threaded->CurrentBatchNumber(), fence) << "the poll submitted the fence's batch";
  inner->holdPresent = false;
  threaded->BlockOnFence(fence);
  EXPECT_FALSE(threaded->IsFencePending(fence));
  const uint32_t next = threaded->InsertFence();
  threaded->BlockOnFence(next);  // submits the batch it would wait for
  EXPECT_FALSE(threaded->IsFencePending(next));
  EXPECT_GT(threaded->CurrentBatchNumber(), next);
  threaded->BlockOnFence(0xFFFFFFF0);  // a fence never handed out cannot block
  threaded->BlockOnFence(0);
}

TEST_F(ThreadedRecording, ResourcesAreStampedWithTheirBatch) {
  const uint32_t texture = kernel::AllocatePool(24, 16);
  EXPECT_FALSE(threaded->IsResourceBusy(texture));
  threaded->BlockOnResource(texture);  // never used: returns at once
  EXPECT_EQ(threaded->CurrentBatchNumber(), 1u);
  inner->holdPresent = true;
  threaded->Present({});
  state.textures[1] = texture;
  threaded->Draw(state, 4, 0, 3, nullptr);
  const uint64_t batch = threaded->CurrentBatchNumber();
  EXPECT_TRUE(threaded->IsResourceBusy(texture));
  EXPECT_GT(threaded->CurrentBatchNumber(), batch) << "the poll submitted the batch that uses it";
  inner->holdPresent = false;
  threaded->BlockOnResource(texture);
  EXPECT_FALSE(threaded->IsResourceBusy(texture));
}

TEST_F(ThreadedRecording, HeaderSnapshotsFreezeTheGameHeaders) {
  const uint32_t texture = kernel::AllocatePool(24, 16);
  const uint32_t buffer = kernel::AllocatePool(24, 16);
  for (int i = 0; i < 5; ++i) kernel::WriteGuest32(texture + 4 * i, 0x00040000 + i);
  for (int i = 0; i < 5; ++i) kernel::WriteGuest32(buffer + 4 * i, 0x00010000 + i);  // index buffer
  std::vector<uint32_t> textures, streams;
  inner->inspect = [&](const DrawState& s) {
    textures.push_back(s.textures[0]);
    streams.push_back(s.streams[2].header);
  };
  state.textures[0] = texture;
  state.streams[2] = {buffer, 24};
  threaded->Draw(state, 4, 0, 3, nullptr);
  threaded->Draw(state, 4, 0, 3, nullptr);
  kernel::WriteGuest32(texture + 16, 0x77);
  threaded->Draw(state, 4, 0, 3, nullptr);
  Replayed();
  ASSERT_EQ(textures.size(), 3u);
  const uint32_t ring = threaded->RingAddress();
  ASSERT_NE(ring, 0u);
  EXPECT_GE(textures[0], ring);
  EXPECT_LT(textures[0], ring + 0x100000);
  EXPECT_EQ(textures[1], textures[0]) << "an unchanged header keeps its copy";
  EXPECT_NE(textures[2], textures[0]) << "a changed header gets a new copy";
  EXPECT_EQ(kernel::ReadGuest32(textures[0] + 16), 0x00040004u);
  EXPECT_EQ(kernel::ReadGuest32(textures[2] + 16), 0x77u);
  EXPECT_EQ(kernel::ReadGuest32(streams[0] + 8), 0x00010002u);
  EXPECT_EQ(kernel::ReadGuest32(streams[0] + 12), 0u) << "buffers keep only their first 12 bytes";

  // After 512 KiB more of the ring an unchanged header is copied again.
  const uint32_t rects = kernel::AllocatePool(16 * 16384, 16);
  threaded->CopyRects(RefOf(target), RefOf(target), 16384, rects, 0, 1, 1);
  threaded->CopyRects(RefOf(target), RefOf(target), 16384, rects, 0, 1, 1);
  threaded->Draw(state, 4, 0, 3, nullptr);
  Replayed();
  EXPECT_NE(textures.back(), textures[2]);
}

TEST_F(ThreadedRecording, CopiedRectanglesThatWouldCrossTheRingEndStartAtItsStart) {
  const uint32_t rects = kernel::AllocatePool(16 * 40000, 16);
  const uint32_t others = kernel::AllocatePool(16 * 40000, 16);
  const uint32_t points = kernel::AllocatePool(8, 16);
  kernel::WriteGuest32(rects, 0xABCD);
  kernel::WriteGuest32(others, 0x5678);
  kernel::WriteGuest32(points, 0x1234);
  threaded->CopyRects(RefOf(target), RefOf(target), 30000, rects, 0, 1, 1);
  threaded->CopyRects(RefOf(target), RefOf(target), 40000, others, 0, 2, 3);
  threaded->CopyRects(RefOf(target), RefOf(target), 1, rects, points, 1, 1);
  const std::vector<Call> calls = Replayed();
  ASSERT_EQ(calls.size(), 3u);
  const uint32_t ring = threaded->RingAddress();
  EXPECT_EQ(calls[0].b, ring);
  EXPECT_EQ(calls[1].b, ring) << "640,000 more bytes do not fit behind the first copy";
  EXPECT_EQ(inner->firstRectangleWords, (std::vector<uint32_t>{0xABCD, 0x5678, 0xABCD}))
      << "each copy replayed with its own rectangles, the first before the second took its place";
  EXPECT_EQ(calls[1].e, 2.0f);
  EXPECT_EQ(calls[1].f, 3.0f);
  EXPECT_EQ(calls[0].c, 0u);
  EXPECT_GT(calls[2].b, calls[1].b);
  EXPECT_EQ(calls[2].c, calls[2].b + 32) << "points follow in a 32-byte slot";
  EXPECT_EQ(kernel::ReadGuest32(calls[2].c), 0x1234u);
  EXPECT_NE(calls[0].first.header, target) << "surfaces go with snapshotted headers";
  EXPECT_EQ(calls[0].first.data, RefOf(target).data);
}

// Copies back to back, with no draw between them, whose arrays fill the ring
// halves: the second one's points do not fit behind its rectangles, and the
// ring waits there for a half. Each copy is still replayed with its own
// rectangles, never with the ones a later copy wrote over them.
TEST_F(ThreadedRecording, ACopyWhoseArraysWaitForTheRingKeepsItsOwnRectangles) {
  struct Copy {
    uint32_t count, mark;
    bool points;
  } copies[] = {{20000, 0xAAAA, true}, {25000, 0xBBBB, true}, {25000, 0xDDDD, false}};
  const uint32_t points = kernel::AllocatePool(8 * 25000, 16);
  for (const Copy& c : copies) {
    const uint32_t rects = kernel::AllocatePool(16 * c.count, 16);
    kernel::WriteGuest32(rects, c.mark);
    threaded->CopyRects(RefOf(target), RefOf(target), c.count, rects, c.points ? points : 0, 1, 1);
  }
  ASSERT_EQ(Replayed().size(), 3u);
  EXPECT_EQ(inner->firstRectangleWords, (std::vector<uint32_t>{0xAAAA, 0xBBBB, 0xDDDD}));
}

// With the render thread held at its first draw, the game's thread records
// draws whose header copies fill the ring more than once: it waits before it
// would overwrite a copy that has not been replayed, and every draw reaches
// the renderer with its own header.
TEST_F(ThreadedRecording, HeaderCopiesAreNeverOverwrittenBeforeTheirReplay) {
  constexpr uint32_t kDraws = 40000;  // 32 bytes of ring each: 1.25 rings
  const uint32_t texture = kernel::AllocatePool(24, 16);
  kernel::WriteGuest32(texture, 0x00040001);
  std::atomic<bool> recorded{false};
  std::vector<uint32_t> seen;
  inner->inspect = [&](const DrawState& s) {
    if (seen.empty())
      while (!recorded.load() && !threaded->TitleWaits()) std::this_thread::yield();
    seen.push_back(kernel::ReadGuest32(s.textures[0] + 4));
  };
  state.textures[0] = texture;
  for (uint32_t i = 0; i < kDraws; ++i) {
    kernel::WriteGuest32(texture + 4, i);
    threaded->Draw(state, 4, 0, 3, nullptr);
  }
  recorded.store(true);
  Replayed();
  ASSERT_EQ(seen.size(), kDraws);
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < kDraws; ++i) wrong += seen[i] != i;
  EXPECT_EQ(wrong, 0u) << "draws that saw another draw's header";
}

// A setter on one guest thread marks its writes while a draw on another
// records and clears the marks: no mark is lost, so the render side ends
// each round with every write. The setter writes one word of each block per
// round, a little apart, so that its marks fall all over the recording's work.
// The draws keep pace with the setter, at most 20 a mark. Drawing freely
// until it was done, a round's draws grew with every moment the setter waited
// for a core (200,000 in a round at a load of 35, three minutes of replay);
// bounded, 100 rounds take seconds, and a take of the marks that is not one
// exchange (a load, a short pause, then a store of 0) lost marks in each of 8
// runs.
TEST_F(ThreadedRecording, MarksSetWhileAnotherThreadRecordsAreNeverLost) {
  gpu::StateTracking = 1;
  std::fill(std::begin(gpu::DirtyStateBlocks), std::end(gpu::DirtyStateBlocks), 0);
  std::vector<uint32_t> seen;  // the words written, as the last draw found them
  inner->inspect = [&](const DrawState& s) {
    seen.clear();
    for (uint32_t method = 0; method < 0x2000; method += 64) seen.push_back(s.kelvin[method / 4]);
    for (uint32_t i = 166 % 16; i < 166; i += 16) seen.push_back(s.renderStates[i]);
  };
  auto pause = [] {
    for (volatile int k = 0; k < 300; k = k + 1) {
    }
  };
  constexpr uint32_t kRounds = 100, kDrawsPerMark = 20;
  uint32_t lost = 0, draws = 0;
  for (uint32_t round = 1; round <= kRounds; ++round) {
    std::atomic<bool> recording{false}, done{false};
    std::atomic<uint32_t> marks{0};
    std::thread setter([&] {
      while (!recording.load()) std::this_thread::yield();
      for (uint32_t method = 0; method < 0x2000; method += 64) {
        gpu::MarkRegisterWrite(state, method, round);
        marks.fetch_add(1);
        pause();
      }
      for (uint32_t i = 166 % 16; i < 166; i += 16) {  // one word per 64 bytes
        state.renderStates[i] = round;
        gpu::MarkStateWrite(state, state.renderStates[i]);
        marks.fetch_add(1);
        pause();
      }
      done.store(true);
    });
    for (uint32_t drawn = 0; !done.load();) {
      if (drawn >= kDrawsPerMark * (marks.load() + 1)) {
        std::this_thread::yield();
        continue;
      }
      threaded->Draw(state, 4, 0, 3, nullptr);
      ++drawn;
      ++draws;
      recording.store(true);
    }
    setter.join();
    threaded->Draw(state, 4, 0, 3, nullptr);
    Replayed();
    lost += uint32_t(std::count_if(seen.begin(), seen.end(), [&](uint32_t v) { return v != round; }));
  }
  EXPECT_EQ(lost, 0u) << "words whose last write never reached the render side";
  std::printf("%u rounds, %u draws beside the marks\n", kRounds, draws);
}

TEST_F(ThreadedRecording, ARectangleCopyFromMemoryTheGuestLacksIsDropped) {
  threaded->CopyRects(RefOf(target), RefOf(target), 4, 0x60000000, 0, 1, 1);
  threaded->CopyRects(RefOf(target), RefOf(target), 0x10000000, kernel::AllocatePool(64, 16), 0, 1, 1);
  EXPECT_TRUE(Replayed().empty());
  EXPECT_EQ(Count(LogText(), "a rectangle copy of 4 rectangles at 60000000 was dropped"), 1u);
}

TEST_F(ThreadedRecording, ReadBacksHappenOnlyForSurfacesTheGpuWrote) {
  threaded->ReadBack(pixels, 16384);
  EXPECT_TRUE(Replayed().empty()) << "never drawn: guest memory holds it";
  state.target = RefOf(target);
  threaded->Clear(state, 0, nullptr, gpu::ClearDepth, 0, 1.0f, 0);
  EXPECT_FALSE(threaded->IsDrawnSurface(pixels)) << "a depth-only clear writes no colour";
  threaded->Clear(state, 0, nullptr, gpu::ClearRed, 0, 1.0f, 0);
  EXPECT_TRUE(threaded->IsDrawnSurface(pixels));
  threaded->ReadBack(pixels, 16384);
  threaded->ReadBack(pixels, 16384);
  std::vector<std::string> ops = inner->Ops();  // ReadBack waited for its batch
  EXPECT_EQ(ops, (std::vector<std::string>{"Clear", "Clear", "ReadBack"}));

  // A NOOVERWRITE lock without a finished copy reads back even an undrawn
  // surface; with one it only starts the next copy.
  threaded->Lock(pixels, 16384);
  inner->finishedCopy = true;
  threaded->Lock(pixels, 16384);
  ops = [&] { Replayed(); return inner->Ops(); }();
  EXPECT_EQ(ops, (std::vector<std::string>{"Clear", "Clear", "ReadBack", "TakeFinishedCopy", "ReadBack",
                                           "TakeFinishedCopy", "StartCopy", "StartCopy"}));
}

// With XBE_PERF set (the test's second registration), the front end counts
// every present into the statistics, whichever renderer runs: the window
// the presents opened closes a second later with the three "perf:" lines.
TEST_F(ThreadedRecording, ThePerfLinesFollowThePresentsOfAnyRenderer) {
  if (!gpu::PerfEnabled()) GTEST_SKIP() << "XBE_PERF is not set";
  for (int frame = 0; frame < 2; ++frame) {
    threaded->Draw(state, 5, 0, 3, nullptr);
    threaded->Present(RefOf(target));
  }
  threaded->Flush();
  const size_t before = LogText().size();
  gpu::LogPerfStatsAt(gpu::NowNs() + 2'000'000'000);
  const std::string log = LogText().substr(before);
  EXPECT_EQ(Count(log, "perf: "), 3u) << log;
  EXPECT_EQ(Count(log, "perf: title thread per frame: "), 1u) << log;
}

TEST_F(ThreadedRecording, PresentKeepsOneFrameInFlight) {
  // Each Present waits for the previous frame's batch, then for the frame
  // slot of the previous frame (on this thread).
  std::vector<size_t> presentsBeforeSlot;
  for (int i = 0; i < 3; ++i) {
    threaded->Present(RefOf(target));
    const std::vector<Call> calls = inner->Calls();
    size_t presents = 0;
    for (const Call& call : calls) {
      if (call.op == "Present") ++presents;
      if (call.op == "WaitFrameSlot" && call.a + 1 == uint32_t(i)) presentsBeforeSlot.push_back(presents);
    }
  }
  EXPECT_EQ(presentsBeforeSlot.size(), 2u);
  EXPECT_GE(presentsBeforeSlot[0], 1u);
  EXPECT_GE(presentsBeforeSlot[1], 2u);
  const std::vector<Call> calls = Replayed();
  EXPECT_EQ(calls.size(), 5u);
  // The last Present may reach the renderer before or after the last frame
  // slot wait (the two threads record into one list).
  const auto present = std::find_if(calls.rbegin(), calls.rend(), [](const Call& call) { return call.op == "Present"; });
  ASSERT_NE(present, calls.rend());
  EXPECT_NE(present->first.header, target) << "the surface's header is snapshotted";
  EXPECT_EQ(present->first.data, RefOf(target).data);
}

// --- renderer choice ---------------------------------------------------------

struct Script {
  std::map<uint32_t, bool> starts;  // kind -> Init result (missing: starts)
  std::vector<uint32_t> made;
  std::map<uint32_t, RecordingBackend*> last;
  gpu::BackendFactory Factory() {
    return [this](uint32_t kind) {
      made.push_back(kind);
      auto* backend = new RecordingBackend;
      backend->initResult = starts.count(kind) ? starts[kind] : true;
      last[kind] = backend;
      return std::unique_ptr<gpu::Backend>(backend);
    };
  }
};

struct RendererChoice : ::testing::Test {
  void SetUp() override {
    GetSettings().renderer = RendererD3D12;
    logStart = LogText().size();
  }
  std::string NewLog() { return LogText().substr(logStart); }
  std::string SavedRenderer() {
    std::ifstream in(GetSettingsPath());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("renderer", 0) == 0) return line;
    }
    return "";
  }
  size_t logStart = 0;
};

TEST_F(RendererChoice, FallBackOrder) {
  struct Case {
    uint32_t configured;
    std::map<uint32_t, bool> starts;
    bool result;
    std::vector<uint32_t> tried;  // after the configured one
    uint32_t kind;
  } cases[] = {
      {RendererD3D12, {{1, false}}, true, {0}, RendererD3D11},
      {RendererD3D12, {{1, false}, {0, false}}, true, {0, 2}, RendererVulkan},
      {RendererD3D11, {{0, false}}, true, {1}, RendererD3D12},
      {RendererVulkan, {{2, false}, {1, false}}, true, {1, 0}, RendererD3D11},
      {RendererVulkan, {{2, false}, {1, false}, {0, false}}, false, {1, 0}, RendererVulkan},
      {RendererD3D11, {{0, false}, {1, false}, {2, false}}, false, {1, 2}, RendererD3D11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "configured " << c.configured);
    GetSettings().renderer = c.configured;
    SaveSettings();
    Script script;
    script.starts = c.starts;
    auto first = script.Factory()(c.configured);
    script.made.clear();
    const size_t before = LogText().size();
    Threaded threaded(std::move(first), true, c.configured, script.Factory());
    EXPECT_EQ(threaded.Init(640, 480), c.result);
    EXPECT_EQ(script.made, c.tried);
    const std::string log = LogText().substr(before);
    EXPECT_EQ(Count(log, "could not be started"), c.tried.size() + 1 - (c.result ? 1 : 0));
    EXPECT_EQ(Count(log, "in place of"), c.result ? 1u : 0u);
    EXPECT_EQ(threaded.CurrentKind(), c.kind);
    if (c.result) {
      EXPECT_NE(log.find(std::string("Renderer: ") + gpu::RendererName(c.kind) + " in place of " +
                         gpu::RendererName(c.configured)),
                std::string::npos);
      EXPECT_EQ(SavedRenderer(), std::string("renderer = '") + RendererKindNames[c.kind] + "'");
      EXPECT_EQ(GetSettings().renderer, c.kind);
    }
  }
}

TEST_F(RendererChoice, ARendererThatThrowsHasFailed) {
  Script script;
  auto* first = new RecordingBackend;
  first->throwInInit = true;
  Threaded threaded(std::unique_ptr<gpu::Backend>(first), true, RendererD3D12, script.Factory());
  EXPECT_TRUE(threaded.Init(640, 480));
  EXPECT_EQ(threaded.CurrentKind(), RendererD3D11);
  auto* second = new RecordingBackend;
  second->throwInInit = true;
  Threaded without(std::unique_ptr<gpu::Backend>(second), false, 0, script.Factory());
  EXPECT_FALSE(without.Init(640, 480));
}

TEST_F(RendererChoice, ALostDeviceRestartsARendererAndSetsTheGammaAgain) {
  Script script;
  auto* first = new RecordingBackend;
  Threaded threaded(std::unique_ptr<gpu::Backend>(first), true, RendererD3D12, script.Factory());
  ASSERT_TRUE(threaded.Init(320, 240));
  uint8_t ramp[768] = {};
  ramp[5] = 9;
  threaded.SetGammaRamp(ramp);
  threaded.Present({});
  first->deviceLost = true;
  threaded.Present({});
  EXPECT_EQ(script.made, (std::vector<uint32_t>{RendererD3D11}));
  RecordingBackend* next = script.last[RendererD3D11];
  const std::vector<Call> calls = next->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "Init");
  EXPECT_EQ(calls[0].a, 320u);
  EXPECT_EQ(calls[1].op, "SetGammaRamp");
  EXPECT_EQ(calls[1].data[5], 9);
  const std::string log = NewLog();
  EXPECT_NE(log.find("Renderer: Direct3D 12 lost the GPU"), std::string::npos);
  EXPECT_NE(log.find("Renderer: Direct3D 11 in place of Direct3D 12"), std::string::npos);

  // Nothing starts any more: one line, and the game goes on.
  next->deviceLost = true;
  script.starts = {{0, false}, {1, false}, {2, false}};
  threaded.Present({});
  threaded.Present({});
  threaded.Flush();
  EXPECT_NE(NewLog().find("Renderer: Direct3D 11 could not be started again"), std::string::npos);
}

TEST_F(RendererChoice, ChangingTheSettingSwitchesAtTheNextPresent) {
  Script script;
  Threaded threaded(std::make_unique<RecordingBackend>(), true, RendererD3D12, script.Factory());
  ASSERT_TRUE(threaded.Init(640, 480));
  GetSettings().renderer = RendererVulkan;
  EXPECT_TRUE(script.made.empty());
  threaded.Present({});
  EXPECT_EQ(script.made, (std::vector<uint32_t>{RendererVulkan}));
  EXPECT_EQ(threaded.CurrentKind(), RendererVulkan);
  EXPECT_NE(NewLog().find("Renderer: Direct3D 12 to Vulkan"), std::string::npos);

  // A switch to a renderer that cannot start goes back and restores the setting.
  script.starts[RendererD3D11] = false;
  GetSettings().renderer = RendererD3D11;
  threaded.Present({});
  EXPECT_EQ(script.made, (std::vector<uint32_t>{RendererVulkan, RendererD3D11, RendererVulkan}));
  EXPECT_EQ(threaded.CurrentKind(), RendererVulkan);
  EXPECT_EQ(GetSettings().renderer, RendererVulkan);
  EXPECT_EQ(SavedRenderer(), "renderer = 'vulkan'");
  EXPECT_NE(NewLog().find("Renderer: Direct3D 11 could not be started, back to Vulkan"), std::string::npos);
  threaded.Present({});
  EXPECT_EQ(script.made.size(), 3u) << "the next Present does not try again";
}

TEST_F(RendererChoice, DestructionIsBoundedEvenWithTheRenderThreadStuck) {
  std::atomic<bool> destroyed{false};
  auto* inner = new RecordingBackend;
  inner->destroyed = &destroyed;
  inner->holdPresent = true;
  auto threaded = gpu::MakeThreadedNoFallback(std::unique_ptr<gpu::Backend>(inner));
  threaded->Present({});
  while (!inner->inPresent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  threaded.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_FALSE(destroyed) << "a renderer still in use is abandoned, not destroyed";
  inner->holdPresent = false;  // the thread finishes on the memory it shares

  std::atomic<bool> idleDestroyed{false};
  auto* idle = new RecordingBackend;
  idle->destroyed = &idleDestroyed;
  gpu::MakeThreadedNoFallback(std::unique_ptr<gpu::Backend>(idle)).reset();
  EXPECT_TRUE(idleDestroyed);
}

}  // namespace
