// Read-back: a drawn colour target's pixels brought into guest memory in the
// guest's layout (B8G8R8A8 rows padded to the guest pitch), at once, from a
// guest-size copy when the target is drawn at another scale. A map that fails
// writes nothing and leaves the target marked as drawn.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <algorithm>
#include <cstring>

#include "gpu/guest_memory.h"
#include "gpu/hash64.h"
#include "host/log.h"

namespace gpu {

namespace {

// Reads and late copies only look at targets the game used in the last frames.
constexpr uint64_t kRecentFrames = 8;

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
  desc.BindFlags = staging ? 0 : D3D11_BIND_RENDER_TARGET;
  Com<ID3D11Texture2D> texture;
  if (!CheckResult(device_->CreateTexture2D(&desc, nullptr, texture.Put()), "CreateTexture2D (read-back)"))
    texture.Reset();
  return texture;
}

Com<ID3D11Texture2D> D3D11Backend::ShrinkToGuestSize(Target& target) {
  Com<ID3D11Texture2D> shrunk = GuestSizeTexture(target.width, target.height, false);
  Com<ID3D11RenderTargetView> view;
  if (!shrunk || !CheckResult(device_->CreateRenderTargetView(shrunk.Get(), nullptr, view.Put()), "read-back view")) {
    shrunk.Reset();
    return shrunk;
  }
  const float constants[8] = {0, 0, 1, 1, 0, 1, 1, 1};  // no gamma table, alpha kept
  DrawBlit(view.Get(), {0, 0, float(target.width), float(target.height), 0, 1}, target.srv.Get(), constants);
  return shrunk;
}

Com<ID3D11Texture2D> D3D11Backend::CopyToReadback(Target& target) {
  Com<ID3D11Texture2D> staging = GuestSizeTexture(target.width, target.height, true);
  if (!staging) return staging;
  if (target.hostWidth == target.width && target.hostHeight == target.height) {
    context_->CopyResource(staging.Get(), target.texture.Get());
    return staging;
  }
  // A target at another scale is drawn down to the guest size first.
  Com<ID3D11Texture2D> shrunk = ShrinkToGuestSize(target);
  if (!shrunk) {
    staging.Reset();
    return staging;
  }
  context_->CopyResource(staging.Get(), shrunk.Get());
  return staging;
}

void D3D11Backend::ReadBack(uint32_t address, uint32_t size) {
  if (!initialised_ || size == 0) return;
  auto found = targets_.find(TargetKey(address, false));
  if (found == targets_.end() || !found->second.drawnSinceReadBack) return;
  Target& target = found->second;
  if (!RecentlyUsed(address) || !ReadBackFits(target.width, target.height, size, address)) return;
  const uint32_t pitch = RowPitch(target.width);
  // ReadBackFits allows a short last row; only what the allocation holds is written.
  uint8_t* guest = GuestWritableSpan(address, size);
  if (!guest) {
    Log(LogError, "d3d11: read-back to %08X (%u bytes) outside guest memory; refused", address, size);
    return;
  }
  Com<ID3D11Texture2D> staging = CopyToReadback(target);
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  if (!staging || !ReadStaging(staging.Get(), target.width, target.height, pixels, width, height)) {
    Log(LogError, "d3d11: read-back of %08X failed; guest memory unchanged", address);
    return;
  }
  for (uint32_t y = 0; y < height; ++y) {
    const uint64_t at = uint64_t(y) * pitch;
    if (at >= size) break;
    const uint64_t bytes = std::min<uint64_t>(uint64_t(width) * 4, size - at);
    std::memcpy(guest + at, &pixels[size_t(y) * width], size_t(bytes));
  }
  target.writtenBack = std::move(pixels);
  target.drawnSinceReadBack = 0;
  target.contentHash = Hash64(guest, target.byteSize <= size ? target.byteSize : size, HashSeed);
}

void D3D11Backend::Lock(uint32_t address, uint32_t size) {
  if (!TakeFinishedCopy(address, size)) ReadBack(address, size);
  StartCopy(address);
}

}  // namespace gpu
