// HLSL to SPIR-V through dxcompiler.dll under Wine: the library's load time
// beside that of a system library (d3d11), and the compile time per generated
// shader over the key table. With a folder argument it also writes the texts
// there, for scripts/bench.sh to time glslang's own command line on them.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/shaders/hlsl_to_spirv.h"
#include "gpu/shaders/tests/generated_shaders.h"

namespace {

double Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void Line(const char* name, double value, const char* unit) { std::printf("%s: %.2f %s\n", name, value, unit); }

}  // namespace

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  if (!gpu::LoadDxcCreateInstance()) {
    std::fprintf(stderr, "no dxcompiler.dll beside the bench\n");
    return 1;
  }
  Line("hlsl_to_spirv_library_load", Milliseconds(start), "ms");
  start = std::chrono::steady_clock::now();
  LoadLibraryW(L"d3d11.dll");
  Line("hlsl_to_spirv_reference_d3d11_load", Milliseconds(start), "ms");

  const std::vector<gpu::GeneratedShader> shaders = gpu::GeneratedShaders();
  std::string error;
  ID3DBlob* blob = nullptr;
  start = std::chrono::steady_clock::now();
  gpu::CompileHlslToSpirv(blob, shaders[0].text, "main", shaders[0].profile, error);
  if (blob) blob->Release();
  Line("hlsl_to_spirv_first_compile", Milliseconds(start), "ms");

  std::vector<double> times;
  for (const gpu::GeneratedShader& shader : shaders) {
    start = std::chrono::steady_clock::now();
    gpu::CompileHlslToSpirv(blob, shader.text, "main", shader.profile, error);
    times.push_back(Milliseconds(start));
    if (!blob) std::fprintf(stderr, "%s: %s\n", shader.name.c_str(), error.c_str());
    if (blob) blob->Release();
  }
  std::sort(times.begin(), times.end());
  std::printf("hlsl_to_spirv_shaders: %zu\n", shaders.size());
  Line("hlsl_to_spirv_compile_median", times[times.size() / 2], "ms");
  Line("hlsl_to_spirv_compile_worst", times.back(), "ms");

  if (argc > 1) {
    int n = 0;
    for (const gpu::GeneratedShader& shader : shaders) {
      const char* stage = shader.profile[0] == 'v' ? "vert" : shader.profile[0] == 'p' ? "frag" : "geom";
      std::ofstream(std::string(argv[1]) + "\\" + std::to_string(n++) + "." + stage, std::ios::binary)
          << shader.text;
    }
  }
  return 0;
}
