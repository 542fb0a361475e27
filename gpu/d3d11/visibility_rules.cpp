/*
 * Counts the holds on each query slot, so that a slot is handed out again only at zero. TakeQuery
 * picks a slot without holding it; Counted puts it in the current list and takes the first hold.
 * End copies that list into a queued test with holds of its own. Begin drops the list's holds and
 * Retire those of each written test.
 */
#include "gpu/d3d11/visibility_rules.h"

#include <algorithm>
#include <cmath>

namespace gpu::d3d11 {

VisibilityLedger::VisibilityLedger(uint32_t poolStart, uint32_t poolLimit)
    : holds_(std::max<uint32_t>(poolStart, 1), 0), limit_(std::max(poolLimit, poolStart)) {}

uint32_t VisibilityLedger::TakeQuery(bool mayGrow) {
  const uint32_t size = PoolSize();
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t slot = (next_ + i) % size;
    if (holds_[slot] == 0) {
      next_ = slot + 1;
      return slot;
    }
  }
  if (!mayGrow || size >= limit_) return kNoQuery;
  holds_.resize(std::min<uint64_t>(uint64_t(size) * 2, limit_), 0);
  next_ = size + 1;
  return size;
}

void VisibilityLedger::Hold(const std::vector<Draw>& draws, int delta) {
  for (const Draw& draw : draws) {
    // The bounds check also skips draws without a query, as kNoQuery lies beyond any pool. A delta
    // of -1 works through unsigned wraparound.
    if (draw.query < holds_.size()) holds_[draw.query] += uint32_t(delta);
  }
}

void VisibilityLedger::Counted(uint32_t query, float scale) {
  if (query >= holds_.size()) return;
  current_.push_back({query, scale > 0 && std::isfinite(scale) ? scale : 1.0f, 0});
  ++holds_[query];
}

void VisibilityLedger::Missed(uint32_t guestPixels) { current_.push_back({kNoQuery, 1.0f, guestPixels}); }

void VisibilityLedger::Begin() {
  Hold(current_, -1);
  current_.clear();
}

void VisibilityLedger::End(uint32_t report) {
  tests_.push_back({report, current_});
  Hold(current_, 1);
}

void VisibilityLedger::Retire(const ReadQuery& read, const WriteReport& write) {
  while (!tests_.empty()) {
    const Test& test = tests_.front();
    double sum = 0;
    bool missed = false;
    for (const Draw& draw : test.draws) {
      if (draw.query == kNoQuery) {
        sum += draw.missedPixels;
        missed = true;
        continue;
      }
      uint64_t samples = 0;
      // Leaving here keeps the test queued with its holds; the next call sums it again from its
      // first draw.
      if (!read(draw.query, samples)) return;
      sum += double(samples) / double(draw.scale);
    }
    // Capped first, because converting a double beyond the range of uint32_t is undefined.
    const double rounded = std::min(std::round(sum), 4294967295.0);
    write(test.report, uint32_t(rounded), missed);
    Hold(test.draws, -1);
    tests_.pop_front();
  }
}

}  // namespace gpu::d3d11
