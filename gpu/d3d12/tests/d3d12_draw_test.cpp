// Draws, copies, read-backs and visibility tests on the Direct3D 12 renderer,
// offscreen on the test d3d12.dll (Wine's own d3d12 cannot bind descriptor
// tables): pretransformed triangles listed, stripped and indexed, a texture
// from the texture cache uploaded again when its bytes change, clears of
// channel subsets and clamped rectangles, rectangle copies on the GPU and in
// guest memory, read-backs at the render scale that stay inside the guest
// allocation, late copies taken on another thread, visibility reports in
// guest pixels, and targets that keep their pixels across a change of scale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/frame_capture.h"
#include "gpu/guest_memory.h"
#include "gpu/write_stamps.h"
#include "host/tests/temp_folder.h"
#include "kernel/memory.h"
#include "kernel/rtl_guest_space.h"

namespace {

using gpu::D3D12Backend;

constexpr uint32_t ColourFlags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
constexpr uint32_t Front = 0x00100000;  // physical address of the target's pixels
constexpr uint32_t Second = 0x00300000;
constexpr uint32_t SurfaceHeaders = 0x80010000;
constexpr uint32_t VertexHeader = 0x80600000;
constexpr uint32_t VertexData = 0x00601000;  // physical
constexpr uint32_t TextureHeader = 0x80610000;
constexpr uint32_t TextureData = 0x00611000;
constexpr uint32_t Reports = 0x80700000;

bool OnTestLibrary() { return std::getenv("VARNIX_D3D12_TEST_LIBRARY") != nullptr; }

struct Vertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};

uint8_t* Guest(uint32_t address) { return kernel::GuestBase + address; }
uint32_t Word(uint32_t address) {
  uint32_t value;
  std::memcpy(&value, Guest(address), 4);
  return value;
}

// A linear A8R8G8B8 surface with its header; `slot` picks the header.
gpu::SurfaceRef Surface(uint32_t physical, uint32_t width, uint32_t height, uint32_t slot = 0) {
  gpu::SurfaceRef s;
  s.header = SurfaceHeaders + slot * 32;
  s.data = physical;
  s.format = 0x12 << 8;
  s.size = (width - 1) | ((height - 1) << 12) | ((gpu::RowPitch(width) / 64 - 1) << 24);
  const uint32_t header[5] = {0x50001, physical, 0, s.format, s.size};
  std::memcpy(Guest(s.header), header, sizeof header);
  return s;
}

void PutVertices(const Vertex* vertices, size_t count) {
  const uint32_t header[2] = {0x00000001, VertexData};
  std::memcpy(Guest(VertexHeader), header, sizeof header);
  std::memcpy(Guest(kernel::PhysicalToVirtual(VertexData)), vertices, count * sizeof(Vertex));
}

// A linear A8R8G8B8 texture of 4x4 texels, all of one colour.
void PutTexture(uint32_t colour) {
  const uint32_t header[5] = {0x00040001, TextureData, 0,
                              (0x12u << 8) | (2u << 4) | (1u << 16) | (2u << 20) | (2u << 24), 0};
  std::memcpy(Guest(TextureHeader), header, sizeof header);
  uint32_t texels[16];
  for (uint32_t& t : texels) t = colour;
  std::memcpy(Guest(kernel::PhysicalToVirtual(TextureData)), texels, sizeof texels);
}

// Pretransformed vertices with a colour and one coordinate pair drawn into a
// 640 x 480 target; stage 0 takes the diffuse colour, or the texture.
gpu::DrawState State(bool textured, const gpu::SurfaceRef& target) {
  gpu::DrawState state;
  state.target = target;
  state.viewport = {0, 0, 640, 480, 0, 1};
  state.depthScale = 16777215.0f;
  state.vertexShaderHandle = 0x004 | 0x040 | 0x100;  // XYZRHW, diffuse, one texture coordinate
  state.streams[0] = {VertexHeader, sizeof(Vertex)};
  gpu::MarkRegisterWrite(state, 0x358, 0x01010101);  // colour write mask
  uint32_t* stage = state.stageStates[0];
  stage[12] = 2;                 // select argument 1
  stage[14] = textured ? 2 : 0;  // the texture, or the diffuse colour
  stage[16] = 2;
  stage[18] = textured ? 2 : 0;
  state.stageStates[1][12] = state.stageStates[1][16] = 1;  // disabled
  if (textured) {
    state.textures[0] = TextureHeader;
    stage[3] = stage[4] = 1;  // point filtering
  }
  return state;
}

