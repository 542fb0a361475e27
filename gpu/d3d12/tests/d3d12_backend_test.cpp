// The Direct3D 12 renderer under Wine, driven directly: start and teardown
// with five frames on the fences, the target cache at the render scale, the
// depth format family, clears read back, the per-frame rings, shaders through
// the memory and disk caches (written, reused by a second renderer, damaged
// files replaced), the worker pool, the pipeline cache, a pass drawn into a
// 64x64 target, and the swap chain with its presents.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/frame_rings.h"
#include "gpu/d3d12/shader_cache_file.h"
#include "gpu/d3d12/tests/guest_surfaces.h"
#include "gpu/d3d12/tests/own_target.h"
#include "gpu/d3d12/tests/triangle_key.h"
#include "gpu/tests/fake_guest.h"
#include "host/dear_imgui.h"
#include "host/log.h"
#include "host/tests/temp_folder.h"
#include "host/window_state.h"
#include "tests/support/log_text.h"

namespace {

using gpu::D3D12Backend;

TempFolder& Folder() {
  static TempFolder folder("d3d12");
  return folder;
}

// The log opened once, in the test's folder.
void OpenTestLog() {
  static const bool opened = (OpenLog(Folder().path(), "d3d12", false), true);
  (void)opened;
}

using gpu::test::Surfaces;

std::unique_ptr<D3D12Backend> StartOffscreen(const std::filesystem::path& cache = {}, int async = 0) {
  OpenTestLog();
  auto backend = std::make_unique<D3D12Backend>();
  backend->StartWithoutWindow();
  backend->SetShaderCacheFolder(cache.empty() ? Folder().path() / "cache-default" : cache);
  backend->SetAsyncShaders(async);
  const std::string before = LogText();
  EXPECT_TRUE(backend->Init(640, 480)) << LogText().substr(before.size());
  backend->SetRenderScale(1.0f);  // targets at guest size, whatever the display
  return backend;
}

constexpr uint32_t ColourFlags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;

gpu::DrawState StateFor(const gpu::SurfaceRef& colour, const gpu::SurfaceRef& depth = {}) {
  gpu::DrawState state;
  state.target = colour;
  state.depthSurface = depth;
  return state;
}

// A full-screen triangle in the constant colour of b1; simple enough for
// every HLSL compiler the tests meet.
const char* PassHlsl =
    "cbuffer Pass : register(b1) { float4 colour; };\n"
    "struct V { float4 position : SV_Position; };\n"
    "V vs(uint id : SV_VertexID) {\n"
    "    V o;\n"
    "    float x = float((id << 1) & 2);\n"
    "    float y = float(id & 2);\n"
    "    o.position = float4(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);\n"
    "    return o;\n"
    "}\n"
    "float4 ps(V i) : SV_Target { return colour; }\n";

// Set when the test d3d12.dll (tools/d3d12) stands in for Wine's own d3d12,
// which reads descriptor tables as zero but makes swap chains.
bool OnTestLibrary() { return std::getenv("VARNIX_D3D12_TEST_LIBRARY") != nullptr; }

// The pass pipeline of a text's "vs" and a pixel entry into format 87, at
// once; null when either does not compile.
ID3D12PipelineState* CompilePass(D3D12Backend& backend, const std::string& text, const char* pixelEntry) {
  ID3D12PipelineState* pipeline = backend.PassPipeline(text.c_str(), pixelEntry, 87);
  EXPECT_NE(pipeline, nullptr);
  return pipeline;
}

const D3D12_SHADER_RESOURCE_VIEW_DESC& NullView() {
  static D3D12_SHADER_RESOURCE_VIEW_DESC view = [] {
    D3D12_SHADER_RESOURCE_VIEW_DESC v = {};
    v.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    v.Texture2D.MipLevels = 1;
    return v;
  }();
  return view;
}

size_t CacheFiles(const std::filesystem::path& cache) {
  size_t n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(cache / "shadercache", error)) {
    EXPECT_EQ(entry.path().extension(), ".cso") << entry.path();
    ++n;
  }
  return n;
}

}  // namespace

