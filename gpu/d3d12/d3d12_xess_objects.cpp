// Per-object motion for XeSS: a depth-tested 3D draw into the scene that can
// be matched with its own draw of the previous frame is drawn once more, by
// its motion vertex shader fed both frames' constants, into the object-motion
// texture; pixels where that object is still what the scene shows take its
// motion instead of the camera's.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cstdlib>
#include <cstring>

#include "gpu/graphics_settings.h"
#include "gpu/hash64.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/motion_shaders.h"
#include "gpu/shaders/vertex_finishing.h"
#include "gpu/vertex_input.h"
#include "kernel/memory.h"

namespace gpu {

namespace {

constexpr uint64_t MotionShaderSalt = 0x5deece66d1ce4e5bull;
constexpr uint32_t DepthEqual = 0x202;
constexpr uint32_t ConstantBytes = 192 * 16;

bool NoObjects() {
  static const bool set = std::getenv("XBE_XESS_NO_OBJECTS") != nullptr;
  return set;
}

}  // namespace

void D3D12Backend::ClassifyXessDraw(const DrawState& state, const VertexInput& input, const VertexShaderKey& vsKey,
                                    const PsoKey& psoKey, uint32_t primitive, uint32_t vertexCount) {
  const d3d12::XessScene& scene = xess_.tracker.scene;
  if (!scene.eligible || scene.presented || scene.ran || !scene.address || !xess_.objects.resource || extension_ ||
      !XessActive() || NoObjects())
    return;
  if (!state.target.header || kernel::PhysicalToVirtual(state.target.data) != scene.address) return;
  TargetRecord* colour = boundColour_;
  TargetRecord* depth = boundDepth_;
  if (!colour || !depth || !state.vertexShader) return;
  if (!vsKey.isProgram || vsKey.screenSpace || vsKey.pointSprite) return;
  if (!psoKey.depthEnable || !psoKey.depthWrite || psoKey.depthFunction == DepthEqual || psoKey.topologyClass == 0)
    return;
  if (colour->hostWidth != xess_.renderWidth || colour->hostHeight != xess_.renderHeight) return;

  // The object: what it draws, with which program, texture and inputs.
  const uint32_t shape[4] = {primitive, vertexCount, state.textures[0], uint32_t(input.usedRegisters)};
  const uint64_t key = Hash64(shape, sizeof shape, state.vertexShader->programHash);
  d3d12::ObjectRecord now;
  std::memcpy(now.constants.data(), state.constants, ConstantBytes);
  xess_.objectsNow[key].push_back(now);
  auto before = xess_.objectsBefore.find(key);
  if (before == xess_.objectsBefore.end()) return;
  const int match = d3d12::PickPrevious(before->second, now.constants.data());
  if (match < 0) return;
  d3d12::ObjectRecord& previous = before->second[size_t(match)];
  previous.used = true;

  // Its motion shaders; one still compiling leaves the object to the camera.
  // One whose blob is gone (its cache file was refused) is compiled again.
  const uint64_t cacheKey = vsKey.vertexShaderHash ^ MotionShaderSalt;
  auto cached = xess_.motionShaders.find(cacheKey);
  if (cached == xess_.motionShaders.end() ||
      (cached->second && !shaders_.count(cached->second) && !IsPending(cached->second))) {
    const std::string text = GenerateMotionVertexShader(ApplyReversedClip(GenerateVertexShader(state, input, vsKey)));
    uint64_t compiled = 0;
    if (!text.empty()) Compile(text, "main", "vs_5_0", compiled, true);
    cached = xess_.motionShaders.insert_or_assign(cacheKey, compiled).first;
  }
  auto vertex = cached->second ? shaders_.find(cached->second) : shaders_.end();
  if (vertex == shaders_.end() || !vertex->second) return;
  uint64_t pixelKey = 0;
  ID3DBlob* pixel = Compile(MotionPixelShaderText(), "main", "ps_5_0", pixelKey, false);
  if (!pixel) return;

  PsoKey motion = psoKey;
  motion.vertexShaderHash = cached->second;
  motion.pixelShaderHash = pixelKey;
  motion.blendEnable = 0;
  motion.colorWriteMask = 15;
  motion.depthWrite = 0;
  motion.depthFunction = DepthEqual;
  motion.stencilEnable = 0;
  motion.colorTargetFormat = DXGI_FORMAT_R16G16B16A16_FLOAT;
  ID3D12PipelineState* pipeline = EnsurePipeline(motion, vertex->second.Get(), pixel);
  if (!pipeline) return;

  // Both frames' constants as b0: c, then cp.
  UploadAllocation upload;
  AllocUpload(upload, 2 * ConstantBytes, 256);
  if (!upload.cpu) return;
  std::memcpy(upload.cpu, now.constants.data(), ConstantBytes);
  std::memcpy(upload.cpu + ConstantBytes, previous.constants.data(), ConstantBytes);
  list_->SetGraphicsRootConstantBufferView(0, upload.gpu);
  bound_.root0 = upload.gpu;
  Transition(xess_.objects.resource.Get(), xess_.objects.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  const D3D12_CPU_DESCRIPTOR_HANDLE objects = RenderTargetView(rtv::XessObjects);
  const D3D12_CPU_DESCRIPTOR_HANDLE depthView = DepthStencilView(depth->viewIndex);
  list_->OMSetRenderTargets(1, &objects, FALSE, &depthView);
  list_->SetPipelineState(pipeline);
  bound_.pipeline = pipeline;
  if (input.indexCount)
    list_->DrawIndexedInstanced(input.indexCount, 1, 0, input.baseVertex, 0);  // the uploaded record's
  else
    list_->DrawInstanced(vertexCount, 1, 0, 0);
  const D3D12_CPU_DESCRIPTOR_HANDLE sceneView = RenderTargetView(colour->viewIndex);
  list_->OMSetRenderTargets(1, &sceneView, FALSE, &depthView);
  ++xess_.objectDraws;
}

}  // namespace gpu
