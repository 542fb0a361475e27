// The renderer's own full-screen passes (masked clears, the LUT blit, the
// depth copy): a text's "vs" and "psmain" compiled at once and made into a
// pipeline on the shared root signature, kept in the pass-pipeline cache.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

namespace gpu {

ID3D12PipelineState* D3D12Backend::MakePassPipeline(uint64_t key, const char* text, const PassShape& shape) {
  auto found = passPipelines_.find(key);
  if (found != passPipelines_.end() && found->second) return found->second.Get();
  uint64_t vsKey = 0, psKey = 0;
  ID3DBlob* vs = Compile(text, "vs", "vs_5_0", vsKey, false);
  ID3DBlob* ps = Compile(text, "psmain", "ps_5_0", psKey, false);
  if (!vs || !ps) return nullptr;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = root_.Get();
  desc.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  desc.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  D3D12_RENDER_TARGET_BLEND_DESC& b = desc.BlendState.RenderTarget[0];
  b.RenderTargetWriteMask = shape.writeMask;
  if (shape.blend) {
    // A premultiplied image laid over the target, which keeps its alpha.
    b.BlendEnable = TRUE;
    b.SrcBlend = D3D12_BLEND_ONE;
    b.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
    b.BlendOp = D3D12_BLEND_OP_ADD;
    b.SrcBlendAlpha = D3D12_BLEND_ZERO;
    b.DestBlendAlpha = D3D12_BLEND_ONE;
    b.BlendOpAlpha = D3D12_BLEND_OP_ADD;
    b.LogicOp = D3D12_LOGIC_OP_NOOP;
  }
  desc.SampleMask = 0xFFFFFFFFu;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  if (shape.depth) {
    // Writes depth only, always.
    desc.DepthStencilState.DepthEnable = TRUE;
    desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
    desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
    desc.DSVFormat = DXGI_FORMAT(DepthViewFormat);
  } else {
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = DXGI_FORMAT(shape.colourFormat);
  }
  desc.SampleDesc.Count = 1;
  ComRef<ID3D12PipelineState> pipeline;
  if (FAILED(device_->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)))) return nullptr;
  return (passPipelines_[key] = pipeline).Get();
}

}  // namespace gpu
