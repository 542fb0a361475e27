// Draws, copies, read-backs and visibility tests on the Direct3D 12 renderer,
// offscreen on the test d3d12.dll (Wine's own d3d12 cannot bind descriptor
// tables): pretransformed triangles listed, stripped and indexed, a texture
// from the texture cache uploaded again when its bytes change, clears of
// channel subsets and clamped rectangles, rectangle copies on the GPU and in
// guest memory, read-backs at the render scale that stay inside the guest
// allocation, late copies taken on another thread, visibility reports in
// guest pixels, and targets that keep their pixels across a change of scale.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/frame_rings.h"
#include "gpu/d3d12/tests/cache_damage.h"
#include "gpu/frame_capture.h"
#include "gpu/guest_memory.h"
#include "gpu/write_stamps.h"
#include "host/log.h"
#include "host/tests/temp_folder.h"
#include "kernel/memory.h"
#include "kernel/rtl_guest_space.h"
#include "tests/support/log_text.h"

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

// A linear surface (A8R8G8B8 unless `code` says otherwise) with its header;
// `slot` picks the header.
gpu::SurfaceRef Surface(uint32_t physical, uint32_t width, uint32_t height, uint32_t slot = 0, uint32_t code = 0x12) {
  gpu::SurfaceRef s;
  s.header = SurfaceHeaders + slot * 32;
  s.data = physical;
  s.format = code << 8;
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

// The whole 640 x 480 target, white, over the whole texture.
const Vertex WhiteQuad[4] = {{0, 0, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                             {640, 0, 0.5f, 1, 0xFFFFFFFF, 1, 0},
                             {0, 480, 0.5f, 1, 0xFFFFFFFF, 0, 1},
                             {640, 480, 0.5f, 1, 0xFFFFFFFF, 1, 1}};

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
  PutVertices(WhiteQuad, 4);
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

// A texture whose upload finds no space is uploaded again at its next use,
// though its bytes did not change.
TEST_F(D3D12Draw, ATextureWhoseUploadFailsIsUploadedAgainAtItsNextUse) {
  PutVertices(WhiteQuad, 4);
  PutTexture(0xFF00FF00);
  Frame([&] {
    D3D12Backend::RefuseUploads = 1;  // the texture's level
    backend_->Draw(State(true, target_), 6, 0, 4, nullptr);
    D3D12Backend::RefuseUploads = 0;
  });
  EXPECT_FALSE(Near(GuestPixel(Front, 320, 240), 0xFF00FF00)) << "the upload was refused";
  backend_->WaitIdle();
  backend_->Present(target_);
  Frame([&] { backend_->Draw(State(true, target_), 6, 0, 4, nullptr); });
  EXPECT_TRUE(Near(GuestPixel(Front, 320, 240), 0xFF00FF00)) << std::hex << GuestPixel(Front, 320, 240);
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

namespace {

const Vertex RedQuad[4] = {{0, 0, 0.5f, 1, 0xFFFF0000, 0, 0},
                           {640, 0, 0.5f, 1, 0xFFFF0000, 1, 0},
                           {0, 480, 0.5f, 1, 0xFFFF0000, 0, 1},
                           {640, 480, 0.5f, 1, 0xFFFF0000, 1, 1}};

// A renderer of the fixture's kind on a shader cache of its own, at scale 1
// (read-backs copy without a pass).
std::unique_ptr<D3D12Backend> StartOn(const std::filesystem::path& cache, int async = 0) {
  auto backend = std::make_unique<D3D12Backend>();
  backend->StartWithoutWindow();
  backend->SetShaderCacheFolder(cache);
  backend->SetAsyncShaders(async);
  EXPECT_TRUE(backend->Init(640, 480));
  backend->SetRenderScale(1.0f);
  return backend;
}

uint32_t Pixel(D3D12Backend& backend, const gpu::SurfaceRef& target, uint32_t x, uint32_t y) {
  D3D12Backend::TargetRecord* record = backend.FindTarget(target, false);
  std::vector<uint32_t> pixels;
  if (!record || !backend.ReadTargetPixels(*record, pixels)) return 0;
  return pixels[size_t(y) * record->hostWidth + x];
}

using gpu::test::Damage;
using gpu::test::ShaderCacheFiles;

}  // namespace

TEST_F(D3D12Draw, ADrawWhoseCachedShaderTheDeviceRefusedIsCompiledAgain) {
  TempFolder cache("d3d12-draw-refused");
  PutVertices(RedQuad, 4);
  StartOn(cache.path())->Draw(State(false, target_), 6, 0, 4, nullptr);  // writes the draw's two files
  const std::vector<std::filesystem::path> files = ShaderCacheFiles(cache.path());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) Damage(file);
  auto backend = StartOn(cache.path());
  // The first draw meets the refusal; a later one of the same run draws.
  for (int frame = 0; frame < 2; ++frame) {
    backend->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
    backend->Draw(State(false, target_), 6, 0, 4, nullptr);
  }
  EXPECT_TRUE(Near(Pixel(*backend, target_, 320, 240), 0xFFFF0000)) << std::hex << Pixel(*backend, target_, 320, 240);
  EXPECT_EQ(ShaderCacheFiles(cache.path()).size(), 2u);  // written again
}

// Every pass path (a full-screen pass, a channel clear, the present) finds
// a refused cache file deleted and its shaders compiled again, in this run
// and in the next.
TEST_F(D3D12Draw, CacheFilesThatTheDeviceRefusesNeverBlackOutThePasses) {
  TempFolder cache("d3d12-pass-refused");
  const gpu::Rect corner = {0, 0, 64, 64};
  auto run = [&](const char* when) {
    auto backend = StartOn(cache.path());
    backend->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
    backend->Clear(State(false, target_), 1, &corner, 0x70, 0xFFFF0000, 0, 0);  // red, green, blue only
    EXPECT_TRUE(Near(Pixel(*backend, target_, 10, 10), 0xFFFF0000)) << when << std::hex << " "
                                                                    << Pixel(*backend, target_, 10, 10);
    backend->Present(target_);
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(backend->PresentedPixels(pixels, width, height)) << when;
    ASSERT_GT(width, 0u);
    EXPECT_TRUE(Near(pixels[0], 0xFFFF0000)) << when << std::hex << " " << pixels[0];
    EXPECT_TRUE(Near(pixels[size_t(height - 1) * width + width - 1], 0xFF0000FF)) << when;
  };
  run("first run");
  const std::vector<std::filesystem::path> files = ShaderCacheFiles(cache.path());
  ASSERT_GE(files.size(), 4u);  // the clear pass's and the final blit's
  for (const auto& file : files) Damage(file);
  run("the run that meets the damage");
  run("the run after");
}

// Damaged cache files that cannot be deleted (read-only): each refused key
// is compiled afresh for the rest of the run, so the draw and the channel
// clear show from the first frame, and each refusal is told once.
TEST_F(D3D12Draw, RefusedCacheFilesThatCannotBeDeletedAreCompiledAfresh) {
  static TempFolder logs("d3d12-draw-log");
  if (GetLogPath().empty()) OpenLog(logs.path(), "d3d12-draw", false);
  TempFolder cache("d3d12-refused-read-only");
  PutVertices(RedQuad, 4);
  const gpu::Rect corner = {0, 0, 64, 64};
  auto frame = [&](D3D12Backend& backend) {
    backend.Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
    backend.Draw(State(false, target_), 6, 0, 4, nullptr);
    backend.Clear(State(false, target_), 1, &corner, gpu::ClearGreen, 0xFF00FF00, 0, 0);
  };
  frame(*StartOn(cache.path()));  // writes the draw's and the clear pass's files
  const std::vector<std::filesystem::path> files = ShaderCacheFiles(cache.path());
  ASSERT_GE(files.size(), 4u);
  using std::filesystem::perms;
  for (const auto& file : files) {
    Damage(file);
    std::filesystem::permissions(file, perms::owner_read | perms::group_read | perms::others_read);
  }
  const std::string before = LogText();
  auto backend = StartOn(cache.path());
  std::string firstFrame;
  for (int n = 0; n < 3; ++n) {
    frame(*backend);
    EXPECT_TRUE(Near(Pixel(*backend, target_, 320, 240), 0xFFFF0000)) << n << std::hex << " "
                                                                      << Pixel(*backend, target_, 320, 240);
    EXPECT_TRUE(Near(Pixel(*backend, target_, 10, 10), 0xFFFFFF00)) << n << std::hex << " "
                                                                    << Pixel(*backend, target_, 10, 10);
    if (n == 0) firstFrame = LogText().substr(before.size());
  }
  const std::string log = LogText().substr(before.size());
  const size_t refusals = Count(log, "d3d12: the device refused shader cache file ");
  EXPECT_GE(refusals, 2u) << log;
  EXPECT_EQ(Count(firstFrame, "d3d12: the device refused shader cache file "), refusals) << log;
  EXPECT_EQ(Count(log, ", which cannot be deleted; compiling again"), refusals) << log;
  for (const auto& file : files) std::filesystem::permissions(file, perms::owner_all);
}

TEST_F(D3D12Draw, ADrawWhoseConstantsCannotBeUploadedIsSkipped) {
  const Vertex left[4] = {{0, 0, 0.5f, 1, 0xFFFF0000, 0, 0},
                          {320, 0, 0.5f, 1, 0xFFFF0000, 1, 0},
                          {0, 480, 0.5f, 1, 0xFFFF0000, 0, 1},
                          {320, 480, 0.5f, 1, 0xFFFF0000, 1, 1}};
  Frame([&] {
    PutVertices(left, 4);
    backend_->Draw(State(false, target_), 6, 0, 4, nullptr);
    // The right half with other constants, whose upload finds no space.
    Vertex right[4];
    for (int i = 0; i < 4; ++i) right[i] = left[i], right[i].x += 320;
    PutVertices(right, 4);
    gpu::DrawState state = State(false, target_);
    state.constants[0][0] = 1.0f;
    D3D12Backend::RefuseUploads = 1;
    backend_->Draw(state, 6, 0, 4, nullptr);
    D3D12Backend::RefuseUploads = 0;
  });
  EXPECT_TRUE(Near(GuestPixel(Front, 100, 240), 0xFFFF0000)) << std::hex << GuestPixel(Front, 100, 240);
  EXPECT_TRUE(Near(GuestPixel(Front, 500, 240), 0xFF0000FF)) << std::hex << GuestPixel(Front, 500, 240);
}

// Pixels the processor wrote whose upload finds no space are not drawn, and
// so not taken in: the next look at the target draws them.
TEST_F(D3D12Draw, ProcessorPixelsWhoseUploadFailsAreTakenInAtTheNextLook) {
  const uint32_t at = kernel::PhysicalToVirtual(Front), red = 0xFFFF0000;
  const gpu::Rect corner = {600, 440, 640, 480};
  backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
  backend_->ReadBack(at, gpu::RowPitch(640) * 480);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) std::memcpy(Guest(at + y * gpu::RowPitch(640) + x * 4), &red, 4);
  gpu::BumpWriteStamp(target_.header);
  D3D12Backend::RefuseUploads = 1;  // the processor's pixels, taken in before the clear
  backend_->Clear(State(false, target_), 1, &corner, ColourFlags, 0xFF00FF00, 0, 0);
  D3D12Backend::RefuseUploads = 0;
  backend_->Clear(State(false, target_), 1, &corner, ColourFlags, 0xFF00FF00, 0, 0);
  backend_->ReadBack(at, gpu::RowPitch(640) * 480);
  EXPECT_TRUE(Near(GuestPixel(Front, 5, 5), red)) << std::hex << GuestPixel(Front, 5, 5);
  EXPECT_TRUE(Near(GuestPixel(Front, 320, 240), 0xFF0000FF)) << std::hex << GuestPixel(Front, 320, 240);
  EXPECT_TRUE(Near(GuestPixel(Front, 620, 460), 0xFF00FF00)) << std::hex << GuestPixel(Front, 620, 460);
}

// A draw or pass during which a descriptor share or the sampler heap fills
// (which submits and starts a new command list) still draws whole.
TEST_F(D3D12Draw, AnEarlySubmitInsideADrawOrAPassKeepsItWhole) {
  const char* const passText =
      "cbuffer Pass : register(b1) { float4 colour; };\n"
      "float4 vs(uint id : SV_VertexID) : SV_Position {\n"
      "    float2 t = float2((id << 1) & 2, id & 2);\n"
      "    return float4(t * float2(2, -2) + float2(-1, 1), 0, 1);\n"
      "}\n"
      "float4 ps() : SV_Target { return colour; }\n";
  enum Fill { SamplerHeap, DescriptorShare };
  enum Pass { Fullscreen, ChannelClear, Present, TexturedDraw };
  struct Case {
    Fill fill;
    Pass pass;
  } cases[] = {{SamplerHeap, Fullscreen},      {SamplerHeap, ChannelClear},     {SamplerHeap, Present},
               {DescriptorShare, Fullscreen},  {DescriptorShare, ChannelClear}, {DescriptorShare, TexturedDraw}};
  const Vertex corner[4] = {{0, 0, 0.5f, 1, 0xFF00FF00, 0, 0},
                            {8, 0, 0.5f, 1, 0xFF00FF00, 1, 0},
                            {0, 8, 0.5f, 1, 0xFF00FF00, 0, 1},
                            {8, 8, 0.5f, 1, 0xFF00FF00, 1, 1}};
  PutTexture(0xFFFFFF00);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fill " << c.fill << ", pass " << c.pass);
    TempFolder cache("d3d12-early-submit");
    auto backend = StartOn(cache.path());
    backend->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
    PutVertices(corner, 4);
    if (c.fill == SamplerHeap) {
      // 512 sampler sets fill the heap; the pass's own set starts it again.
      for (uint32_t i = 0; i < 512; ++i) {
        gpu::DrawState state = State(false, target_);
        state.stageStates[1][29] = 0xFF000000u | i;  // another border colour each time
        backend->Draw(state, 6, 0, 4, nullptr);
      }
    } else {
      backend->Draw(State(false, target_), 6, 0, 4, nullptr);
      backend->AllocDescriptors(gpu::d3d12::DescriptorsPerSlot - backend->DescriptorsUsed());  // the share is full
    }
    const uint64_t fence = backend->SlotFenceValue(0);
    D3D12Backend::TargetRecord* record = backend->FindTarget(target_, false);
    ASSERT_NE(record, nullptr);
    uint32_t expected = 0xFFFF0000;
    uint32_t at[2] = {320, 240};
    switch (c.pass) {
      case Fullscreen: {
        const float colour[8] = {1, 0, 0, 1};
        ID3D12Resource* const none[3] = {};
        const int32_t formats[3] = {87, 87, 87};
        ASSERT_TRUE(backend->FullscreenPass(passText, "ps", 87, backend->RenderTargetView(record->viewIndex), 640,
                                            480, none, formats, colour, -1.0f));
        break;
      }
      case ChannelClear: {
        const gpu::Rect area = {100, 100, 400, 300};
        backend->Clear(State(false, target_), 1, &area, 0x70, 0xFFFF0000, 0, 0);
        // Outside its rectangle the target keeps the clear.
        EXPECT_TRUE(Near(Pixel(*backend, target_, 500, 400), 0xFF0000FF))
            << std::hex << Pixel(*backend, target_, 500, 400);
        break;
      }
      case Present:
        backend->Present(target_);
        break;
      case TexturedDraw:
        PutVertices(WhiteQuad, 4);
        backend->Draw(State(true, target_), 6, 0, 4, nullptr);
        expected = 0xFFFFFF00;
        break;
    }
    if (c.pass != Present) {
      EXPECT_GT(backend->SlotFenceValue(0), fence);  // it did submit early
    }
    uint32_t got = Pixel(*backend, target_, at[0], at[1]);
    if (c.pass == Present) {
      std::vector<uint32_t> pixels;
      uint32_t width = 0, height = 0;
      ASSERT_TRUE(backend->PresentedPixels(pixels, width, height));
      got = pixels[size_t(height / 2) * width + width / 2];
      expected = 0xFF0000FF;
    }
    EXPECT_TRUE(Near(got, expected)) << std::hex << got;
  }
}

