// WaitIdle: blocks until the GPU has finished everything submitted, through
// an event query; where no query can be made, by reading back one texel
// copied after all earlier work, which waits just as well. Then every
// visibility test whose queries have finished is written. And whether the
// device was removed.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {

namespace {

CountedLog unwaitedLog;

}  // namespace

void D3D11Backend::WaitIdle() {
  if (!initialised_) return;
  NoteWorkOutsideHolds();  // never while guest memory is held
  if (!idleQuery_ && !MakeQuery(D3D11_QUERY_EVENT, idleQuery_)) {
    WaitWithoutQuery();
  } else {
    context_->End(idleQuery_.Get());
    // Flushing GetData until the query is done; an error (a removed device) ends the wait too.
    while (context_->GetData(idleQuery_.Get(), nullptr, 0, 0) == S_FALSE) SwitchToThread();
  }
  RetireVisibilityTests();
}

bool D3D11Backend::IsDeviceLost() {
  // GetDeviceRemovedReason may be called from any thread.
  return lost_.load() || (initialised_ && FAILED(device_->GetDeviceRemovedReason()));
}

void D3D11Backend::WaitWithoutQuery() {
  if (!idleTexel_) {
    D3D11_TEXTURE2D_DESC desc = {};
    desc.Width = desc.Height = desc.MipLevels = desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    if (FAILED(device_->CreateTexture2D(&desc, nullptr, idleTexel_.Put()))) idleTexel_.Reset();
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(device_->CreateTexture2D(&desc, nullptr, idleTexelCopy_.Put()))) idleTexelCopy_.Reset();
  }
  // The copy runs after all earlier work; mapping it for reading waits for it.
  D3D11_MAPPED_SUBRESOURCE mapped = {};
  if (idleTexel_ && idleTexelCopy_) {
    context_->CopyResource(idleTexelCopy_.Get(), idleTexel_.Get());
    if (SUCCEEDED(context_->Map(idleTexelCopy_.Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
      context_->Unmap(idleTexelCopy_.Get(), 0);
      return;
    }
  }
  context_->Flush();
  GPU_COUNTED_LOG(unwaitedLog, LogError, "d3d11: WaitIdle could not wait for the GPU; %s", "work was only flushed");
}

}  // namespace gpu
