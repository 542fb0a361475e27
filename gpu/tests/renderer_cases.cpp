// The harness of the renderer cases: the table, one started renderer per
// case run, and the guest data helpers. Which renderer a run uses is the
// test's parameter; ctest registers the program once per renderer with the
// environment that renderer needs under Wine.
#include "gpu/tests/renderer_cases.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "gpu/d3d11/d3d11_backend.h"
#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/draw_helpers.h"
#include "gpu/graphics_settings.h"
#include "gpu/guest_memory.h"
#include "gpu/texture_formats.h"
#include "gpu/texture_dumper.h"
#include "gpu/threaded.h"
#include "gpu/vulkan/tests/vulkan_harness.h"
#include "gpu/vulkan/vulkan_backend.h"
#include "host/display_modes.h"
#include "host/folders.h"
#include "host/settings.h"
#include "host/tests/temp_folder.h"
#include "kernel/memory.h"
#include "kernel/rtl_guest_space.h"
#include "tests/support/log_text.h"

namespace renderercases {

namespace {

// A static inside the function is made on first use, so AddCase can run while other files' statics
// are still being set up, in whatever order that happens.
std::vector<Case>& Table() {
  static std::vector<Case> table;
  return table;
}

TempFolder& Folder() {
  static TempFolder folder("renderer-cases");
  return folder;
}

// The programs of the table run from one folder, often at the same time:
// each takes a data folder of its own, so that the dumps and packs of one
// never reach another. It lives as long as the process: Wine keeps a folder
// that was watched busy until the process ends.
const std::filesystem::path& DataFolderOfThisRun() {
  static const std::filesystem::path folder = ProcessTempFolder() / "data";
  return folder;
}

// The output size and render percentage the renderers read from the settings.
void SetOutput(uint32_t height, uint32_t percent) {
  // The output is always 4 to 3, in whole numbers: a height of 480 gives a width of 640, and 720
  // gives 960.
  GetSettings().width = height * 4 / 3;
  GetSettings().height = height;
  GetSettings().render_percent = percent;
}

// Vulkan and Direct3D 11 draw into the test's game window and read back what
// they presented.
template <class Made, Kind TheKind>
class WindowedRenderer final : public CaseRenderer {
 public:
  // The class is final, so this virtual call from the constructor reaches the Start below. Cases
  // can call Start again after Stop.
  WindowedRenderer() { Start(); }
  void Start() override {
    gpu::texturedumper::RefreshFolders();
    vulkantest::GameWindow(640, 480);
    Made::ReadablePresents = true;
    // The new renderer is built before the assignment destroys an old one. A case that must not
    // have two alive at once calls Stop first.
    made_ = std::make_unique<Made>();
    EXPECT_TRUE(made_->Init(640, 480));
    kind = TheKind;
    backend = made_.get();
  }
  Picture Presented() override {
    // The queued work has to end first, or the pixels read could be those of an earlier present.
    made_->WaitIdle();
    Picture p;
    EXPECT_TRUE(made_->PresentedPixels(p.pixels, p.width, p.height));
    return p;
  }
  void SetRenderScale(uint32_t outputHeight, uint32_t percent) override {
    SetOutput(outputHeight, percent);
    // Surface writes its header into slot 31, so a case that keeps a header of its own there finds
    // it overwritten.
    made_->Present(Surface(31, 0x03F00000, 64, 64));  // a present takes the new scale
  }
  void CompileInBackground() override { gpu::AsyncShaders = true; }  // the fixture puts it back
  int PendingBackgroundWork() override {
    // The requires test lets a renderer without this method compile too. It answers -1, which a
    // case can tell from 0, nothing pending.
    if constexpr (requires(Made& m) { m.PendingBackgroundWork(); }) return int(made_->PendingBackgroundWork());
    return -1;
  }
  void Stop() override {
    made_.reset();
    // The pointer was only borrowed from made_. Null tells the test body that there is no renderer
    // left to ask.
    backend = nullptr;
  }
  void LoseDevice() override { made_->InjectDeviceLoss(); }
  void RefuseProcessorBlits(bool refuse) override {
    // The two renderers name this flag differently, and the branch not taken is never compiled for
    // the other one. The flag is a static of the renderer's class, not part of this object.
    if constexpr (TheKind == Kind::Vulkan)
      Made::RefusePasses = refuse;
    else
      Made::RefusePassMaps = refuse;
  }

