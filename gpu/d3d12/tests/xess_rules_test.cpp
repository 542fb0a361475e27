// XeSS's platform-free side: quality presets, the jitter sequence, camera
// transforms and their reprojection, object matching, and the scene tracker
// over scripted clears and draws.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "gpu/d3d12/xess_rules.h"

using namespace gpu::d3d12;

TEST(XessRules, QualityTable) {
  struct Case {
    uint32_t rw, rh, ow, oh, quality;
  } cases[] = {
      {1280, 720, 1920, 1080, 104}, {960, 540, 1920, 1080, 102}, {640, 360, 1920, 1080, 100},
      {1920, 1080, 1920, 1080, 106}, {1130, 636, 1920, 1080, 103}, {830, 467, 1920, 1080, 101},
  };
  for (const Case& c : cases) EXPECT_EQ(XessQuality(c.rw, c.rh, c.ow, c.oh), c.quality) << c.rw << "x" << c.rh;
}

TEST(XessRules, JitterSequence) {
  EXPECT_EQ(JitterPhases(1920, 1080, 960, 540), 32u);
  EXPECT_EQ(JitterPhases(1920, 1080, 1920, 1080), 8u);
  EXPECT_EQ(JitterPhases(1920, 1080, 0, 0), 65536u);  // a zero render size counts as 1 x 1, bounded
  // The counter is raised before use: the first three scenes use n = 2, 3, 4.
  const float expected[4][2] = {{-0.25f, 0.1667f}, {0.25f, -0.3889f}, {-0.375f, -0.0556f}, {0.0f, -0.1667f}};
  for (uint32_t counter = 1; counter <= 3; ++counter) {
    const auto j = JitterFor(counter, 8);
    EXPECT_NEAR(j[0], expected[counter - 1][0], 1e-4);
    EXPECT_NEAR(j[1], expected[counter - 1][1], 1e-4);
  }
  // n = 1 comes after a full period.
  const auto wrap = JitterFor(8, 8);
  EXPECT_NEAR(wrap[0], 0.0f, 1e-6);
  EXPECT_NEAR(wrap[1], -0.1667f, 1e-4);
  for (uint32_t counter = 0; counter < 64; ++counter) {
    const auto j = JitterFor(counter, 32);
    EXPECT_GE(j[0], -0.5f);
    EXPECT_LT(j[0], 0.5f);
  }
}

namespace {

// A perspective-like transform: constants as a vertex program leaves them.
struct Constants {
  float rows[4][4], scale[4], offset[4];
  TransformConstants View(bool writesW = false) const {
    return {{rows[0], rows[1], rows[2], rows[3]}, scale, offset, writesW};
  }
};

Constants Camera(float shift) {
  return {{{1, 0, 0, shift}, {0, 1, 0, 0}, {0, 0, 0.5f, 0.5f}, {0, 0, 1, 0}}, {320, -240, 1, 1}, {320, 240, 0, 0}};
}

}  // namespace

TEST(XessRules, TransformsAndTheCamera) {
  const Constants a = Camera(0), b = Camera(0.25f);
  EXPECT_EQ(TransformKey(a.View()), TransformKey(Camera(0).View()));
  EXPECT_NE(TransformKey(a.View()), TransformKey(b.View()));
  const Matrix4 m = TransformMatrix(a.View());
  // Row 0: x row x 320 + w row x 320.
  EXPECT_EQ(m[0][0], 320);
  EXPECT_EQ(m[0][2], 320);
  EXPECT_EQ(m[3][2], 1);
  // scale.w of 2 multiplies everything when the scaling writes w.
  Constants w = a;
  w.scale[3] = 2;
  EXPECT_EQ(TransformMatrix(w.View(true))[3][2], 2);

  SceneTransforms scene;
  scene.Add(1, a.View(), 30);
  scene.Add(2, b.View(), 40);
  scene.Add(1, a.View(), 10);  // ties with 2: the first found wins
  EXPECT_EQ(scene.Camera(), &scene.byKey.at(1));
  EXPECT_EQ(scene.AllVertices(), 80u);
  scene.Clear();
  EXPECT_EQ(scene.Camera(), nullptr);
}

