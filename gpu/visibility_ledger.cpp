/*
 * Turns counted draws into visibility reports, written strictly in the order their tests ended. A
 * draw takes a slot with TakeQuery and is recorded by Counted, or by Missed if it got none; End
 * queues a copy of the current list, and Retire or RetireLost sums and writes it. A slot is free
 * again once its hold count is back at 0.
 */
#include "gpu/visibility_ledger.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {

namespace {

CountedLog wildReportLog;
CountedLog missedLog;

}  // namespace

// At least one slot, since doubling an empty pool would never grow it.
VisibilityLedger::VisibilityLedger(uint32_t poolStart, uint32_t poolLimit)
    : holds_(std::max<uint32_t>(poolStart, 1), 0), limit_(std::max(poolLimit, poolStart)) {}

// The slot is not held yet: that starts with Counted.
uint32_t VisibilityLedger::TakeQuery(bool mayGrow, const Usable& usable) {
  const uint32_t size = PoolSize();
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t slot = (next_ + i) % size;
    if (holds_[slot] == 0 && (!usable || usable(slot))) {
      next_ = slot + 1;
      return slot;
    }
  }
  if (!mayGrow || size >= limit_) return NoQuery;
  holds_.resize(std::min<uint64_t>(uint64_t(size) * 2, limit_), 0);
  // The first new slot is handed out without asking `usable`: growing from 8192 returns slot 8192,
  // and the search resumes at 8193.
  next_ = size + 1;
  return size;
}

void VisibilityLedger::Hold(const std::vector<Draw>& draws, int delta) {
  for (const Draw& draw : draws) {
    // Adding uint32_t(-1) wraps around to subtract one; NoQuery fails the range check.
    if (draw.query < holds_.size()) holds_[draw.query] += uint32_t(delta);
  }
}

void VisibilityLedger::Counted(uint32_t query, float scale, uint32_t targetPixels) {
  if (query >= holds_.size()) return;
  current_.push_back({query, scale > 0 && std::isfinite(scale) ? scale : 1.0f, targetPixels});
  ++holds_[query];
}

void VisibilityLedger::Missed(uint32_t targetPixels) { current_.push_back({NoQuery, 1.0f, targetPixels}); }

void VisibilityLedger::Begin() {
  Hold(current_, -1);
  current_.clear();
}

void VisibilityLedger::End(uint32_t report) {
  tests_.push_back({report, current_});
  // The current list keeps its own hold, so a slot in one queued test stands at 2 until Written
  // and Begin each drop one.
  Hold(current_, 1);
}

void VisibilityLedger::Written(const WriteReport& write, double sum, bool missed) {
  // 10 samples at scale 4 give 2.5, reported as 3.
  const double rounded = std::min(std::round(sum), 4294967295.0);
  write(tests_.front().report, uint32_t(rounded), missed);
  Hold(tests_.front().draws, -1);
  tests_.pop_front();
}

void VisibilityLedger::Retire(const ReadQuery& read, const WriteReport& write) {
  while (!tests_.empty()) {
    double sum = 0;
    bool missed = false;
    for (const Draw& draw : tests_.front().draws) {
      if (draw.query == NoQuery) {
        sum += draw.targetPixels;
        missed = true;
        continue;
      }
      uint64_t samples = 0;
      // The partial sum is dropped and the test stays queued; the next call reads its queries
      // again from the first.
      if (!read(draw.query, samples)) return;
      sum += double(samples) / double(draw.scale);
    }
    Written(write, sum, missed);
  }
}

void VisibilityLedger::RetireLost(const WriteReport& write) {
  while (!tests_.empty()) {
    double sum = 0;
    for (const Draw& draw : tests_.front().draws) sum += draw.targetPixels;
    // A test without draws reports 0 and is not marked missed.
    Written(write, sum, !tests_.front().draws.empty());
  }
}

void WriteVisibilityReport(const char* renderer, uint32_t report, uint32_t presentCount, uint32_t count,
                           bool missed) {
  if (missed)
    GPU_COUNTED_LOG(missedLog, LogInfo,
                    "%s: the visibility report at %08X counts draws without a query as fully visible (%u)", renderer,
                    report, count);
  // The game polls the report: a wild address is skipped, never written.
  // The report comes after the wait for its queries, and another guest
  // thread may have freed it meanwhile: checked and written in one step.
  const uint32_t words[4] = {presentCount, 0, count, 0};
  bool written = false;
  {
    // The hold ends with this block, before anything is logged.
    const GuestMemoryHold hold;
    if (uint8_t* at = GuestWritableSpan(report, 16)) {
      std::memcpy(at, words, sizeof words);
      written = true;
    }
  }
  if (!written)
    GPU_COUNTED_LOG(wildReportLog, LogError, "%s: a visibility report at %08X lies outside guest memory; %s",
                    renderer, report, "not written");
}

}  // namespace gpu