 private:
  std::unique_ptr<Made> made_;
};
using VulkanRenderer = WindowedRenderer<gpu::VulkanBackend, Kind::Vulkan>;
using D3D11Renderer = WindowedRenderer<gpu::D3D11Backend, Kind::Direct3D11>;

// Runs without a window and takes its render scale directly, where the windowed renderers need a
// present to pick it up. The start-up calls before Init choose the cache folder, shader mode and
// window size that Init begins with.
class D3D12Renderer final : public CaseRenderer {
 public:
  D3D12Renderer() { Start(); }
  void Start() override {
    gpu::texturedumper::RefreshFolders();
    made_ = std::make_unique<gpu::D3D12Backend>();
    made_->StartWithoutWindow();
    // Every start in this process names the same folder, so shaders kept there by one case can
    // serve the next. CompileInBackground moves away from it for that reason.
    made_->SetShaderCacheFolder(Folder().path() / "d3d12-cache");
    made_->SetAsyncShaders(0);
    made_->SetWindowSize(640, 480);
    EXPECT_TRUE(made_->Init(640, 480));
    made_->SetRenderScale(1.0f);
    kind = Kind::Direct3D12;
    backend = made_.get();
  }
  Picture Presented() override {
    Picture p;
    EXPECT_TRUE(made_->PresentedPixels(p.pixels, p.width, p.height));
    return p;
  }
  void SetRenderScale(uint32_t outputHeight, uint32_t percent) override {
    // The settings go first, because the scale asked for below is worked out from them.
    SetOutput(outputHeight, percent);
    // As a present that finds a new scale does: the targets are remade at it.
    made_->RescaleTargets(GetRenderScale(480));
    made_->SetRenderScale(GetRenderScale(480));
  }
  void CompileInBackground() override {
    // Counts over all cases of the process, so each call gets a folder not used before
    // (d3d12-fresh-cache-1, then -2) and finds no shader already compiled there.
    static int folders = 0;
    made_->SetAsyncShaders(1);
    made_->SetShaderCacheFolder(Folder().path() / ("d3d12-fresh-cache-" + std::to_string(++folders)));
  }
  void Stop() override {
    made_.reset();
    backend = nullptr;
  }
  void LoseDevice() override { made_->InjectDeviceLoss(); }
  // The next upload is the blit's: its pixels find no upload space.
  void RefuseProcessorBlits(bool refuse) override { gpu::D3D12Backend::RefuseUploads = refuse ? 1 : 0; }

 private:
  std::unique_ptr<gpu::D3D12Backend> made_;
};

// The case's renderer behind the render-thread wrapper, which must not own
// it: everything is passed on, and the start-up is the case's own.
class Borrowed final : public gpu::Backend {
 public:
  explicit Borrowed(gpu::Backend& to) : to_(to) {}
  // Start has already initialised the renderer, so the wrapper's Init stops here and does not
  // reach it a second time.
  bool Init(uint32_t, uint32_t) override { return true; }
  void Clear(const gpu::DrawState& state, uint32_t count, const gpu::Rect* rects, uint32_t flags, uint32_t color,
             float z, uint32_t stencil) override {
    to_.Clear(state, count, rects, flags, color, z, stencil);
  }
  void Draw(const gpu::DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
            const uint16_t* indices) override {
    to_.Draw(state, primitive, start, count, indices);
  }
  void CopyRects(const gpu::SurfaceRef& source, const gpu::SurfaceRef& destination, uint32_t count, uint32_t rects,
                 uint32_t points, float scaleX, float scaleY) override {
    to_.CopyRects(source, destination, count, rects, points, scaleX, scaleY);
  }
  void Present(const gpu::SurfaceRef& surface) override { to_.Present(surface); }
  void ReadBack(uint32_t address, uint32_t size) override { to_.ReadBack(address, size); }
  void Lock(uint32_t address, uint32_t size) override { to_.Lock(address, size); }
  bool TakeFinishedCopy(uint32_t address, uint32_t size) override { return to_.TakeFinishedCopy(address, size); }
  void StartCopy(uint32_t address) override { to_.StartCopy(address); }
  void WaitIdle() override { to_.WaitIdle(); }
  void SetGammaRamp(const uint8_t* ramp) override { to_.SetGammaRamp(ramp); }
  void BeginVisibilityTest() override { to_.BeginVisibilityTest(); }
  void EndVisibilityTest(uint32_t report) override { to_.EndVisibilityTest(report); }
  void WaitFrameSlot(uint32_t frame) override { to_.WaitFrameSlot(frame); }
  bool IsDeviceLost() override { return to_.IsDeviceLost(); }

