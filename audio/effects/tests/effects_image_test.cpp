// Recognition of the effects in good and damaged effects images.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audio/effects/effects_image.h"
#include "tests/sample/effects_image_writer.h"
#include "audio/effects/tests/test_guest.h"
#include "gpu/tests/log_capture.h"

namespace audio {
namespace {

using test::EffectsTableOffset;
using test::StandardEffect;
using test::TestGuest;

// Builds effects images with the test writer, puts their state blocks in guest memory, runs
// AnalyseEffectsImage and checks the resulting records and log text. Load yields the image bytes
// and the guest addresses of the states; a test may damage either before handing both to Analyse.
// Records keep the order of the effect table, so with the five standard effects the gain is record
// 0 and the reverb record 3.
struct Loaded {
  test::WrittenImage image;
  std::vector<uint32_t> states;
};

// Places each effect's state block in guest memory, as the download does.
Loaded Load(TestGuest& guest, const std::vector<test::ImageEffect>& effects) {
  Loaded l{test::WriteEffectsImage(effects), {}};
  // Place copies the block, so later changes to the image bytes do not reach the state already in
  // guest memory.
  for (auto [offset, size] : l.image.states) l.states.push_back(guest.Place(l.image.bytes.data() + offset, size));
  return l;
}

std::vector<uint8_t> Zeros(uint32_t n) { return std::vector<uint8_t>(n, 0); }

// By default no effect is named as the listener's reverb (-1). The captured lines stay in place
// after the return, so a test can also count them.
std::string Analyse(Effects& effects, const TestGuest& guest, const std::vector<uint8_t>& bytes,
                    const std::vector<uint32_t>& states, int32_t reverb = -1, uint32_t table = EffectsTableOffset) {
  // Lines from an earlier run would otherwise end up in the returned text.
  logcapture::Lines().clear();
  AnalyseEffectsImage(effects, guest, bytes, table, states, reverb);
  std::string text;
  for (auto& line : logcapture::Lines()) text += line.text + "\n";
  return text;
}

std::vector<test::ImageEffect> AllFive() {
  std::vector<test::ImageEffect> e;
  // Kind 4, the reverb, needs a 0x220-byte state block. Kinds run from 1, so each effect's kind is
  // its index plus one.
  for (uint32_t kind = 1; kind <= 5; ++kind) e.push_back(StandardEffect(kind, Zeros(kind == 4 ? 0x220 : 64)));
  return e;
}

TEST(EffectsImage, RecognisesTheStandardPrograms) {
  TestGuest guest;
  auto effects = AllFive();
  effects.push_back(StandardEffect(2, Zeros(64)));
  // One flipped bit in the code is enough for the sixth effect to lose its match with the standard
  // mixer.
  effects.back().code[9] ^= 1;  // a program of its own
  const Loaded l = Load(guest, effects);
  Effects fx;
  const std::string log = Analyse(fx, guest, l.image.bytes, l.states, 3);
  EXPECT_EQ(log, "dsound: effects image, reverb 3, effects 0 gain, 1 mixer, 2 filter, 3 reverb, 4 crosstalk, "
                 "5 not reproduced,\n");
  ASSERT_EQ(fx.records.size(), 6u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(fx.records[i].kind, i + 1);
    EXPECT_EQ(fx.records[i].state, l.states[i]);
    EXPECT_EQ(fx.records[i].has_reverb, i == 3);
  }
  EXPECT_EQ(fx.records[3].reverb.lines[12].Length(), 24000u);
  EXPECT_TRUE(IsReverbActive(fx));
  EXPECT_EQ(fx.reverb_index, 3);
}

TEST(EffectsImage, TheWordAtBytesFourToSevenDoesNotCount) {
  TestGuest guest;
  auto effects = AllFive();
  // Byte 5 lies in the word that recognition ignores, unlike byte 9 in the test above.
  effects[0].code[5] ^= 0xFF;
  const Loaded l = Load(guest, effects);
  Effects fx;
  Analyse(fx, guest, l.image.bytes, l.states);
  EXPECT_EQ(fx.records[0].kind, EffectGain);
}

TEST(EffectsImage, AnImageWithoutEffects) {
  TestGuest guest;
  const Loaded l = Load(guest, {});
  Effects fx;
  // Leftovers of an earlier image: the subscript on the next line creates a buffer entry, which
  // the analysis has to drop even when the new image has no effects.
  fx.records.resize(2);
  fx.buffers[0x1400];
  EXPECT_EQ(Analyse(fx, guest, l.image.bytes, {}), "dsound: effects image, reverb -1, effects\n");
  EXPECT_FALSE(IsReverbActive(fx));
  EXPECT_TRUE(fx.buffers.empty());
}

// Eight bytes precede the 32-byte rows, one per effect. Word 0 of a row is the code offset and
// word 1 the code size, so the size for effect 1 is at table + 8 + 32 + 4 = table + 44.
uint32_t PairWord(const std::vector<uint8_t>& bytes, uint32_t effect, uint32_t word) {
  uint32_t w;
  std::memcpy(&w, bytes.data() + EffectsTableOffset + 8 + 32 * effect + 4 * word, 4);
  return w;
}
void SetPairWord(std::vector<uint8_t>& bytes, uint32_t effect, uint32_t word, uint32_t w) {
  std::memcpy(bytes.data() + EffectsTableOffset + 8 + 32 * effect + 4 * word, &w, 4);
}

TEST(EffectsImage, DamagedEffectsAreNotReproduced) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*damage)(std::vector<uint8_t>& bytes, std::vector<uint32_t>& states);
    const char* warning;  // a second log line, or null
  };
  // Each case damages effect 1 only. The sizes probe the edges: size - offset + 1 ends one byte
  // past the image, and 0xFFFFFFFF added to the offset in 32 bits would give offset - 1, which
  // looks in range. Of the bad state addresses, 0x1000 is below guest memory and the other leaves
  // 16 bytes for a 64-byte block.
  const Case cases[] = {
      {"code size 0", [](auto& b, auto&) { SetPairWord(b, 1, 1, 0); }, nullptr},
      {"code offset beyond the image", [](auto& b, auto&) { SetPairWord(b, 1, 0, uint32_t(b.size()) + 1); }, nullptr},
      {"code offset far beyond", [](auto& b, auto&) { SetPairWord(b, 1, 0, 0xFFFFFFF0); }, nullptr},
      {"code runs past the end", [](auto& b, auto&) { SetPairWord(b, 1, 1, uint32_t(b.size()) - PairWord(b, 1, 0) + 1); },
       nullptr},
      {"code size wraps", [](auto& b, auto&) { SetPairWord(b, 1, 1, 0xFFFFFFFF); }, nullptr},
      {"code changed", [](auto& b, auto&) { b[PairWord(b, 1, 0) + 20] ^= 0x40; }, nullptr},
      {"state block not guest memory", [](auto&, auto& s) { s[1] = 0x1000; },
       "dsound: effects image, state blocks outside guest memory (not reproduced): 1 at 00001000"},
      {"state block runs past guest memory", [](auto&, auto& s) { s[1] = TestGuest::Base + TestGuest::Size - 0x10; },
       "dsound: effects image, state blocks outside guest memory (not reproduced): 1 at 0080FFF0"},
  };
  for (const Case& c : cases) {
    TestGuest guest;
    Loaded l = Load(guest, AllFive());
    c.damage(l.image.bytes, l.states);
    Effects fx;
    const std::string log = Analyse(fx, guest, l.image.bytes, l.states);
    ASSERT_EQ(fx.records.size(), 5u) << c.name;
    EXPECT_EQ(fx.records[1].kind, EffectUnknown) << c.name;
    // The neighbours on both sides must still be recognised: one bad effect does not spoil the
    // rest.
    EXPECT_EQ(fx.records[0].kind, EffectGain) << c.name;
    EXPECT_EQ(fx.records[2].kind, EffectFilter) << c.name;
    // The reverb counts as active although the index passed is -1.
    EXPECT_TRUE(IsReverbActive(fx)) << c.name;
    const std::string info = "dsound: effects image, reverb -1, effects 0 gain, 1 not reproduced, 2 filter, "
                             "3 reverb, 4 crosstalk,\n";
    EXPECT_EQ(log, c.warning ? std::string(c.warning) + "\n" + info : info) << c.name;
  }
  // A reverb whose state block is cut short by the end of guest memory.
  TestGuest guest;
  Loaded l = Load(guest, AllFive());
  // The 0x100 bytes left would hold any of the 64-byte blocks, but not the reverb's 0x220.
  l.states[3] = TestGuest::Base + TestGuest::Size - 0x100;
  Effects fx;
  Analyse(fx, guest, l.image.bytes, l.states);
  EXPECT_EQ(fx.records[3].kind, EffectUnknown);
  EXPECT_FALSE(fx.records[3].has_reverb);
}

