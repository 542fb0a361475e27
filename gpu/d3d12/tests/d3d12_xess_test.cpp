// XeSS through the stand-in libxess.dll (tools/xess), and without one. The
// library is loaded once per process, so each suite runs in a process of its
// own: XessStandIn with the library beside the executable, XessPartial with
// the variant that lacks xessD3D12Execute, XessAbsent with none. The motion
// pass is held against its maths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/d3d12/tests/cache_damage.h"
#include "gpu/d3d12/tests/output_fixture.h"
#include "gpu/d3d12/tests/own_target.h"
#include "gpu/d3d12/xess_rules.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/draw_constants.h"
#include "gpu/shaders/tests/vp_builder.h"
#include "host/folders.h"
#include "tools/xess/xess_record.h"
#include "xess_hlsl.h"

namespace {

using namespace gpu::test::output;

constexpr uint32_t ZEnable = 143;

XessRecord* Record() {
  HMODULE module = GetModuleHandleW(L"libxess.dll");
  if (!module) return nullptr;
  auto get = reinterpret_cast<XessRecord* (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "VarnixXessRecord")));
  return get ? get() : nullptr;
}

void SetFailures(const char* calls) {
  const std::string value = std::string("VARNIX_XESS_FAIL=") + calls;
  _putenv(value.c_str());
}

// One frame of a game: colour and depth cleared, three depth-tested draws
// (as the draw path reports them), then the scene presented.
struct Game {
  Surfaces s;
  gpu::SurfaceRef colour = s.Make(0x1000, 640, 480), depth = s.Make(0x200000, 640, 480, 0x2A);
  void Frame(D3D12Backend& backend) {
    Draw(backend);
    backend.Present(colour);
  }
  void Draw(D3D12Backend& backend) {
    gpu::DrawState state = StateFor(colour, depth);
    backend.Clear(state, 0, nullptr, ColourFlags | gpu::ClearDepth, 0xFF404040u, 1.0f, 0);  // a new scene
    state.renderStates[ZEnable] = 1;
    state.vertexShader = std::make_shared<gpu::VertexShader>();
    gpu::VertexShaderKey key = {};
    key.isProgram = 1;
    gpu::DrawConstants constants = {};
    for (int i = 0; i < 3; ++i) {
      backend.TrackXessScene(state, 0);
      backend.RecordXessTransform(state, key, constants, 3);
    }
  }
};

// XeSS at Quality on a 1280 x 960 output for a 640 x 480 guest: render
// scale 2 / 1.7.
std::unique_ptr<D3D12Backend> StartXess() {
  gpu::UpscalerMode = 2;
  auto backend = Start(1280, 960);
  Game warmUp;
  backend->Present(warmUp.colour);  // the render scale follows the output
  return backend;
}

}  // namespace