// Bound targets are read from before the stages: an upload of pixels the
// game's CPU wrote into a sampled target unbinds the draw's own, which a
// later stage must still sample through its copy.
TEST_F(D3D12Draw, AStageSamplesTheDrawsOwnTargetThroughItsCopyAfterAnotherStagesUpload) {
  const gpu::SurfaceRef other = Surface(Second, 64, 64, 1);
  backend_->Clear(State(false, other), 0, nullptr, ColourFlags, 0xFF00FF00, 0, 0);
  backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
  // Texture headers over both targets' pixels: stage 0 the other one, stage 1 the draw's own.
  const uint32_t headers[2][5] = {
      {0x00040001, Second, 0, (0x12u << 8) | (2u << 4) | (1u << 16), other.size},
      {0x00040001, Front, 0, (0x12u << 8) | (2u << 4) | (1u << 16), target_.size}};
  std::memcpy(Guest(TextureHeader), headers, sizeof headers);
  // The game's CPU writes the other target's pixels.
  backend_->ReadBack(kernel::PhysicalToVirtual(Second), gpu::RowPitch(64) * 64);
  std::memset(Guest(kernel::PhysicalToVirtual(Second)), 0x80, 64);
  gpu::BumpWriteStamp(other.header);
  gpu::DrawState state = State(true, target_);
  state.textures[1] = TextureHeader + 20;
  ASSERT_TRUE(backend_->BindTargets(state));
  D3D12Backend::TextureBindings bindings;
  ASSERT_TRUE(backend_->BindTextures(state, bindings));
  D3D12Backend::TargetRecord* own = backend_->FindTarget(target_, false);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(bindings.resource[1], nullptr);
  EXPECT_NE(bindings.resource[1], own->resource.Get());
  EXPECT_EQ(bindings.resource[1], own->samplingCopy.Get());
  EXPECT_EQ(own->state, uint32_t(D3D12_RESOURCE_STATE_RENDER_TARGET));
  backend_->WaitIdle();
}