 private:
  // Only a reference: the renderer must outlive this object, so a case lets go of its front end
  // before it calls Stop.
  gpu::Backend& to_;
};

// The text becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Vulkan: return "Vulkan";
    case Kind::Direct3D11: return "Direct3D11";
    default: return "Direct3D12";
  }
}

struct Run {
  Kind kind;
  Case entry;
};
// GoogleTest finds this by argument-dependent lookup and prints it for a failed run, in place of
// the raw bytes of the struct.
void PrintTo(const Run& run, std::ostream* out) { *out << run.entry.name << " on " << KindName(run.kind); }

// GoogleTest makes a new fixture for each run, so each case gets a renderer of its own. What is
// global, the settings and the shader mode, is saved in SetUp and put back in TearDown.
class Renderers : public ::testing::TestWithParam<Run> {
 protected:
  void SetUp() override {
    // The initialiser of the static runs once per process, so the data folder and the log are
    // opened by the first case and shared by the later ones. The variable has to be set before
    // InitDataFolder looks for the folder.
    static const bool opened = [] {
      _wputenv_s(L"TOVRIGAN_DATA", DataFolderOfThisRun().c_str());
      InitDataFolder();
      OpenLog(Folder().path(), "renderer-cases", false);
      return true;
    }();
    (void)opened;
    // Checked for every case, so that none goes on to write into some other data folder.
    ASSERT_EQ(GetDataFolder(), DataFolderOfThisRun());
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    gpu::BindGuestMemory(&kernel::GuestSpace());
    // Saved before the skip below, because TearDown runs for a skipped case as well and writes
    // these values back.
    saved_ = GetSettings();
    savedAsync_ = gpu::AsyncShaders;
    gpu::AsyncShaders = false;  // draws are drawn at once unless a case asks otherwise
    // Gives 640 by 480 at 100 percent, the size the renderers are started with. It is set before
    // they are made.
    SetOutput(480, 100);
    const Kind kind = GetParam().kind;
    // The skip returns from SetUp at once: no renderer is made and the test body does not run.
    if (kind == Kind::Direct3D12 && !std::getenv("VARNIX_D3D12_TEST_LIBRARY"))
      GTEST_SKIP() << "Wine 8's own d3d12 cannot bind texture descriptor tables: the test d3d12.dll runs these";
    if (kind == Kind::Vulkan) renderer_ = std::make_unique<VulkanRenderer>();
    if (kind == Kind::Direct3D11) renderer_ = std::make_unique<D3D11Renderer>();
    if (kind == Kind::Direct3D12) renderer_ = std::make_unique<D3D12Renderer>();
  }
  void TearDown() override {
    // The renderer goes first, while the settings it ran with are still in place.
    renderer_.reset();
    GetSettings() = saved_;
    gpu::AsyncShaders = savedAsync_;
  }
  std::unique_ptr<CaseRenderer> renderer_;
  Settings saved_;
  bool savedAsync_ = true;
};

TEST_P(Renderers, Run) {
  ASSERT_NE(renderer_->backend, nullptr);
  GetParam().entry.run(*renderer_);
  // A case may end with its renderer stopped, which leaves backend null. One that loses the device
  // on purpose has to stop or replace the renderer before it returns, or this check fails.
  if (renderer_->backend) {
    EXPECT_FALSE(renderer_->backend->IsDeviceLost());
  }
}

