// The game's visibility tests: an occlusion query around each draw made
// while the guest counts pixels, grouped by test, and the 16-byte guest
// report written once every query of the test has finished, without waiting.
// The ledger keeps the rules; a lost device has its queued reports written at
// once, each draw counting its whole target.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include "gpu/guest_memory.h"
#include "gpu/copy_rules.h"
#include "host/log.h"

namespace gpu {

namespace {

CountedLog noQueryLog;

}  // namespace

bool D3D11Backend::RefuseQueries = false;

bool D3D11Backend::MakeQuery(D3D11_QUERY kind, Com<ID3D11Query>& query) {
  if (RefuseQueries) {
    query.Reset();
    return false;
  }
  const D3D11_QUERY_DESC desc = {kind, 0};
  return SUCCEEDED(device_->CreateQuery(&desc, query.Put()));
}

void D3D11Backend::BeginVisibilityTest() { visibility_.Begin(); }

void D3D11Backend::EndVisibilityTest(uint32_t report) { visibility_.End(report); }

uint32_t D3D11Backend::BeginOcclusionQuery(uint32_t countingEnabled) {
  missedDraw_ = false;
  if (!countingEnabled || !initialised_) return NoQuery;
  // A slot no test waits for; else the finished tests let theirs go, else the pool grows.
  uint32_t slot = visibility_.TakeQuery(false);
  if (slot == NoQuery) {
    RetireVisibilityTests();
    slot = visibility_.TakeQuery(true);
  }
  if (slot != NoQuery) {
    if (occlusionQueries_.size() < visibility_.PoolSize()) occlusionQueries_.resize(visibility_.PoolSize());
    Com<ID3D11Query>& query = occlusionQueries_[slot];
    if (query || MakeQuery(D3D11_QUERY_OCCLUSION, query)) {
      context_->Begin(query.Get());
      return slot;
    }
    GPU_COUNTED_LOG(noQueryLog, LogInfo, "d3d11: no occlusion queries, visibility tests count %s",
                    "their draws' whole targets as visible");
  }
  missedDraw_ = true;
  return NoQuery;
}

void D3D11Backend::EndOcclusionQuery(uint32_t slot, const TargetRecord* counted) {
  const bool missed = missedDraw_;
  missedDraw_ = false;
  const uint32_t targetPixels = counted ? counted->width * counted->height : guestWidth_ * guestHeight_;
  if (slot == NoQuery) {
    if (missed) visibility_.Missed(targetPixels);
    return;
  }
  context_->End(occlusionQueries_[slot].Get());
  const double scale =
      counted ? vulkan::HostPixelFactor(counted->hostWidth, counted->hostHeight, counted->width, counted->height) : 1.0;
  visibility_.Counted(slot, float(scale), targetPixels);
}

void D3D11Backend::RetireVisibilityTests() {
  if (!initialised_) return;
  auto write = [&](uint32_t report, uint32_t count, bool missed) {
    WriteVisibilityReport("d3d11", report, uint32_t(presentCount_), count, missed);
  };
  // A lost device finishes no query: the game would poll its reports for ever.
  if (IsDeviceLost()) return visibility_.RetireLost(write);
  visibility_.Retire(
      [&](uint32_t slot, uint64_t& samples) {
        // Without flushing: a result not ready leaves this test and the later ones for the next call.
        return slot < occlusionQueries_.size() && occlusionQueries_[slot] &&
               context_->GetData(occlusionQueries_[slot].Get(), &samples, sizeof samples,
                                 D3D11_ASYNC_GETDATA_DONOTFLUSH) == S_OK;
      },
      write);
}

}  // namespace gpu
