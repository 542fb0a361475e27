#pragma once
// What the output side's tests share: the log, the settings they change,
// guest surfaces, and an offscreen renderer with a window size of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/graphics_settings.h"
#include "gpu/d3d12/tests/guest_surfaces.h"
#include "host/log.h"
#include "host/tests/temp_folder.h"
#include "tests/support/log_text.h"

namespace gpu::test::output {

using gpu::D3D12Backend;

inline TempFolder& Folder() {
  static TempFolder folder("d3d12-output");
  return folder;
}

// With the verbose and warning lines the tests look for.
inline void OpenTestLog() {
  static const bool opened = (_putenv("XBE_VERBOSE=1"), OpenLog(Folder().path(), "d3d12-output", false), true);
  (void)opened;
}

inline bool OnTestLibrary() { return std::getenv("VARNIX_D3D12_TEST_LIBRARY") != nullptr; }

// Settings the tests change, put back after each.
struct Settings {
  Settings() { Reset(); }
  ~Settings() { Reset(); }
  static void Reset() {
    gpu::UpscalerMode = 0;
    gpu::UpscalePreset = 2;
    gpu::HdrEnabled = false;
    gpu::HdrBrightness = 200;
    gpu::ContextExtension = nullptr;
  }
};

using gpu::test::Surfaces;

constexpr uint32_t ColourFlags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;

inline gpu::DrawState StateFor(const gpu::SurfaceRef& colour, const gpu::SurfaceRef& depth = {}) {
  gpu::DrawState state;
  state.target = colour;
  state.depthSurface = depth;
  return state;
}

// An offscreen renderer with a window of the given size, its targets at
// the guest size unless an upscaler asks for another.
inline std::unique_ptr<D3D12Backend> Start(uint32_t windowWidth, uint32_t windowHeight, uint32_t guestWidth = 640,
                                    uint32_t guestHeight = 480) {
  OpenTestLog();
  auto backend = std::make_unique<D3D12Backend>();
  backend->StartWithoutWindow();
  backend->SetShaderCacheFolder(Folder().path() / "cache");
  backend->SetAsyncShaders(0);
  backend->SetWindowSize(windowWidth, windowHeight);
  EXPECT_TRUE(backend->Init(guestWidth, guestHeight));
  backend->SetRenderScale(1.0f);
  return backend;
}

}  // namespace gpu::test::output