// Guest pixel (x, y) of a 640-wide surface written back at `physical`.
uint32_t GuestPixel(uint32_t physical, uint32_t x, uint32_t y, uint32_t width = 640) {
  return Word(kernel::PhysicalToVirtual(physical) + y * gpu::RowPitch(width) + x * 4);
}

bool Near(uint32_t a, uint32_t b, int tolerance = 3) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

class D3D12Draw : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnTestLibrary()) GTEST_SKIP() << "Wine 8's own d3d12 cannot bind texture descriptor tables";
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    gpu::BindGuestMemory(&kernel::GuestSpace());
    static TempFolder folder("d3d12-draw");
    backend_ = std::make_unique<D3D12Backend>();
    backend_->StartWithoutWindow();
    backend_->SetShaderCacheFolder(folder.path() / "cache");
    backend_->SetAsyncShaders(0);
    ASSERT_TRUE(backend_->Init(640, 480));
    backend_->SetRenderScale(scale_);
    target_ = Surface(Front, 640, 480);
  }
  // Clears the target blue, runs `draw`, and reads the target back into guest memory.
  template <typename F>
  void Frame(F draw) {
    backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
    draw();
    backend_->ReadBack(kernel::PhysicalToVirtual(Front), gpu::RowPitch(640) * 480);
  }
  float scale_ = 2.0f;
  std::unique_ptr<D3D12Backend> backend_;
  gpu::SurfaceRef target_;
};

}  // namespace

TEST_F(D3D12Draw, TrianglesListedStrippedAndIndexedAreDrawnAndReadBackAtGuestSize) {
  const Vertex quad[4] = {{0, 0, 0.5f, 1, 0xFFFF0000, 0, 0},
                          {640, 0, 0.5f, 1, 0xFFFF0000, 1, 0},
                          {0, 480, 0.5f, 1, 0xFFFF0000, 0, 1},
                          {640, 480, 0.5f, 1, 0xFF00FF00, 1, 1}};
  PutVertices(quad, 4);
  Frame([&] { backend_->Draw(State(false, target_), 5, 0, 3, nullptr); });  // triangle list
  EXPECT_TRUE(Near(GuestPixel(Front, 100, 100), 0xFFFF0000)) << std::hex << GuestPixel(Front, 100, 100);
  EXPECT_TRUE(Near(GuestPixel(Front, 600, 450), 0xFF0000FF)) << std::hex << GuestPixel(Front, 600, 450);

  Frame([&] { backend_->Draw(State(false, target_), 6, 0, 4, nullptr); });  // triangle strip
  EXPECT_FALSE(Near(GuestPixel(Front, 630, 470), 0xFF0000FF)) << std::hex << GuestPixel(Front, 630, 470);

  // 16-bit indices: the second triangle alone.
  const uint16_t indices[3] = {1, 3, 2};
  Frame([&] { backend_->Draw(State(false, target_), 5, 0, 3, indices); });
  EXPECT_TRUE(Near(GuestPixel(Front, 100, 100), 0xFF0000FF)) << std::hex << GuestPixel(Front, 100, 100);
  EXPECT_FALSE(Near(GuestPixel(Front, 630, 470), 0xFF0000FF)) << std::hex << GuestPixel(Front, 630, 470);

  // A quad list goes through an index list of two triangles.
  Frame([&] { backend_->Draw(State(false, target_), 8, 0, 4, nullptr); });
  EXPECT_FALSE(Near(GuestPixel(Front, 320, 240), 0xFF0000FF)) << std::hex << GuestPixel(Front, 320, 240);
  D3D12Backend::TargetRecord* record = backend_->FindTarget(target_, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->hostWidth, 1280u);
  EXPECT_EQ(record->drawnSinceReadBack, 0u);
  // Nothing drawn since: a second read-back writes nothing.
  std::memset(Guest(kernel::PhysicalToVirtual(Front)), 0, 64);
  backend_->ReadBack(kernel::PhysicalToVirtual(Front), gpu::RowPitch(640) * 480);
  EXPECT_EQ(GuestPixel(Front, 0, 0), 0u);
}