TEST(XessStandIn, ScenesRunThroughTheLibrary) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the passes need the test d3d12.dll";
  Settings settings;
  SetFailures("");
  const std::string before = LogText();
  auto backend = StartXess();
  EXPECT_NEAR(backend->RenderScale(), 2.0f / 1.7f, 1e-5);
  Game game;
  game.Frame(*backend);
  XessRecord* record = Record();
  ASSERT_NE(record, nullptr) << LogText().substr(before.size());
  EXPECT_EQ(record->creates, 1u);
  EXPECT_EQ(record->device, backend->Device());
  EXPECT_EQ(record->inits, 1u);
  EXPECT_EQ(record->init.outputResolution.x, 1280u);
  EXPECT_EQ(record->init.outputResolution.y, 960u);
  EXPECT_EQ(record->init.qualitySetting, 103);  // 753 x 565 to 1280 x 960: r = 1.70
  EXPECT_EQ(record->init.initFlags, 0x42u);
  ASSERT_EQ(record->executes, 1u);
  EXPECT_EQ(record->execute.inputWidth, 753u);
  EXPECT_EQ(record->execute.inputHeight, 565u);
  EXPECT_EQ(record->execute.resetHistory, 1u);
  EXPECT_EQ(record->execute.exposure, 1.0f);
  EXPECT_NE(record->execute.colour, nullptr);
  EXPECT_NE(record->execute.velocity, nullptr);
  EXPECT_NE(record->execute.depth, nullptr);
  EXPECT_EQ(record->execute.exposureScale, nullptr);
  // The first scene: phase 1, n = 2.
  const uint32_t phases = gpu::d3d12::JitterPhases(1280, 960, 753, 565);
  const auto jitter = gpu::d3d12::JitterFor(1, phases);
  EXPECT_FLOAT_EQ(jitter[0], -0.25f);
  EXPECT_FLOAT_EQ(record->execute.jitterX, jitter[0]);
  EXPECT_FLOAT_EQ(record->execute.jitterY, jitter[1]);
  EXPECT_EQ(backend->Output().lastPath, 2u);
  const std::string log = LogText().substr(before.size());
  EXPECT_NE(log.find("d3d12: XeSS library "), std::string::npos);
  EXPECT_NE(log.find("d3d12: XeSS 1.3.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Intel asks for a newer driver"), std::string::npos);
  EXPECT_NE(log.find("d3d12: XeSS from 753x565 to 1280x960, preset 3"), std::string::npos);
  EXPECT_NE(log.find("d3d12: XeSS frame 1 at its Present: 3 scene draws, 0 with a plain transform"),
            std::string::npos);

  // The next frame keeps the history and moves the jitter on.
  game.Frame(*backend);
  EXPECT_EQ(record->executes, 2u);
  EXPECT_EQ(record->inits, 1u);
  EXPECT_EQ(record->execute.resetHistory, 0u);
  const auto next = gpu::d3d12::JitterFor(2, phases);
  EXPECT_FLOAT_EQ(record->execute.jitterX, next[0]);
  EXPECT_FLOAT_EQ(record->execute.jitterY, next[1]);
  // A draw into the scene moves by the jitter of its scene, in guest pixels.
  gpu::DrawState state = StateFor(game.colour, game.depth);
  backend->Clear(state, 0, nullptr, ColourFlags | gpu::ClearDepth, 0xFF404040u, 1.0f, 0);
  const auto third = gpu::d3d12::JitterFor(3, phases);
  ASSERT_TRUE(backend->BindTargets(state));
  D3D12Backend::TextureBindings bindings = {};
  gpu::DrawConstants moved = {};
  backend->UploadConstants(state, gpu::VertexShaderKey{}, gpu::PsoKey{}, bindings, {640, 480}, moved);
  EXPECT_FLOAT_EQ(moved.ext[3], third[0] / backend->RenderScale());
  EXPECT_FLOAT_EQ(moved.zparams[3], third[1] / backend->RenderScale());
  // The renderer's teardown destroys the context.
  backend.reset();
  EXPECT_EQ(record->destroys, 1u);
}

TEST(XessStandIn, EveryFailureSwitchesItOffOnce) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the passes need the test d3d12.dll";
  Settings settings;
  struct Case {
    const char* fail;
    const char* line;
  } cases[] = {
      {"create", "d3d12: XeSS is off, this GPU or its driver cannot run it (-4)"},
      {"null", "d3d12: XeSS is off, this GPU or its driver cannot run it (0)"},
      {"init", "d3d12: XeSS is off, it would not start (-6)"},
      {"execute", "d3d12: XeSS is off, it failed on a frame (-2)"},
  };
  for (const Case& c : cases) {
    SetFailures(c.fail);
    const std::string before = LogText();
    auto backend = StartXess();
    Game game;
    game.Frame(*backend);
    EXPECT_TRUE(backend->Xess().off) << c.fail;
    EXPECT_EQ(backend->Output().lastPath, 0u) << c.fail;  // the plain path
    // The render scale is the render-percent rule's (here pinned) again.
    EXPECT_FLOAT_EQ(backend->RenderScale(), 1.0f) << c.fail;
    game.Frame(*backend);
    const std::string log = LogText().substr(before.size());
    const size_t first = log.find(c.line);
    EXPECT_NE(first, std::string::npos) << c.fail << "\n" << log;
    EXPECT_EQ(log.find("XeSS is off", first + std::strlen(c.line)), std::string::npos) << c.fail;
  }
  SetFailures("warn");
  const std::string before = LogText();
  auto backend = StartXess();
  Game game;
  game.Frame(*backend);
  EXPECT_NE(LogText().substr(before.size()).find("d3d12: XeSS 1.3.1, Intel asks for a newer driver"),
            std::string::npos);
  SetFailures("");
}

