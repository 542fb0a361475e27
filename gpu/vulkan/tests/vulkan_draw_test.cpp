// Draws on the Vulkan renderer (lavapipe under Wine, validation layer on):
// pretransformed geometry through generated shaders and cached pipelines,
// textured stages from the texture cache, a stage that samples the target the
// draw renders into, block textures whose sides are not multiples of 4, the
// background compiles of async_shaders, draws counted by visibility tests
// and the draws' records in a frame capture.
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "gpu/perf_stats.h"
#include "gpu/vulkan/tests/vulkan_harness.h"
#include "host/tests/temp_folder.h"
#include "tests/support/sample_files.h"
#include "gpu/write_stamps.h"
#include "kernel/memory.h"
#include "gpu/graphics_settings.h"

using namespace vulkantest;

namespace {

constexpr uint32_t kColourFlags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
constexpr uint32_t kFront = 0x100000;        // physical address of the target's pixels
constexpr uint32_t kVertexHeader = 0x80600000;
constexpr uint32_t kVertexData = 0x00601000;  // physical
constexpr uint32_t kTextureHeader = 0x80610000;
constexpr uint32_t kTextureData = 0x00611000;

bool Near(uint32_t a, uint32_t b, int tolerance = 3) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

struct Vertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};

void WriteGuest(uint32_t virtualAddress, const void* bytes, size_t size) {
  std::memcpy(kernel::GuestBase + virtualAddress, bytes, size);
}

// A vertex buffer header whose data lies at kVertexData.
void PutVertices(const Vertex* vertices, size_t count) {
  const uint32_t header[2] = {0x00000001, kVertexData};
  WriteGuest(kVertexHeader, header, sizeof header);
  WriteGuest(kernel::PhysicalToVirtual(kVertexData), vertices, count * sizeof(Vertex));
}

// A white quad from the top left corner to (right, bottom), with
// coordinates 0..1.
void PutQuad(float right, float bottom = 480) {
  const Vertex quad[4] = {{0, 0, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                          {right, 0, 0.5f, 1, 0xFFFFFFFF, 1, 0},
                          {right, bottom, 0.5f, 1, 0xFFFFFFFF, 1, 1},
                          {0, bottom, 0.5f, 1, 0xFFFFFFFF, 0, 1}};
  PutVertices(quad, 4);
}

// A texture header at kTextureHeader: format word and the texels at kTextureData.
void PutTexture(uint32_t format, uint32_t size, const void* texels, size_t bytes) {
  const uint32_t header[5] = {0x00040001, kTextureData, 0, format, size};
  WriteGuest(kTextureHeader, header, sizeof header);
  WriteGuest(kernel::PhysicalToVirtual(kTextureData), texels, bytes);
}

// Pretransformed vertices with a colour and one coordinate pair, drawn into
// the 640 x 480 target with colour writes on and stage 0 taking the diffuse
// colour (or modulating the texture by it when `textured`).
gpu::DrawState& State(bool textured) {
  static gpu::DrawState state;
  state = gpu::DrawState();
  state.target = Surface(kFront, 640, 480);
  state.viewport = {0, 0, 640, 480, 0, 1};
  state.depthScale = 16777215.0f;  // a 24-bit depth format's largest value
  state.vertexShaderHandle = 0x004 | 0x040 | 0x100;  // XYZRHW, diffuse, one texture coordinate
  state.streams[0] = {kVertexHeader, sizeof(Vertex)};
  gpu::MarkRegisterWrite(state, 0x358, 0x01010101);  // colour write mask
  uint32_t* stage = state.stageStates[0];
  stage[12] = textured ? 4 : 2;  // modulate, or select arg 1
  stage[14] = textured ? 2 : 0;  // texture, or diffuse
  stage[15] = 0;                 // diffuse
  stage[16] = 2;
  stage[18] = 0;
  state.stageStates[1][12] = state.stageStates[1][16] = 1;  // disabled
  if (textured) state.textures[0] = kTextureHeader;
  return state;
}

class VulkanDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    gpu::AsyncShaders = false;
    backend_ = Start(640, 480);
  }
  void TearDown() override { gpu::AsyncShaders = true; }
  // Clears the target, runs `draw`, presents and reads the picture back.
  template <typename F>
  Picture Frame(F draw) {
    backend_->Clear(State(false), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);
    draw();
    backend_->Present(State(false).target);
    return Presented(*backend_);
  }
  std::unique_ptr<gpu::VulkanBackend> backend_;
};

}  // namespace