TEST_F(D3D12Draw, TexturesComeFromTheCacheAndAreUploadedAgainWhenTheirBytesChange) {
  const Vertex quad[4] = {{0, 0, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                          {640, 0, 0.5f, 1, 0xFFFFFFFF, 1, 0},
                          {0, 480, 0.5f, 1, 0xFFFFFFFF, 0, 1},
                          {640, 480, 0.5f, 1, 0xFFFFFFFF, 1, 1}};
  PutVertices(quad, 4);
  PutTexture(0xFF00FF00);
  Frame([&] { backend_->Draw(State(true, target_), 6, 0, 4, nullptr); });
  EXPECT_TRUE(Near(GuestPixel(Front, 320, 240), 0xFF00FF00)) << std::hex << GuestPixel(Front, 320, 240);
  EXPECT_EQ(backend_->TextureCount(), 1u);
  // The frame's figures for the hitch line: one upload, into a new texture.
  EXPECT_EQ(backend_->Stats().textureUploads, 1u);
  EXPECT_EQ(backend_->Stats().newTextures, 1u);

  // The game writes new texels: the next frame's check sees them.
  backend_->WaitIdle();
  backend_->Present(target_);
  PutTexture(0xFFFFFF00);
  gpu::BumpWriteStamp(TextureHeader);
  Frame([&] { backend_->Draw(State(true, target_), 6, 0, 4, nullptr); });
  EXPECT_TRUE(Near(GuestPixel(Front, 320, 240), 0xFFFFFF00)) << std::hex << GuestPixel(Front, 320, 240);
  EXPECT_EQ(backend_->TextureCount(), 1u);
  EXPECT_EQ(backend_->Stats().textureUploads, 1u);
  EXPECT_EQ(backend_->Stats().newTextures, 0u) << "the texture's own again";
}

TEST_F(D3D12Draw, ClearsOfChannelSubsetsAndClampedRectangles) {
  backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0x80102030, 0, 0);
  // Red, green and blue only: alpha stays.
  const gpu::Rect left = {0, 0, 320, 480};
  backend_->Clear(State(false, target_), 1, &left, 0x70, 0xFFFF0000, 0, 0);
  // A rectangle far past the target is clamped to it (at scale 2).
  const gpu::Rect corner = {600, -10, 5000, 20};
  backend_->Clear(State(false, target_), 1, &corner, ColourFlags, 0xFF00FF00, 0, 0);
  backend_->ReadBack(kernel::PhysicalToVirtual(Front), gpu::RowPitch(640) * 480);
  EXPECT_TRUE(Near(GuestPixel(Front, 10, 100), 0x80FF0000)) << std::hex << GuestPixel(Front, 10, 100);
  EXPECT_TRUE(Near(GuestPixel(Front, 400, 100), 0x80102030)) << std::hex << GuestPixel(Front, 400, 100);
  EXPECT_TRUE(Near(GuestPixel(Front, 639, 0), 0xFF00FF00)) << std::hex << GuestPixel(Front, 639, 0);
  EXPECT_TRUE(Near(GuestPixel(Front, 599, 0), 0x80102030)) << std::hex << GuestPixel(Front, 599, 0);
}