// GoogleTest asks for this list when it registers the tests, after the statics have filled the
// table. Each case gives three neighbouring runs, so 2 cases make 6.
std::vector<Run> AllRuns() {
  std::vector<Run> runs;
  for (const Case& entry : Table())
    for (Kind kind : {Kind::Vulkan, Kind::Direct3D11, Kind::Direct3D12}) runs.push_back({kind, entry});
  return runs;
}

// A case called Fog would run as Case/Renderers.Run/Fog_Vulkan, so a filter on the ending picks
// one renderer. The names must be unique, since GoogleTest refuses a duplicate.
INSTANTIATE_TEST_SUITE_P(Case, Renderers, ::testing::ValuesIn(AllRuns()),
                         [](const ::testing::TestParamInfo<Run>& info) {
                           return std::string(info.param.entry.name) + "_" + KindName(info.param.kind);
                         });

}  // namespace

// The wrapper owns only the Borrowed, not the renderer behind it. Init is answered by Borrowed.
// The caller owns the result and must destroy it while the renderer still exists.
std::unique_ptr<gpu::Backend> FrontEnd(CaseRenderer& r) {
  std::unique_ptr<gpu::Backend> front = gpu::MakeThreadedNoFallback(std::make_unique<Borrowed>(*r.backend));
  EXPECT_TRUE(front->Init(640, 480));
  return front;
}

// Returns a value so that a case can register itself from the initialiser of a static, before
// main.
bool AddCase(const char* name, CaseFunction run) {
  Table().push_back({name, run});
  return true;
}

uint32_t Virtual(uint32_t physical) { return kernel::PhysicalToVirtual(physical); }
// Takes a virtual address and checks nothing. A physical one has to go through Virtual first, as
// PutQuad does with its vertices.
uint8_t* Guest(uint32_t address) { return kernel::GuestBase + address; }
uint32_t Word(uint32_t address) {
  uint32_t value = 0;
  std::memcpy(&value, Guest(address), 4);
  return value;
}
void PutWord(uint32_t address, uint32_t value) { std::memcpy(Guest(address), &value, 4); }

namespace {
// Finds the largest power of two not above side: 64 gives 6. A side of 100 also gives 6, but then
// 64 is not 100 and the case fails.
uint32_t Log2(uint32_t side) {
  uint32_t log = 0;
  while ((2u << log) <= side) ++log;
  EXPECT_EQ(1u << log, side) << "a swizzled surface's sides are powers of two";
  return log;
}
}  // namespace

gpu::SurfaceRef Surface(uint32_t slot, uint32_t physical, uint32_t width, uint32_t height, uint32_t code) {
  const gpu::TextureFormat& row = gpu::FindTextureFormat(code);
  // A format whose row states no bits is counted as 32 bits a pixel.
  const uint32_t bits = row.bits ? row.bits : 32;
  // Rounded up to a multiple of 64 bytes: 100 pixels of 16 bits are 200 bytes and get a pitch of
  // 256, while 640 of 32 bits fill 2560 exactly.
  const uint32_t pitch = (width * bits / 8 + 63) / 64 * 64;
  gpu::SurfaceRef s;
  s.header = Headers + slot * 32;
  s.data = physical;
  if (row.swizzled) {
    // A level of a swizzled texture, as the console's library describes it:
    // the sides in the format word beside the format, the size word 0.
    s.format = TextureFormatWord(code, Log2(width), Log2(height), 1);
    s.size = 0;
  } else {
    s.format = code << 8;
    // Each field holds its value less one: width in bits 0 to 11, height from bit 12, pitch in
    // units of 64 bytes from bit 24. For 640 by 480 at 32 bits that is 639, 479 and 39, or
    // 0x271DF27F. A side of 0 or above 4096 would spill into the other fields.
    s.size = (width - 1) | ((height - 1) << 12) | ((pitch / 64 - 1) << 24);
  }
  // The same words go into guest memory and into the returned reference, so code that reads the
  // header and code that uses the reference see one surface.
  const uint32_t header[5] = {0x50001, physical, 0, s.format, s.size};
  std::memcpy(Guest(s.header), header, sizeof header);
  return s;
}

