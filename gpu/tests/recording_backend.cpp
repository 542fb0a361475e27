/*
 * Operations are turned into a Call and handed to Add, which counts them and, with recording on,
 * stamps the calling thread and appends them under the mutex. Calls and Ops hand out copies, so a
 * test can look at the list while another thread still adds to it. The public members script the
 * answers and must be set before the call they steer.
 */
#include "gpu/tests/recording_backend.h"

#include <chrono>
#include <stdexcept>

namespace gpu::test {

RecordingBackend::~RecordingBackend() {
  // The flag belongs to the test and has to outlive this object.
  if (destroyed) destroyed->store(true);
}

void RecordingBackend::Add(Call call) {
  // Counted before the check, so Count also works with recording off.
  count_.fetch_add(1, std::memory_order_relaxed);
  if (!record_) return;
  call.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<Call> RecordingBackend::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingBackend::Ops() {
  std::vector<std::string> ops;
  for (const Call& call : Calls()) ops.push_back(call.op);
  return ops;
}

bool RecordingBackend::Init(uint32_t width, uint32_t height) {
  Add({"Init", width, height});
  // Thrown after Add, so a failed Init still shows in the list.
  if (throwInInit) throw std::runtime_error("scripted failure");
  return initResult;
}

void RecordingBackend::Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags,
                             uint32_t color, float z, uint32_t stencil) {
  if (inspect) inspect(state);
  Call call{"Clear", count, flags, color, stencil, z};
  // Without rects the data stays empty, whatever count says.
  if (rects) call.data.assign(reinterpret_cast<const uint8_t*>(rects), reinterpret_cast<const uint8_t*>(rects + count));
  Add(std::move(call));
}

void RecordingBackend::Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                            const uint16_t* indices) {
  if (inspect) inspect(state);
  // The fourth number tells whether indices came along: 1 with, 0 without.
  Call call{"Draw", primitive, start, count, indices ? 1u : 0u};
  if (indices && record_)
    call.data.assign(reinterpret_cast<const uint8_t*>(indices), reinterpret_cast<const uint8_t*>(indices + count));
  Add(std::move(call));
}

void RecordingBackend::CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count,
                                 uint32_t rects, uint32_t points, float scaleX, float scaleY) {
  Call call{"CopyRects", count, rects, points, 0, scaleX, scaleY};
  call.first = source;
  call.second = destination;
  Add(std::move(call));
}

void RecordingBackend::Present(const SurfaceRef& surface) {
  // Raised before the wait, so a test can see that Present has arrived. The call itself is listed
  // only once the hold ends.
  inPresent.store(true);
  while (holdPresent.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Call call{"Present"};
  call.first = surface;
  Add(std::move(call));
  inPresent.store(false);
}

void RecordingBackend::ReadBack(uint32_t address, uint32_t size) { Add({"ReadBack", address, size}); }
void RecordingBackend::Lock(uint32_t address, uint32_t size) { Add({"Lock", address, size}); }

bool RecordingBackend::TakeFinishedCopy(uint32_t address, uint32_t size) {
  Add({"TakeFinishedCopy", address, size});
  return finishedCopy;
}

void RecordingBackend::StartCopy(uint32_t address) { Add({"StartCopy", address}); }
void RecordingBackend::WaitIdle() { Add({"WaitIdle"}); }

void RecordingBackend::SetGammaRamp(const uint8_t* ramp) {
  Call call{"SetGammaRamp"};
  // Reads exactly 768 bytes, so ramp must point to that many.
  call.data.assign(ramp, ramp + 768);
  Add(std::move(call));
}

void RecordingBackend::BeginVisibilityTest() { Add({"BeginVisibilityTest"}); }
void RecordingBackend::EndVisibilityTest(uint32_t report) { Add({"EndVisibilityTest", report}); }
void RecordingBackend::WaitFrameSlot(uint32_t frame) { Add({"WaitFrameSlot", frame}); }

}  // namespace gpu::test