TEST_F(VulkanDraw, ATriangleIsDrawnAndListsAndStripsShareOnePipeline) {
  const Vertex triangle[4] = {{0, 0, 0.5f, 1, 0xFFFF0000, 0, 0},
                              {640, 0, 0.5f, 1, 0xFFFF0000, 1, 0},
                              {0, 480, 0.5f, 1, 0xFFFF0000, 0, 1},
                              {640, 480, 0.5f, 1, 0xFF00FF00, 1, 1}};
  PutVertices(triangle, 4);
  const Picture list = Frame([&] { backend_->Draw(State(false), 5, 0, 3, nullptr); });  // triangle list
  EXPECT_TRUE(Near(list.At(100, 100), 0xFFFF0000)) << std::hex << list.At(100, 100);  // inside: red
  EXPECT_TRUE(Near(list.At(600, 450), 0xFF0000FF)) << std::hex << list.At(600, 450);  // outside: the clear
  EXPECT_EQ(backend_->DrawPipelineCount(), 1u);

  const Picture strip = Frame([&] { backend_->Draw(State(false), 6, 0, 4, nullptr); });  // triangle strip
  EXPECT_TRUE(Near(strip.At(100, 100), 0xFFFF0000)) << std::hex << strip.At(100, 100);
  EXPECT_FALSE(Near(strip.At(630, 470), 0xFF0000FF)) << std::hex << strip.At(630, 470);  // second triangle drawn
  EXPECT_EQ(backend_->DrawPipelineCount(), 1u);

  // Quads and fans become index lists of the same triangle class.
  // (the four vertices make a bow tie as a quad: its first triangle is the list's)
  const Picture quad = Frame([&] { backend_->Draw(State(false), 8, 0, 4, nullptr); });
  EXPECT_TRUE(Near(quad.At(300, 50), 0xFFFF0000)) << std::hex << quad.At(300, 50);
  EXPECT_EQ(backend_->DrawPipelineCount(), 1u);
  EXPECT_FALSE(backend_->IsDeviceLost());
}

TEST_F(VulkanDraw, ATexturedQuadSamplesTheCachedTextureAndItsNewContents) {
  PutQuad(640);
  // A swizzled 2 x 2 A8R8G8B8 texture (Morton order of 2 x 2 is row order).
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  const uint32_t format = 0x29 | (0x06 << 8) | (1 << 16) | (1 << 20) | (1 << 24);
  PutTexture(format, 0, texels, sizeof texels);
  const Picture p = Frame([&] { backend_->Draw(State(true), 8, 0, 4, nullptr); });
  EXPECT_TRUE(Near(p.At(160, 120), 0xFFFF0000)) << std::hex << p.At(160, 120);
  EXPECT_TRUE(Near(p.At(480, 120), 0xFF00FF00)) << std::hex << p.At(480, 120);
  EXPECT_TRUE(Near(p.At(160, 360), 0xFF0000FF)) << std::hex << p.At(160, 360);
  EXPECT_TRUE(Near(p.At(480, 360), 0xFFFFFFFF)) << std::hex << p.At(480, 360);
  EXPECT_EQ(backend_->TextureCount(), 1u);

  // New guest contents are uploaded again in the next frame.
  const uint32_t green[4] = {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00};
  PutTexture(format, 0, green, sizeof green);
  const Picture q = Frame([&] { backend_->Draw(State(true), 8, 0, 4, nullptr); });
  EXPECT_TRUE(Near(q.At(160, 120), 0xFF00FF00)) << std::hex << q.At(160, 120);
  EXPECT_EQ(backend_->TextureCount(), 1u);

  // Unchanged contents are not uploaded again, not even by a second draw in
  // the frame; a moved write stamp uploads them again.
  const uint64_t uploads = gpu::Perf().textureUploads;
  Frame([&] {
    backend_->Draw(State(true), 8, 0, 4, nullptr);
    backend_->Draw(State(true), 8, 0, 4, nullptr);
  });
  EXPECT_EQ(gpu::Perf().textureUploads, uploads);
  gpu::BumpWriteStamp(kTextureHeader);
  Frame([&] { backend_->Draw(State(true), 8, 0, 4, nullptr); });
  EXPECT_EQ(gpu::Perf().textureUploads, uploads + 1);
}