TEST(XessRules, ReprojectionAndItsFailures) {
  const Matrix4 current = TransformMatrix(Camera(0).View()), previous = TransformMatrix(Camera(0.25f).View());
  Matrix4 r = {};
  ASSERT_TRUE(ComputeXessCamera(current, current, false, r));
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r[i][k], i == k ? 1.0 : 0.0, 1e-12);
  // A point seen by the current camera reprojects to where the previous one saw it.
  ASSERT_TRUE(ComputeXessCamera(current, previous, false, r));
  const double object[4] = {0.3, -0.2, 2.0, 1.0};
  double now[4] = {}, before[4] = {}, back[4] = {};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) now[i] += current[i][k] * object[k], before[i] += previous[i][k] * object[k];
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) back[i] += r[i][k] * now[k];
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(back[i], before[i], 1e-9);
  // A w-buffer takes the w row in place of z, which stays invertible here.
  EXPECT_TRUE(ComputeXessCamera(current, previous, true, r));
  // Singular and non-finite matrices fail.
  Matrix4 singular = current;
  singular[1] = singular[0];
  EXPECT_FALSE(ComputeXessCamera(singular, previous, false, r));
  Matrix4 nan = current;
  nan[2][2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(ComputeXessCamera(nan, previous, false, r));
  Matrix4 huge = previous;
  huge[0][0] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(ComputeXessCamera(current, huge, false, r));
  EXPECT_FALSE(ComputeXessCamera(Matrix4{}, previous, false, r));
}

TEST(XessRules, ObjectsMatchTheNearestUnusedPreviousRecord) {
  std::vector<ObjectRecord> previous(3);
  for (size_t i = 0; i < 3; ++i) {
    previous[i].constants.fill(0);
    previous[i].constants[0] = float(i) * 10;  // 0, 10, 20
  }
  float now[16] = {};
  now[0] = 11;
  EXPECT_EQ(PickPrevious(previous, now), 1);
  previous[1].used = true;
  EXPECT_EQ(PickPrevious(previous, now), 2);  // 9 away beats 11
  now[0] = 15;
  previous[2].used = false;
  EXPECT_EQ(PickPrevious(previous, now), 2);
  for (auto& p : previous) p.used = true;
  EXPECT_EQ(PickPrevious(previous, now), -1);
}

namespace {

// Records what the tracker asks for, in order.
struct Script : SceneHooks {
  SceneTracker* tracker = nullptr;
  std::string log;
  bool takeWorks = true, entryExists = true, entryValid = true;
  bool TakeScene() override {
    log += "take ";
    if (takeWorks) tracker->scene.taken = true, tracker->scene.drawsSinceTaken = 0;
    return takeWorks;
  }
  void RunScene(const char* where) override { log += std::string("run(") + where + ") "; }
  bool FrameEntry(uint32_t, bool& valid) override {
    valid = entryValid;
    return entryExists;
  }
  void MoveFrameEntry(uint32_t from, uint32_t to) override { log += "move " + std::to_string(from) + ">" + std::to_string(to) + " "; }
  void BeginScene(uint32_t address, bool continued) override {
    log += "begin " + std::to_string(address) + (continued ? "c " : " ");
    tracker->scene.eligible = true;
  }
};

SceneCall Clear(uint32_t target, uint32_t flags) { return {true, flags, false, target, false}; }
SceneCall Draw(uint32_t target, bool depth, bool samples = false) { return {false, 0, depth, target, samples}; }

// Draws count as the renderer's Draw counts them.
void Drawn(SceneTracker& t, Script& s, const SceneCall& call) {
  t.Track(call, s);
  if (call.depthTested && call.target == t.scene.address) t.CountDraw();
}

}  // namespace