TEST(D3D12Backend, StartsOffscreenRunsFiveFramesOnTheFencesAndTearsDown) {
  OpenTestLog();  // before the text is taken: an earlier suite may have logged elsewhere
  const std::string before = LogText();
  auto backend = StartOffscreen();
  ASSERT_NE(backend->Device(), nullptr);
  EXPECT_NE(LogText().substr(before.size()).find("D3D12 adapter: "), std::string::npos);
  EXPECT_FALSE(backend->IsDeviceLost());
  Surfaces s;
  const gpu::SurfaceRef front = s.Make(0x1000, 64, 64);
  for (uint32_t frame = 0; frame < 5; ++frame) {
    // The first three frames find their slots never submitted.
    if (frame < 3) {
      EXPECT_EQ(backend->SlotFenceValue(frame), 0u) << frame;
    }
    backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF102030u + frame, 0, 0);
    backend->Present(front);
    EXPECT_EQ(backend->FrameCounter(), frame + 1);
    EXPECT_EQ(backend->SlotFenceValue(frame % 3), frame + 1) << frame;
  }
  // Slot 2 (frame 5's slot) was waited for before its reuse.
  EXPECT_GE(backend->CompletedFence(), 3u);
  backend->WaitFrameSlot(4);  // the title thread's wait returns once frame 4 is done
  EXPECT_GE(backend->CompletedFence(), 4u);
  backend.reset();
  // A second renderer starts the same way after the first is gone.
  EXPECT_TRUE(StartOffscreen() != nullptr);
}

TEST(D3D12Backend, TargetsLiveAtTheRenderScaleAndAreMadeAgainOnASizeChange) {
  auto backend = StartOffscreen();
  Surfaces s;
  EXPECT_EQ(backend->EnsureTarget(gpu::SurfaceRef(), false), nullptr);  // no header: nothing
  EXPECT_EQ(backend->TargetCount(), 0u);

  backend->SetRenderScale(1.5f);
  const gpu::SurfaceRef big = s.Make(0x2000, 640, 480);
  D3D12Backend::TargetRecord* first = backend->EnsureTarget(big, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->hostWidth, 960u);
  EXPECT_EQ(first->hostHeight, 720u);
  EXPECT_EQ(first->viewIndex, 0u);  // the first view slot handed out is 0
  EXPECT_EQ(first->state, uint32_t(D3D12_RESOURCE_STATE_RENDER_TARGET));
  EXPECT_EQ(backend->FindTarget(big, false), first);
  EXPECT_EQ(backend->LastTargetUse(0x80002000), 0u);

  // The same address at another size: FindTarget refuses, EnsureTarget
  // retires the old record (its view slot goes back) and makes a new one.
  const gpu::SurfaceRef small = s.Make(0x2000, 320, 240);
  EXPECT_EQ(backend->FindTarget(small, false), nullptr);
  const size_t freeViews = backend->FreeRenderTargetViews();
  backend->SetBoundTargets(first, nullptr);
  D3D12Backend::TargetRecord* second = backend->EnsureTarget(small, false);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(backend->BoundColour(), nullptr);
  EXPECT_EQ(backend->FreeRenderTargetViews(), freeViews);
  EXPECT_EQ(second->hostWidth, 480u);
  EXPECT_EQ(backend->TargetCount(), 1u);

  backend->SetRenderScale(0.4f);
  D3D12Backend::TargetRecord* tiny = backend->EnsureTarget(s.Make(0x3000, 1, 1), false);
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(tiny->hostWidth, 1u);
  EXPECT_EQ(tiny->hostHeight, 1u);

  // Depth at the guest render size and at another size, one address: two records.
  backend->SetRenderScale(1.0f);
  D3D12Backend::TargetRecord* depth = backend->EnsureTarget(s.Make(0x4000, 640, 480, 0x2E), true);
  D3D12Backend::TargetRecord* odd = backend->EnsureTarget(s.Make(0x4000, 256, 256, 0x2E), true);
  ASSERT_NE(depth, nullptr);
  ASSERT_NE(odd, nullptr);
  EXPECT_NE(depth, odd);
  EXPECT_EQ(depth->state, uint32_t(D3D12_RESOURCE_STATE_DEPTH_WRITE));
  // The depth family agrees everywhere: the resource, its depth view, its
  // shader view and the pipelines' depth format.
  EXPECT_EQ(uint32_t(depth->resource->GetDesc().Format), uint32_t(gpu::DepthTypelessFormat));
  gpu::PsoKey key = {};
  key.hasDepthTarget = 1;
  EXPECT_EQ(gpu::PipelineValuesFor(key).depthFormat, uint32_t(gpu::DepthViewFormat));
  D3D12_FEATURE_DATA_FORMAT_SUPPORT support = {DXGI_FORMAT(gpu::DepthViewFormat)};
  ASSERT_TRUE(SUCCEEDED(backend->Device()->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &support, sizeof support)));
  EXPECT_TRUE(support.Support1 & D3D12_FORMAT_SUPPORT1_DEPTH_STENCIL);
  D3D12_FEATURE_DATA_FORMAT_SUPPORT shaderView = {DXGI_FORMAT(gpu::DepthShaderFormat)};
  ASSERT_TRUE(SUCCEEDED(backend->Device()->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &shaderView,
                                                                sizeof shaderView)));
  EXPECT_TRUE(shaderView.Support1 & D3D12_FORMAT_SUPPORT1_TEXTURE2D);
  backend->WaitIdle();
}