TEST_F(D3D12Draw, RectangleCopiesOnTheGpuAndInGuestMemory) {
  const gpu::SurfaceRef other = Surface(Second, 640, 480, 1);
  backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFFFF0000, 0, 0);
  backend_->Clear(State(false, other), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
  // Same format, scale 1, no rectangles: the whole target.
  backend_->CopyRects(target_, other, 0, 0, 0, 1.0f, 1.0f);
  backend_->ReadBack(kernel::PhysicalToVirtual(Second), gpu::RowPitch(640) * 480);
  EXPECT_TRUE(Near(GuestPixel(Second, 320, 240), 0xFFFF0000)) << std::hex << GuestPixel(Second, 320, 240);

  // Half size: the source lands in the top-left quarter.
  backend_->Clear(State(false, other), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
  backend_->CopyRects(target_, other, 0, 0, 0, 0.5f, 0.5f);
  backend_->ReadBack(kernel::PhysicalToVirtual(Second), gpu::RowPitch(640) * 480);
  EXPECT_TRUE(Near(GuestPixel(Second, 100, 100), 0xFFFF0000)) << std::hex << GuestPixel(Second, 100, 100);
  EXPECT_TRUE(Near(GuestPixel(Second, 500, 400), 0xFF0000FF)) << std::hex << GuestPixel(Second, 500, 400);

  // Read back and not drawn since ("idle"): the copy runs in guest memory.
  backend_->ReadBack(kernel::PhysicalToVirtual(Front), gpu::RowPitch(640) * 480);
  std::memset(Guest(kernel::PhysicalToVirtual(Front)), 0x44, 4);
  backend_->CopyRects(target_, other, 0, 0, 0, 1.0f, 1.0f);
  EXPECT_EQ(GuestPixel(Second, 0, 0), 0x44444444u);
}

TEST_F(D3D12Draw, ReadBackNeverWritesPastTheGuestAllocation) {
  backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFFFF0000, 0, 0);
  // Rows are 2,560 bytes apart; the last row is short of its 64-byte tail.
  const uint32_t size = gpu::RowPitch(640) * 479 + 640 * 4 - 64;
  const uint32_t at = kernel::PhysicalToVirtual(Front);
  std::memset(Guest(at + size), 0x5A, 128);
  backend_->ReadBack(at, size);
  EXPECT_EQ(GuestPixel(Front, 0, 479), 0xFFFF0000u);
  EXPECT_EQ(Word(at + size - 4), 0xFFFF0000u);
  EXPECT_EQ(Word(at + size), 0x5A5A5A5Au);

  // A 100-pixel-wide target: rows of 400 bytes at a pitch of 448.
  const gpu::SurfaceRef narrow = Surface(Second, 100, 10, 1);
  backend_->Clear(State(false, narrow), 0, nullptr, ColourFlags, 0xFF00FF00, 0, 0);
  std::memset(Guest(kernel::PhysicalToVirtual(Second)), 0x5A, 448 * 10);
  backend_->ReadBack(kernel::PhysicalToVirtual(Second), 448 * 10);
  EXPECT_EQ(Word(kernel::PhysicalToVirtual(Second) + 396), 0xFF00FF00u);
  EXPECT_EQ(Word(kernel::PhysicalToVirtual(Second) + 400), 0x5A5A5A5Au);
  EXPECT_EQ(Word(kernel::PhysicalToVirtual(Second) + 448), 0xFF00FF00u);
}

// A read-back whose map fails writes nothing and leaves the target drawn,
// so that the next read-back still finds the pixels.
TEST_F(D3D12Draw, AReadBackThatCannotBeMappedLeavesGuestMemoryAlone) {
  backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFFFF0000, 0, 0);
  const uint32_t at = kernel::PhysicalToVirtual(Front);
  std::memset(Guest(at), 0x5A, 64);
  gpu::D3D12Backend::RefuseMaps = true;
  backend_->ReadBack(at, gpu::RowPitch(640) * 480);
  EXPECT_FALSE(backend_->TakeFinishedCopy(at, gpu::RowPitch(640) * 480));
  gpu::D3D12Backend::RefuseMaps = false;
  EXPECT_EQ(Word(at), 0x5A5A5A5Au);
  backend_->ReadBack(at, gpu::RowPitch(640) * 480);
  EXPECT_EQ(Word(at), 0xFFFF0000u);
}

