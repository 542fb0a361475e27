// Query indices, visibility tests and their reports' counts.
#include "gpu/d3d12/occlusion_queries.h"

#include <cmath>

namespace gpu::d3d12 {

float QueryFactor(uint32_t hostWidth, uint32_t hostHeight, uint32_t guestWidth, uint32_t guestHeight,
                  uint32_t samples) {
  if (!guestWidth || !guestHeight) return 1.0f;
  // A 2560x1440 host target for a 1280x720 guest one with 4 samples gives 4 * 4 = 16 host samples
  // per guest pixel. A sample count of 0 counts as 1.
  const double factor = double(hostWidth) * hostHeight / (double(guestWidth) * guestHeight) * (samples ? samples : 1);
  return factor > 0 ? float(factor) : 1.0f;
}

uint32_t VisiblePixels(const std::vector<uint64_t>& samples, const std::vector<float>& factors,
                       uint64_t uncountedPixels) {
  double sum = 0.0;
  for (size_t i = 0; i < samples.size() && i < factors.size(); ++i)
    sum += double(samples[i]) / (factors[i] > 0 ? double(factors[i]) : 1.0);
  // Rounded once, after summing, so fractions of several queries add up: two queries of 8 samples
  // at factor 16 give 0.5 + 0.5 = 1 pixel.
  const double total = std::round(sum) + double(uncountedPixels);
  // Compared before the cast, because converting a double beyond the 32-bit range is undefined.
  return total >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(total);
}

VisibilityTests::VisibilityTests() : holds_(QueryCount, 0) {}

uint32_t VisibilityTests::NextIndex() const {
  // The mask needs QueryCount to be a power of two; a count of 8193 gives index 1.
  const uint32_t index = uint32_t(next_ & (QueryCount - 1));
  return holds_[index] ? NoQuery : index;
}

void VisibilityTests::Counted(uint32_t index, float factor) {
  // Only a query really issued advances the ring; after NoQuery the same index is tried again
  // until its holds are gone.
  ++next_;
  ++holds_[index % QueryCount];
  open_.push_back({index % QueryCount, factor});
}

void VisibilityTests::Begin() {
  // Drops the open list's holds only; queued tests keep those End took for them.
  Release(open_);
  open_.clear();
  uncounted_ = 0;
}

void VisibilityTests::End(uint32_t report, uint64_t fence) {
  // The queued copy takes a hold of its own, so a later Begin cannot free an index whose result is
  // still unread.
  for (const Query& q : open_) ++holds_[q.index];
  queue_.push_back({report, fence, open_, uncounted_});
}

void VisibilityTests::Retire(uint64_t done, const ReadQuery& read, const WriteReport& write) {
  std::vector<uint64_t> samples;
  std::vector<float> factors;
  while (!queue_.empty() && queue_.front().fence <= done) {
    const Test& test = queue_.front();
    samples.clear();
    factors.clear();
    for (const Query& q : test.queries) {
      samples.push_back(read(q.index));
      factors.push_back(q.factor);
    }
    write(test.report, VisiblePixels(samples, factors, test.uncounted));
    // Must come before the pop, which destroys the test that the reference names.
    Release(test.queries);
    queue_.pop_front();
  }
}

void VisibilityTests::Release(const std::vector<Query>& queries) {
  for (const Query& q : queries)
    if (holds_[q.index]) --holds_[q.index];
}

}  // namespace gpu::d3d12
