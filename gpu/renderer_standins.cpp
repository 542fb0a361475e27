// Stand-ins for the renderers not built yet: each constructs, and its Init
// answers "cannot start", so the render thread's fall-back order runs past it.
// A renderer's own folder replaces its line here when it lands.
#include "gpu/null_backend.h"
#include "gpu/renderers.h"

namespace gpu {

namespace {
struct UnavailableBackend final : NullBackend {
  UnavailableBackend() : NullBackend(false) {}
};
}  // namespace

std::unique_ptr<Backend> MakeD3D11Backend() { return std::make_unique<UnavailableBackend>(); }

}  // namespace gpu