// With asynchronous shaders the first draw is skipped while its shaders
// compile on the workers, and a later one draws.
TEST_F(D3D12Draw, DrawsWithAsynchronousShadersDrawOnceTheWorkersAreDone) {
  TempFolder cache("d3d12-draw-async");
  auto backend = StartOn(cache.path(), 1);
  PutVertices(RedQuad, 4);
  backend->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
  backend->Draw(State(false, target_), 6, 0, 4, nullptr);
  EXPECT_TRUE(Near(Pixel(*backend, target_, 320, 240), 0xFF0000FF));  // skipped
  EXPECT_GT(backend->WorkerThreads(), 0u);
  bool drawn = false;
  for (int i = 0; i < 500 && !drawn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    backend->Draw(State(false, target_), 6, 0, 4, nullptr);
    drawn = Near(Pixel(*backend, target_, 320, 240), 0xFFFF0000);
  }
  EXPECT_TRUE(drawn);
}

// A capture's frame holds every draw (its shaders are compiled at once,
// asynchronous compiles or not), the textures it sampled and the final
// image under the names the capture folder uses.
TEST_F(D3D12Draw, ACaptureHoldsEveryDrawTheTexturesItSampledAndTheFinalImage) {
  TempFolder cache("d3d12-capture-async");
  auto backend = StartOn(cache.path(), 1);
  PutVertices(WhiteQuad, 4);
  PutTexture(0xFF00FF00);
  TempFolder folder("d3d12-capture-whole");
  ASSERT_TRUE(gpu::OpenCapture(backend->Capture(), folder.path()));
  backend->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
  backend->Draw(State(true, target_), 6, 0, 4, nullptr);
  backend->Present(target_);  // closes the capture
  EXPECT_EQ(backend->Capture().file, nullptr);
  auto middle = [&](const char* name) -> uint32_t {
    std::ifstream in(folder.path() / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 54) return 0;
    int32_t width = 0, height = 0;
    std::memcpy(&width, bytes.data() + 18, 4);
    std::memcpy(&height, bytes.data() + 22, 4);
    height = -height;
    const size_t at = 54 + (size_t(height / 2) * size_t(width) + size_t(width / 2)) * 4;
    uint32_t pixel = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&pixel, bytes.data() + at, 4);
    return pixel;
  };
  EXPECT_TRUE(Near(middle("final.bmp"), 0xFF00FF00)) << std::hex << middle("final.bmp");
  char texture[32];
  std::snprintf(texture, sizeof texture, "tex_%08X.bmp", kernel::PhysicalToVirtual(TextureData));
  EXPECT_TRUE(Near(middle(texture), 0xFF00FF00)) << texture << " " << std::hex << middle(texture);
}

