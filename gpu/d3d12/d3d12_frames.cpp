// The gamma ramp's copy, and the read-back of a target's or the picture's
// pixels that the tests and the "readback" test switch use.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/perf_stats.h"
#include "host/display_modes.h"
#include "host/log.h"

namespace gpu {

namespace {

// Direct3D 12 wants each row of a buffer copy to start on a multiple of 256 bytes. A width of 100
// gives 400 bytes, rounded up to 512, while a width of 64 gives exactly 256 and stays as it is.
uint32_t RowBytes(uint32_t width) { return (width * 4 + 255) & ~255u; }

// Records the copy of a B8G8R8A8 texture into a read-back buffer with 256-byte rows.
void CopyToBuffer(ID3D12GraphicsCommandList* list, ID3D12Resource* texture, ID3D12Resource* buffer, uint32_t width,
                  uint32_t height) {
  D3D12_TEXTURE_COPY_LOCATION from = {};
  from.pResource = texture;
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  D3D12_TEXTURE_COPY_LOCATION to = {};
  to.pResource = buffer;
  to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  to.PlacedFootprint.Footprint = {texture->GetDesc().Format, width, height, 1, RowBytes(width)};
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
}

// The copy into the buffer must have finished on the GPU before this is called. The padding at the
// end of each row is dropped, so the pixels come out tightly packed. When the map fails the vector
// is left untouched.
bool ReadBuffer(ID3D12Resource* buffer, uint32_t width, uint32_t height, std::vector<uint32_t>& pixels) {
  void* mapped = nullptr;
  const D3D12_RANGE all = {0, size_t(RowBytes(width)) * height};
  if (FAILED(buffer->Map(0, &all, &mapped))) return false;
  pixels.resize(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(&pixels[size_t(y) * width], static_cast<uint8_t*>(mapped) + size_t(y) * RowBytes(width), width * 4);
  // An empty range tells the driver that the CPU wrote nothing.
  const D3D12_RANGE none = {0, 0};
  buffer->Unmap(0, &none);
  return true;
}

}  // namespace

// A null ramp keeps the current table.
void D3D12Backend::SetGammaRamp(const uint8_t* ramp) {
  if (ramp) std::memcpy(ramp_, ramp, sizeof ramp_);
}

// Only records the copy on the open command list; PresentedPixels waits and reads it later. The
// back buffer is left as a copy source, with the caller's tracked state updated for the next
// transition.
bool D3D12Backend::CopyPresented(ID3D12Resource* buffer, uint32_t& state) {
  if (!presentCopy_ || presentWidth_ != windowWidth_ || presentHeight_ != windowHeight_) {
    // Earlier frames may still be copying into the old buffer, so the slot keeps a reference to
    // it.
    if (presentCopy_) Slot().deferred.push_back(presentCopy_);
    presentCopy_ = CreateBuffer(D3D12_HEAP_TYPE_READBACK, uint64_t(RowBytes(windowWidth_)) * windowHeight_,
                                D3D12_RESOURCE_STATE_COPY_DEST);
    // The sizes are stored only once the buffer exists, and a null buffer makes the next call try
    // again.
    if (!presentCopy_) return false;
    presentWidth_ = windowWidth_;
    presentHeight_ = windowHeight_;
  }
  Transition(buffer, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  CopyToBuffer(list_.Get(), buffer, presentCopy_.Get(), presentWidth_, presentHeight_);
  return true;
}

bool D3D12Backend::PresentedPixels(std::vector<uint32_t>& pixels, uint32_t& width, uint32_t& height) {
  if (!presentCopy_) return false;
  // The size comes from the copy itself, since the window may have been resized after it was
  // recorded.
  WaitFenceValue(lastFence_);
  width = presentWidth_;
  height = presentHeight_;
  return ReadBuffer(presentCopy_.Get(), width, height, pixels);
}

bool D3D12Backend::ReadTargetPixels(TargetRecord& record, std::vector<uint32_t>& pixels) {
  // Depth targets are refused because the copy and the row size assume four-byte colour pixels.
  if (!initialised_ || record.isDepth) return false;
  ComRef<ID3D12Resource> buffer =
      CreateBuffer(D3D12_HEAP_TYPE_READBACK, uint64_t(RowBytes(record.hostWidth)) * record.hostHeight,
                   D3D12_RESOURCE_STATE_COPY_DEST);
  if (!buffer) return false;
  Transition(record.resource.Get(), record.state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  CopyToBuffer(list_.Get(), record.resource.Get(), buffer.Get(), record.hostWidth, record.hostHeight);
  // Until now the copy is only recorded, so the submit has to come before the buffer is mapped.
  Submit(true);
  return ReadBuffer(buffer.Get(), record.hostWidth, record.hostHeight, pixels);
}

}  // namespace gpu
