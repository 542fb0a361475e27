// The effects pass over the mix bins: each effect on its state words, the
// 32-sample blocks, the clamping and the DSP address rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/effects/effect_processing.h"
#include "audio/effects/effects_image.h"
#include "tests/sample/effects_image_writer.h"
#include "audio/effects/tests/test_guest.h"

namespace audio {
namespace {

using test::TestGuest;
using Words = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t Bin(uint32_t b) { return 0x1400 + 32 * b; }
constexpr uint32_t Half = 0x400000;     // q = 0.5
constexpr uint32_t Quarter = 0x200000;  // q = 0.25
constexpr uint32_t One = 0x7FFFFF;      // q = 1 - 2^-23
constexpr uint32_t Scratch = 0x100;

// A set of effects with state blocks in guest memory, as the analysis leaves
// them, and mix bins of `frames` frames.
struct Pass {
  TestGuest guest;
  Effects fx;
  std::vector<float> bins;

  explicit Pass(uint32_t frames) : bins(size_t(frames) * 32, 0.0f) {}
  uint32_t Add(uint32_t kind, const Words& words) {
    const auto block = test::StateBlock(EffectStateBytes(kind), words);
    EffectRecord r;
    r.kind = kind;
    r.state = guest.Place(block.data(), uint32_t(block.size()));
    if (kind == EffectReverb) {
      BuildReverbState(r.reverb, block.data());
      r.has_reverb = true;
    }
    fx.records.push_back(std::move(r));
    return fx.records.back().state;
  }
  float& At(uint32_t frame, uint32_t bin) { return bins[size_t(frame) * 32 + bin]; }
  void Fill(uint32_t bin, float v) {
    for (size_t f = 0; f < bins.size() / 32; ++f) At(uint32_t(f), bin) = v;
  }
  void Run() { ProcessReverb(fx, guest, bins.data(), uint32_t(bins.size() / 32)); }
};

TEST(EffectProcessing, GainMixerAndFilterTables) {
  struct Case {
    const char* name;
    uint32_t kind;
    Words words;
    float in0, in1, out_before;  // bins 0, 1 and 2 before
    float out;                   // bin 2 after, every frame
  };
  const Case cases[] = {
      {"gain overwrites", EffectGain, {{0x14, Bin(0)}, {0x18, Bin(2)}, {0x38, 1}, {0x3C, Half}}, 0.5f, 0, 0.3f, 0.25f},
      {"gain adds", EffectGain, {{0x10, 2}, {0x14, Bin(0)}, {0x18, Bin(2)}, {0x38, 1}, {0x3C, Half}}, 0.5f, 0, 0.3f, 0.55f},
      {"gain count 0", EffectGain, {{0x14, Bin(0)}, {0x18, Bin(2)}, {0x38, 0}, {0x3C, Half}}, 0.5f, 0, 0.3f, 0.3f},
      {"gain saturates", EffectGain, {{0x10, 2}, {0x14, Bin(0)}, {0x18, Bin(2)}, {0x38, 1}, {0x3C, One}}, 0.9f, 0, 0.9f, 1},
      {"negative gain", EffectGain, {{0x14, Bin(0)}, {0x18, Bin(2)}, {0x38, 1}, {0x3C, 0xC00000}}, 0.5f, 0, 0, -0.25f},
      {"mixer ignores its first input", EffectMixer,
       {{0x14, Bin(0)}, {0x18, Bin(1)}, {0x1C, Bin(2)}, {0x20, Half}, {0x24, Quarter}}, 0.8f, 0.4f, 0.3f, 0.1f},
      {"mixer adds both", EffectMixer,
       {{0x10, 2}, {0x14, Bin(0)}, {0x18, Bin(1)}, {0x1C, Bin(2)}, {0x20, Half}, {0x24, Quarter}}, 0.8f, 0.4f, 0.3f,
       0.8f},
      {"aliased address", EffectGain, {{0x14, 0xC00}, {0x18, 0xC40}, {0x38, 1}, {0x3C, Half}}, 0.5f, 0, 0, 0.25f},
  };
  for (const Case& c : cases) {
    Pass p(64);
    p.Add(c.kind, c.words);
    p.Fill(0, c.in0);
    p.Fill(1, c.in1);
    p.Fill(2, c.out_before);
    p.Run();
    for (uint32_t f = 0; f < 64; ++f) ASSERT_NEAR(p.At(f, 2), c.out, 1e-6f) << c.name << " frame " << f;
    EXPECT_FLOAT_EQ(p.At(63, 0), c.in0) << c.name;
  }
}

TEST(EffectProcessing, GainWritesAtMostEightOutputs) {
  Pass p(32);
  Words w = {{0x14, Bin(0)}, {0x38, 9}};
  for (uint32_t i = 0; i < 9; ++i) w.push_back({0x18 + 4 * i, Bin(1 + i)});
  for (uint32_t i = 0; i < 8; ++i) w.push_back({0x3C + 4 * i, Half});
  p.Add(EffectGain, w);
  p.Fill(0, 0.5f);
  p.Run();
  EXPECT_FLOAT_EQ(p.At(5, 8), 0.25f);
  EXPECT_FLOAT_EQ(p.At(5, 9), 0.0f);
}

TEST(EffectProcessing, FilterKeepsTheDoubledFeedback) {
  Pass p(40);
  p.Add(EffectFilter, {{0x14, Bin(0)}, {0x18, Bin(1)}, {0x1C, Half}, {0x28, Quarter}});
  p.At(0, 0) = 1;
  p.Run();
  // v = 0.5 x + 0.25 y1, y1 = 2 v: 0.5, 0.25, 0.125 ... across the block edge.
  float expected = 0.5f;
  for (uint32_t f = 0; f < 40; ++f, expected *= 0.5f) ASSERT_NEAR(p.At(f, 1), expected, 1e-6f) << f;
}

TEST(EffectProcessing, CrosstalkFeedsTheOtherChannelLate) {
  for (const bool processed : {true, false}) {
    Pass p(64);
    p.Add(EffectCrosstalk, {{0x10, processed ? 2u : 0u}, {0x14, Bin(0)}, {0x18, Bin(1)}, {0x1C, Bin(6)},
                            {0x20, Bin(7)}, {0x24, Bin(2)}, {0x28, Bin(3)}, {0x2C, Bin(4)}, {0x30, Bin(5)}});
    p.At(0, 0) = 1;
    p.Run();
    EXPECT_FLOAT_EQ(p.At(0, 2), 1.0f);
    for (uint32_t f = 0; f < 11; ++f) EXPECT_EQ(p.At(f, 3), 0.0f) << f;
    if (processed) {
      // Eleven samples later, inverted and low-passed.
      EXPECT_NEAR(p.At(11, 3), -0.0585f, 1e-6f);
      EXPECT_NEAR(p.At(12, 3), -0.0585f * 0.924f, 1e-6f);
    } else {
      for (uint32_t f = 11; f < 64; ++f) EXPECT_EQ(p.At(f, 3), 0.0f) << f;
    }
    EXPECT_EQ(p.At(30, 4), 0.0f);  // lane B has no input
  }
}

TEST(EffectProcessing, BlocksOfThirtyTwoAndTheRest) {
  // A gain adds bin 0 into a scratch block that no pass clears; a mixer copies
  // the scratch block to bin 1. The scratch keeps what earlier blocks added.
  auto run = [](uint32_t frames, float in) {
    auto p = std::make_unique<Pass>(frames);
    p->Add(EffectGain, {{0x10, 2}, {0x14, Bin(0)}, {0x18, Scratch}, {0x38, 1}, {0x3C, One}});
    p->Add(EffectMixer, {{0x18, Scratch}, {0x1C, Bin(1)}, {0x24, One}});
    p->Fill(0, in);
    p->Run();
    return p;
  };
  // 40 frames: a block of 32 and one of 8.
  auto p = run(40, 0.1f);
  EXPECT_NEAR(p->At(0, 1), 0.1f, 1e-6f);
  EXPECT_NEAR(p->At(31, 1), 0.1f, 1e-6f);
  EXPECT_NEAR(p->At(32, 1), 0.2f, 1e-6f);
  EXPECT_NEAR(p->At(39, 1), 0.2f, 1e-6f);
  // 480 frames: fifteen whole blocks.
  p = run(480, 0.01f);
  EXPECT_NEAR(p->At(479, 1), 0.15f, 1e-5f);
  EXPECT_NEAR(p->At(448, 1), 0.15f, 1e-5f);
  EXPECT_NEAR(p->At(447, 1), 0.14f, 1e-5f);
}

TEST(EffectProcessing, BinsAreClampedAndUnrecognisedEffectsSkipped) {
  Pass p(32);
  p.fx.records.push_back({});  // not reproduced
  // A bin beyond the speakers is clamped before an effect reads it.
  p.Add(EffectGain, {{0x14, Bin(12)}, {0x18, Bin(13)}, {0x38, 1}, {0x3C, Half}});
  p.Fill(3, 2.0f);
  p.Fill(4, -3.0f);
  p.Fill(5, NAN);
  p.Fill(12, 3.0f);
  p.Run();
  EXPECT_EQ(p.At(10, 3), 1.0f);
  EXPECT_EQ(p.At(10, 4), -1.0f);
  EXPECT_EQ(p.At(10, 5), 0.0f);
  EXPECT_EQ(p.At(10, 13), 0.5f);
  // No frames: nothing happens.
  ProcessReverb(p.fx, p.guest, p.bins.data(), 0);
}

TEST(EffectProcessing, StateCarriesAcrossPassesOfAnyLength) {
  // One effect from bin 0 (and 1) into bins 2 to 5: the same sound whether the
  // frames come in one pass or in passes that end inside a block.
  struct Case {
    const char* name;
    uint32_t kind;
    Words words;
  };
  const Case cases[] = {
      {"filter", EffectFilter, {{0x14, Bin(0)}, {0x18, Bin(2)}, {0x1C, Half}, {0x20, Quarter}, {0x28, 0x300000},
                                {0x2C, 0xE00000}}},
      {"crosstalk", EffectCrosstalk, {{0x10, 2}, {0x14, Bin(0)}, {0x18, Bin(1)}, {0x1C, Bin(1)}, {0x20, Bin(0)},
                                      {0x24, Bin(2)}, {0x28, Bin(3)}, {0x2C, Bin(4)}, {0x30, Bin(5)}}},
      {"reverb", EffectReverb, {{0x14, Bin(0)}, {0x1C, Bin(2)}, {0x20, Bin(3)}, {0x24, Bin(4)}, {0x28, Bin(5)},
                                {0x118, 20 << 2}, {0x11C, 36 << 2}, {0x18C, 0x10000}, {0x19C, 0x10000},
                                {0x1B0, One}}},
  };
  constexpr uint32_t Frames = 400;
  for (const Case& c : cases) {
    Pass whole(Frames), parts(Frames);
    whole.Add(c.kind, c.words);
    parts.Add(c.kind, c.words);
    for (uint32_t f = 0; f < Frames; ++f) {
      whole.At(f, 0) = parts.At(f, 0) = float(int(f * 37 % 23) - 11) / 16;
      whole.At(f, 1) = parts.At(f, 1) = float(int(f * 13 % 17) - 8) / 16;
    }
    whole.Run();
    for (uint32_t first = 0, n = 13; first < Frames; first += n, n = n * 5 % 97 + 3) {
      const uint32_t count = std::min(n, Frames - first);
      ProcessReverb(parts.fx, parts.guest, &parts.At(first, 0), count);
    }
    for (uint32_t f = 0; f < Frames; ++f)
      for (uint32_t b = 2; b < 6; ++b) ASSERT_NEAR(parts.At(f, b), whole.At(f, b), 1e-6f) << c.name << " " << f;
  }
}

TEST(EffectProcessing, ChangedStateWordsTakeEffectInTheNextPass) {
  Pass p(32);
  const uint32_t state = p.Add(EffectGain, {{0x14, Bin(0)}, {0x18, Bin(2)}, {0x38, 1}, {0x3C, Half}});
  p.Fill(0, 0.5f);
  p.Run();
  EXPECT_FLOAT_EQ(p.At(0, 2), 0.25f);
  p.guest.Word(state + 0x3C, Quarter);
  p.guest.Word(state + 0x18, Bin(3));
  p.Run();
  EXPECT_FLOAT_EQ(p.At(0, 3), 0.125f);
}

TEST(EffectProcessing, AWiringLoopStaysBounded) {
  // Two gains feed each other through a scratch block and bin 0: feedback
  // delayed by one block, saturated like the DSP's.
  Pass p(480);
  p.Add(EffectGain, {{0x10, 2}, {0x14, Bin(0)}, {0x18, Scratch}, {0x38, 1}, {0x3C, One}});
  p.Add(EffectGain, {{0x10, 2}, {0x14, Scratch}, {0x18, Bin(0)}, {0x38, 1}, {0x3C, One}});
  p.At(0, 0) = 0.5f;
  for (int pass = 0; pass < 20; ++pass) p.Run();
  for (float v : p.bins) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
  EXPECT_EQ(p.At(0, 0), 1.0f);
}

TEST(EffectProcessing, ReverbOnTheMixBins) {
  // Input bin 0, outputs bins 0 to 3 added (in place for bin 0).
  Pass p(4800);
  p.Add(EffectReverb, {{0x14, Bin(0)}, {0x1C, Bin(0)}, {0x20, Bin(1)}, {0x24, Bin(2)}, {0x28, Bin(3)},
                       {0x118, 100 << 2}, {0x11C, 100 << 2}, {0x18C, 0x10000}, {0x190, 0x10000}, {0x194, 0x10000},
                       {0x198, 0x10000}, {0x1B0, One}});
  p.At(0, 0) = 1;
  p.Run();
  // The impulse reaches the outputs after 100 network steps (200 frames).
  for (uint32_t f = 1; f < 200; ++f) ASSERT_EQ(p.At(f, 1), 0.0f) << f;
  EXPECT_NEAR(p.At(200, 1), 0.5f, 1e-3f);
  EXPECT_EQ(p.At(201, 1), p.At(200, 1));
}

}  // namespace
}  // namespace audio