TEST(D3D12Backend, EveryRenderTargetViewSlotHeldRefusesTheNextTarget) {
  auto backend = StartOffscreen();
  Surfaces s;
  for (uint32_t i = 0; i < 1024; ++i)
    ASSERT_NE(backend->EnsureTarget(s.Make(0x1000 + i * 0x100, 1, 1), false), nullptr) << i;
  EXPECT_EQ(backend->FreeRenderTargetViews(), 0u);
  EXPECT_EQ(backend->EnsureTarget(s.Make(0xF0000, 1, 1), false), nullptr);
  EXPECT_EQ(backend->TargetCount(), 1024u);
  backend->WaitIdle();
}

TEST(D3D12Backend, ClearsReachTheirRectanglesAndReadBack) {
  auto backend = StartOffscreen();
  Surfaces s;
  const gpu::SurfaceRef target = s.Make(0x1000, 64, 64);
  backend->Clear(StateFor(target), 0, nullptr, ColourFlags, 0xFF0000FFu, 0, 0);  // blue
  const gpu::Rect corner = {0, 0, 16, 8};
  backend->Clear(StateFor(target), 1, &corner, ColourFlags, 0x80FF0000u, 0, 0);  // red, half alpha
  D3D12Backend::TargetRecord* record = backend->FindTarget(target, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->drawnSinceReadBack, 1u);
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(backend->ReadTargetPixels(*record, pixels));
  ASSERT_EQ(pixels.size(), 64u * 64u);
  EXPECT_EQ(pixels[0], 0x80FF0000u);        // B8G8R8A8 as a word: A R G B
  EXPECT_EQ(pixels[7 * 64 + 15], 0x80FF0000u);
  EXPECT_EQ(pixels[8 * 64 + 15], 0xFF0000FFu);
  EXPECT_EQ(pixels[63 * 64 + 63], 0xFF0000FFu);
}

