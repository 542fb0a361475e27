// The game's visibility tests: an occlusion query around each draw made
// while the guest counts pixels, grouped by test, and the 16-byte guest
// report written once every query of the test has finished, without waiting.
// A query slot is handed out again only after the tests that read it are
// written; a draw that gets no query counts its whole target as visible.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <cstring>

#include "gpu/guest_memory.h"
#include "gpu/copy_rules.h"
#include "host/log.h"
#include "kernel/guest_check.h"

namespace gpu {

namespace {

CountedLog missedLog;
CountedLog wildReportLog;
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
  if (!countingEnabled || !initialised_) return d3d11::kNoQuery;
  // A slot no test waits for; else the finished tests let theirs go, else the pool grows.
  uint32_t slot = visibility_.TakeQuery(false);
  if (slot == d3d11::kNoQuery) {
    RetireVisibilityTests();
    slot = visibility_.TakeQuery(true);
  }
  if (slot != d3d11::kNoQuery) {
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
  return d3d11::kNoQuery;
}

void D3D11Backend::EndOcclusionQuery(uint32_t slot, const TargetRecord* counted) {
  const bool missed = missedDraw_;
  missedDraw_ = false;
  if (slot == d3d11::kNoQuery) {
    if (missed) visibility_.Missed(counted ? counted->width * counted->height : guestWidth_ * guestHeight_);
    return;
  }
  context_->End(occlusionQueries_[slot].Get());
  const double scale =
      counted ? vulkan::HostPixelFactor(counted->hostWidth, counted->hostHeight, counted->width, counted->height) : 1.0;
  visibility_.Counted(slot, float(scale));
}

void D3D11Backend::RetireVisibilityTests() {
  if (!initialised_) return;
  visibility_.Retire(
      [&](uint32_t slot, uint64_t& samples) {
        // Without flushing: a result not ready leaves this test and the later ones for the next call.
        return slot < occlusionQueries_.size() && occlusionQueries_[slot] &&
               context_->GetData(occlusionQueries_[slot].Get(), &samples, sizeof samples,
                                 D3D11_ASYNC_GETDATA_DONOTFLUSH) == S_OK;
      },
      [&](uint32_t report, uint32_t count, bool missed) {
        if (missed)
          GPU_COUNTED_LOG(missedLog, LogInfo,
                          "d3d11: the visibility report at %08X counts draws without a query as fully visible (%u)",
                          report, count);
        // The game polls the report: a wild address is skipped, never written.
        if (!kernel::IsGuestRangeValid(report, 16)) {
          GPU_COUNTED_LOG(wildReportLog, LogError, "d3d11: a visibility report at %08X lies outside guest memory; %s",
                          report, "not written");
          return;
        }
        const uint32_t words[4] = {uint32_t(presentCount_), 0, count, 0};
        std::memcpy(kernel::GuestBase + report, words, sizeof words);
      });
}

}  // namespace gpu