TEST_F(D3D12Draw, LateCopiesAreTakenOnAnotherThreadOnceTheGpuHasThem) {
  const uint32_t at = kernel::PhysicalToVirtual(Front);
  const uint32_t size = gpu::RowPitch(640) * 480;
  backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF123456, 0, 0);
  backend_->StartCopy(at);
  std::memset(Guest(at), 0, 16);
  bool early = true;
  std::thread([&] { early = backend_->TakeFinishedCopy(at, size); }).join();
  EXPECT_FALSE(early);  // the fence the copy waits for is not even signalled yet
  EXPECT_EQ(Word(at), 0u);
  backend_->WaitIdle();
  bool taken = false;
  std::thread([&] { taken = backend_->TakeFinishedCopy(at, size); }).join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(Word(at), 0xFF123456u);
  EXPECT_EQ(GuestPixel(Front, 639, 479), 0xFF123456u);
  // The same copy again: true, nothing written.
  std::memset(Guest(at), 0, 16);
  EXPECT_TRUE(backend_->TakeFinishedCopy(at, size));
  EXPECT_EQ(Word(at), 0u);
  // Five presents later the copy is too old.
  for (int i = 0; i < 5; ++i) backend_->Present(target_);
  EXPECT_FALSE(backend_->TakeFinishedCopy(at, size));
}

TEST_F(D3D12Draw, VisibilityReportsCountGuestPixelsOnceTheGpuIsDone) {
  const Vertex quad[4] = {{0, 0, 0.5f, 1, 0xFFFF0000, 0, 0},
                          {320, 0, 0.5f, 1, 0xFFFF0000, 1, 0},
                          {0, 240, 0.5f, 1, 0xFFFF0000, 0, 1},
                          {320, 240, 0.5f, 1, 0xFFFF0000, 1, 1}};
  PutVertices(quad, 4);
  std::memset(Guest(Reports), 0xEE, 48);
  gpu::DrawState state = State(false, target_);
  gpu::MarkRegisterWrite(state, 0x17CC, 1);  // counting on
  backend_->BeginVisibilityTest();
  backend_->Draw(state, 6, 0, 4, nullptr);
  backend_->EndVisibilityTest(Reports);
  backend_->EndVisibilityTest(Reports + 16);  // the same query again
  backend_->BeginVisibilityTest();
  backend_->EndVisibilityTest(Reports + 32);  // none: 0
  EXPECT_EQ(Word(Reports + 8), 0xEEEEEEEEu);  // nothing before the GPU is done
  EXPECT_EQ(backend_->QueuedVisibilityTests(), 3u);
  backend_->WaitIdle();
  EXPECT_EQ(backend_->QueuedVisibilityTests(), 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Word(Reports + 16 * i + 4), 0u) << i;
    EXPECT_NEAR(double(Word(Reports + 16 * i + 8)), i < 2 ? 320.0 * 240.0 : 0.0, 0.01 * 320 * 240) << i;
  }
  // A draw with counting off issues no query.
  const uint64_t issued = backend_->QueriesIssued();
  backend_->Draw(State(false, target_), 6, 0, 4, nullptr);
  EXPECT_EQ(backend_->QueriesIssued(), issued);
}

