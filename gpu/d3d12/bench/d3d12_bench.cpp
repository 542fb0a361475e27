// The Direct3D 12 renderer's caches, offscreen: a pipeline-cache hit beside
// hashing the key alone, and 500 shaders loaded from the disk cache beside
// compiling them.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gpu/d3d12/tests/triangle_key.h"
#include "host/tests/temp_folder.h"
#include "tests/support/bench_timing.h"

namespace {

constexpr int Shaders = 500;

// The folder and the compile setting must be in place before Init. With asynchronous shaders off,
// the work happens inside the timed calls and not on a worker thread. Null when Init fails.
std::unique_ptr<gpu::D3D12Backend> Start(const std::filesystem::path& cache) {
  auto backend = std::make_unique<gpu::D3D12Backend>();
  backend->StartWithoutWindow();
  backend->SetShaderCacheFolder(cache);
  backend->SetAsyncShaders(0);
  if (!backend->Init(640, 480)) return nullptr;
  return backend;
}

// The factor n + 1 makes each text different, so no shader can answer for another. The same n
// gives the same text again, which lets the second renderer find it on disk.
std::string PixelShader(int n) {
  return "cbuffer Pass : register(b1) { float4 colour; };\n"
         "float4 main(float4 p : SV_Position) : SV_Target { return colour * " +
         std::to_string(n + 1) + ".0; }\n";
}

// One triangle that covers the whole target without a vertex buffer: ids 0, 1 and 2 give (-1, 1),
// (3, 1) and (-1, -3).
const char* VertexShader =
    "float4 main(uint id : SV_VertexID) : SV_Position {\n"
    "    return float4(float((id << 1) & 2) * 2.0 - 1.0, 1.0 - float(id & 2) * 2.0, 0.0, 1.0);\n"
    "}\n";

double Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  TempFolder temp("d3d12-bench");
  double compileMs = 0, loadMs = 0;
  {
    // This renderer lives only in this block. Its shaders in memory are gone before the second one
    // starts, which leaves just the files in the folder.
    auto backend = Start(temp.path());
    if (!backend) {
      std::printf("d3d12: no device\n");
      return 0;
    }
    uint64_t key = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Shaders; ++i) backend->Compile(PixelShader(i), "main", "ps_5_0", key, false);
    compileMs = Milliseconds(start);

    uint64_t vsKey = 0, psKey = 0;
    ID3DBlob* vs = backend->Compile(VertexShader, "main", "vs_5_0", vsKey, false);
    ID3DBlob* ps = backend->Compile(PixelShader(0), "main", "ps_5_0", psKey, false);
    const gpu::PsoKey pso = d3d12test::TriangleKey(vsKey, psKey);
    // This first call makes the pipeline, so the timed calls below find it in the cache.
    if (vs && ps && backend->EnsurePipeline(pso, vs, ps)) {
      const double hit = bench::Time([&] { backend->EnsurePipeline(pso, vs, ps); });
      // The sum is used in the printf below, so the compiler cannot drop the hashing as unused.
      uint64_t sink = 0;
      const double hash = bench::Time([&] { sink += gpu::HashPsoKey(pso); });
      std::printf("d3d12_pipeline_cache_hit: %.1f ns\n", hit * 1e9);
      std::printf("d3d12_pipeline_cache_hit_reference_key_hash_only: %.1f ns%s\n", hash * 1e9, sink == 1 ? " " : "");
    }
  }
  {
    auto backend = Start(temp.path());
    uint64_t key = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Shaders; ++i) backend->Compile(PixelShader(i), "main", "ps_5_0", key, false);
    loadMs = Milliseconds(start);
    // Fewer than 500 from disk means that the load time also contains compiling.
    if (backend->Stats().fromDisk != uint32_t(Shaders)) std::printf("d3d12: only %u shaders came from disk\n", backend->Stats().fromDisk);
  }
  std::printf("d3d12_disk_cache_load_500_shaders: %.1f ms\n", loadMs);
  std::printf("d3d12_disk_cache_load_500_shaders_reference_compiling_them: %.1f ms\n", compileMs);
  return 0;
}
