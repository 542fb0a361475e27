#pragma once
// A renderer for tests and benchmarks: records every operation it receives
// (on whichever thread) and answers Init, TakeFinishedCopy and IsDeviceLost
// as scripted. Present can be held, to stand for a renderer that is stuck.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/backend.h"

namespace gpu::test {

struct Call {
  std::string op;
  uint32_t a = 0, b = 0, c = 0, d = 0;
  float e = 0, f = 0;
  SurfaceRef first, second;
  std::vector<uint8_t> data;  // rectangles, indices or the gamma ramp
  std::thread::id thread;
};

class RecordingBackend : public Backend {
 public:
  explicit RecordingBackend(bool record = true) : record_(record) {}
  ~RecordingBackend() override;

  bool initResult = true;
  bool throwInInit = false;
  std::atomic<bool> deviceLost{false};
  bool finishedCopy = false;
  std::atomic<bool> holdPresent{false};
  std::atomic<bool> inPresent{false};
  // Sees the draw state of every Clear and Draw.
  std::function<void(const DrawState&)> inspect;
  // Set to true by the destructor, when given.
  std::atomic<bool>* destroyed = nullptr;

  std::vector<Call> Calls();
  std::vector<std::string> Ops();
  uint64_t Count() const { return count_.load(); }

  bool Init(uint32_t width, uint32_t height) override;
  void Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color, float z,
             uint32_t stencil) override;
  void Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
            const uint16_t* indices) override;
  void CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                 uint32_t points, float scaleX, float scaleY) override;
  void Present(const SurfaceRef& surface) override;
  void ReadBack(uint32_t address, uint32_t size) override;
  void Lock(uint32_t address, uint32_t size) override;
  bool TakeFinishedCopy(uint32_t address, uint32_t size) override;
  void StartCopy(uint32_t address) override;
  void WaitIdle() override;
  void SetGammaRamp(const uint8_t* ramp) override;
  void BeginVisibilityTest() override;
  void EndVisibilityTest(uint32_t report) override;
  void WaitFrameSlot(uint32_t frame) override;
  bool IsDeviceLost() override { return deviceLost.load(); }

 private:
  void Add(Call call);
  bool record_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::atomic<uint64_t> count_{0};
};

}  // namespace gpu::test