// Levels and the two logarithms have four bits each, so each must stay below 16. Code 6 with sides
// of 64 (logarithm 6) and one level gives 0x06610620.
uint32_t TextureFormatWord(uint32_t code, uint32_t logWidth, uint32_t logHeight, uint32_t levels) {
  return (code << 8) | (2u << 4) | (levels << 16) | (logWidth << 20) | (logHeight << 24);
}

uint32_t TextureHeader(uint32_t slot, uint32_t data, uint32_t code, uint32_t logWidth, uint32_t logHeight,
                       uint32_t levels) {
  // Slots are shared with Surface: a texture header in a slot replaces the surface header there.
  // The size word stays 0, since the sides are in the format word.
  const uint32_t header = Headers + slot * 32;
  const uint32_t words[5] = {0x00040001, data, 0, TextureFormatWord(code, logWidth, logHeight, levels), 0};
  std::memcpy(Guest(header), words, sizeof words);
  return header;
}

gpu::DrawState StateFor(const gpu::SurfaceRef& target, const gpu::SurfaceRef& depth) {
  gpu::DrawState state;
  state.target = target;
  state.depthSurface = depth;
  // The size SetRenderTarget gives the viewport.
  const gpu::SurfaceSize size = gpu::GuestSurfaceSize(target.header ? target : depth);
  state.viewport = {0, 0, size.width, size.height, 0, 1};
  state.depthScale = 16777215.0f;
  return state;
}

namespace {
// There is one place for quad vertices, and each PutQuad overwrites it.
constexpr uint32_t VertexHeader = 0x80600000;
constexpr uint32_t VertexData = 0x00601000;  // physical
}  // namespace

// The stream points at the fixed vertex header, so PutQuad has to fill it before the draw. With a
// texture of 0 the quad shows its diffuse colour; otherwise it shows the texture alone, and the
// vertex colour has no effect.
gpu::DrawState QuadState(const gpu::SurfaceRef& target, uint32_t texture) {
  gpu::DrawState state = StateFor(target);
  state.vertexShaderHandle = 0x004 | 0x040 | 0x100;  // XYZRHW, diffuse, one texture coordinate
  state.streams[0] = {VertexHeader, sizeof(QuadVertex)};
  gpu::MarkRegisterWrite(state, 0x358, 0x01010101);  // colour write mask
  uint32_t* stage = state.stageStates[0];
  stage[12] = 2;                // select argument 1
  stage[14] = texture ? 2 : 0;  // the texture, or the diffuse colour
  stage[16] = 2;
  stage[18] = texture ? 2 : 0;
  // Disabling stage 1 ends the chain, so what stage 0 selects is the final colour.
  state.stageStates[1][12] = state.stageStates[1][16] = 1;  // disabled
  if (texture) {
    state.textures[0] = texture;
    stage[3] = stage[4] = 1;  // point filtering
  }
  return state;
}

// The positions are already in screen pixels, and the texture coordinates run from 0 to 1 across
// the quad. The corners go top left, top right, bottom left, bottom right, the order a triangle
// strip needs. Each call replaces the quad before it, so draw one before placing the next.
void PutQuad(float x1, float y1, float x2, float y2, uint32_t colour, float z) {
  const QuadVertex strip[4] = {{x1, y1, z, 1, colour, 0, 0},
                               {x2, y1, z, 1, colour, 1, 0},
                               {x1, y2, z, 1, colour, 0, 1},
                               {x2, y2, z, 1, colour, 1, 1}};
  const uint32_t header[2] = {0x00000001, VertexData};
  std::memcpy(Guest(VertexHeader), header, sizeof header);
  std::memcpy(Guest(Virtual(VertexData)), strip, sizeof strip);
}

void DrawQuad(CaseRenderer& r, const gpu::DrawState& state) { r->Draw(state, 6, 0, 4, nullptr); }