TEST(XessRules, SceneOfAGameThatClearsEveryFrame) {
  SceneTracker t;
  Script s;
  s.tracker = &t;
  t.Track(Clear(100, 0xF1), s);  // the first scene begins at its clear
  EXPECT_EQ(s.log, "begin 100 ");
  t.Track(Clear(100, 0xF1), s);  // no draws yet: a depth clear counted
  EXPECT_EQ(t.scene.depthClears, 1u);
  Drawn(t, s, Draw(100, true));
  Drawn(t, s, Draw(100, true));
  Drawn(t, s, Draw(100, false));  // the first 2D draw takes the colour
  Drawn(t, s, Draw(100, false));  // once
  EXPECT_EQ(s.log, "begin 100 take ");
  t.Track(Clear(100, 0x01), s);  // depth only: counted, nothing runs
  EXPECT_EQ(t.scene.depthClears, 2u);
  t.Track(Clear(100, 0xF1), s);  // colour and depth after draws: the next frame
  EXPECT_EQ(s.log, "begin 100 take run(the start of the next) begin 100 ");
  EXPECT_EQ(t.scene.depthClears, 0u);
}

TEST(XessRules, SceneRunsAtItsPresentAndCountsLateWork) {
  SceneTracker t;
  Script s;
  s.tracker = &t;
  Drawn(t, s, Draw(100, true));
  EXPECT_EQ(t.scene.draws, 1u);
  t.Track(Clear(100, 0x01), s);
  EXPECT_TRUE(t.PresentCheck(100, s));  // a depth clear inside: the line is due
  EXPECT_EQ(s.log, "begin 100 run(its Present) ");
  EXPECT_FALSE(t.PresentCheck(100, s));  // once per scene
  // After the run, draws are counted as late, not as scene draws.
  Drawn(t, s, Draw(100, true));  // presented: a new frame on the same target
  EXPECT_EQ(s.log, "begin 100 run(its Present) begin 100 ");
  t.PresentCheck(100, s);
  s.log.clear();
  t.Track(Draw(200, true), s);
  EXPECT_EQ(s.log, "begin 200 ");  // the last scene ran at its Present already
  t.scene.ran = true;
  EXPECT_FALSE(t.CountDraw());
  EXPECT_EQ(t.scene.drawsAfterRun, 1u);
  // Another target's Present does nothing to this scene.
  EXPECT_FALSE(t.PresentCheck(300, s));
  EXPECT_FALSE(t.scene.presented);
}

TEST(XessRules, PostProcessingCarriesTheResultToTheNextTarget) {
  SceneTracker t;
  Script s;
  s.tracker = &t;
  Drawn(t, s, Draw(100, true));
  s.log.clear();
  // A 2D draw sampling the scene into another target: XeSS runs, the
  // result follows the image.
  Drawn(t, s, Draw(200, false, true));
  EXPECT_EQ(s.log, "run(the start of the next) begin 200c move 100>200 ");
  EXPECT_TRUE(t.scene.continued);
  EXPECT_TRUE(t.scene.ran);
  // A continued scene has nothing to run; the next 3D draw elsewhere begins anew.
  s.log.clear();
  Drawn(t, s, Draw(300, true));
  EXPECT_EQ(s.log, "begin 300 ");

  // Without a valid entry (XeSS failed) the new scene starts fresh.
  s.entryValid = false;
  Drawn(t, s, Draw(300, true));
  s.log.clear();
  Drawn(t, s, Draw(400, false, true));
  EXPECT_EQ(s.log, "run(the start of the next) begin 400 ");
  // A 2D draw that does not sample the scene also starts fresh.
  Drawn(t, s, Draw(400, true));
  s.log.clear();
  Drawn(t, s, Draw(500, false, false));
  EXPECT_EQ(s.log, "run(the start of the next) begin 500 ");
}

TEST(XessRules, ForgettingTheSceneStartsOver) {
  SceneTracker t;
  Script s;
  s.tracker = &t;
  Drawn(t, s, Draw(100, true));
  t.Forget();
  EXPECT_EQ(t.scene.address, 0u);
  EXPECT_FALSE(t.scene.eligible);
  s.log.clear();
  EXPECT_FALSE(t.PresentCheck(100, s));
  Drawn(t, s, Draw(100, true));
  EXPECT_EQ(s.log, "begin 100 ");
}