TEST(EffectsImage, TablesThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    size_t keep;        // bytes of the image kept
    uint32_t table;     // effect table offset
    uint32_t extra;     // effects claimed beyond the five
  };
  TestGuest guest;
  const Loaded l = Load(guest, AllFive());
  // Each effect takes 40 bytes of table, the 32-byte row and 8 bytes of key row, after the 8-byte
  // header: 208 bytes for five effects.
  const size_t rows_end = EffectsTableOffset + 8 + 40 * 5;
  // The offset 0xFFFFFFF0 plus those 208 bytes wraps to 192 in 32 bits, so a narrow sum would seem
  // to fit the image.
  const Case cases[] = {
      {"key rows cut short", rows_end - 1, EffectsTableOffset, 0},
      {"only the header", 2072, EffectsTableOffset, 0},
      {"empty image", 0, EffectsTableOffset, 0},
      {"table beyond the image", l.image.bytes.size(), 0xFFFFFFF0, 0},
      {"more effects than the image holds", l.image.bytes.size(), EffectsTableOffset, 200000},
  };
  for (const Case& c : cases) {
    // Each image is its own allocation so that a read past it is caught.
    std::vector<uint8_t> bytes(l.image.bytes.begin(), l.image.bytes.begin() + ptrdiff_t(c.keep));
    std::vector<uint32_t> states = l.states;
    // The added effects reuse a valid state address, which leaves the table size as the only
    // reason for refusal.
    states.resize(states.size() + c.extra, l.states[0]);
    Effects fx;
    // A record from before shows that a refusal also empties the list.
    fx.records.resize(1);
    const std::string log = Analyse(fx, guest, bytes, states, 0, c.table);
    EXPECT_TRUE(fx.records.empty()) << c.name;
    EXPECT_FALSE(IsReverbActive(fx)) << c.name;
    EXPECT_EQ(logcapture::Lines().size(), 1u) << c.name;
    // Finding the text at position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(log.rfind("dsound: effects image refused: a table of ", 0), 0u) << c.name << ": " << log;
  }
}