// Leaves a map with two depths: 0.25 in the left half, and the cleared 1 in the right. The colour
// target turns red on the left and stays blue on the right, but the shadow cases depend on the
// depth.
void RenderShadowMap(CaseRenderer& r, const gpu::SurfaceRef& colour, const gpu::SurfaceRef& depth) {
  const gpu::SurfaceSize size = gpu::GuestSurfaceSize(colour);
  r->Clear(StateFor(colour, depth), 0, nullptr, ColourFlags | gpu::ClearDepth | gpu::ClearStencil, 0xFF0000FF, 1.0f,
           0);
  gpu::DrawState shadowPass = QuadState(colour);
  shadowPass.depthSurface = depth;
  shadowPass.renderStates[143] = 1;                  // depth on
  gpu::MarkRegisterWrite(shadowPass, 0x35C, 1);      // depth writes
  // With a comparison that always passes, 0.25 is stored whatever depth was there before.
  gpu::MarkRegisterWrite(shadowPass, 0x354, 0x207);  // always
  PutQuad(0, 0, float(size.width / 2), float(size.height), 0xFFFF0000, 0.25f);
  DrawQuad(r, shadowPass);
}

namespace {
// Vertices with a three-part texture coordinate, whose third part a shadow
// map compares with the depth it holds.
struct ShadowVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v, r;
};
// Kept apart from the plain quad's addresses, so PutQuad and DrawShadowQuad do not overwrite each
// other's vertices.
constexpr uint32_t ShadowVertexHeader = 0x80610000;
constexpr uint32_t ShadowVertexData = 0x00611000;  // physical
}  // namespace

// Draws a white band over the full 640 pixels, from y1 to y2. The value compared with the map is
// reference, carried in the third texture coordinate, and not the vertex depth of 0.5. The extent
// is the coordinate at the right and bottom edges, so the caller chooses it to span the map.
void DrawShadowQuad(CaseRenderer& r, const gpu::SurfaceRef& target, uint32_t texture, float y1, float y2,
                    float reference, float extent) {
  const ShadowVertex strip[4] = {{0, y1, 0.5f, 1, 0xFFFFFFFF, 0, 0, reference},
                                 {640, y1, 0.5f, 1, 0xFFFFFFFF, extent, 0, reference},
                                 {0, y2, 0.5f, 1, 0xFFFFFFFF, 0, extent, reference},
                                 {640, y2, 0.5f, 1, 0xFFFFFFFF, extent, extent, reference}};
  const uint32_t header[2] = {0x00000001, ShadowVertexData};
  std::memcpy(Guest(ShadowVertexHeader), header, sizeof header);
  std::memcpy(Guest(Virtual(ShadowVertexData)), strip, sizeof strip);
  gpu::DrawState sample = QuadState(target, texture);
  sample.vertexShaderHandle |= 1u << 16;  // the first coordinate set has three parts
  // QuadState set up the plain quad's stream. These vertices lie elsewhere and are 32 bytes each,
  // so both address and stride must be replaced.
  sample.streams[0] = {ShadowVertexHeader, sizeof(ShadowVertex)};
  sample.renderStates[156] = 0x203;  // the shadow comparison: less or equal
  DrawQuad(r, sample);
}

// Expects white where the stored depth is at or below the reference, and black elsewhere. A
// reference between the map's two depths passes for 0.25 on the left and fails for 1 on the right.
void ExpectShadowOverLeftHalf(CaseRenderer& r, const gpu::SurfaceRef& front, uint32_t texture, float reference,
                              float extent) {
  // Cleared to blue, which is neither expected colour, so a quad that was not drawn cannot pass
  // for lit or shadowed.
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF0000FF, 0, 0);
  DrawShadowQuad(r, front, texture, 0, 480, reference, extent);
  r->Present(front);
  const Picture p = r.Presented();
  // The columns tested stay at least 40 pixels from the edge at 320, so filtering there does not
  // matter.
  EXPECT_PIXEL(p, 40, 40, 0xFFFFFFFF);
  EXPECT_PIXEL(p, 280, 440, 0xFFFFFFFF);
  EXPECT_PIXEL(p, 360, 40, 0xFF000000);
  EXPECT_PIXEL(p, 600, 440, 0xFF000000);
}

// Compares the three low bytes and ignores alpha. The tolerance is inclusive: 0xFF102030 and
// 0x00112232 differ by 1, 2 and 2, so they are near at 2 but not at 1.
bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