TEST(D3D12Backend, RingsHandOutPerSlotAndSubmitBeforeOverwriting) {
  auto backend = StartOffscreen();
  Surfaces s;
  const gpu::SurfaceRef front = s.Make(0x1000, 8, 8);
  backend->Present(front);  // into slot 1
  EXPECT_EQ(backend->AllocDescriptors(32760), 32768u);
  EXPECT_EQ(backend->AllocDescriptors(8), 65528u);
  EXPECT_EQ(backend->DescriptorsUsed(), 32768u);
  const uint64_t fenceBefore = backend->SlotFenceValue(1);
  // The share is full: what was recorded runs first, then the share starts again.
  EXPECT_EQ(backend->AllocDescriptors(1), 32768u);
  EXPECT_GT(backend->SlotFenceValue(1), fenceBefore);
  EXPECT_GE(backend->CompletedFence(), backend->SlotFenceValue(1));

  D3D12Backend::UploadAllocation a;
  backend->AllocUpload(a, 100, 1);
  backend->AllocUpload(a, 256, 256);
  EXPECT_EQ(a.offset, 256u);
  EXPECT_EQ(backend->UploadUsed(), 512u);
  ASSERT_NE(a.cpu, nullptr);
  EXPECT_NE(a.gpu, 0u);
  D3D12Backend::UploadAllocation big;
  backend->AllocUpload(big, 70000000, 256);
  ASSERT_NE(big.buffer, nullptr);
  EXPECT_NE(big.buffer, a.buffer);
  EXPECT_EQ(big.offset, 0u);
  EXPECT_EQ(big.buffer->GetDesc().Width, 70057984u);
  EXPECT_EQ(backend->UploadUsed(), 512u);

  const uint32_t table = backend->DefaultSamplerTable();
  EXPECT_EQ(backend->DefaultSamplerTable(), table);
  backend->WaitIdle();
}

TEST(D3D12Backend, ShadersAreCompiledOnceKeptOnDiskAndReusedByTheNextRenderer) {
  TempFolder temp("d3d12-cache");
  uint64_t vsKey = 0, psKey = 0;
  {
    auto backend = StartOffscreen(temp.path());
    ASSERT_NE(backend->Compile(PassHlsl, "vs", "vs_5_0", vsKey, true), nullptr);
    ASSERT_NE(backend->Compile(PassHlsl, "ps", "ps_5_0", psKey, true), nullptr);
    EXPECT_EQ(vsKey, gpu::ShaderCompileKey(PassHlsl, "vs", "vs_5_0"));
    EXPECT_EQ(backend->Stats().compiled, 2u);
    EXPECT_TRUE(backend->IsFreshlyCompiled(vsKey));
    uint64_t again = 0;
    EXPECT_NE(backend->Compile(PassHlsl, "vs", "vs_5_0", again, true), nullptr);  // from memory
    EXPECT_EQ(backend->Stats().compiled, 2u);
    EXPECT_EQ(backend->WorkerThreads(), 0u);  // no job, no thread
  }
  EXPECT_EQ(CacheFiles(temp.path()), 2u);
  {
    auto backend = StartOffscreen(temp.path());
    ASSERT_NE(backend->Compile(PassHlsl, "vs", "vs_5_0", vsKey, true), nullptr);
    ASSERT_NE(backend->Compile(PassHlsl, "ps", "ps_5_0", psKey, true), nullptr);
    EXPECT_EQ(backend->Stats().compiled, 0u);
    EXPECT_EQ(backend->Stats().fromDisk, 2u);
    EXPECT_FALSE(backend->IsFreshlyCompiled(vsKey));
  }
  // Damaged files: a cut one and a foreign one are compiled again and replaced.
  const std::filesystem::path vsFile = gpu::ShaderCachePathIn(temp.path(), vsKey);
  const std::filesystem::path psFile = gpu::ShaderCachePathIn(temp.path(), psKey);
  std::filesystem::resize_file(vsFile, 40);
  std::ofstream(psFile, std::ios::binary) << "MZ not a shader at all";
  const std::string before = LogText();
  {
    auto backend = StartOffscreen(temp.path());
    ASSERT_NE(backend->Compile(PassHlsl, "vs", "vs_5_0", vsKey, true), nullptr);
    ASSERT_NE(backend->Compile(PassHlsl, "ps", "ps_5_0", psKey, true), nullptr);
    EXPECT_EQ(backend->Stats().compiled, 2u);
    EXPECT_EQ(backend->Stats().fromDisk, 0u);
  }
  EXPECT_EQ(Count(LogText().substr(before.size()), "is damaged; compiling again"), 2u);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(gpu::ReadShaderCacheFile(vsFile, bytes), gpu::CacheRead::Valid);
  EXPECT_EQ(gpu::ReadShaderCacheFile(psFile, bytes), gpu::CacheRead::Valid);
  EXPECT_EQ(CacheFiles(temp.path()), 2u);
}