// Draws against a depth target: cleared depth keeps what is nearer, a
// cleared rectangle lets a farther draw through, and the depth copy that a
// draw sampling a depth buffer's pixels stands for hides a draw behind it.
TEST_F(D3D12Draw, DepthTargetsAreClearedTestedAndCopied) {
  constexpr uint32_t Third = 0x00500000;
  const gpu::SurfaceRef depth = Surface(Front, 640, 480, 2, 0x2E);  // aliases the colour target's pixels
  const gpu::SurfaceRef other = Surface(Third, 640, 480, 3, 0x2E);
  auto quad = [](float z, uint32_t colour) {
    const Vertex v[4] = {{0, 0, z, 1, colour, 0, 0},
                         {640, 0, z, 1, colour, 1, 0},
                         {0, 480, z, 1, colour, 0, 1},
                         {640, 480, z, 1, colour, 1, 1}};
    PutVertices(v, 4);
  };
  auto tested = [&] {
    gpu::DrawState state = State(false, target_);
    state.depthSurface = depth;
    state.renderStates[143] = 1;
    gpu::MarkRegisterWrite(state, 0x354, 0x203);  // less or equal
    gpu::MarkRegisterWrite(state, 0x35C, 1);      // depth writes
    return state;
  };
  auto pixel = [&](uint32_t x) { return Pixel(*backend_, target_, x * 2, 480); };  // scale 2
  gpu::DrawState clear = tested();
  backend_->Clear(clear, 0, nullptr, ColourFlags | gpu::ClearDepth, 0xFF0000FF, 1.0f, 0);
  quad(0.5f, 0xFFFF0000);
  backend_->Draw(tested(), 6, 0, 4, nullptr);
  quad(0.75f, 0xFF00FF00);
  backend_->Draw(tested(), 6, 0, 4, nullptr);  // behind: hidden
  EXPECT_TRUE(Near(pixel(100), 0xFFFF0000)) << std::hex << pixel(100);
  // The left half's depth cleared again: the farther draw shows there.
  const gpu::Rect left = {0, 0, 320, 480};
  backend_->Clear(clear, 1, &left, gpu::ClearDepth, 0, 1.0f, 0);
  backend_->Draw(tested(), 6, 0, 4, nullptr);
  EXPECT_TRUE(Near(pixel(100), 0xFF00FF00)) << std::hex << pixel(100);
  EXPECT_TRUE(Near(pixel(500), 0xFFFF0000)) << std::hex << pixel(500);

  // The depth copy: a draw into the colour target that samples the pixels
  // of another depth buffer copies that depth into the target's own.
  gpu::DrawState closer = State(false, Surface(Second, 640, 480, 4));
  closer.depthSurface = other;
  backend_->Clear(closer, 0, nullptr, gpu::ClearDepth, 0, 0.25f, 0);
  const uint32_t header[5] = {0x00040001, Third, 0, (0x12u << 8) | (2u << 4) | (1u << 16), target_.size};
  std::memcpy(Guest(TextureHeader), header, sizeof header);
  backend_->Clear(State(false, target_), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
  gpu::DrawState copy = State(true, target_);
  backend_->Draw(copy, 6, 0, 4, nullptr);
  EXPECT_TRUE(Near(pixel(100), 0xFF0000FF)) << std::hex << pixel(100);  // the copy drew no colour
  quad(0.5f, 0xFFFF0000);
  backend_->Draw(tested(), 6, 0, 4, nullptr);  // behind the copied depth of 0.25
  EXPECT_TRUE(Near(pixel(100), 0xFF0000FF)) << std::hex << pixel(100);
  quad(0.125f, 0xFFFFFF00);
  backend_->Draw(tested(), 6, 0, 4, nullptr);
  EXPECT_TRUE(Near(pixel(100), 0xFFFFFF00)) << std::hex << pixel(100);
}
