#pragma once
// The bookkeeping of the renderer's occlusion queries and the game's
// visibility tests: a ring of 8192 query indices, the queries counted since
// the test began, the tests whose reports wait for their submission's fence,
// and the pixel count a report gets. Apart from Direct3D so that it is tested
// natively; the renderer issues and resolves the queries.
//
// An index is handed out again only when nothing still reads its result: not
// the open test's list and no queued test. A draw that cannot get a query
// (no query heap, or every candidate still held) is counted as covering its
// whole target in guest pixels, so that a test is never reported as hidden
// for want of a query.
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace gpu::d3d12 {

inline constexpr uint32_t QueryCount = 8192;
inline constexpr uint32_t NoQuery = ~0u;

// Host samples per guest pixel of a target: host area over guest area times
// the sample count; 1 when a guest side is 0.
float QueryFactor(uint32_t hostWidth, uint32_t hostHeight, uint32_t guestWidth, uint32_t guestHeight,
                  uint32_t samples);

// The report's count: the sum of each query's samples over its factor, in
// double precision, rounded half away from zero, plus whole targets counted
// without a query; held within 32 bits.
uint32_t VisiblePixels(const std::vector<uint64_t>& samples, const std::vector<float>& factors,
                       uint64_t uncountedPixels);

class VisibilityTests {
 public:
  struct Query {
    uint32_t index = 0;
    float factor = 1.0f;
  };
  struct Test {
    uint32_t report = 0;
    uint64_t fence = 0;
    std::vector<Query> queries;
    uint64_t uncounted = 0;  // guest pixels of draws without a query
  };
  // Samples of a query from the resolved results.
  using ReadQuery = std::function<uint64_t(uint32_t index)>;
  // Writes one report: its guest address and the visible pixel count.
  using WriteReport = std::function<void(uint32_t report, uint32_t count)>;

  VisibilityTests();

  // The next query index, or NoQuery when the index in turn is still held.
  uint32_t NextIndex() const;
  // The index in turn is used for a query of the open test with this factor.
  void Counted(uint32_t index, float factor);
  // A draw without a query, counted as this many visible guest pixels.
  void Uncounted(uint64_t pixels) { uncounted_ += pixels; }
  // BeginVisibilityTest: the open list is emptied.
  void Begin();
  // EndVisibilityTest: a test of the open list (which stays as it is) whose
  // results are complete once the fence passes `fence`.
  void End(uint32_t report, uint64_t fence);
  // Writes, in order, the reports of the queued tests whose fence is at most
  // `done`; stops at the first that still waits.
  void Retire(uint64_t done, const ReadQuery& read, const WriteReport& write);

  size_t QueuedTests() const { return queue_.size(); }
  size_t OpenQueries() const { return open_.size(); }
  uint32_t Holds(uint32_t index) const { return holds_[index % QueryCount]; }
  uint64_t QueriesIssued() const { return next_; }

 private:
  void Release(const std::vector<Query>& queries);

  uint64_t next_ = 0;  // counts up; the index is next & 0x1FFF
  std::vector<uint32_t> holds_;
  std::vector<Query> open_;
  uint64_t uncounted_ = 0;
  std::deque<Test> queue_;
};

}  // namespace gpu::d3d12
