#pragma once
// The bookkeeping of the game's visibility tests, the same for every
// renderer and apart from any API so that it is tested natively: a pool of
// occlusion-query slots where a slot is handed out again only once no test
// still waits for its result, the draws counted since the last begin, and
// the ended tests whose reports are written in order once all their queries
// have finished.
//
// A counted draw that gets no query counts its whole target as visible, so
// that a test is never reported hidden for want of a query; after a lost
// device every queued test is written the same way, since its queries will
// never finish. A sum beyond 32 bits holds at the maximum.
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace gpu {

constexpr uint32_t NoQuery = 0xFFFFFFFF;
// The pool starts with this many slots and grows, doubling, up to the limit
// when every slot is held by a test that has not been written yet.
constexpr uint32_t QueryPoolStart = 8192;
constexpr uint32_t QueryPoolLimit = 65536;

class VisibilityLedger {
 public:
  explicit VisibilityLedger(uint32_t poolStart = QueryPoolStart, uint32_t poolLimit = QueryPoolLimit);

  // Whether the renderer can begin a query in a slot no test holds (its
  // last use may still be running on the GPU).
  using Usable = std::function<bool(uint32_t query)>;
  // A slot no test holds (and `usable` accepts), looked for in turn from the
  // one after the last slot handed out; with mayGrow the pool grows when
  // none is. NoQuery when none can be had.
  uint32_t TakeQuery(bool mayGrow, const Usable& usable = nullptr);
  uint32_t PoolSize() const { return uint32_t(holds_.size()); }

  // A draw counted with a query: its samples divided by the host pixels per
  // guest pixel of its target (`scale`); `targetPixels` is what it counts
  // when its query can never be read.
  void Counted(uint32_t query, float scale, uint32_t targetPixels);
  // A counted draw that got no query: it counts as `targetPixels` visible
  // pixels (its whole target), never as 0.
  void Missed(uint32_t targetPixels);
  void Begin();
  // The draws counted since the last begin become one test; they stay
  // counted, so a second end without a begin shares them.
  void End(uint32_t report);

  // Samples of a finished query, false while it has not finished.
  using ReadQuery = std::function<bool(uint32_t query, uint64_t& samples)>;
  // A report: guest address, visible guest pixels (sum rounded to nearest,
  // halves away from zero), whether some draw of it was counted without its
  // query.
  using WriteReport = std::function<void(uint32_t report, uint32_t count, bool missed)>;
  // Writes the oldest tests whose queries have all finished, in order;
  // stops at the first one that has not. Written tests free their slots.
  void Retire(const ReadQuery& read, const WriteReport& write);
  // The device is lost and no query will finish: every queued test is
  // written now, each of its draws counting its whole target.
  void RetireLost(const WriteReport& write);
  size_t OpenTests() const { return tests_.size(); }

 private:
  struct Draw {
    uint32_t query = NoQuery;
    float scale = 1.0f;
    uint32_t targetPixels = 0;
  };
  struct Test {
    uint32_t report = 0;
    std::vector<Draw> draws;
  };
  void Hold(const std::vector<Draw>& draws, int delta);
  void Written(const WriteReport& write, double sum, bool missed);

  std::vector<uint32_t> holds_;  // per slot: the current list and the tests that hold it
  uint32_t limit_ = 0;
  uint32_t next_ = 0;
  std::vector<Draw> current_;
  std::deque<Test> tests_;
};

// Writes the 16-byte report the game polls at `report`: the present count,
// 0, the visible pixels, 0. A report outside guest memory is skipped with a
// counted line naming the renderer; one that counted draws without reading
// their queries (`missed`) gets a counted line too.
void WriteVisibilityReport(const char* renderer, uint32_t report, uint32_t presentCount, uint32_t count,
                           bool missed);

}  // namespace gpu