TEST(D3D12Backend, AFailedCompileIsLoggedOnceWithItsSourceAndRemembered) {
  auto backend = StartOffscreen();
  const std::string before = LogText();
  const std::string broken = "float4 main() : SV_Target { return undefined_name_here; }\n";
  uint64_t key = 0;
  EXPECT_EQ(backend->Compile(broken, "main", "ps_5_0", key, true), nullptr);
  EXPECT_EQ(backend->Compile(broken, "main", "ps_5_0", key, true), nullptr);
  const std::string log = LogText().substr(before.size());
  EXPECT_EQ(Count(log, "d3d12: ps_5_0 compile failed: "), 1u) << log;
  EXPECT_EQ(Count(log, "undefined_name_here; }"), 1u) << log;  // the source line follows once
}

// A shader whose job has written its cache file but has not been drained is
// still its job's: asking again waits for it, and never takes that file as
// one from the disk cache (whose shaders make their pipelines at once).
TEST(D3D12Backend, AShaderStillWithItsJobIsNotReadFromItsOwnCacheFile) {
  TempFolder temp("d3d12-own-file");
  auto backend = StartOffscreen(temp.path(), 1);
  uint64_t key = 0;
  ASSERT_EQ(backend->Compile(PassHlsl, "ps", "ps_5_0", key, true), nullptr);
  auto written = [&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path(), ec))
      if (entry.is_regular_file(ec) && entry.path().extension() != ".tmp" && entry.file_size(ec) > 0) return true;
    return false;
  };
  for (int i = 0; i < 500 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(written()) << "the job wrote its cache file";
  EXPECT_EQ(backend->Compile(PassHlsl, "ps", "ps_5_0", key, true), nullptr) << "still the job's";
  EXPECT_EQ(backend->Stats().fromDisk, 0u);
  EXPECT_TRUE(backend->IsPending(key));
}

TEST(D3D12Backend, AsynchronousShadersAndPipelinesComeBackThroughTheWorkers) {
  TempFolder temp("d3d12-async");
  auto backend = StartOffscreen(temp.path(), 1);
  uint64_t vsKey = 0, psKey = 0;
  EXPECT_EQ(backend->Compile(PassHlsl, "vs", "vs_5_0", vsKey, true), nullptr);
  EXPECT_EQ(backend->Compile(PassHlsl, "ps", "ps_5_0", psKey, true), nullptr);
  EXPECT_TRUE(backend->IsPending(vsKey));
  EXPECT_EQ(backend->WorkerThreads(), gpu::d3d12::WorkerCount(std::thread::hardware_concurrency()));
  ID3DBlob* vs = nullptr;
  ID3DBlob* ps = nullptr;
  for (int i = 0; i < 500 && !(vs && ps); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    backend->DrainFinished();
    vs = backend->Compile(PassHlsl, "vs", "vs_5_0", vsKey, true);
    ps = backend->Compile(PassHlsl, "ps", "ps_5_0", psKey, true);
  }
  ASSERT_NE(vs, nullptr);
  ASSERT_NE(ps, nullptr);
  EXPECT_FALSE(backend->IsPending(vsKey));
  EXPECT_TRUE(backend->IsFreshlyCompiled(vsKey));

  // A pipeline of freshly compiled shaders is made on a worker too: the first
  // ask queues one job and answers null, a second ask queues nothing.
  const gpu::PsoKey key = d3d12test::TriangleKey(vsKey, psKey);
  EXPECT_EQ(backend->EnsurePipeline(key, vs, ps), nullptr);
  const uint32_t jobs = backend->Stats().jobs;
  EXPECT_EQ(backend->EnsurePipeline(key, vs, ps), nullptr);
  EXPECT_EQ(backend->Stats().jobs, jobs);
  ID3D12PipelineState* pipeline = nullptr;
  for (int i = 0; i < 500 && !pipeline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    backend->DrainFinished();
    pipeline = backend->EnsurePipeline(key, vs, ps);
  }
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(backend->EnsurePipeline(key, vs, ps), pipeline);  // a hit
  // Teardown with the workers idle; jobs still queued would be dropped.
}

