// Full-screen passes' pipelines (the output side's passes, masked clears,
// the LUT blit, the depth copy): a text's "vs" and pixel entry compiled at
// once and made into a pipeline on the shared root signature, kept in the
// pass-pipeline cache under the hash of the whole description.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h
#include "gpu/guest_memory.h"

#include "host/log.h"

namespace gpu {

namespace {

void DescribePass(const PassDescription& pass, D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
  D3D12_RENDER_TARGET_BLEND_DESC& b = desc.BlendState.RenderTarget[0];
  b.RenderTargetWriteMask = pass.writeMask;
  b.LogicOp = D3D12_LOGIC_OP_NOOP;
  b.BlendOp = b.BlendOpAlpha = D3D12_BLEND_OP_ADD;
  switch (pass.blend) {
    case PassBlend::None:
      break;
    case PassBlend::Factor:
      b.BlendEnable = TRUE;
      b.SrcBlend = b.SrcBlendAlpha = D3D12_BLEND_BLEND_FACTOR;
      b.DestBlend = b.DestBlendAlpha = D3D12_BLEND_INV_BLEND_FACTOR;
      break;
    case PassBlend::SourceAlpha:
      b.BlendEnable = TRUE;
      b.SrcBlend = D3D12_BLEND_SRC_ALPHA;
      b.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
      b.SrcBlendAlpha = D3D12_BLEND_ONE;
      b.DestBlendAlpha = D3D12_BLEND_INV_SRC_ALPHA;
      break;
    case PassBlend::Over:
      b.BlendEnable = TRUE;
      b.SrcBlend = D3D12_BLEND_ONE;
      b.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
      b.SrcBlendAlpha = D3D12_BLEND_ZERO;
      b.DestBlendAlpha = D3D12_BLEND_ONE;
      break;
  }
  desc.SampleMask = 0xFFFFFFFFu;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  if (pass.depth) {
    desc.DepthStencilState.DepthEnable = TRUE;
    desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
    desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
    desc.DSVFormat = DXGI_FORMAT(DepthViewFormat);
  } else {
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = DXGI_FORMAT(pass.colourFormat);
  }
  desc.SampleDesc.Count = 1;
}

}  // namespace

ID3D12PipelineState* D3D12Backend::MakePassPipeline(const PassDescription& pass) {
  const uint64_t key = PassPipelineKey(pass);
  auto found = passPipelines_.find(key);
  if (found != passPipelines_.end()) return found->second.Get();
  // Bytes from the disk cache that the device refuses are compiled afresh
  // (never read again, deleted if they can be) and the pass made once more,
  // here: a pass has no later use to wait for.
  ComRef<ID3D12PipelineState> pipeline;
  for (int attempt = 0; attempt < 2 && !pipeline; ++attempt) {
    uint64_t vsKey = 0, psKey = 0;
    ID3DBlob* vs = Compile(pass.text, "vs", "vs_5_0", vsKey, false);
    ID3DBlob* ps = Compile(pass.text, pass.entry, "ps_5_0", psKey, false);
    if (!vs || !ps) break;
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
    desc.pRootSignature = root_.Get();
    desc.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
    desc.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
    DescribePass(pass, desc);
    NoteWorkOutsideHolds();  // never while guest memory is held
    if (SUCCEEDED(device_->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)))) break;
    pipeline.Reset();
    if (!fromDisk_.count(vsKey) && !fromDisk_.count(psKey)) {
      Log(LogError, "d3d12: the pass %s could not be made", pass.entry);
      break;
    }
    DropDiskShader(vsKey);
    DropDiskShader(psKey);
  }
  // A pass that failed to compile or to be made stays failed (null).
  return (passPipelines_[key] = pipeline).Get();
}

ID3D12PipelineState* D3D12Backend::PassPipeline(const char* text, const char* entry, uint32_t colourFormat) {
  PassDescription pass;
  pass.text = text;
  pass.entry = entry;
  pass.colourFormat = int32_t(colourFormat);
  return MakePassPipeline(pass);
}

}  // namespace gpu
