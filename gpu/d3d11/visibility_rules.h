#pragma once
// The bookkeeping of the game's visibility tests, apart from Direct3D so that
// it is tested natively: a pool of occlusion-query slots where a slot is
// handed out again only once no test still waits for its result, the draws
// counted since the last begin, and the ended tests whose reports are
// written in order once all their queries have finished.
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace gpu::d3d11 {

constexpr uint32_t kNoQuery = 0xFFFFFFFF;
// The pool starts with this many slots and grows, doubling, up to the limit
// when every slot is held by a test that has not been written yet.
constexpr uint32_t kQueryPoolStart = 8192;
constexpr uint32_t kQueryPoolLimit = 65536;

class VisibilityLedger {
 public:
  explicit VisibilityLedger(uint32_t poolStart = kQueryPoolStart, uint32_t poolLimit = kQueryPoolLimit);

  // A slot no test holds, looked for in turn from the one after the last
  // slot handed out; with mayGrow the pool grows when all are held.
  // kNoQuery when none is free.
  uint32_t TakeQuery(bool mayGrow);
  uint32_t PoolSize() const { return uint32_t(holds_.size()); }

  // A draw counted with a query: its samples divided by the host pixels per
  // guest pixel of its target.
  void Counted(uint32_t query, float scale);
  // A counted draw that got no query: it counts as `guestPixels` visible
  // pixels (its whole target), never as 0.
  void Missed(uint32_t guestPixels);
  void Begin();
  // The draws counted since the last begin become one test; they stay
  // counted, so a second end without a begin shares them.
  void End(uint32_t report);

  // Samples of a finished query, false while it has not finished.
  using ReadQuery = std::function<bool(uint32_t query, uint64_t& samples)>;
  // A report: guest address, visible guest pixels (sum rounded to nearest,
  // halves away from zero), whether some draw of it had no query.
  using WriteReport = std::function<void(uint32_t report, uint32_t count, bool missed)>;
  // Writes the oldest tests whose queries have all finished, in order;
  // stops at the first one that has not. Written tests free their slots.
  void Retire(const ReadQuery& read, const WriteReport& write);
  size_t OpenTests() const { return tests_.size(); }

 private:
  struct Draw {
    uint32_t query = kNoQuery;
    float scale = 1.0f;
    uint32_t missedPixels = 0;
  };
  struct Test {
    uint32_t report = 0;
    std::vector<Draw> draws;
  };
  void Hold(const std::vector<Draw>& draws, int delta);

  std::vector<uint32_t> holds_;  // per slot: the current list and the tests that hold it
  uint32_t limit_ = 0;
  uint32_t next_ = 0;
  std::vector<Draw> current_;
  std::deque<Test> tests_;
};

}  // namespace gpu::d3d11
