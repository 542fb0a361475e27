// Draws on the Direct3D 11 renderer under Wine: pretransformed geometry
// through generated shaders, shader sets and state objects, indexed draws,
// the upload ring starting over inside one draw, textured stages from the
// texture cache (uploads checked by sampling, palettes, pack images), a stage
// that samples the target the draw renders into, depth tests and the depth
// copy, and the caches' limits.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gpu/d3d11/d3d11_backend.h"
#include "gpu/perf_stats.h"
#include "gpu/d3d11/tests/draw_fixture.h"
#include "gpu/shader_objects.h"
#include "gpu/shaders/tests/vp_builder.h"
#include "gpu/vulkan/tests/vulkan_harness.h"
#include "gpu/write_stamps.h"
#include "host/tests/temp_folder.h"
#include "kernel/memory.h"

using namespace vulkantest;
using namespace d3d11test;

namespace {

// A target read back at the render scale; probes name guest pixels of the
// 640 x 480 target and read their centres.
struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(uint32_t x, uint32_t y) const {
    return pixels[size_t((y + 0.5) * height / 480) * width + size_t((x + 0.5) * width / 640)];
  }
};

class D3D11Draw : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    GameWindow(640, 480);
    backend_ = std::make_unique<gpu::D3D11Backend>();
    ASSERT_TRUE(backend_->Init(640, 480));
  }
  // Clears the target to blue, runs `draw`, reads the target back and presents it.
  template <typename F>
  Pixels Frame(F draw) {
    backend_->Clear(State(false), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);
    draw();
    Pixels p;
    EXPECT_TRUE(backend_->TargetPixels(State(false).target, false, p.pixels, p.width, p.height));
    if (p.pixels.empty()) p.pixels.assign(640 * 480, 0), p.width = 640, p.height = 480;
    backend_->Present(State(false).target);
    return p;
  }
  std::unique_ptr<gpu::D3D11Backend> backend_;
};

}  // namespace

TEST_F(D3D11Draw, ATriangleIsDrawnAndListsAndStripsShareOneShaderSet) {
  const Vertex triangle[4] = {{0, 0, 0.5f, 1, 0xFFFF0000, 0, 0},
                              {640, 0, 0.5f, 1, 0xFFFF0000, 1, 0},
                              {0, 480, 0.5f, 1, 0xFFFF0000, 0, 1},
                              {640, 480, 0.5f, 1, 0xFF00FF00, 1, 1}};
  PutVertices(triangle, 4);
  const Pixels list = Frame([&] { backend_->Draw(State(false), 5, 0, 3, nullptr); });  // triangle list
  EXPECT_TRUE(Near(list.At(100, 100), 0xFFFF0000)) << std::hex << list.At(100, 100);
  EXPECT_TRUE(Near(list.At(600, 450), 0xFF0000FF)) << std::hex << list.At(600, 450);  // outside: the clear
  EXPECT_EQ(backend_->ShaderSetCount(), 1u);

  const Pixels strip = Frame([&] { backend_->Draw(State(false), 6, 0, 4, nullptr); });  // triangle strip
  EXPECT_TRUE(Near(strip.At(100, 100), 0xFFFF0000)) << std::hex << strip.At(100, 100);
  EXPECT_FALSE(Near(strip.At(630, 470), 0xFF0000FF)) << std::hex << strip.At(630, 470);
  EXPECT_EQ(backend_->ShaderSetCount(), 1u);
  EXPECT_EQ(backend_->StateObjectCount(), 1u);
  EXPECT_FALSE(backend_->IsDeviceLost());
}