TEST(D3D12Backend, APassIsDrawnIntoA64x64TargetAndReadBack) {
  auto backend = StartOffscreen();
  Surfaces s;
  ID3D12PipelineState* pipeline = CompilePass(*backend, PassHlsl, "ps");
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(CompilePass(*backend, std::string(PassHlsl), "ps"), pipeline);  // kept by its description

  const gpu::SurfaceRef ref = s.Make(0x1000, 64, 64);
  D3D12Backend::TargetRecord* target = backend->EnsureTarget(ref, false);
  ASSERT_NE(target, nullptr);
  D3D12Backend::UploadAllocation constants;
  backend->AllocUpload(constants, 256, 256);
  ASSERT_NE(constants.cpu, nullptr);
  const float colour[4] = {1.0f, 0.5f, 0.25f, 1.0f};  // red, green, blue, alpha
  std::memcpy(constants.cpu, colour, sizeof colour);
  // The pass reads no texture; its table holds null views, as every unused slot does.
  const D3D12Backend::PassTables tables = backend->TakePassTables(4);
  for (uint32_t i = 0; i < 4; ++i)
    backend->Device()->CreateShaderResourceView(nullptr, &NullView(), backend->ViewHandle(tables.views + i));
  backend->SetOutput(target, nullptr);
  backend->DrawPass(pipeline, constants.gpu, tables);
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(backend->ReadTargetPixels(*target, pixels));
  for (uint32_t at : {0u, 31u * 64 + 31, 63u * 64 + 63}) {
    const uint32_t p = pixels[at];
    EXPECT_EQ(p >> 24, 0xFFu) << std::hex << p;
    EXPECT_EQ((p >> 16) & 0xFF, 0xFFu) << std::hex << p;
    EXPECT_NEAR(double((p >> 8) & 0xFF), 128.0, 1.0) << std::hex << p;
    EXPECT_NEAR(double(p & 0xFF), 64.0, 1.0) << std::hex << p;
  }
}