::testing::AssertionResult PixelIs(const Picture& picture, uint32_t x, uint32_t y, uint32_t colour) {
  std::ostringstream at;
  at << "(" << x << ", " << y << ") ";
  // Also catches a picture with fewer pixels than its size promises, as a failed read may leave,
  // before At would read past the end.
  if (x >= picture.width || y >= picture.height || picture.pixels.size() < size_t(picture.width) * picture.height)
    return ::testing::AssertionFailure() << at.str() << "outside the " << picture.width << " x " << picture.height
                                         << " picture";
  const uint32_t pixel = picture.At(x, y);
  if (Near(pixel, colour)) return ::testing::AssertionSuccess();
  at << std::hex << pixel << ", not near " << colour;
  return ::testing::AssertionFailure() << at.str();
}

// Fills from x0, y0 up to but not including x1, y1. Rows lie one after another, so this suits
// linear surfaces, not swizzled ones. At most 4 bytes a pixel can be taken from value, lowest byte
// first.
void FillPixels(uint32_t physical, uint32_t pitch, uint32_t bytes, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                uint32_t value) {
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) std::memcpy(Guest(Virtual(physical) + y * pitch + x * bytes), &value, bytes);
}

namespace {
// Initialised at compile time, so the operator new below can use it even for allocations made
// before main.
std::atomic<uint64_t> allocations_under_hold{0};
}  // namespace

// The total for the whole process, never reset: a case compares a reading before with one after.
uint64_t AllocationsUnderGuestHold() { return allocations_under_hold.load(); }

PoolFrees::PoolFrees() {
  // All blocks are allocated before the thread starts, so the thread does nothing but free them.
  for (uint32_t& block : blocks_) {
    block = kernel::AllocatePool(64, 0);
    EXPECT_NE(block, 0u);
  }
  // Frees the blocks one at a time, about a millisecond apart, while the case does its work. The
  // constructor waits for the first counted free, so the thread is already busy when the case goes
  // on.
  thread_ = std::thread([this] {
    for (const uint32_t block : blocks_) {
      if (stop_.load()) break;
      if (!block) continue;
      // Only the free itself is timed, so a wait inside it for guest memory shows up in the
      // longest time.
      const auto start = std::chrono::steady_clock::now();
      kernel::FreePool(block);
      const int64_t took =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      int64_t longest = longestNs_.load();
      // A failed exchange loads the current maximum into longest, so the loop ends either with
      // this time stored or with a greater one found.
      while (took > longest && !longestNs_.compare_exchange_weak(longest, took)) {
      }
      count_.fetch_add(1);
      Sleep(1);
    }
  });
  while (count_.load() == 0) Sleep(1);
}

void PoolFrees::Stop() {
  stop_.store(true);
  // Joined first, so count_ no longer moves when it is read below.
  if (thread_.joinable()) thread_.join();
  for (uint32_t i = count_.load(); i < blocks_.size(); ++i)
    if (blocks_[i]) kernel::FreePool(blocks_[i]);
}

namespace {
// Kept per thread, because holds nest within a thread and several threads may hold at once.
thread_local uint32_t timed_depth = 0;
thread_local std::chrono::steady_clock::time_point timed_start;
}  // namespace

GuestSpaceStandIn::GuestSpaceStandIn() { gpu::BindGuestMemory(this); }
GuestSpaceStandIn::~GuestSpaceStandIn() { gpu::BindGuestMemory(&kernel::GuestSpace()); }
uint8_t* GuestSpaceStandIn::Span(uint32_t address, uint32_t size) const {
  return kernel::GuestSpace().Span(address, size);
}
uint32_t GuestSpaceStandIn::AllocatePool(uint32_t size, uint32_t alignment) const {
  return kernel::GuestSpace().AllocatePool(size, alignment);
}
void GuestSpaceStandIn::FreePool(uint32_t address) const { kernel::GuestSpace().FreePool(address); }
void GuestSpaceStandIn::HoldMemory() const { kernel::GuestSpace().HoldMemory(); }
void GuestSpaceStandIn::ReleaseMemory() const { kernel::GuestSpace().ReleaseMemory(); }

