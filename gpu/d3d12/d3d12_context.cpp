// The context slots an extension object works through, on the backend's
// own state, and the capture dumps of the output side's textures.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cstdio>

#include "gpu/frame_capture.h"

namespace gpu {

// Gives callers that hold only base target records, raw resources or state pointers a way into the
// backend's own operations, and writes textures out as bitmaps during a capture. The thin methods
// cast or check their argument and forward it. The dumps read pixels back through
// ReadTargetPixels, then hand them to WriteBmp. Resource states are tracked by the caller's
// variable, so each path that may change one has to keep that variable current; here a null
// pointer means no transition is made.
void D3D12Backend::Transition(ID3D12Resource* resource, uint32_t* tracked, uint32_t state) {
  if (tracked) Transition(resource, *tracked, state);
}

// Moves the reference into the current slot's list, which keeps the object alive after the caller
// lets go. The caller's pointer ends up null; an empty one adds nothing.
void D3D12Backend::DeferRelease(ComRef<IUnknown>& object) {
  if (object) Slot().deferred.push_back(std::move(object));
  object = nullptr;
}

D3D12_CPU_DESCRIPTOR_HANDLE D3D12Backend::CpuDescriptor(const gpu::TargetRecord& target) {
  return RenderTargetView(static_cast<const TargetRecord&>(target).viewIndex);
}

// The cast selects the overload for the backend's own record; without it this method would call
// itself forever. The record must therefore be one this backend made.
ID3D12Resource* D3D12Backend::CopyTarget(gpu::TargetRecord& target) {
  return CopyTarget(static_cast<TargetRecord&>(target));
}

void D3D12Backend::DrawTexturedQuad(ID3D12Resource* texture, uint32_t viewFormat, const float uv[4],
                                    const BlitOptions& options) {
  // Into the bound colour target, over all of it.
  TargetRecord* target = boundColour_;
  if (!texture || !target) return;
  const D3D12_VIEWPORT viewport = {0, 0, float(target->hostWidth), float(target->hostHeight), 0, 1};
  const D3D12_RECT scissor = {0, 0, LONG(target->hostWidth), LONG(target->hostHeight)};
  // ComposeBlit receives only a view of the target, not its tracked state, so the transition has
  // to happen here.
  Transition(target->resource.Get(), target->state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  ComposeBlit(texture, viewFormat, RenderTargetView(target->viewIndex), viewport, scissor, uv, options);
  boundColour_ = target;  // the quad leaves the target bound
}

void D3D12Backend::DumpTexture(gpu::TargetRecord& base, const char* name, float colourScale) {
  if (!out_.capture.file || base.isDepth) return;
  TargetRecord& target = static_cast<TargetRecord&>(base);
  std::vector<uint32_t> pixels;
  if (!ReadTargetPixels(target, pixels)) return;
  // At the guest size: the nearest host pixel of each guest pixel, with its
  // colours scaled back.
  std::vector<uint8_t> bytes(size_t(target.width) * target.height * 4);
  for (uint32_t y = 0; y < target.height; ++y) {
    for (uint32_t x = 0; x < target.width; ++x) {
      // Rounds down: with 640 guest and 960 host pixels, x 3 reads host pixel 4. The 64-bit
      // product cannot overflow, and x below the width keeps hx inside the row.
      const uint32_t hx = uint32_t(uint64_t(x) * target.hostWidth / target.width);
      const uint32_t hy = uint32_t(uint64_t(y) * target.hostHeight / target.height);
      const uint32_t p = pixels[size_t(hy) * target.hostWidth + hx];
      uint8_t* to = &bytes[(size_t(y) * target.width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // A stored 200 at scale 2 would be 400, so it is held at 255 rather than wrapping in the
        // byte.
        const float v = float((p >> (8 * c)) & 0xFF) * colourScale;
        to[c] = uint8_t(v > 255.0f ? 255.0f : v);
      }
      to[3] = uint8_t(p >> 24);
    }
  }
  char file[96];
  std::snprintf(file, sizeof file, "%04u_%s_%08X", out_.capture.events, name, target.dataAddress);
  WriteBmp(out_.capture, file, bytes.data(), target.width, target.height);
}

void D3D12Backend::DumpOutputTexture(OutputTexture& texture, const char* name, uint32_t width, uint32_t height) {
  if (!out_.capture.folder.empty() && texture.resource) {
    // A temporary record lets ReadTargetPixels work on a texture that is not a guest target. Width
    // and height are taken as the row layout of the pixels, so they must match the texture.
    TargetRecord record;
    record.resource = texture.resource;
    record.state = texture.state;
    record.hostWidth = width;
    record.hostHeight = height;
    std::vector<uint32_t> pixels;
    if (ReadTargetPixels(record, pixels))
      WriteBmp(out_.capture, name, reinterpret_cast<const uint8_t*>(pixels.data()), width, height);
    // The read may move the resource to another state, so the record's state is copied back even
    // when the read fails.
    texture.state = record.state;
  }
}

void D3D12Backend::GuestSize(uint32_t* width, uint32_t* height) {
  if (width) *width = guestWidth_;
  if (height) *height = guestHeight_;
}

}  // namespace gpu