namespace {

// An indexed mesh whose lowest index is 4 (it is uploaded from vertex 4 on,
// with a base vertex of -4): a quad over the middle of the 640 x 480 guest
// target at half depth, drawn by a program that writes its input as the
// screen position.
struct Mesh {
  static constexpr uint32_t StreamHeader = gpu::test::Virtual + 0x8000, StreamData = 0x00180000;
  static constexpr uint16_t Indices[6] = {4, 5, 6, 5, 7, 6};
  gpu::DrawState state;
  explicit Mesh(Game& game) {
    // Four vertices far off the target nothing should draw, then the quad.
    const float z = 0.5f * 16777215.0f;
    const float vertices[8][4] = {{-9000, -9000, z, 1}, {-9000, -9000, z, 1}, {-9000, -9000, z, 1},
                                  {-9000, -9000, z, 1}, {160, 120, z, 1},     {480, 120, z, 1},
                                  {160, 360, z, 1},     {480, 360, z, 1}};
    game.s.guest.Put32(StreamHeader, 1);
    game.s.guest.Put32(StreamHeader + 4, StreamData);
    std::memcpy(game.s.guest.At(0x80000000u | StreamData), vertices, sizeof vertices);
    auto shader = std::make_shared<gpu::VertexShader>();
    shader->programWords = vpb::Program(
        {{.mac = vpb::MOV, .input = 0, .a = {vpb::Input, 0}, .outMask = 15, .outBank = 1, .outAddress = 0, .end = 1}});
    shader->elements[0] = {0, 0, 0x42};  // float4 from stream 0
    shader->streamStrides[0] = 16;
    state = StateFor(game.colour, game.depth);
    state.viewport = {0, 0, 640, 480, 0, 1};
    state.depthScale = 16777215.0f;
    state.vertexShaderHandle = 0x1001;
    state.vertexShader = shader;
    state.streams[0] = {StreamHeader, 16};
    state.renderStates[ZEnable] = 1;
    gpu::MarkRegisterWrite(state, 0x354, 0x203);  // less or equal
    gpu::MarkRegisterWrite(state, 0x35C, 1);      // depth writes
    gpu::MarkRegisterWrite(state, 0x358, 0x01010101);
    state.stageStates[0][12] = state.stageStates[0][16] = 2;  // select the diffuse colour
    state.stageStates[1][12] = state.stageStates[1][16] = 1;  // disabled
  }
  // Frames of the scene with the mesh in it, each presented but the last.
  void Frames(D3D12Backend& backend, Game& game, int frames) const {
    for (int frame = 0; frame < frames; ++frame) {
      backend.Clear(StateFor(game.colour, game.depth), 0, nullptr, ColourFlags | gpu::ClearDepth, 0xFF404040u, 1.0f,
                    0);
      backend.Draw(state, 5, 0, 6, Indices);
      if (frame + 1 < frames) backend.Present(game.colour);
    }
  }
};

}  // namespace

// Per-object motion replays a draw from the vertices that were uploaded for
// it. Drawn in three frames (the first makes XeSS's resources, the second
// records the object, the third matches it), the mesh's pixels are written
// into the object-motion texture.
TEST(XessStandIn, ObjectMotionReplaysAnIndexedMeshFromItsUploadedVertices) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the passes need the test d3d12.dll";
  Settings settings;
  SetFailures("");
  auto backend = StartXess();
  Game game;
  Mesh(game).Frames(*backend, game, 3);
  ASSERT_GE(backend->Xess().objectDraws, 1u);
  // The object-motion texture: (motion, depth, 1) where an object drew, (0, 0, -1, 0) elsewhere.
  const gpu::OutputTexture& objects = backend->Xess().objects;
  ASSERT_TRUE(objects.resource);
  const uint32_t width = uint32_t(objects.resource->GetDesc().Width), height = objects.resource->GetDesc().Height;
  uint32_t tracked = objects.state, state0 = objects.state;
  gpu::ComRef<ID3D12Resource> image = backend->CopyToReadback(objects.resource.Get(), tracked,
                                                               DXGI_FORMAT_R16G16B16A16_FLOAT, width, height, {});
  ASSERT_TRUE(image);
  std::vector<uint8_t> rows;
  ASSERT_TRUE(backend->MapReadback(image.Get(), width, height, rows));
  backend->Transition(objects.resource.Get(), tracked, state0);
  uint32_t drawn = 0;
  for (size_t i = 3; i < rows.size(); i += 4) drawn += rows[i] == 255;
  // The quad covers a quarter of the scene.
  EXPECT_NEAR(double(drawn), width * height / 4.0, width * height / 50.0);
  EXPECT_EQ(rows[((size_t(height) / 2) * width + width / 2) * 4 + 3], 255u);
  EXPECT_EQ(rows[3], 0u);
}