// The game polls a report until it is written. With async shaders on, a
// counted draw whose shaders and pipeline an earlier draw left with the
// workers is still drawn and counted; and a renderer that goes (exit, a
// switch, a lost device) writes the reports it queued.
TEST_F(D3D12Draw, QueuedReportsCountTheirDrawsWhileCompilingAndAtTeardown) {
  const Vertex quad[4] = {{0, 0, 0.5f, 1, 0xFFFF0000, 0, 0},
                          {320, 0, 0.5f, 1, 0xFFFF0000, 1, 0},
                          {0, 240, 0.5f, 1, 0xFFFF0000, 0, 1},
                          {320, 240, 0.5f, 1, 0xFFFF0000, 1, 1}};
  struct Case {
    const char* name;
    bool compilingFirst;  // an uncounted draw leaves the shaders with the workers
    bool teardown;        // the renderer goes instead of waiting
  };
  TempFolder cache("d3d12-counted");
  int run = 0;
  for (const Case& c : {Case{"shaders with the workers", true, false}, Case{"teardown", false, true}}) {
    SCOPED_TRACE(c.name);
    backend_.reset();
    SetUp();  // a renderer with nothing compiled yet
    backend_->SetAsyncShaders(1);
    backend_->SetShaderCacheFolder(cache.path() / std::to_string(run++));  // nothing from disk either
    PutVertices(quad, 4);
    std::memset(Guest(Reports), 0xEE, 16);
    gpu::DrawState state = State(false, target_);
    backend_->Clear(state, 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
    if (c.compilingFirst) backend_->Draw(state, 6, 0, 4, nullptr);
    gpu::MarkRegisterWrite(state, 0x17CC, 1);  // counting on
    backend_->BeginVisibilityTest();
    backend_->Draw(state, 6, 0, 4, nullptr);
    backend_->EndVisibilityTest(Reports);
    if (c.teardown) {
      backend_.reset();
    } else {
      backend_->WaitIdle();
    }
    EXPECT_NEAR(double(Word(Reports + 8)), 320.0 * 240.0, 0.01 * 320 * 240);
  }
}

TEST_F(D3D12Draw, TargetsKeepTheirPixelsAcrossAChangeOfScale) {
  backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF00FF00, 0, 0);
  const gpu::Rect corner = {0, 0, 320, 240};
  backend_->Clear(State(false, target_), 1, &corner, ColourFlags, 0xFFFF0000, 0, 0);
  backend_->RescaleTargets(1.0f);
  D3D12Backend::TargetRecord* record = backend_->FindTarget(target_, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->hostWidth, 640u);
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(backend_->ReadTargetPixels(*record, pixels));
  EXPECT_TRUE(Near(pixels[100 * 640 + 100], 0xFFFF0000)) << std::hex << pixels[100 * 640 + 100];
  EXPECT_TRUE(Near(pixels[400 * 640 + 600], 0xFF00FF00)) << std::hex << pixels[400 * 640 + 600];
  backend_->RescaleTargets(1.5f);
  record = backend_->FindTarget(target_, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->hostWidth, 960u);
  ASSERT_TRUE(backend_->ReadTargetPixels(*record, pixels));
  EXPECT_TRUE(Near(pixels[100 * 960 + 100], 0xFFFF0000)) << std::hex << pixels[100 * 960 + 100];
  EXPECT_TRUE(Near(pixels[700 * 960 + 900], 0xFF00FF00)) << std::hex << pixels[700 * 960 + 900];
}

TEST_F(D3D12Draw, ACaptureDumpsEachTargetOnceTheNextOneIsSeen) {
  const Vertex quad[4] = {{0, 0, 0.5f, 1, 0xFFFF0000, 0, 0},
                          {64, 0, 0.5f, 1, 0xFFFF0000, 1, 0},
                          {0, 64, 0.5f, 1, 0xFFFF0000, 0, 1},
                          {64, 64, 0.5f, 1, 0xFFFF0000, 1, 1}};
  PutVertices(quad, 4);
  TempFolder folder("d3d12-capture");
  ASSERT_TRUE(gpu::OpenCapture(backend_->Capture(), folder.path()));
  const gpu::SurfaceRef other = Surface(Second, 64, 64, 1);
  backend_->Draw(State(false, target_), 6, 0, 4, nullptr);                               // A
  backend_->Clear(State(false, other), 0, nullptr, ColourFlags, 0xFF00FF00, 0, 0);      // B: A is dumped
  backend_->Draw(State(false, target_), 6, 0, 4, nullptr);                               // A: B is dumped
  backend_->Draw(State(false, target_), 6, 0, 4, nullptr);                               // A again: nothing
  backend_->DumpBoundTargets(0, 0);                                                      // the end: A
  gpu::CloseCapture(backend_->Capture());
  int front = 0, second = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".bmp") continue;
    front += name.find("_80100000") != std::string::npos;
    second += name.find("_80300000") != std::string::npos;
    EXPECT_GT(entry.file_size(), 54u) << name;
  }
  EXPECT_EQ(front, 2);
  EXPECT_EQ(second, 1);
  std::ifstream in(folder.path() / "frame.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("clear rt 00300000 ds 00000000 flags F0 color FF00FF00"), std::string::npos) << text;
}
