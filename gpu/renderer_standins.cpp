// Stand-ins for the renderers not built yet: each constructs, and its Init
// answers "cannot start", so the render thread's fall-back order runs past it.
// A renderer's own folder replaces its line here when it lands.
#include "gpu/renderers.h"

namespace gpu {

namespace {
class UnavailableBackend final : public Backend {
 public:
  bool Init(uint32_t, uint32_t) override { return false; }
  void Clear(const DrawState&, uint32_t, const Rect*, uint32_t, uint32_t, float, uint32_t) override {}
  void Draw(const DrawState&, uint32_t, uint32_t, uint32_t, const uint16_t*) override {}
  void CopyRects(const SurfaceRef&, const SurfaceRef&, uint32_t, uint32_t, uint32_t, float, float) override {}
  void Present(const SurfaceRef&) override {}
  void ReadBack(uint32_t, uint32_t) override {}
  void Lock(uint32_t, uint32_t) override {}
  void WaitIdle() override {}
  void SetGammaRamp(const uint8_t*) override {}
};
}  // namespace

std::unique_ptr<Backend> MakeD3D11Backend() { return std::make_unique<UnavailableBackend>(); }
std::unique_ptr<Backend> MakeD3D12Backend() { return std::make_unique<UnavailableBackend>(); }

}  // namespace gpu