TEST_F(VulkanDraw, SamplersAreCachedByStateAndTheCacheIsEmptiedAtItsLimit) {
  PutQuad(8, 8);
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  PutTexture(0x29 | (0x06 << 8) | (1 << 16) | (1 << 20) | (1 << 24), 0, texels, sizeof texels);
  // Stage 0 with another mip bias each draw (another sampler state); at
  // bias 0 it shares the one state of the three idle stages.
  auto draw = [&](uint32_t step) {
    gpu::DrawState& state = State(true);
    const float bias = float(step) / 4096.0f;
    std::memcpy(&state.stageStates[0][6], &bias, 4);
    backend_->Draw(state, 8, 0, 4, nullptr);
  };
  Frame([&] {
    draw(0);
    draw(0);
    EXPECT_EQ(backend_->SamplerCount(), 1u);
    for (uint32_t level = 1; level < 2048; ++level) draw(level);
    EXPECT_EQ(backend_->SamplerCount(), 2048u);
    // The next new state empties the cache; its samplers wait for the frame slot to come round.
    draw(5000);
    EXPECT_EQ(backend_->SamplerCount(), 2u);
    draw(3);
    EXPECT_EQ(backend_->SamplerCount(), 3u);
  });
  EXPECT_EQ(backend_->DrawPipelineCount(), 1u);
  EXPECT_FALSE(backend_->IsDeviceLost());
}

