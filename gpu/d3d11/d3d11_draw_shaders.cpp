// The shaders of draws: the draw-key map that spares a known draw state its
// HLSL, the shader objects by compile key, the point-sprite geometry shaders,
// and the shader sets with their input layouts, keyed by the shaders and the
// vertex layout.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <cstring>

#include "gpu/hash64.h"
#include "gpu/perf_stats.h"
#include "gpu/shaders/point_sprite_gs.h"
#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {

ID3DBlob* D3D11Backend::ShaderFor(uint64_t drawKey, const std::function<std::string()>& generate,
                                  const char* profile, uint64_t& compileKey) {
  auto known = drawKeys_.find(drawKey);
  if (known != drawKeys_.end()) {
    compileKey = known->second;
    auto code = compiled_.find(compileKey);
    if (code != compiled_.end()) return code->second.Get();
  }
  // Failed compiles stay in the compile cache: their draws skip without a retry.
  ID3DBlob* code = Compile(generate(), "main", profile, &compileKey);
  drawKeys_[drawKey] = compileKey;
  return code;
}

const D3D11Backend::ShaderSet* D3D11Backend::BindShaders(const StateDesc& desc, ID3DBlob* vs, ID3DBlob* ps) {
  const bool points = desc.topologyClass == 0;
  const uint64_t head[3] = {desc.vertexShaderHash, desc.pixelShaderHash, points ? desc.spriteChoice + 1ull : 0};
  const uint64_t key = Hash64(desc.vertexFormats, sizeof desc.vertexFormats, Hash64(head, sizeof head, desc.usedRegisters));
  auto found = shaderSets_.find(key);
  if (found == shaderSets_.end()) {
    NoteWorkOutsideHolds();  // never while guest memory is held
    ++Perf().pipelines;
    ShaderSet& set = shaderSets_[key];
    Com<ID3D11VertexShader>& vertex = vertexShaders_[desc.vertexShaderHash];
    if (!vertex && FAILED(device_->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr,
                                                      vertex.Put()))) {
      vertex.Reset();
    }
    Com<ID3D11PixelShader>& pixel = pixelShaders_[desc.pixelShaderHash];
    if (!pixel &&
        FAILED(device_->CreatePixelShader(ps->GetBufferPointer(), ps->GetBufferSize(), nullptr, pixel.Put()))) {
      pixel.Reset();
    }
    if (points) {
      // Points are grown to sprites by a geometry shader; without one they are drawn as single pixels.
      const uint32_t choice = desc.spriteChoice ? 1 : 0;
      if (!spriteTried_[choice]) {
        spriteTried_[choice] = true;
        uint64_t compileKey = 0;
        ID3DBlob* code =
            Compile(choice ? SpriteSizeHlsl() : PointSpriteGeometryShader(), "main", "gs_5_0", &compileKey);
        if (code && FAILED(device_->CreateGeometryShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                                         spriteShaders_[choice].Put()))) {
          spriteShaders_[choice].Reset();
        }
      }
      set.gs = spriteShaders_[choice].Get();
    }
    D3D11_INPUT_ELEMENT_DESC elements[16] = {};
    UINT elementCount = 0;
    for (UINT i = 0; i < 16; ++i) {
      if (!(desc.usedRegisters & (1u << i))) continue;
      const uint32_t word = desc.vertexFormats[i];
      elements[elementCount++] = {"ATTR", i, DXGI_FORMAT(word & 0xFF), (word >> 8) & 0xFF, word >> 16,
                                  D3D11_INPUT_PER_VERTEX_DATA, 0};
    }
    if (elementCount && FAILED(device_->CreateInputLayout(elements, elementCount, vs->GetBufferPointer(),
                                                          vs->GetBufferSize(), set.layout.Put()))) {
      // The set stays without shaders: its draws skip without a further message.
      Log(LogError, "d3d11: input layout creation failed");
      set.layout.Reset();
    } else if (vertex && pixel) {
      vertex->AddRef();
      *set.vs.Put() = vertex.Get();
      pixel->AddRef();
      *set.ps.Put() = pixel.Get();
    }
    found = shaderSets_.find(key);
  }
  const ShaderSet& set = found->second;
  if (!set.vs || !set.ps) return nullptr;
  context_->VSSetShader(set.vs.Get(), nullptr, 0);
  context_->GSSetShader(set.gs, nullptr, 0);
  context_->PSSetShader(set.ps.Get(), nullptr, 0);
  context_->IASetInputLayout(set.layout.Get());
  return &set;
}

}  // namespace gpu
