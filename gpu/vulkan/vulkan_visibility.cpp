// The game's visibility tests: an occlusion query per counted draw from a
// ring of 8192, grouped by test, and the 16-byte guest report written once
// the timeline shows every query of the test finished. Nothing waits.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <cstring>

#include "host/log.h"
#include "kernel/guest_check.h"

namespace gpu {

void VulkanBackend::CreateQueryPool() {
  VkQueryPoolCreateInfo info = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_OCCLUSION;
  info.queryCount = vulkan::kQueryCount;
  if (vkCreateQueryPool(device_, &info, nullptr, &queryPool_) != VK_SUCCESS) {
    queryPool_ = VK_NULL_HANDLE;
    Log(LogError, "vulkan: no occlusion queries, visibility tests stay pending");
  }
}

void VulkanBackend::BeginVisibilityTest() { visibility_.Begin(); }

void VulkanBackend::EndVisibilityTest(uint32_t report) { visibility_.End(report); }

int32_t VulkanBackend::BeginOcclusionQuery(uint32_t countingEnabled) {
  if (!countingEnabled || !queryPool_) return -1;
  const uint32_t q = queriesBegun_ & (vulkan::kQueryCount - 1);
  uint64_t done = 0;
  if (vkGetSemaphoreCounterValue(device_, timeline_, &done) != VK_SUCCESS || done < queryTimeline_[q]) return -1;
  ++queriesBegun_;
  // Resets stay outside the rendering: the upload commands run first.
  vkCmdResetQueryPool(Slot().upload, queryPool_, q, 1);
  vkCmdBeginQuery(Slot().draw, queryPool_, q, preciseQueries_ ? VK_QUERY_CONTROL_PRECISE_BIT : 0);
  queryTimeline_[q] = timelineCounter_ + 1;
  return int32_t(q);
}

void VulkanBackend::EndOcclusionQuery(int32_t query) {
  if (query < 0) return;
  vkCmdEndQuery(Slot().draw, queryPool_, uint32_t(query));
  const Target* counted = boundColour_ ? boundColour_ : boundDepth_;
  double factor = 1.0;
  if (counted) factor = vulkan::HostPixelFactor(counted->hostWidth, counted->hostHeight, counted->width, counted->height);
  visibility_.Counted(uint32_t(query), float(factor));
}

void VulkanBackend::RetireVisibilityTests() {
  if (!timeline_) return;
  uint64_t done = 0;
  if (vkGetSemaphoreCounterValue(device_, timeline_, &done) != VK_SUCCESS) return;
  visibility_.Retire([&](uint32_t q) { return done >= queryTimeline_[q]; },
                     [&](uint32_t q, uint64_t& samples) {
                       return vkGetQueryPoolResults(device_, queryPool_, q, 1, 8, &samples, 8,
                                                    VK_QUERY_RESULT_64_BIT) == VK_SUCCESS;
                     },
                     [&](uint32_t report, uint32_t count) {
                       // The game polls the report: a wild address is skipped, never written.
                       if (!kernel::IsGuestRangeValid(report, 16)) return;
                       const uint32_t words[4] = {uint32_t(presentCount_), 0, count, 0};
                       std::memcpy(kernel::GuestBase + report, words, sizeof words);
                     });
}

}  // namespace gpu