TEST_F(VulkanDraw, ABlockTextureWithSidesBelowFourUploadsOnlyItsOneLevel) {
  PutQuad(640);
  // A 2 x 2 DXT1 texture that claims 2 levels: its image is 4 x 4 with one
  // level, and only that level is uploaded (the validation layer would report
  // a copy into a level the image does not have). One block, all white.
  const uint8_t blocks[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint32_t format = 0x29 | (0x0C << 8) | (2 << 16) | (1 << 20) | (1 << 24);
  PutTexture(format, 0, blocks, sizeof blocks);
  const Picture p = Frame([&] { backend_->Draw(State(true), 8, 0, 4, nullptr); });
  EXPECT_TRUE(Near(p.At(320, 240), 0xFFFFFFFF)) << std::hex << p.At(320, 240);
  EXPECT_FALSE(backend_->IsDeviceLost());
}

TEST_F(VulkanDraw, SamplingTheTargetBeingDrawnReadsACopyTakenBeforeTheDraw) {
  PutQuad(320);
  // The target's own header, as a linear A8R8G8B8 640 x 480 texture.
  const uint32_t header[5] = {0x00040001, kFront, 0, 0x29 | (0x12 << 8), 639 | (479 << 12) | (39u << 24)};
  WriteGuest(0x80010000, header, sizeof header);
  const Picture p = Frame([&] {
    gpu::DrawState& state = State(true);
    state.textures[0] = 0x80010000;
    backend_->Draw(state, 8, 0, 4, nullptr);
  });
  EXPECT_TRUE(Near(p.At(100, 240), 0xFF0000FF)) << std::hex << p.At(100, 240);  // the cleared blue, copied
  EXPECT_TRUE(Near(p.At(500, 240), 0xFF0000FF)) << std::hex << p.At(500, 240);
  EXPECT_EQ(backend_->TextureCount(), 0u);  // a target, not a cached texture
}

TEST_F(VulkanDraw, ADrawOverOneDepthBufferSamplingAnotherCopiesTheDepthInstead) {
  // Two depth buffers (D24S8) at 0x200000 and 0x300000.
  constexpr uint32_t kFrom = 0x200000, kTo = 0x300000;
  for (const auto& [address, depth] : {std::pair{kFrom, 0.25f}, std::pair{kTo, 0.75f}}) {
    gpu::DrawState& clear = State(false);
    clear.depthSurface = Surface(address, 640, 480, 0x2A);
    backend_->Clear(clear, 0, nullptr, gpu::ClearDepth | gpu::ClearStencil, 0, depth, 0);
  }
  // A colour surface over the second that samples a texture over the first.
  PutQuad(640);
  const uint32_t header[5] = {0x00040001, kFrom, 0, 0x29 | (0x12 << 8), 639 | (479 << 12) | (39u << 24)};
  WriteGuest(kTextureHeader, header, sizeof header);
  gpu::DrawState& draw = State(true);
  draw.target = Surface(kTo, 640, 480);
  backend_->Draw(draw, 8, 0, 4, nullptr);
  EXPECT_EQ(backend_->DrawPipelineCount(), 0u);  // the copy pass, no draw
  // Without a depth buffer under the colour surface the draw is drawn.
  draw.target = Surface(0x400000, 640, 480);
  backend_->Draw(draw, 8, 0, 4, nullptr);
  EXPECT_EQ(backend_->DrawPipelineCount(), 1u);
  backend_->Present(draw.target);
  backend_->WaitIdle();
  EXPECT_FALSE(backend_->IsDeviceLost());
}

TEST_F(VulkanDraw, WithAsyncShadersADrawWaitsForItsShadersAndTheFrameGoesOn) {
  gpu::AsyncShaders = true;
  const Vertex triangle[3] = {{0, 0, 0.25f, 1, 0xFF00FF00, 0, 0},
                              {640, 0, 0.25f, 1, 0xFF00FF00, 1, 0},
                              {0, 480, 0.25f, 1, 0xFF00FF00, 0, 1}};
  PutVertices(triangle, 3);
  const Picture first = Frame([&] { backend_->Draw(State(false), 5, 0, 3, nullptr); });
  EXPECT_TRUE(Near(first.At(100, 100), 0xFF0000FF)) << std::hex << first.At(100, 100);  // skipped
  backend_->FinishBackgroundWork();
  // The shaders are in; the pipeline is made in the background as well.
  Frame([&] { backend_->Draw(State(false), 5, 0, 3, nullptr); });
  backend_->FinishBackgroundWork();
  const Picture ready = Frame([&] { backend_->Draw(State(false), 5, 0, 3, nullptr); });
  EXPECT_TRUE(Near(ready.At(100, 100), 0xFF00FF00)) << std::hex << ready.At(100, 100);
  EXPECT_EQ(backend_->DrawPipelineCount(), 1u);
}

// Draws in a row bind and upload only what changed: a new texture factor
// still reaches the next draw, and a pass between two draws (a scaled copy,
// with a pipeline and bindings of its own) makes the next draw bind its own
// again though its state equals the draw before the pass.
TEST_F(VulkanDraw, ADrawAfterNewConstantsOrAPassBindsWhatItNeeds) {
  // Three white quads: top left, top right, the bottom half.
  const float corners[3][4] = {{0, 0, 320, 240}, {320, 0, 640, 240}, {0, 240, 640, 480}};
  Vertex quads[12];
  for (int q = 0; q < 3; ++q) {
    const float* c = corners[q];
    quads[4 * q + 0] = {c[0], c[1], 0.5f, 1, 0xFFFFFFFF, 0, 0};
    quads[4 * q + 1] = {c[2], c[1], 0.5f, 1, 0xFFFFFFFF, 1, 0};
    quads[4 * q + 2] = {c[2], c[3], 0.5f, 1, 0xFFFFFFFF, 1, 1};
    quads[4 * q + 3] = {c[0], c[3], 0.5f, 1, 0xFFFFFFFF, 0, 1};
  }
  PutVertices(quads, 12);
  auto draw = [&](uint32_t quad, uint32_t factor) {
    gpu::DrawState& state = State(false);
    state.stageStates[0][14] = 3;       // argument 1: the texture factor
    state.renderStates[148] = factor;   // the texture factor
    backend_->Draw(state, 8, 4 * quad, 4, nullptr);
  };
  const Picture p = Frame([&] {
    draw(0, 0xFFFF0000);
    draw(1, 0xFF00FF00);
    backend_->CopyRects(State(false).target, Surface(0x500000, 640, 480), 0, 0, 0, 0.5f, 0.5f);
    draw(2, 0xFF00FF00);
  });
  EXPECT_TRUE(Near(p.At(100, 100), 0xFFFF0000)) << std::hex << p.At(100, 100);
  EXPECT_TRUE(Near(p.At(500, 100), 0xFF00FF00)) << std::hex << p.At(500, 100);
  EXPECT_TRUE(Near(p.At(320, 400), 0xFF00FF00)) << std::hex << p.At(320, 400);
  EXPECT_EQ(backend_->DrawPipelineCount(), 1u);
}

// Pipelines made in the background come into use two a frame, so that a
// driver that finishes a pipeline's compile at its first draw spreads that
// cost over frames.
TEST_F(VulkanDraw, WithAsyncShadersAFrameTakesInTwoNewPipelines) {
  gpu::AsyncShaders = true;
  PutQuad(640);
  auto draws = [&] {
    for (uint32_t operation : {2u, 4u, 5u, 6u, 7u}) {  // of the diffuse colour: five pixel shaders
      gpu::DrawState& state = State(false);
      state.stageStates[0][12] = operation;
      backend_->Draw(state, gpu::PrimitiveQuadList, 0, 4, nullptr);
    }
  };
  Frame(draws);
  backend_->FinishBackgroundWork();  // the shaders are in
  Frame(draws);                      // the five pipelines are asked for
  backend_->WaitForWorker();
  // The frame that asked may already have taken in those the worker made
  // meanwhile (on a busy machine, where the game's thread waits for a core),
  // within its share; every later frame takes two of those made.
  size_t taken = backend_->DrawPipelineCount();
  EXPECT_LE(taken, 2u);
  for (int frame = 0; frame < 3 && taken < 5; ++frame) {
    Frame(draws);
    EXPECT_EQ(backend_->DrawPipelineCount(), std::min<size_t>(taken + 2, 5)) << "frame " << frame;
    taken = backend_->DrawPipelineCount();
  }
  EXPECT_EQ(taken, 5u);
}

// With async_shaders on: a counted draw whose shaders are new is drawn at
// once, since skipping it would report it hidden.
TEST_F(VulkanDraw, VisibilityReportsCountTheDrawsPixelsInOrder) {
  gpu::AsyncShaders = true;
  PutQuad(320, 240);
  const uint32_t reports = kernel::PhysicalToVirtual(0xE80000);
  std::memset(kernel::GuestBase + reports, 0xEE, 64);
  backend_->Clear(State(false), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);
  gpu::DrawState& state = State(false);
  gpu::MarkRegisterWrite(state, 0x17CC, 1);  // counting on
  backend_->BeginVisibilityTest();
  backend_->Draw(state, 8, 0, 4, nullptr);
  backend_->EndVisibilityTest(reports);
  backend_->EndVisibilityTest(reports + 16);  // the same queries again
  backend_->BeginVisibilityTest();
  backend_->EndVisibilityTest(reports + 32);  // none: 0, after the older ones
  gpu::MarkRegisterWrite(state, 0x17CC, 0);
  backend_->Draw(state, 8, 0, 4, nullptr);  // not counted
  EXPECT_EQ(kernel::ReadGuest32(reports + 8), 0xEEEEEEEEu);  // nothing waits for the GPU
  backend_->Present(state.target);
  backend_->WaitIdle();
  EXPECT_EQ(backend_->OpenVisibilityTests(), 0u);
  ExpectQuarterCounted(reports);
}

TEST_F(VulkanDraw, ACapturedDrawListsItsTexturesAndTheCaptureWritesThemOnce) {
  TempFolder folder("capture");
  PutQuad(640);
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  PutTexture(0x29 | (0x06 << 8) | (1 << 16) | (1 << 20) | (1 << 24), 0, texels, sizeof texels);
  // The target's own header as a second texture: listed as a target, not written.
  const uint32_t header[5] = {0x00040001, kFront, 0, 0x29 | (0x12 << 8), 639 | (479 << 12) | (39u << 24)};
  WriteGuest(0x80010000, header, sizeof header);
  ASSERT_TRUE(gpu::OpenCapture(backend_->Capture(), folder.path()));
  Frame([&] {
    gpu::DrawState& state = State(true);
    state.textures[1] = 0x80010000;
    backend_->Draw(state, 8, 0, 4, nullptr);
    backend_->Draw(state, 8, 0, 4, nullptr);
  });
  EXPECT_EQ(backend_->Capture().file, nullptr);
  const std::string text = ReadFile(folder.path() / "frame.txt");
  const uint32_t texture = kernel::PhysicalToVirtual(kTextureData), front = kernel::PhysicalToVirtual(kFront);
  char part[96];
  std::snprintf(part, sizeof part, " | t0 %08X fmt 6 2x2 | t1 %08X fmt 12 640x480 target", texture, front);
  for (const char* line : {"0001 draw rt ", "0002 draw rt "}) {
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    // The texture parts close the draw's own line.
    const size_t end = text.find_first_of("\r\n", at);
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_EQ(text.substr(end - std::strlen(part), std::strlen(part)), part) << text;
  }
  std::snprintf(part, sizeof part, "tex_%08X.bmp", texture);
  ASSERT_TRUE(std::filesystem::exists(folder.path() / part)) << part;
  EXPECT_EQ(std::filesystem::file_size(folder.path() / part), 54u + 2 * 2 * 4);
  std::snprintf(part, sizeof part, "tex_%08X.bmp", front);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / part));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "final.bmp"));
}

// A draw that finds most of the slot's upload buffer used submits the frame
// so far and waits for it: the buffer starts over (a later upload fits in it
// again) and the picture holds the work from before and after.
TEST_F(VulkanDraw, ADrawAfterLargeUploadsSubmitsTheFrameSoFarFirst) {
  PutQuad(320);
  const uint64_t mib = 1024 * 1024;
  gpu::VulkanBackend::UploadSpace large, after;
  const Picture p = Frame([&] {
    large = backend_->AllocUpload(57 * mib, 16);
    backend_->Draw(State(false), 8, 0, 4, nullptr);
    after = backend_->AllocUpload(8 * mib, 16);
  });
  ASSERT_NE(large.host, nullptr);
  EXPECT_EQ(after.buffer, large.buffer) << "the slot's buffer started over";
  EXPECT_TRUE(Near(p.At(100, 240), 0xFFFFFFFF)) << std::hex << p.At(100, 240);
  EXPECT_TRUE(Near(p.At(500, 240), 0xFF0000FF)) << std::hex << p.At(500, 240);
}