TEST_F(D3D11Draw, IndexedDrawsTakeTheirIndicesAndBaseVertex) {
  // Two quads' corners; the indices, moved by the game's base vertex, pick
  // the right-hand one, green.
  const Vertex corners[8] = {{0, 0, 0.5f, 1, 0xFFFF0000, 0, 0},     {320, 0, 0.5f, 1, 0xFFFF0000, 0, 0},
                             {0, 480, 0.5f, 1, 0xFFFF0000, 0, 0},   {320, 480, 0.5f, 1, 0xFFFF0000, 0, 0},
                             {320, 0, 0.5f, 1, 0xFF00FF00, 0, 0},   {640, 0, 0.5f, 1, 0xFF00FF00, 0, 0},
                             {320, 480, 0.5f, 1, 0xFF00FF00, 0, 0}, {640, 480, 0.5f, 1, 0xFF00FF00, 0, 0}};
  PutVertices(corners, 8);
  struct Case {
    uint16_t indices[6];
    uint32_t baseVertex;
  } cases[] = {{{4, 5, 6, 5, 7, 6}, 0}, {{0, 1, 2, 1, 3, 2}, 4}, {{2, 3, 4, 3, 5, 4}, 2}};
  for (const Case& c : cases) {
    const Pixels p = Frame([&] {
      gpu::DrawState& state = State(false);
      state.indices.baseVertex = c.baseVertex;
      backend_->Draw(state, 5, 0, 6, c.indices);
    });
    EXPECT_TRUE(Near(p.At(480, 240), 0xFF00FF00)) << c.baseVertex << " " << std::hex << p.At(480, 240);
    EXPECT_TRUE(Near(p.At(160, 240), 0xFF0000FF)) << c.baseVertex << " " << std::hex << p.At(160, 240);
    const gpu::d3d11::UploadPlan& plan = backend_->LastUploads();
    EXPECT_TRUE(plan.mapRing);
    EXPECT_EQ(plan.offsets[1] % 4, 0u) << "indices are 4-byte aligned";
  }
}

// The ring position just short of the end: the draw's stream would fit, its
// indices would not. The ring starts over before the stream is written, and
// both land at its start.
TEST_F(D3D11Draw, TheUploadRingStartsOverOnceBeforeADrawThatDoesNotFit) {
  const Vertex quad[4] = {{0, 0, 0.5f, 1, 0xFF00FF00, 0, 0},
                          {640, 0, 0.5f, 1, 0xFF00FF00, 0, 0},
                          {0, 480, 0.5f, 1, 0xFF00FF00, 0, 0},
                          {640, 480, 0.5f, 1, 0xFF00FF00, 0, 0}};
  PutVertices(quad, 4);
  const uint16_t indices[6] = {0, 1, 2, 1, 3, 2};
  Frame([&] { backend_->Draw(State(false), 5, 0, 6, indices); });  // the first upload discards
  const uint64_t discards = backend_->RingDiscards();
  backend_->SetUploadPosition(gpu::d3d11::UploadRingSize - 4 * sizeof(Vertex) - 8);
  const Pixels p = Frame([&] { backend_->Draw(State(false), 5, 0, 6, indices); });
  const gpu::d3d11::UploadPlan& plan = backend_->LastUploads();
  EXPECT_TRUE(plan.discard);
  EXPECT_EQ(plan.offsets[0], 0u) << "the stream moved to the new ring";
  EXPECT_EQ(plan.offsets[1], 4 * sizeof(Vertex));
  EXPECT_EQ(backend_->RingDiscards(), discards + 1);
  EXPECT_EQ(backend_->UploadPosition(), 4 * sizeof(Vertex) + sizeof indices);
  for (uint32_t y : {10u, 240u, 470u})
    for (uint32_t x : {10u, 320u, 630u}) EXPECT_TRUE(Near(p.At(x, y), 0xFF00FF00)) << x << "," << y;
}

