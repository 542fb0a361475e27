// Voice gains and 3D placement: the mix matrix of 2D voices, distance and
// direction around the listener, 5.1 shares, and the interaural delay.
#include <cmath>

#include "audio/gains.h"
#include "audio/output_state.h"
#include "audio/tests/fixture.h"

namespace {

using namespace audiotest;

// The tests fill in a Voice by hand and follow its two steps to the mixer: ComputeVoiceGains turns
// position or pre-calculated data into angles and gains, and ComputeMixMatrix spreads these over
// source rows and mix bins. The second step takes the first one's result, so the order matters.
// The voices are locals that never enter the global list; the shared state is the output layout,
// which decides whether anything goes to the back speakers.
class Gains : public AudioTest {
 protected:
  // The layout flags are global and SetUp does not reset them, so a test that chose surround would
  // otherwise leave it on for the next.
  void TearDown() override {
    audio::SetOutputLayoutFlags(false, false);
    AudioTest::TearDown();
  }
  // The minimum distance keeps its default, which acts as 1 in these tests: distance 2 gives a
  // gain of 1/2, distance 3 gives 1/3.
  static audio::Voice Mono3D(float x, float y, float z) {
    audio::Voice v;
    v.is_3d = true;
    v.position = {x, y, z};
    return v;
  }
  // Cells of a matrix that are not zero, as (row, bin, value).
  static std::vector<std::tuple<int, int, float>> Cells(const audio::MixMatrix& m) {
    std::vector<std::tuple<int, int, float>> cells;
    // Cells come out by row, then by bin, and the expected lists must follow that order. Rows 8
    // and 9 are the delayed ones.
    for (int r = 0; r < 10; ++r)
      for (int b = 0; b < 32; ++b)
        if (m[r][b] != 0) cells.emplace_back(r, b, m[r][b]);
    return cells;
  }
};

TEST_F(Gains, TwoDimensionalVoicesOnTheirDefaultBins) {
  audio::VoiceGains g;
  audio::MixMatrix m;
  audio::Voice stereo;
  stereo.channels = 2;
  stereo.volume_gain = 0.5f;
  audio::ComputeVoiceGains(g, stereo);
  EXPECT_EQ(g.spatial, 0);
  audio::ComputeMixMatrix(m, stereo, g);
  // 0.5011872 is a new voice's headroom gain, 10^(-600 / 2000), or -600 millibels.
  const float gain = 0.5f * 0.5011872f;
  EXPECT_EQ(Cells(m), (std::vector<std::tuple<int, int, float>>{{0, 0, gain}, {1, 1, gain}}));
  audio::Voice mono;
  // The gains of the stereo voice serve here too: neither voice is spatial. Mono goes to both
  // front bins at full level, not split between them.
  audio::ComputeMixMatrix(m, mono, g);
  EXPECT_EQ(Cells(m), (std::vector<std::tuple<int, int, float>>{{0, 0, 0.5011872f}, {0, 1, 0.5011872f}}));
  audio::Voice six;
  six.channels = 6;
  six.headroom_gain = 1;
  audio::ComputeMixMatrix(m, six, g);
  for (int c = 0; c < 6; ++c)
    for (int b = 0; b < 32; ++b) EXPECT_EQ(m[c][b], c == b ? 1.0f : 0.0f) << c << " " << b;
}

TEST_F(Gains, PositionsAroundTheListener) {
  struct Case {
    float x, y, z;
    float azimuth, elevation;
  };
  // Angles are linear within each 45 degrees, not true arctangents: right 2 and ahead 1 gives
  // 67.5, where the arctangent would be about 63.4. Height works alike: -1 over 3 gives -45 / 3 =
  // -15.
  const Case cases[] = {
      {0, 0, 2, 0, 0},       // ahead
      {3, 0, 0, 90, 0},      // right
      {-3, 0, 0, -90, 0},    // left
      {0, 0, -5, 180, 0},    // behind
      {1, 0, 1, 45, 0},      // ahead right
      {-1, 0, -2, -157.5f, 0},  // behind left: 180 - 45 * 1 / 2, negated
      {0, 4, 0, 0, 90},      // above
      {0, -1, 3, 0, -15},    // ahead, below
      {2, 0, 1, 67.5f, 0},   // |r| > |f|: 90 - 45 * 1 / 2
      {0, 0, 0, 0, 0},       // at the listener
  };
  for (const Case& c : cases) {
    audio::VoiceGains g;
    audio::ComputeVoiceGains(g, Mono3D(c.x, c.y, c.z));
    EXPECT_EQ(g.spatial, 1);
    EXPECT_FLOAT_EQ(g.azimuth, c.azimuth) << c.x << "," << c.y << "," << c.z;
    EXPECT_FLOAT_EQ(g.elevation, c.elevation) << c.x << "," << c.y << "," << c.z;
  }
  // The sign follows the side, and a source straight behind has no delay, like one ahead.
  EXPECT_EQ(audio::InterauralDelay(90), 30.0f);
  EXPECT_EQ(audio::InterauralDelay(-90), -30.0f);
  EXPECT_EQ(audio::InterauralDelay(180), 0.0f);
  EXPECT_EQ(audio::InterauralDelay(45), 18.0f);  // the nearest 3-degree step, 45
  EXPECT_EQ(audio::InterauralDelay(-157.5f), -8.0f);
  // Not a number has no nearest step, so it gets the delay of a source ahead.
  EXPECT_EQ(audio::InterauralDelay(std::nanf("")), 0.0f);
}

TEST_F(Gains, DistanceRollOffAndRoomLevel) {
  audio::VoiceGains g;
  audio::Voice v = Mono3D(0, 0, 2);
  v.i3dl2_direct = -600;
  audio::ComputeVoiceGains(g, v);
  // At distance 2 the gain is 1/2, multiplied by the direct level.
  EXPECT_FLOAT_EQ(g.direct, audio::MillibelGain(-600) * 0.5f);
  v.i3dl2_room_rolloff = 1.0f;
  v.i3dl2_room = -1000;
  audio::ComputeVoiceGains(g, v);
  // log10(0.5) * 2000 = -602.06, truncated to -602.
  EXPECT_FLOAT_EQ(g.room, audio::MillibelGain(-1602));
  // A curve of one point: 1.0 at min_distance falling to curve[0] at max_distance.
  v.rolloff_curve = {0.25f};
  v.max_distance = 5;
  // The curve replaces the division by distance. At 3, halfway from 1 to 5, it gives 1 - 0.5 x
  // 0.75 = 0.625; past max_distance it stays at 0.25.
  for (auto [z, a] : {std::pair{1.0f, 1.0f}, {3.0f, 0.625f}, {5.0f, 0.25f}, {50.0f, 0.25f}}) {
    v.position = {0, 0, z};
    audio::ComputeVoiceGains(g, v);
    EXPECT_FLOAT_EQ(g.direct, audio::MillibelGain(-600) * a) << z;
  }
  v.i3dl2_direct = 0;
  // An empty curve brings back the division by distance, which the next case needs.
  v.rolloff_curve = {};
  v.position = {0, 0, 0};
  v.min_distance = 0;  // a source at the listener with no distance: 0 / 0
  audio::ComputeVoiceGains(g, v);
  audio::MixMatrix m;
  audio::ComputeMixMatrix(m, v, g);
  for (auto& row : m)
    for (float cell : row) EXPECT_TRUE(std::isfinite(cell));
}

TEST_F(Gains, SurroundSharesFrontAndBack) {
  audio::SetOutputLayoutFlags(true, false);
  struct Case {
    float x, z, front, back;
  };
  // The squares of front and back add up to 1, so a source at the side has sqrt(0.5) in each.
  const Case cases[] = {{0, 3, 1, 0}, {3, 0, std::sqrt(0.5f), std::sqrt(0.5f)}, {-3, 0, std::sqrt(0.5f), std::sqrt(0.5f)},
                        {0, -3, 0, 1}};
  for (const Case& c : cases) {
    audio::VoiceGains g;
    audio::ComputeVoiceGains(g, Mono3D(c.x, 0, c.z));
    EXPECT_NEAR(g.front, c.front, 1e-6) << c.x << "," << c.z;
    EXPECT_NEAR(g.back, c.back, 1e-6) << c.x << "," << c.z;
  }
  // Stereo output: everything is front.
  audio::SetOutputLayoutFlags(false, false);
  // The same place behind the listener that gave a back share of 1 in surround.
  audio::VoiceGains g;
  audio::ComputeVoiceGains(g, Mono3D(0, 0, -3));
  EXPECT_EQ(g.front, 1.0f);
  EXPECT_EQ(g.back, 0.0f);
}

TEST_F(Gains, MonoThreeDimensionalVoicePlacesTheCrosstalkOnTheDelayedRows) {
  audio::Voice v = Mono3D(3, 0, 0);
  v.headroom_gain = 1;
  v.mix_bin_count = 2;
  v.mix_bins = {6, 7};  // the front crosstalk bins
  audio::VoiceGains g;
  audio::MixMatrix m;
  audio::ComputeVoiceGains(g, v);
  audio::ComputeMixMatrix(m, v, g);
  // Moved to rows 8 and 9, then folded into front left and right.
  const float d = 1.0f / 3.0f;
  // Each crosstalk bin keeps its own side: 6 becomes row 8 into bin 0, 7 becomes row 9 into bin 1.
  // The level is that of distance 3.
  EXPECT_EQ(Cells(m), (std::vector<std::tuple<int, int, float>>{{8, 0, d}, {9, 1, d}}));
}

TEST_F(Gains, EffectOnlyBinsReachFrontLeftAndRightAtTheLoudestLevel) {
  audio::Voice v;
  v.headroom_gain = 1;
  v.channels = 2;
  v.mix_bin_count = 2;
  v.mix_bins = {3, 10};
  // Volumes are indexed by bin number, not by place in mix_bins.
  v.mix_bin_volumes[3] = -2000;
  v.mix_bin_volumes[10] = -600;
  audio::VoiceGains g;
  audio::MixMatrix m;
  audio::ComputeVoiceGains(g, v);
  audio::ComputeMixMatrix(m, v, g);
  const float loud = audio::MillibelGain(-600), quiet = audio::MillibelGain(-2000);
  // Channel 0 takes the first listed bin and channel 1 the second, so bin 3's 0.1 fills row 0 and
  // bin 10's 0.5011872 row 1.
  EXPECT_EQ(Cells(m), (std::vector<std::tuple<int, int, float>>{{0, 0, quiet}, {0, 1, quiet}, {1, 0, loud}, {1, 1, loud}}));
}

TEST_F(Gains, PreCalculatedVoiceDataAndCentrePlacement) {
  audio::Voice v;
  v.use_voice_data = true;
  // Levels are signed millibels stored in unsigned words; the angle in word 9 is the bits of a
  // float, hence the copy.
  v.voice_data[0] = uint32_t(-600);
  v.voice_data[1] = uint32_t(-600);
  v.voice_data[4] = 0;
  v.voice_data[5] = uint32_t(-10000);
  v.voice_data[7] = uint32_t(-2000);
  const float az = -90;
  std::memcpy(&v.voice_data[9], &az, 4);
  audio::VoiceGains g;
  audio::ComputeVoiceGains(g, v);
  // Pre-calculated data makes the voice spatial though is_3d was not set.
  EXPECT_EQ(g.spatial, 1);
  EXPECT_FLOAT_EQ(g.direct, audio::MillibelGain(-600) * audio::MillibelGain(-600));
  // Exactly 0: converting -10000 by the formula would still leave 0.00001.
  EXPECT_EQ(g.centre, 0.0f);
  EXPECT_FLOAT_EQ(g.room, 0.1f);
  EXPECT_EQ(g.azimuth, -90.0f);
  // Centre placement for a voice whose fifth bin is the centre, straight ahead.
  audio::Voice c = Mono3D(0, 0, 2);
  c.mix_bin_count = 5;
  c.mix_bins = {0, 1, 4, 5, 2};
  audio::ComputeVoiceGains(g, c);
  // 0.7071 squared plus 0.5 squared for each of two front speakers is 1, so the centre takes half
  // of the power.
  EXPECT_NEAR(g.centre, 0.7071f, 1e-6);
  EXPECT_NEAR(g.front, 0.5f, 1e-6);
}

// Positions and pre-calculated angles are guest floats: one that is not a
// number leaves the voice straight ahead with finite gains.
TEST_F(Gains, NonFiniteDirectionsPlaceTheVoiceAhead) {
  // Surround output, so that the split between front and back is worked out from the bad direction
  // too.
  audio::SetOutputLayoutFlags(true, false);
  const float nan = std::nanf(""), inf = INFINITY;
  // One bad coordinate is enough to drop the whole direction: the first two voices have a usable z
  // of 2 and are still placed at 0, 0.
  for (const audio::Voice& base : {Mono3D(nan, 0, 2), Mono3D(0, inf, 2), Mono3D(inf, -inf, nan)}) {
    audio::Voice v = base;
    // The fifth bin is the centre, so the centre share is computed as well.
    v.mix_bin_count = 5;
    v.mix_bins = {0, 1, 4, 5, 2};
    audio::VoiceGains g;
    audio::ComputeVoiceGains(g, v);
    EXPECT_EQ(g.azimuth, 0.0f);
    EXPECT_EQ(g.elevation, 0.0f);
    for (float value : {g.front, g.back, g.centre, g.direct, g.room}) EXPECT_TRUE(std::isfinite(value));
  }
  audio::Voice d;
  d.use_voice_data = true;
  std::memcpy(&d.voice_data[9], &nan, 4);
  audio::VoiceGains g;
  audio::ComputeVoiceGains(g, d);
  EXPECT_EQ(g.azimuth, 0.0f);
}

}  // namespace
