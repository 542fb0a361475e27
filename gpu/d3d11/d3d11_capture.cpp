// The renderer's records in a frame capture: each target as the draws leave
// it, the final picture and the textures the draws sampled, each drawn at its
// guest size into a B8G8R8A8 image, read back and written as a BMP. Only
// while a capture is open; every dump waits for the GPU.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <cstdio>

#include "host/log.h"
#include "host/thread_dump.h"
#include "kernel/memory.h"

namespace gpu {

void D3D11Backend::DumpTarget(ID3D11ShaderResourceView* source, uint32_t width, uint32_t height, float colourScale,
                              const char* name) {
  if (!source || width == 0 || height == 0) return;
  Com<ID3D11Texture2D> picture = DrawToGuestSize(source, width, height, colourScale, nullptr);
  std::vector<uint32_t> pixels;
  if (picture && MapReadback(picture.Get(), width, height, pixels))
    WriteBmp(capture_, name, reinterpret_cast<const uint8_t*>(pixels.data()), width, height);
}

bool D3D11Backend::GuestSizePixels(const SurfaceRef& surface, bool depth, std::vector<uint32_t>& pixels) {
  Target* target = FindTarget(surface, depth);
  if (!target) return false;
  // The newest depth may lie in the smaller part target and not yet in its owner. It is drawn back
  // first, or the pixels read here would miss the latest draws.
  if (target == depthRegion_.owner) WriteBackDepthRegion();
  Com<ID3D11Texture2D> picture = DrawToGuestSize(target->srv.Get(), target->width, target->height, 1.0f, nullptr);
  return picture && MapReadback(picture.Get(), target->width, target->height, pixels);
}

// Dumps a target when drawing moves away from it. lastDumped_ is the address in use now, not one
// already written. For draws to A, A and then B, the first call remembers A, the second returns
// early, and the third writes A and remembers B. A zero header gives address 0, which writes out
// whatever is still pending.
void D3D11Backend::DumpBoundTargets(uint32_t header, uint32_t data) {
  const uint32_t address = header ? kernel::PhysicalToVirtual(data) : 0;
  if (address == lastDumped_) return;
  if (lastDumped_ != 0) {
    char name[32];
    for (uint8_t depth = 0; depth < 2; ++depth) {
      // A colour and a depth target can share one address under separate keys, so both are looked
      // up. The file number is the one the next event will take, as events is not advanced here.
      auto found = targets_.find(TargetKey(lastDumped_, depth));
      if (found == targets_.end()) continue;
      std::snprintf(name, sizeof name, depth ? "%04u_%08X_z" : "%04u_%08X", capture_.events, lastDumped_);
      DumpTarget(found->second.srv.Get(), found->second.width, found->second.height, 1.0f, name);
    }
  }
  lastDumped_ = address;
}

void D3D11Backend::CaptureClear(const DrawState& state, uint32_t flags, uint32_t colour, float z) {
  if (!capture_.file) return;
  DumpBoundTargets(state.target.header, state.target.data);
  std::fprintf(capture_.file, "%04u clear rt %08X ds %08X flags %X color %08X z %.3f\n", capture_.events++,
               state.target.data, state.depthSurface.data, flags, colour, double(z));
}

void D3D11Backend::LogTextures(const DrawState& state, const StageTextures& stages) {
  for (uint32_t i = 0; i < 4; ++i) {
    texturedumper::TextureDesc desc;
    if (!state.textures[i] || !DescribeGuestTexture(state.textures[i], desc)) continue;
    const bool depth = FindTextureFormat(desc.format).depth != 0;
    const bool target = targets_.count(TargetKey(desc.data, depth, desc.width, desc.height, guestWidth_, guestHeight_));
    LogCaptureTexture(capture_, i, desc, target, stages.views[i] != nullptr);
  }
}

void D3D11Backend::ListCaptureTexture(ID3D11ShaderResourceView* view, uint32_t address, uint32_t width,
                                      uint32_t height) {
  if (!capture_.file || !view) return;
  // The address alone decides: a second view at the same address is left out even when its size
  // differs.
  for (const CaptureTexture& known : captureTextures_)
    if (known.address == address) return;  // written once a capture
  CaptureTexture listed;
  // The list outlives this draw, since the textures are drawn only at present, so it takes a
  // reference of its own.
  view->AddRef();
  *listed.view.Put() = view;
  listed.address = address;
  listed.width = width;
  listed.height = height;
  captureTextures_.push_back(std::move(listed));
}

// A capture spans one frame: it opens at the end of one present and closes at the next. Closing
// comes last, because the dumps before it still need the open capture.
void D3D11Backend::CaptureAtPresent(const SurfaceRef& surface) {
  if (capture_.file) {
    DumpBoundTargets(0, 0);
    if (Target* front = FindTarget(surface, false))
      DumpTarget(front->srv.Get(), front->width, front->height, 1.0f, "final");
    for (const CaptureTexture& listed : captureTextures_) {
      char name[32];
      std::snprintf(name, sizeof name, "tex_%08X", listed.address);
      DumpTarget(listed.view.Get(), listed.width, listed.height, 1.0f, name);
    }
    captureTextures_.clear();
    CloseCapture(capture_);
    lastDumped_ = 0;
    Log(LogInfo, "d3d11: frame captured to %s", capture_.folder.string().c_str());
    return;
  }
  // Reached only with no capture open, so a request made during one waits for the following
  // present. The exchange takes the request before CaptureEnabled is asked, so a request made
  // while captures are disabled is dropped.
  if (FrameCaptureRequested.exchange(false) && CaptureEnabled()) BeginFrameCapture(capture_);
}

}  // namespace gpu