TEST(D3D12Backend, ATargetIsSampledThroughTheViewAndSamplerTablesOfAPass) {
  if (!OnTestLibrary()) GTEST_SKIP() << "Wine 8's own d3d12 cannot bind texture descriptor tables";
  auto backend = StartOffscreen();
  Surfaces s;
  const std::string text = std::string(PassHlsl) +
                           "Texture2D source : register(t0);\n"
                           "SamplerState clamped : register(s0);\n"
                           "float4 copy(V i) : SV_Target { return source.Sample(clamped, i.position.xy / 64.0); }\n";
  ID3D12PipelineState* pipeline = CompilePass(*backend, text, "copy");
  ASSERT_NE(pipeline, nullptr);

  // The source: a cleared target, sampled through its copy.
  const gpu::SurfaceRef sourceRef = s.Make(0x1000, 64, 64);
  backend->Clear(StateFor(sourceRef), 0, nullptr, ColourFlags, 0xFF20A0E0u, 0, 0);
  D3D12Backend::TargetRecord* source = backend->FindTarget(sourceRef, false);
  ASSERT_NE(source, nullptr);
  ID3D12Resource* copy = backend->CopyTarget(*source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(source->samplingState, uint32_t(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE));
  const D3D12Backend::PassTables tables = backend->TakePassTables(4);
  backend->Device()->CreateShaderResourceView(copy, &NullView(), backend->ViewHandle(tables.views));
  for (uint32_t i = 1; i < 4; ++i)
    backend->Device()->CreateShaderResourceView(nullptr, &NullView(), backend->ViewHandle(tables.views + i));

  D3D12Backend::TargetRecord* target = backend->EnsureTarget(s.Make(0x8000, 64, 64), false);
  ASSERT_NE(target, nullptr);
  D3D12Backend::UploadAllocation constants;
  backend->AllocUpload(constants, 256, 256);
  ASSERT_NE(constants.cpu, nullptr);
  backend->SetOutput(target, nullptr);
  backend->DrawPass(pipeline, constants.gpu, tables);
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(backend->ReadTargetPixels(*target, pixels));
  for (uint32_t at : {0u, 31u * 64 + 31, 63u * 64 + 63}) EXPECT_EQ(pixels[at], 0xFF20A0E0u) << std::hex << pixels[at];
}

// Two passes of one text whose output formats and blending differ each get
// a pipeline of their own: the second one writes its colour unblended.
TEST(D3D12Backend, PassesThatDifferInFormatAndBlendingDoNotShareAPipeline) {
  auto backend = StartOffscreen();
  Surfaces s;
  D3D12Backend::TargetRecord* first = backend->EnsureTarget(s.Make(0x1000, 16, 16), false);
  ASSERT_NE(first, nullptr);
  // The second target: B8G8R8X8 (format 88), with a view of the test's own.
  gpu::test::OwnTarget own;
  ASSERT_TRUE(own.Make(backend->Device(), DXGI_FORMAT_B8G8R8X8_UNORM));
  D3D12Backend::TargetRecord& second = own.record;
  const D3D12_CPU_DESCRIPTOR_HANDLE view = own.view;
  const float blue[4] = {0, 0, 1, 1};
  backend->CommandList()->ClearRenderTargetView(view, blue, 0, nullptr);

  const float halfRed[8] = {1, 0, 0, 0.5f};
  ID3D12Resource* const none[3] = {};
  const int32_t formats[3] = {87, 87, 87};
  // Format 87 blended by source alpha, then format 88 without blending.
  ASSERT_TRUE(backend->FullscreenPass(PassHlsl, "ps", 87, backend->RenderTargetView(first->viewIndex), 16, 16, none,
                                      formats, halfRed, -2.0f));
  ASSERT_TRUE(backend->FullscreenPass(PassHlsl, "ps", 88, view, 16, 16, none, formats, halfRed, -1.0f));
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(backend->ReadTargetPixels(second, pixels));
  EXPECT_EQ(pixels[8 * 16 + 8] & 0xFFFFFF, 0xFF0000u) << std::hex << pixels[8 * 16 + 8];
}

// The swap chain works on Wine's own d3d12 (not on the test library, whose
// device Wine 8's dxgi cannot present).
TEST(D3D12Backend, TheSwapChainPresentsFramesOfTheWindowSize) {
  if (OnTestLibrary()) GTEST_SKIP() << "Wine 8's dxgi cannot make a swap chain on the test d3d12.dll";
  OpenTestLog();
  static HWND window = [] {
    WNDCLASSW type = {};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"VarnixD3D12Test";
    RegisterClassW(&type);
    HWND w = CreateWindowExW(0, type.lpszClassName, L"D3D12 test", WS_POPUP | WS_VISIBLE, 0, 0, 320, 240, nullptr,
                             nullptr, type.hInstance, nullptr);
    MainWindowHandle = w;
    return w;
  }();
  ASSERT_NE(window, nullptr);
  _putenv("VARNIX_D3D12_TEST=readback");
  auto backend = std::make_unique<D3D12Backend>();
  const bool started = backend->Init(640, 480);
  _putenv("VARNIX_D3D12_TEST=");
  ASSERT_TRUE(started);
  Surfaces s;
  const gpu::SurfaceRef front = s.Make(0x1000, 64, 64);
  for (uint32_t frame = 0; frame < 3; ++frame) {
    backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF306090u + (frame << 16), 0, 0);
    backend->Present(front);
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(backend->PresentedPixels(pixels, width, height));
    ASSERT_EQ(width, 320u);
    ASSERT_EQ(height, 240u);
    // The picture is scaled in through a sampled pass, which Wine's own
    // d3d12 cannot feed (its descriptor tables read as zero): its colours
    // are checked on the test library (gpu_d3d12_output_tests). Here the
    // frame's clear is checked in the target it was drawn into.
    EXPECT_EQ(pixels[0] >> 24, 0xFFu) << frame;
    D3D12Backend::TargetRecord* record = backend->FindTarget(front, false);
    ASSERT_NE(record, nullptr);
    std::vector<uint32_t> drawn;
    ASSERT_TRUE(backend->ReadTargetPixels(*record, drawn));
    EXPECT_EQ(drawn[size_t(record->hostHeight / 2) * record->hostWidth + record->hostWidth / 2],
              0xFF306090u + (frame << 16))
        << frame;
  }
}
