// Read-back: a drawn colour target's pixels brought into guest memory in the
// guest's layout (B8G8R8A8 rows padded to the guest pitch), at once, from a
// guest-size copy when the target is drawn at another scale. Never past the
// allocation the game gave; a map that fails writes nothing and leaves the
// target marked as drawn.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include "gpu/guest_memory.h"
#include "gpu/guest_hash.h"
#include "gpu/guest_rows.h"
#include "gpu/perf_counters.h"
#include "gpu/copy_rules.h"
#include "host/log.h"

namespace gpu {

bool D3D11Backend::RefuseMaps = false;
bool D3D11Backend::RefuseConstantMaps = false;
bool D3D11Backend::RefusePassMaps = false;

namespace {

// Reads and late copies only look at targets the game used in the last frames.
constexpr uint64_t kRecentFrames = 8;

CountedLog wildReadBackLog;
CountedLog failedReadBackLog;

}  // namespace

void D3D11Backend::NoteTargetUse(uint32_t address) { targetUse_[address] = presentCount_; }

bool D3D11Backend::RecentlyUsed(uint32_t address) const {
  const auto found = targetUse_.find(address);
  return presentCount_ - (found == targetUse_.end() ? 0 : found->second) <= kRecentFrames;
}

Com<ID3D11Texture2D> D3D11Backend::GuestSizeTexture(uint32_t width, uint32_t height, bool staging) {
  D3D11_TEXTURE2D_DESC desc = {};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = staging ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT;
  desc.CPUAccessFlags = staging ? D3D11_CPU_ACCESS_READ : 0;
  desc.BindFlags = staging ? 0 : D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  Com<ID3D11Texture2D> texture;
  if (!CheckResult(device_->CreateTexture2D(&desc, nullptr, texture.Put()), "CreateTexture2D (read-back)"))
    texture.Reset();
  return texture;
}

Com<ID3D11Texture2D> D3D11Backend::DrawToGuestSize(ID3D11ShaderResourceView* source, uint32_t width,
                                                   uint32_t height, float colourScale, ID3D11Texture2D* reuse) {
  Com<ID3D11Texture2D> drawn;
  if (reuse) {
    reuse->AddRef();
    *drawn.Put() = reuse;
  } else {
    drawn = GuestSizeTexture(width, height, false);
  }
  Com<ID3D11RenderTargetView> view;
  if (!drawn || !CheckResult(device_->CreateRenderTargetView(drawn.Get(), nullptr, view.Put()), "read-back view")) {
    drawn.Reset();
    return drawn;
  }
  const float constants[8] = {0, 0, 1, 1, 0, 1, 1, colourScale};  // no gamma table, alpha kept
  DrawBlit(view.Get(), {0, 0, float(width), float(height), 0, 1}, source, constants);
  return drawn;
}

Com<ID3D11Texture2D> D3D11Backend::ShrinkToGuestSize(Target& target) {
  ++Perf().shrinks;
  return DrawToGuestSize(target.srv.Get(), target.width, target.height, 1.0f, nullptr);
}

bool D3D11Backend::MapReadback(ID3D11Texture2D* texture, uint32_t width, uint32_t height,
                               std::vector<uint32_t>& pixels) {
  Com<ID3D11Texture2D> staging = GuestSizeTexture(width, height, true);
  if (!staging || RefuseMaps) return false;
  context_->CopyResource(staging.Get(), texture);
  uint32_t w = 0, h = 0;
  return ReadStaging(staging.Get(), width, height, pixels, w, h);
}

void D3D11Backend::ReadBack(uint32_t address, uint32_t size) {
  if (!initialised_ || size == 0) return;
  auto found = targets_.find(TargetKey(address, false));
  if (found == targets_.end() || !found->second.drawnSinceReadBack) return;
  Target& target = found->second;
  if (!RecentlyUsed(address) || !ReadBackFits(target.width, target.height, size, address, GuestPixelBytes(target.guestFormat)))
    return;
  uint8_t* guest = GuestWritableSpan(address, size);
  if (!guest) {
    GPU_COUNTED_LOG(wildReadBackLog, LogError, "d3d11: read-back to %08X (%u bytes) outside guest memory; refused",
                    address, size);
    return;
  }
  ++Perf().readBacks;
  ScopedPerfTimer timer(&Perf().sync, PerfEnabled());
  const bool direct = target.hostWidth == target.width && target.hostHeight == target.height;
  Com<ID3D11Texture2D> scaled;
  if (!direct) scaled = ShrinkToGuestSize(target);
  ID3D11Texture2D* source = direct ? target.texture.Get() : scaled.Get();
  std::vector<uint32_t> pixels;
  if (!source || !MapReadback(source, target.width, target.height, pixels)) {
    GPU_COUNTED_LOG(failedReadBackLog, LogError, "d3d11: read-back of %08X failed; %s", address,
                    "guest memory unchanged, the target stays drawn");
    return;
  }
  // The wait for the GPU lies between the check above and the write: another
  // guest thread may have freed the allocation meanwhile, so it is checked
  // again and written in one step under the memory lock. The kept pixels
  // are made before it, and the line of a refused write comes after it.
  target.writtenBack.resize(size_t(target.width) * target.height);
  {
    const GuestMemoryHold hold;
    guest = GuestWritableSpan(address, size);
    if (guest) {
      // ReadBackFits allows a short last row; only what the allocation holds is written.
      WriteGuestRows(target.guestFormat, guest, size, reinterpret_cast<const uint8_t*>(pixels.data()),
                     target.width * 4, target.width, target.height, &target.writtenBack);
      target.drawnSinceReadBack = 0;
      target.contentHash = HashGuestRange(target.dataAddress, target.byteSize);
    }
  }
  if (!guest)
    GPU_COUNTED_LOG(wildReadBackLog, LogError, "d3d11: read-back to %08X (%u bytes) outside guest memory; refused",
                    address, size);
}

void D3D11Backend::Lock(uint32_t address, uint32_t size) {
  if (!TakeFinishedCopy(address, size)) ReadBack(address, size);
  StartCopy(address);
}

}  // namespace gpu