// A motion vertex shader whose cache file the device refuses is compiled
// afresh at the object's next match, so the object still writes its motion.
TEST(XessStandIn, AMotionShaderFromARefusedCacheFileIsCompiledAgain) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the passes need the test d3d12.dll";
  Settings settings;
  SetFailures("");
  TempFolder cache("d3d12-xess-refused");
  {
    auto backend = StartXess();
    backend->SetShaderCacheFolder(cache.path());
    Game game;
    Mesh(game).Frames(*backend, game, 3);
    ASSERT_GE(backend->Xess().objectDraws, 1u);
  }
  const std::vector<std::filesystem::path> files = gpu::test::ShaderCacheFiles(cache.path());
  ASSERT_GE(files.size(), 3u);  // the draw's pair and the motion pair at least
  for (const auto& file : files) gpu::test::Damage(file);
  auto backend = StartXess();
  backend->SetShaderCacheFolder(cache.path());
  Game game;
  // The third frame's match meets the refusal; the fourth's compiles afresh.
  Mesh(game).Frames(*backend, game, 4);
  EXPECT_GE(backend->Xess().objectDraws, 1u);
}

// A colour take or a motion pass that does not draw leaves XeSS's input
// stale: that frame is scaled plainly, with a counted line, and the next
// one upscales again from a fresh history.
TEST(XessStandIn, AnInputPassThatDoesNotDrawLeavesTheFrameToThePlainScale) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the passes need the test d3d12.dll";
  Settings settings;
  SetFailures("");
  auto backend = StartXess();
  Game game;
  game.Frame(*backend);
  XessRecord* record = Record();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(backend->Output().lastPath, 2u);
  struct Case {
    const char* pass;
    bool refuseTheTake;  // else the first upload of the Present: the motion pass's constants
  } cases[] = {{"XeSS colour", true}, {"XeSS motion", false}};
  for (const Case& c : cases) {
    const uint32_t executes = record->executes;
    const std::string before = LogText();
    game.Draw(*backend);
    // The scene's colour is taken before its Present, as a 2D draw over it does.
    D3D12Backend::RefuseUploads = c.refuseTheTake ? 1 : 0;
    backend->TakeXessScene();
    D3D12Backend::RefuseUploads = c.refuseTheTake ? 0 : 1;
    backend->Present(game.colour);
    D3D12Backend::RefuseUploads = 0;
    EXPECT_EQ(record->executes, executes) << c.pass;
    EXPECT_EQ(backend->Output().lastPath, 0u) << c.pass;
    const std::string line = std::string("d3d12: the ") + c.pass + " pass did not draw; the frame is scaled plainly";
    EXPECT_EQ(Count(LogText().substr(before.size()), line), 1u) << LogText().substr(before.size());
    game.Frame(*backend);
    EXPECT_EQ(record->executes, executes + 1) << c.pass;
    EXPECT_EQ(record->execute.resetHistory, 1u) << c.pass;
    EXPECT_EQ(backend->Output().lastPath, 2u) << c.pass;
  }
}

TEST(XessPartial, ALibraryWithoutTheD3D12FunctionsIsRefused) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the passes need the test d3d12.dll";
  Settings settings;
  const std::string before = LogText();
  gpu::UpscalerMode = 2;
  auto backend = Start(1280, 960);
  backend->SetXessFolder((GetExecutableFolder() / "xess-partial").wstring());
  Game game;
  backend->Present(game.colour);
  game.Frame(*backend);
  EXPECT_TRUE(backend->Xess().off);
  EXPECT_NE(LogText().substr(before.size()).find("d3d12: XeSS is off, libxess.dll lacks the D3D12 functions (0)"),
            std::string::npos);
}

TEST(XessAbsent, WithoutTheLibraryXessIsTriedOnce) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the passes need the test d3d12.dll";
  Settings settings;
  const std::string before = LogText();
  gpu::UpscalerMode = 2;
  auto backend = Start(1280, 960);
  backend->SetXessFolder((GetExecutableFolder() / "xess-none").wstring());
  Game game;
  backend->Present(game.colour);
  game.Frame(*backend);
  game.Frame(*backend);
  const std::string log = LogText().substr(before.size());
  const size_t first = log.find("d3d12: XeSS is off, libxess.dll is not beside the executable (126)");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("XeSS is off", first + 20), std::string::npos);
  EXPECT_EQ(log.find("d3d12: XeSS library "), log.rfind("d3d12: XeSS library "));  // loaded once
  EXPECT_FLOAT_EQ(backend->RenderScale(), 1.0f);
  EXPECT_EQ(backend->Output().lastPath, 0u);
}