TEST_F(D3D11Draw, ATexturedQuadSamplesTheCachedTextureAndItsNewContents) {
  PutQuad(640);
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  PutTexture(kSwizzled2x2, 0, texels, sizeof texels);
  const Pixels p = Frame([&] { backend_->Draw(State(true), 8, 0, 4, nullptr); });
  EXPECT_TRUE(Near(p.At(160, 120), 0xFFFF0000)) << std::hex << p.At(160, 120);
  EXPECT_TRUE(Near(p.At(480, 120), 0xFF00FF00)) << std::hex << p.At(480, 120);
  EXPECT_TRUE(Near(p.At(160, 360), 0xFF0000FF)) << std::hex << p.At(160, 360);
  EXPECT_TRUE(Near(p.At(480, 360), 0xFFFFFFFF)) << std::hex << p.At(480, 360);
  EXPECT_EQ(backend_->TextureCount(), 1u);

  // Compared once a frame: new guest contents show in the next frame.
  const uint32_t green[4] = {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00};
  PutTexture(kSwizzled2x2, 0, green, sizeof green);
  const Pixels q = Frame([&] { backend_->Draw(State(true), 8, 0, 4, nullptr); });
  EXPECT_TRUE(Near(q.At(160, 120), 0xFF00FF00)) << std::hex << q.At(160, 120);
  EXPECT_EQ(backend_->TextureCount(), 1u);

  // Unchanged contents are not uploaded again; a moved write stamp uploads them.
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

// An open capture writes each 2D texture its draws sampled once, at the
// present that ends it.
TEST_F(D3D11Draw, ACaptureWritesTheTexturesItsDrawsSampledOnce) {
  PutQuad(640);
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  PutTexture(kSwizzled2x2, 0, texels, sizeof texels);
  const TempFolder scratch("capture");
  const std::filesystem::path& folder = scratch.path();
  ASSERT_TRUE(gpu::OpenCapture(backend_->Capture(), folder));
  Frame([&] {
    backend_->Draw(State(true), 8, 0, 4, nullptr);
    backend_->Draw(State(true), 8, 0, 4, nullptr);
  });
  EXPECT_EQ(backend_->Capture().file, nullptr);
  size_t textures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    textures += entry.path().filename().string().rfind("tex_", 0) == 0;
  EXPECT_EQ(textures, 1u);
}

// A 2 x 2 DXT1 texture that claims 2 levels is kept compressed in a texture
// of 4 x 4 with one level. One block, all white.
TEST_F(D3D11Draw, ABlockTextureWhoseSidesAreNotMultiplesOfFourIsSampled) {
  PutQuad(640);
  const uint8_t blocks[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutTexture(0x29 | (0x0C << 8) | (2 << 16) | (1 << 20) | (1 << 24), 0, blocks, sizeof blocks);
  const Pixels p = Frame([&] { backend_->Draw(State(true), 8, 0, 4, nullptr); });
  EXPECT_TRUE(Near(p.At(320, 240), 0xFFFFFFFF)) << std::hex << p.At(320, 240);
  EXPECT_EQ(backend_->TextureCount(), 1u);
}

TEST_F(D3D11Draw, ADrawSamplingItsOwnTargetSamplesACopy) {
  PutQuad(320);
  // The target's own header, as a linear A8R8G8B8 640 x 480 texture.
  const uint32_t header[5] = {0x00040001, kFront, 0, 0x29 | (0x12 << 8), 639 | (479 << 12) | (39u << 24)};
  WriteGuest(0x80010000, header, sizeof header);
  const Pixels p = Frame([&] {
    gpu::DrawState& state = State(true);
    state.textures[0] = 0x80010000;
    backend_->Draw(state, 8, 0, 4, nullptr);
  });
  EXPECT_TRUE(Near(p.At(100, 240), 0xFF0000FF)) << std::hex << p.At(100, 240);  // the cleared blue, copied
  EXPECT_TRUE(Near(p.At(500, 240), 0xFF0000FF)) << std::hex << p.At(500, 240);
  EXPECT_EQ(backend_->TextureCount(), 0u) << "a target is not a cached texture";
}

TEST_F(D3D11Draw, TheSamplerCacheStartsOverAtItsLimit) {
  PutQuad(64, 64);
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  PutTexture(kSwizzled2x2, 0, texels, sizeof texels);
  Frame([&] {
    for (uint32_t i = 0; i <= gpu::d3d11::SamplerCacheLimit; ++i) {
      gpu::DrawState& state = State(true);
      float bias = -8.0f + float(i) / 128.0f;  // a new sampler each draw
      std::memcpy(&state.stageStates[0][6], &bias, 4);
      backend_->Draw(state, 8, 0, 4, nullptr);
    }
  });
  EXPECT_EQ(backend_->SamplerSetCount(), 1u);
}

// A new set of state objects that arrives while the cache holds its limit
// empties the cache first. The constant maps are refused, so that each draw
// stops once its states are made.
TEST_F(D3D11Draw, TheStateCacheStartsOverAtItsLimit) {
  PutQuad(64, 64);
  auto draw = [&](uint32_t i) {
    gpu::DrawState& state = State(false);
    // Blending on with a source factor of its own: the key holds the game's value.
    gpu::MarkRegisterWrite(state, 0x304, 1);
    gpu::MarkRegisterWrite(state, 0x344, 0x10000 + i);
    backend_->Draw(state, 8, 0, 4, nullptr);
  };
  gpu::D3D11Backend::RefuseConstantMaps = true;
  for (uint32_t i = 0; i < gpu::d3d11::StateCacheLimit; ++i) draw(i);
  const size_t full = backend_->StateObjectCount();
  draw(gpu::d3d11::StateCacheLimit);
  gpu::D3D11Backend::RefuseConstantMaps = false;
  EXPECT_EQ(full, gpu::d3d11::StateCacheLimit);
  EXPECT_EQ(backend_->StateObjectCount(), 1u);
}

// A nearer red quad, then a farther green one with the test "less": the red
// stays where they overlap; a new depth buffer starts at the far plane.
TEST_F(D3D11Draw, DepthTestsCompareAgainstTheReversedDepthBuffer) {
  const Vertex quads[8] = {{0, 0, 0.25f, 1, 0xFFFF0000, 0, 0},    {320, 0, 0.25f, 1, 0xFFFF0000, 0, 0},
                           {0, 480, 0.25f, 1, 0xFFFF0000, 0, 0},  {320, 480, 0.25f, 1, 0xFFFF0000, 0, 0},
                           {0, 0, 0.75f, 1, 0xFF00FF00, 0, 0},    {640, 0, 0.75f, 1, 0xFF00FF00, 0, 0},
                           {0, 480, 0.75f, 1, 0xFF00FF00, 0, 0},  {640, 480, 0.75f, 1, 0xFF00FF00, 0, 0}};
  PutVertices(quads, 8);
  const Pixels p = Frame([&] {
    gpu::DrawState& state = State(false);
    state.depthSurface = Surface(0x300000, 640, 480, 0x2A);
    state.renderStates[143] = 1;                  // depth test on
    gpu::MarkRegisterWrite(state, 0x354, 0x201);  // less
    gpu::MarkRegisterWrite(state, 0x35C, 1);      // depth writes on
    backend_->Draw(state, 6, 0, 4, nullptr);
    backend_->Draw(state, 6, 4, 4, nullptr);
  });
  EXPECT_TRUE(Near(p.At(160, 240), 0xFFFF0000)) << std::hex << p.At(160, 240);
  EXPECT_TRUE(Near(p.At(480, 240), 0xFF00FF00)) << std::hex << p.At(480, 240);
  EXPECT_EQ(backend_->ShaderSetCount(), 1u);
}

TEST_F(D3D11Draw, ADrawOverOneDepthBufferSamplingAnotherCopiesTheDepthInstead) {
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
  const gpu::SurfaceRef to = Surface(kTo, 640, 480, 0x2A);
  std::vector<uint32_t> depth;
  ASSERT_TRUE(backend_->GuestSizePixels(to, true, depth));
  EXPECT_NEAR(double((depth[240 * 640 + 320] >> 16) & 0xFF), 64.0, 2.0) << "1 - 0.75 before the copy";
  backend_->Draw(draw, 8, 0, 4, nullptr);
  EXPECT_EQ(backend_->ShaderSetCount(), 0u) << "the copy pass, no draw";
  ASSERT_TRUE(backend_->GuestSizePixels(to, true, depth));
  for (uint32_t at : {10u * 640 + 10, 240u * 640 + 320, 470u * 640 + 630})
    EXPECT_NEAR(double((depth[at] >> 16) & 0xFF), 191.0, 2.0) << "the first buffer's 1 - 0.25, at " << at;
  // Without a depth buffer under the colour surface the draw is drawn.
  draw.target = Surface(0x400000, 640, 480);
  backend_->Draw(draw, 8, 0, 4, nullptr);
  EXPECT_EQ(backend_->ShaderSetCount(), 1u);
  EXPECT_FALSE(backend_->IsDeviceLost());
}

// A P8 texture whose palette alone changes is uploaded again.
TEST_F(D3D11Draw, ChangingOnlyThePaletteOfAP8TextureUploadsItAgain) {
  PutQuad(640);
  const uint8_t indices[4] = {0, 1, 1, 0};
  PutTexture(0x29 | (0x0B << 8) | (1 << 16) | (1 << 20) | (1 << 24), 0, indices, sizeof indices);
  constexpr uint32_t kPaletteHeader = 0x80630000, kPaletteData = 0x00631000;
  const uint32_t header[2] = {0x00030001, kPaletteData};  // 256 entries
  WriteGuest(kPaletteHeader, header, sizeof header);
  auto palette = [&](uint32_t first, uint32_t second) {
    const uint32_t entries[2] = {first, second};
    WriteGuest(kernel::PhysicalToVirtual(kPaletteData), entries, sizeof entries);
  };
  auto draw = [&] {
    gpu::DrawState& state = State(true);
    state.palettes[0] = kPaletteHeader;
    backend_->Draw(state, 8, 0, 4, nullptr);
  };
  palette(0xFFFF0000, 0xFF00FF00);
  const Pixels p = Frame(draw);
  EXPECT_TRUE(Near(p.At(160, 120), 0xFFFF0000)) << std::hex << p.At(160, 120);
  EXPECT_TRUE(Near(p.At(480, 120), 0xFF00FF00)) << std::hex << p.At(480, 120);
  const uint64_t uploads = gpu::Perf().textureUploads;
  palette(0xFF0000FF, 0xFFFFFFFF);
  const Pixels q = Frame(draw);
  EXPECT_TRUE(Near(q.At(160, 120), 0xFF0000FF)) << std::hex << q.At(160, 120);
  EXPECT_TRUE(Near(q.At(480, 120), 0xFFFFFFFF)) << std::hex << q.At(480, 120);
  EXPECT_EQ(gpu::Perf().textureUploads, uploads + 1);
  EXPECT_EQ(backend_->TextureCount(), 1u) << "one palette address, one texture";
}

// A volume texture wider than the device's volumes is refused with a line in
// the log; the draw samples nothing and the device lives on.
TEST_F(D3D11Draw, ATextureBeyondTheDevicesLimitsIsRefused) {
  PutQuad(640);
  std::vector<uint32_t> texels(4096 * 4 * 4, 0xFFFFFFFF);
  PutTexture(0x39 | (0x06 << 8) | (1 << 16) | (12 << 20) | (2 << 24) | (2u << 28), 0, texels.data(),
             texels.size() * 4);
  const std::string before = LogText();
  Frame([&] { backend_->Draw(State(true), 8, 0, 4, nullptr); });
  EXPECT_EQ(CountOf(LogText().substr(before.size()), "texture at 80611000 is refused"), 1);
  EXPECT_EQ(backend_->TextureCount(), 0u);
  EXPECT_FALSE(backend_->IsDeviceLost());
}

// A captured frame's frame.txt holds each draw with its data and shaders
// (written beside it) and the depth copy that stood in for a draw.
TEST_F(D3D11Draw, ACapturedFrameHoldsItsDrawsTheirDataAndShadersAndTheDepthCopy) {
  const TempFolder scratch("capture");
  const std::filesystem::path& folder = scratch.path();
  constexpr uint32_t kFrom = 0x200000, kTo = 0x300000;
  for (uint32_t address : {kFrom, kTo}) {
    gpu::DrawState& clear = State(false);
    clear.depthSurface = Surface(address, 640, 480, 0x2A);
    backend_->Clear(clear, 0, nullptr, gpu::ClearDepth, 0, 0.5f, 0);
  }
  ASSERT_TRUE(gpu::OpenCapture(backend_->Capture(), folder));
  PutQuad(320);
  Frame([&] {
    backend_->Draw(State(false), 8, 0, 4, nullptr);
    const uint32_t header[5] = {0x00040001, kFrom, 0, 0x29 | (0x12 << 8), 639 | (479 << 12) | (39u << 24)};
    WriteGuest(kTextureHeader, header, sizeof header);
    gpu::DrawState& copy = State(true);
    copy.target = Surface(kTo, 640, 480);
    backend_->Draw(copy, 8, 0, 4, nullptr);
  });
  EXPECT_EQ(backend_->Capture().file, nullptr);
  std::stringstream text;
  text << std::ifstream(folder / "frame.txt").rdbuf();
  for (const char* line : {"0001 draw rt 00100000 ds 00000000 prim 8 count 4", "\n     verts\n", "\n     pc (",
                           "\n     vs_", "\n     ps_", "0002 depth copy 80200000 to 80300000"})
    EXPECT_NE(text.str().find(line), std::string::npos) << line << "\n" << text.str();
  size_t shaders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    shaders += entry.path().extension() == ".hlsl" && std::filesystem::file_size(entry.path()) > 0;
  EXPECT_EQ(shaders, 2u) << "one vertex and one pixel shader";
}

// A draw can stop after binding its shaders (a constant buffer that cannot
// be mapped) and leave a point draw's geometry shader bound: the passes bind
// none of their own, so a rectangle clear still reaches the target.
TEST_F(D3D11Draw, APassUnbindsAGeometryShaderADrawLeftBound) {
  ID3DBlob* vs = backend_->Compile("float4 main(float4 p : POSITION) : SV_Position { return p; }", "main", "vs_5_0");
  ASSERT_NE(vs, nullptr);
  // A stream-output shader made from vertex code rasterises nothing: while
  // bound, no pass draws a pixel.
  const D3D11_SO_DECLARATION_ENTRY entry = {0, "SV_Position", 0, 0, 4, 0};
  const UINT stride = 16;
  ID3D11GeometryShader* gs = nullptr;
  if (FAILED(backend_->Device()->CreateGeometryShaderWithStreamOutput(vs->GetBufferPointer(), vs->GetBufferSize(),
                                                                      &entry, 1, &stride, 1,
                                                                      D3D11_SO_NO_RASTERIZED_STREAM, nullptr, &gs)))
    GTEST_SKIP() << "no stream-output shader from vertex code here";
  const Pixels p = Frame([&] {
    backend_->Context()->GSSetShader(gs, nullptr, 0);
    const gpu::Rect left = {0, 0, 320, 480};
    backend_->Clear(State(false), 1, &left, kColourFlags, 0xFFFF0000, 0, 0);
  });
  ID3D11GeometryShader* bound = nullptr;
  backend_->Context()->GSGetShader(&bound, nullptr, nullptr);
  EXPECT_EQ(bound, nullptr);
  if (bound) bound->Release();
  gs->Release();
  EXPECT_TRUE(Near(p.At(100, 240), 0xFFFF0000)) << std::hex << p.At(100, 240);
  EXPECT_TRUE(Near(p.At(500, 240), 0xFF0000FF)) << std::hex << p.At(500, 240);
}

// The constant buffers are written only when their contents differ from the
// shadow copies. A map that fails drops the draw and leaves the shadow
// unknown, so the same draw later writes the buffer; a draw with the same
// constants after a pass (whose constants take the same slots) binds them again.
// The quads' colour is a vertex constant the program reads: an unwritten
// buffer (zeros) or the pass's constants would show in it.
TEST_F(D3D11Draw, ConstantsReachTheDrawAfterAFailedMapAndAfterAPass) {
  const Vertex quads[8] = {{0, 0, 0.5f, 1, 0, 0, 0},     {100, 0, 0.5f, 1, 0, 0, 0},
                           {100, 480, 0.5f, 1, 0, 0, 0}, {0, 480, 0.5f, 1, 0, 0, 0},
                           {400, 0, 0.5f, 1, 0, 0, 0},   {500, 0, 0.5f, 1, 0, 0, 0},
                           {500, 480, 0.5f, 1, 0, 0, 0}, {400, 480, 0.5f, 1, 0, 0, 0}};
  PutVertices(quads, 8);
  // oPos = v0 (the screen position), oD0 = c[0].
  auto program = std::make_shared<gpu::VertexShader>();
  program->programWords = vpb::Program(
      {{.mac = vpb::MOV, .a = {vpb::Input, 0}, .outMask = 15, .outBank = 1, .outAddress = 0},
       {.mac = vpb::MOV, .constant = 0, .a = {vpb::Const, 0}, .outMask = 15, .outBank = 1, .outAddress = 3, .end = 1}});
  program->elements[0] = {0, 0, 0x42};  // float4 from stream 0
  program->streamStrides[0] = sizeof(Vertex);
  auto state = [&]() -> gpu::DrawState& {
    gpu::DrawState& s = State(false);
    s.vertexShaderHandle = 0x1001;
    s.vertexShader = program;
    const float green[4] = {0, 1, 0, 1};
    std::memcpy(s.constants[0], green, sizeof green);
    return s;
  };
  gpu::D3D11Backend::RefuseConstantMaps = true;
  const Pixels refused = Frame([&] { backend_->Draw(state(), 8, 0, 4, nullptr); });
  gpu::D3D11Backend::RefuseConstantMaps = false;
  EXPECT_TRUE(Near(refused.At(50, 240), 0xFF0000FF)) << std::hex << refused.At(50, 240);
  const Pixels p = Frame([&] {
    backend_->Draw(state(), 8, 0, 4, nullptr);
    const gpu::Rect middle = {200, 0, 300, 480};
    backend_->Clear(State(false), 1, &middle, kColourFlags, 0xFFFF0000, 0, 0);
    backend_->Draw(state(), 8, 4, 4, nullptr);
  });
  EXPECT_TRUE(Near(p.At(50, 240), 0xFF00FF00)) << std::hex << p.At(50, 240);
  EXPECT_TRUE(Near(p.At(250, 240), 0xFFFF0000)) << std::hex << p.At(250, 240);
  EXPECT_TRUE(Near(p.At(450, 240), 0xFF00FF00)) << std::hex << p.At(450, 240);
  EXPECT_TRUE(Near(p.At(600, 240), 0xFF0000FF)) << std::hex << p.At(600, 240);
}

// Past 2,048 cached textures, the first draw of a frame whose number is a
// multiple of 60 drops the textures not sampled for 600 frames; one sampled
// since stays.
TEST_F(D3D11Draw, TexturesNotSampledForLongAreTrimmedOnceTheCacheIsLarge) {
  GameWindow(64, 48);
  PutQuad(8, 8);
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  auto sample = [&](uint32_t i) {
    const uint32_t data = kTextureData + i * 16;
    WriteGuest(kernel::PhysicalToVirtual(data), texels, sizeof texels);
    const uint32_t header[5] = {0x00040001, data, 0, kSwizzled2x2, 0};
    WriteGuest(kTextureHeader, header, sizeof header);
    backend_->Draw(State(true), 8, 0, 4, nullptr);
  };
  for (uint32_t i = 0; i <= 2048; ++i) sample(i);
  ASSERT_EQ(backend_->TextureCount(), 2049u);
  const gpu::SurfaceRef front = State(false).target;
  while (backend_->FrameCount() < 660) {
    if (backend_->FrameCount() == 300) sample(7);
    if (backend_->FrameCount() == 600) {
      sample(7);
      EXPECT_EQ(backend_->TextureCount(), 2049u) << "not yet 600 frames unused";
    }
    backend_->Present(front);
  }
  sample(7);
  EXPECT_EQ(backend_->TextureCount(), 1u);
}