TEST(EffectsImage, ASecondDownloadStartsTheReverbSilent) {
  TestGuest guest;
  const Loaded l = Load(guest, AllFive());
  Effects fx;
  Analyse(fx, guest, l.image.bytes, l.states, 3);
  // Stands for sound left in a delay line; analysing the same image into the same Effects must
  // clear both the samples and the position.
  fx.records[3].reverb.lines[0].samples[7] = 0.5f;
  fx.records[3].reverb.lines[0].position = 9;
  Analyse(fx, guest, l.image.bytes, l.states, 3);
  ASSERT_EQ(fx.records.size(), 5u);
  EXPECT_EQ(fx.records[3].reverb.lines[0].samples[7], 0.0f);
  EXPECT_EQ(fx.records[3].reverb.lines[0].position, 0u);
}

TEST(EffectsImage, ListenerSettingsReachOnlyTheNamedReverb) {
  TestGuest guest;
  const Loaded l = Load(guest, AllFive());
  const ReverbListener listener{0, 0, 0, 2, 1, 0, 0.02f, 0, 0.04f, 100, 100, 5000};
  // No reverb named, the gain named, and an index past the five records: none may leave parameters
  // waiting in the reverb.
  for (const int32_t index : {-1, 0, 7}) {
    Effects fx;
    Analyse(fx, guest, l.image.bytes, l.states, index);
    ComputeReverbParameters(fx, listener);
    EXPECT_FALSE(fx.records[3].reverb.has_pending) << index;
  }
  Effects fx;
  Analyse(fx, guest, l.image.bytes, l.states, 3);
  ComputeReverbParameters(fx, listener);
  EXPECT_TRUE(fx.records[3].reverb.has_pending);
  // The reflections delay of 0.02 s at 24000 steps a second gives 480.
  EXPECT_EQ(fx.records[3].reverb.pending.reflections_delay, 480u);
}

}  // namespace
}  // namespace audio
