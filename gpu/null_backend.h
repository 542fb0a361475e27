#pragma once
// A renderer that draws nothing: what runs where no real renderer can.
#include "gpu/backend.h"

namespace gpu {

class NullBackend : public Backend {
 public:
  // starts: what Init answers.
  explicit NullBackend(bool starts = true) : starts_(starts) {}
  bool Init(uint32_t, uint32_t) override { return starts_; }
  void Clear(const DrawState&, uint32_t, const Rect*, uint32_t, uint32_t, float, uint32_t) override {}
  void Draw(const DrawState&, uint32_t, uint32_t, uint32_t, const uint16_t*) override {}
  void CopyRects(const SurfaceRef&, const SurfaceRef&, uint32_t, uint32_t, uint32_t, float, float) override {}
  void Present(const SurfaceRef&) override {}
  void ReadBack(uint32_t, uint32_t) override {}
  void Lock(uint32_t, uint32_t) override {}
  void WaitIdle() override {}
  void SetGammaRamp(const uint8_t*) override {}

 private:
  bool starts_;
};

}  // namespace gpu