namespace {

// IEEE half to float, for the motion texture's R16G16_FLOAT words.
float Half(uint16_t h) {
  const int exponent = (h >> 10) & 31, mantissa = h & 1023;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (exponent == 0) return sign * std::ldexp(float(mantissa), -24);
  return sign * std::ldexp(float(mantissa | 1024), exponent - 25);
}

}  // namespace

// The "mv" pass against its maths: a pixel whose object still shows takes
// the object's motion (guest to render pixels); without motion from depth
// the rest is 0; with a camera that moved by tx guest pixels, every pixel
// moves by tx render pixels times the scale.
TEST(XessMotionPass, MotionFromObjectsAndFromTheCamera) {
  if (!OnTestLibrary()) GTEST_SKIP() << "Wine 8's own d3d12 cannot bind texture descriptor tables";
  Settings settings;
  Surfaces s;
  auto backend = Start(64, 48);
  // "Depth" in the red channel of one target, the objects' motion (x, y and
  // the depth they wrote) in another: the left half holds an object at the
  // scene's depth, the right half one that is hidden.
  const gpu::SurfaceRef depthRef = s.Make(0x1000, 16, 16), objectsRef = s.Make(0x4000, 16, 16);
  backend->Clear(StateFor(depthRef), 0, nullptr, ColourFlags, 0xFF800000u, 0, 0);
  const gpu::Rect left = {0, 0, 8, 16}, right = {8, 0, 16, 16};
  backend->Clear(StateFor(objectsRef), 1, &left, ColourFlags, 0xFF404080u, 0, 0);
  backend->Clear(StateFor(objectsRef), 1, &right, ColourFlags, 0xFF4040FFu, 0, 0);
  D3D12Backend::TargetRecord* depth = backend->FindTarget(depthRef, false);
  D3D12Backend::TargetRecord* objects = backend->FindTarget(objectsRef, false);
  ASSERT_TRUE(depth && objects);
  backend->Transition(depth->resource.Get(), depth->state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  backend->Transition(objects->resource.Get(), objects->state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);

  // The motion texture, with a view of the test's own.
  gpu::test::OwnTarget motionTarget;
  ASSERT_TRUE(motionTarget.Make(backend->Device(), DXGI_FORMAT_R16G16_FLOAT));
  D3D12Backend::TargetRecord& motion = motionTarget.record;
  const D3D12_CPU_DESCRIPTOR_HANDLE view = motionTarget.view;

  struct Case {
    float mode, objects, tx;
    float left, right;  // expected x motion in each half
  } cases[] = {
      {2, 1, 0, 2 * 0.25f, 0},          // objects only: (0.25 guest) x 2 on the left
      {0, 0, 1.5f, 2 * 1.5f, 2 * 1.5f},  // the camera moved 1.5 guest pixels
      {0, 1, 1.5f, 2 * 0.25f, 2 * 1.5f},
  };
  for (const Case& c : cases) {
    // p0 host 16 x 16 over guest 8 x 8; no jitter; z-buffer; R translates x.
    const float constants[28] = {16, 16, 8, 8, 0, 0, c.mode, 1, 1, 1, c.objects, 0,
                                 1, 0, 0, c.tx, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ID3D12Resource* const textures[3] = {depth->resource.Get(), objects->resource.Get(), nullptr};
    const int32_t formats[3] = {87, 87, 87};
    ASSERT_TRUE(backend->FullscreenPass(kXessHlsl, "mv", DXGI_FORMAT_R16G16_FLOAT, view, 16, 16, textures, formats,
                                        constants, 28, -1.0f));
    std::vector<uint32_t> words;
    ASSERT_TRUE(backend->ReadTargetPixels(motion, words));
    for (uint32_t y : {0u, 9u}) {
      EXPECT_NEAR(Half(uint16_t(words[y * 16 + 3])), c.left, 1e-2) << c.mode << " " << c.objects;
      EXPECT_NEAR(Half(uint16_t(words[y * 16 + 12])), c.right, 1e-2) << c.mode << " " << c.objects;
      EXPECT_NEAR(Half(uint16_t(words[y * 16 + 12] >> 16)), 0.0f, 1e-2);
    }
  }
}