void HoldTimer::HoldMemory() const {
  // The real hold is taken before the clock starts, so time spent waiting for it is not counted as
  // time held.
  GuestSpaceStandIn::HoldMemory();
  // Only the outermost hold counts: two nested calls take the depth to 2 but add one to holds_.
  if (timed_depth++ == 0) {
    holds_.fetch_add(1);
    timed_start = std::chrono::steady_clock::now();
  }
}
void HoldTimer::ReleaseMemory() const {
  // Each release must pair with a hold on the same thread, or the unsigned depth would wrap below
  // 0. The clock is read before the real release, so the time covers just the hold.
  if (--timed_depth == 0) {
    const int64_t held =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - timed_start).count();
    int64_t longest = longestNs_.load();
    while (held > longest && !longestNs_.compare_exchange_weak(longest, held)) {
    }
  }
  GuestSpaceStandIn::ReleaseMemory();
}

PagesComeAndGo::PagesComeAndGo(uint32_t base, uint32_t bytes, std::function<void(uint32_t)> given)
    : base_(base), bytes_(bytes), given_(std::move(given)) {
  // Started in the body, once the members that Run uses have been set.
  thread_ = std::thread([this] { Run(); });
}

PagesComeAndGo::~PagesComeAndGo() {
  // New Span calls stop asking for cycles first. A cycle already under way still finishes before
  // the join, so the pages are committed again when this returns.
  Watch(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// One request makes one cycle: decommit the pages, announce it through freed_, commit them again,
// then let the callback refill them. The mutex is not held during the memory calls or the
// callback, so Span can take it meanwhile.
void PagesComeAndGo::Run() {
  for (uint32_t cycle = 1;; ++cycle) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return requested_ || stop_; });
      if (stop_) return;
      // Requests that arrive before the thread wakes merge into a single cycle.
      requested_ = false;
    }
    uint32_t at = base_, length = bytes_;
    EXPECT_EQ(kernel::FreeVirtual(at, length, kernel::kMemDecommit), 0u);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted while the pages are gone and before they are committed again, so a waiting Span
      // learns of the gap itself.
      ++freed_;
    }
    changed_.notify_all();
    // Both are set again because the call above takes them by reference and may change them.
    at = base_;
    length = bytes_;
    EXPECT_EQ(kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4), 0u);
    if (given_) given_(cycle);
    // Stored last, so whoever reads cycle n knows that its callback has returned.
    cycles_.store(cycle);
  }
}

uint8_t* PagesComeAndGo::Span(uint32_t address, uint32_t size) const {
  uint8_t* bytes = GuestSpaceStandIn::Span(address, size);
  // Only spans that touch the watched range are tested. With a range of 0x1000 to 0x2000, 16 bytes
  // at 0x0FF0 end just before it and pass, while 17 bytes overlap. The 64-bit sum keeps an end
  // near 4 GB from wrapping.
  if (!bytes || !watched_.load() || address >= base_ + bytes_ || uint64_t(address) + size <= base_) return bytes;
  std::unique_lock<std::mutex> lock(mutex_);
  // Read under the lock before asking, so any change seen below was counted after this point.
  const uint64_t seen = freed_;
  requested_ = true;
  changed_.notify_all();
  // Gives the thread 10 ms to free the pages under the caller. If nothing is freed in that time,
  // the pointer is returned as usual; if the pages did go, the span counts as overtaken and the
  // caller gets null.
  if (!changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return freed_ != seen; })) return bytes;
  overtaken_.fetch_add(1);
  return nullptr;
}

std::string LogSoFar() { return LogText(); }
size_t CountInLog(const std::string& text) { return Count(LogText(), text); }

}  // namespace renderercases

// Every allocation of the program, counted when its thread holds guest
// memory. Never inlined: the free of a block is then no call the compiler
// can pair with a new of its own.
__attribute__((noinline)) void* operator new(size_t size) {
  if (gpu::guestHoldDepth != 0) renderercases::allocations_under_hold.fetch_add(1);
  // malloc may answer null for a size of 0, but new must return a real block, so one byte is asked
  // for. Array new arrives here too, through the library's default.
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
// Replaced together with new, because blocks from malloc have to go back through free.
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, size_t) noexcept { std::free(block); }
