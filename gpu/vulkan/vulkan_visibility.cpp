// The game's visibility tests: an occlusion query per counted draw, grouped
// by test, and the 16-byte guest report written once the timeline shows
// every query of the test finished. Nothing waits. The ledger keeps the
// rules; a slot is begun again only once its last query has finished, since
// its reset runs ahead of the frame's draws.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {

namespace {

CountedLog noQueryLog;

}  // namespace

VkQueryPool VulkanBackend::QueryPoolFor(uint32_t slot) {
  const size_t chunk = slot / QueryPoolStart;
  if (chunk < queryPools_.size() && queryPools_[chunk]) return queryPools_[chunk];
  VkQueryPoolCreateInfo info = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_OCCLUSION;
  info.queryCount = QueryPoolStart;
  VkQueryPool pool = VK_NULL_HANDLE;
  if (vkCreateQueryPool(device_, &info, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
  if (queryPools_.size() <= chunk) queryPools_.resize(chunk + 1, VK_NULL_HANDLE);
  queryPools_[chunk] = pool;
  if (queryTimeline_.size() < (chunk + 1) * QueryPoolStart) queryTimeline_.resize((chunk + 1) * QueryPoolStart, 0);
  return pool;
}

void VulkanBackend::BeginVisibilityTest() { visibility_.Begin(); }

void VulkanBackend::EndVisibilityTest(uint32_t report) { visibility_.End(report); }

uint32_t VulkanBackend::CountedTargetPixels() const {
  const Target* counted = boundColour_ ? boundColour_ : boundDepth_;
  return counted ? counted->width * counted->height : guestWidth_ * guestHeight_;
}

int32_t VulkanBackend::BeginOcclusionQuery(uint32_t countingEnabled) {
  if (!countingEnabled) return -1;
  uint64_t done = 0;
  if (vkGetSemaphoreCounterValue(device_, timeline_, &done) != VK_SUCCESS) done = 0;
  auto finished = [&](uint32_t q) { return q >= queryTimeline_.size() || done >= queryTimeline_[q]; };
  // A slot no test waits for; else the finished tests let theirs go, else the pool grows.
  uint32_t slot = visibility_.TakeQuery(false, finished);
  if (slot == NoQuery) {
    RetireVisibilityTests();
    slot = visibility_.TakeQuery(true, finished);
  }
  const VkQueryPool pool = slot == NoQuery ? VK_NULL_HANDLE : QueryPoolFor(slot);
  if (!pool) {
    GPU_COUNTED_LOG(noQueryLog, LogInfo, "vulkan: no occlusion query, the visibility test counts %s",
                    "the draw's whole target as visible");
    visibility_.Missed(CountedTargetPixels());
    return -1;
  }
  const uint32_t index = slot % QueryPoolStart;
  // Resets stay outside the rendering: the upload commands run first.
  vkCmdResetQueryPool(Slot().upload, pool, index, 1);
  vkCmdBeginQuery(Slot().draw, pool, index, preciseQueries_ ? VK_QUERY_CONTROL_PRECISE_BIT : 0);
  queryTimeline_[slot] = timelineCounter_ + 1;
  return int32_t(slot);
}

void VulkanBackend::EndOcclusionQuery(int32_t query) {
  if (query < 0) return;
  vkCmdEndQuery(Slot().draw, queryPools_[uint32_t(query) / QueryPoolStart], uint32_t(query) % QueryPoolStart);
  const Target* counted = boundColour_ ? boundColour_ : boundDepth_;
  double factor = 1.0;
  if (counted) factor = vulkan::HostPixelFactor(counted->hostWidth, counted->hostHeight, counted->width, counted->height);
  visibility_.Counted(uint32_t(query), float(factor), CountedTargetPixels());
}

void VulkanBackend::RetireVisibilityTests() {
  if (!timeline_) return;
  auto write = [&](uint32_t report, uint32_t count, bool missed) {
    WriteVisibilityReport("vulkan", report, uint32_t(presentCount_), count, missed);
  };
  // A lost device finishes no query: the game would poll its reports for ever.
  if (lost_.load()) return visibility_.RetireLost(write);
  uint64_t done = 0;
  if (vkGetSemaphoreCounterValue(device_, timeline_, &done) != VK_SUCCESS) return;
  visibility_.Retire(
      [&](uint32_t q, uint64_t& samples) {
        return q < queryTimeline_.size() && done >= queryTimeline_[q] &&
               vkGetQueryPoolResults(device_, queryPools_[q / QueryPoolStart], q % QueryPoolStart, 1, 8, &samples, 8,
                                     VK_QUERY_RESULT_64_BIT) == VK_SUCCESS;
      },
      write);
}

}  // namespace gpu
