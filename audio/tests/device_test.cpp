// The DirectSound device's side: free voices, headroom, synchronised start,
// effects images placed in guest memory and their parameter memory, the
// report of unreplaced library functions, and the effects run by the mixer.
#include <cstring>

#include "audio/device.h"
#include "audio/effects/effects.h"
#include "audio/gains.h"
#include "audio/mixer.h"
#include "audio/tests/fixture.h"
#include "audio/voice_properties.h"
#include "host/log.h"
#include "tests/sample/effects_image_writer.h"

namespace {

using namespace audiotest;

// The tests call the device, effects and mixer functions directly on the fixture's guest memory.
// Those about effects hand an image, built by hand or by the image writer, to Load, then read what
// loading filled in: the guest descriptor, EffectData and EffectRecords. The mixing tests load
// first, then create a voice, run Mix and read six interleaved channels, so frame f of channel c
// is out[6 * f + c]. Voices, bin headroom and effect records are globals that outlive a test, so
// they are put back between tests.
class Device : public AudioTest {
 protected:
  // The fixture's SetUp does not touch MixBinHeadroom, so a value left by one test, such as bin 31
  // at 6, would change the levels a later one measures.
  void TearDown() override {
    audio::EffectRecords() = {};
    audio::MixBinHeadroom.fill(1);
    audio::MixBinHeadroom[31] = 0;
    AudioTest::TearDown();
  }
  // Location 0 stands for no location record; the reverb index then stays -1.
  static uint32_t Load(const std::vector<uint8_t>& bytes, uint32_t location = 0) {
    return audio::LoadEffectsImage(bytes, "test", location);
  }
  // The effect count sits at byte 2072, so size must be at least 2076 or the copy runs past the
  // vector. The image that is too short for a count is therefore built without this helper.
  static std::vector<uint8_t> Image(uint32_t count, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data() + 2072, &count, 4);
    return bytes;
  }
  // The vector is not grown here: at + 4 must lie within it.
  static void Word(std::vector<uint8_t>& bytes, size_t at, uint32_t w) { std::memcpy(bytes.data() + at, &w, 4); }
  // A mono voice looping a steady half-scale sample, playing.
  static audio::Voice& HalfScaleLoop() {
    audio::Voice& v = audio::CreateVoice(0x100);
    // A new voice starts at 0.5011872 (gains_test.cpp); at 1 the expected levels are plain
    // fractions.
    v.headroom_gain = 1;
    v.data = 0x10000;
    // 480 frames of 16-bit mono are 960 bytes. Play and loop length are equal, so the whole sample
    // repeats, and 16384 / 32768 gives a constant 0.5 with no step at the seam.
    v.data_bytes = v.play_length = v.loop_length = 2 * 480;
    for (uint32_t f = 0; f < 480; ++f) Put16(0x10000 + 2 * f, 16384);
    v.playing = true;
    v.looping = true;
    return v;
  }
};

// The image's effect count is a diagnostic line, written with verbose logging only.
TEST_F(Device, TheEffectCountLineIsVerbose) {
  // With verbose logging on, the line is rightly printed and the check below could not hold.
  if (IsVerboseLogging()) GTEST_SKIP() << "XBE_VERBOSE shows every level";
  testing::internal::CaptureStderr();
  EXPECT_NE(Load(Image(0, 4096)), 0u);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("effects image test"), std::string::npos) << printed;
}

TEST_F(Device, FreeVoicesCountEveryBufferAndStream) {
  audio::CreateVoice(0x100).channels = 2;
  audio::Voice& spatial = audio::CreateVoice(0x200);
  spatial.is_3d = true;
  audio::Voice& stream = audio::CreateVoice(0x300);
  stream.is_stream = 1;
  stream.channels = 6;
  audio::FreeVoiceCounts free = audio::CountFreeVoices();
  // The figures fit 192 2D and 64 3D voices with one taken for each two channels: the stereo
  // buffer takes 1 and the six-channel stream 3, leaving 188; the spatial voice leaves 63.
  EXPECT_EQ(free.two_d, 188u);
  EXPECT_EQ(free.three_d, 63u);
  for (uint32_t i = 0; i < 70; ++i) audio::CreateVoice(0x1000 + 0x100 * i).is_3d = true;
  // Voices are keyed by address, so the two loops use separate ranges. Sixty voices counted singly
  // would leave 128 of the 188; reaching 0 needs them counted by their channels.
  for (uint32_t i = 0; i < 60; ++i) audio::CreateVoice(0x100000 + 0x100 * i).channels = 8;
  free = audio::CountFreeVoices();
  EXPECT_EQ(free.two_d, 0u) << "clamped at 0";
  EXPECT_EQ(free.three_d, 0u);
}

TEST_F(Device, HeadroomAndSynchronisedStart) {
  audio::SetMixBinHeadroom(32, 3);
  audio::SetMixBinHeadroom(4, 9);
  // 9 is binary 1001, and its low three bits are 001.
  EXPECT_EQ(audio::MixBinHeadroom[4], 1) << "the low three bits";
  audio::SetMixBinHeadroom(31, 6);
  EXPECT_EQ(audio::MixBinHeadroom[31], 6);
  audio::CreateVoice(0x100).sync_paused = true;
  audio::CreateVoice(0x200).sync_paused = true;
  audio::SynchPlayback();
  for (auto& [address, voice] : audio::Voices) EXPECT_FALSE(voice.sync_paused) << address;
}

TEST_F(Device, ImageCountsAndDescriptors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t count;
    bool active;  // the recogniser found the table whole
  };
  // A count needs 2072 + 4 = 2076 bytes, one more than the first image has. In the second, 64
  // entries of 32 bytes need 2048 bytes where 8 are left. In the third, three entries end at 2072
  // + 8 + 96 = 2176, inside the 2200 bytes.
  const Case cases[] = {
      {"shorter than a count", std::vector<uint8_t>(2075, 0), 0, false},
      {"a count of 100 is cut to 64, the table does not fit", Image(100, 2080), 64, false},
      {"three effects of no code, pairs 1 to 3 outside", Image(3, 2200), 3, true},
  };
  for (const Case& c : cases) {
    const uint32_t descriptor = Load(c.bytes);
    // Even an image too short for a count yields a descriptor, with a count of 0.
    ASSERT_NE(descriptor, 0u) << c.name;
    EXPECT_EQ(Get32(descriptor), c.count) << c.name;
    EXPECT_EQ(audio::EffectData.size(), c.count) << c.name;
    // The descriptor holds the count, one more word, then 32 bytes for each effect: four pairs of
    // address and size. Effect 1's block 2 is thus at 8 + 32 + 16 = 56 and its size at 60. A block
    // of size 0 still has an address.
    for (uint32_t v = 0; v < c.count; ++v)
      for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_NE(Get32(descriptor + 8 + 32 * v + 8 * i), 0u) << c.name << " block " << v << "," << i;
        EXPECT_EQ(Get32(descriptor + 12 + 32 * v + 8 * i), 0u) << c.name << " size " << v << "," << i;
      }
    EXPECT_EQ(audio::IsReverbActive(), c.active) << c.name;
  }
}

TEST_F(Device, ParameterMemoryAndItsAccessors) {
  // One effect whose pair 1 holds 16 bytes at 3000; the header words d and e
  // move the table by 4 x (1 + 2) bytes.
  std::vector<uint8_t> bytes(3100, 0);
  Word(bytes, 2052, 1);
  Word(bytes, 2060, 2);
  // The moved table starts at 2084, and the count moves with it.
  const size_t table = 2072 + 12;
  Word(bytes, table, 1);
  Word(bytes, table + 4, 0xABCD);
  // Pair i starts at table + 8 + 8 * i, so pair 1 has its image offset at table + 16 and its size
  // at table + 20. The guest descriptor uses the same spacing, with a guest address in place of
  // the offset.
  Word(bytes, table + 16, 3000);
  Word(bytes, table + 20, 16);
  for (uint32_t i = 0; i < 16; ++i) bytes[3000 + i] = uint8_t(i + 1);
  const uint32_t descriptor = Load(bytes, 0);
  EXPECT_EQ(Get32(descriptor + 4), 0xABCDu);
  const uint32_t block = Get32(descriptor + 16);
  EXPECT_EQ(Get32(descriptor + 20), 16u);
  ASSERT_EQ(audio::EffectData.size(), 1u);
  // Pair 1 is the block that SetEffectData and GetEffectData work on.
  EXPECT_EQ(audio::EffectData[0].address, block);
  EXPECT_EQ(std::memcmp(Memory().data() + block, bytes.data() + 3000, 16), 0);
  for (uint32_t i = 16; i < 64; ++i) EXPECT_EQ(Memory()[block + i], 0) << i;

  Put32(0x1000, 0x11111111);
  Put32(0x1004, 0x22222222);
  Put32(0x1008, 0x33333333);
  struct Case {
    const char* name;
    uint32_t effect, offset, address, size, result;
  };
  constexpr uint32_t Invalid = audio::kDsErrInvalidCall;
  // The block has 16 bytes: offset 8 with size 8 ends exactly at 16, while size 9 ends at 17. An
  // offset of 17 fails even with nothing to copy. The last address leaves 2 bytes of guest memory
  // for a 4-byte copy.
  const Case cases[] = {
      {"fits", 0, 8, 0x1000, 8, 0},
      {"one byte past the end", 0, 8, 0x1000, 9, Invalid},
      {"offset past the end", 0, 17, 0x1000, 0, Invalid},
      {"no such effect", 1, 0, 0x1000, 4, Invalid},
      {"address 0", 0, 0, 0, 4, Invalid},
      {"address outside guest memory", 0, 0, kMemorySize - 2, 4, Invalid},
  };
  for (const Case& c : cases) {
    // Set runs before Get, so in the case that fits, Get writes back to 0x1000 the same bytes Set
    // took from it.
    EXPECT_EQ(audio::SetEffectData(c.effect, c.offset, c.address, c.size), c.result) << c.name;
    EXPECT_EQ(audio::GetEffectData(c.effect, c.offset, c.address, c.size), c.result) << c.name;
  }
  EXPECT_EQ(Get32(block + 8), 0x11111111u);
  EXPECT_EQ(audio::GetEffectData(0, 8, 0x2000, 8), 0u);
  EXPECT_EQ(Get32(0x2004), 0x22222222u);
}

TEST_F(Device, ReverbIndexFromTheLocationRecord) {
  const auto image = audio::test::SampleTitleEffectsImage();
  Load(image.bytes);
  EXPECT_EQ(audio::EffectRecords().reverb_index, -1);
  // The record's first word is the index of the reverb in the effect table, here 0.
  Put32(0x1000, 0);
  Load(image.bytes, 0x1000);
  EXPECT_EQ(audio::EffectRecords().reverb_index, 0);
  ASSERT_EQ(audio::EffectRecords().records.size(), 2u);
  EXPECT_EQ(audio::EffectRecords().records[0].kind, uint32_t(audio::EffectReverb));
  EXPECT_EQ(audio::EffectRecords().records[1].kind, uint32_t(audio::EffectFilter));
}

TEST_F(Device, TheMixerRunsTheEffectsAfterTheVoices) {
  // The sample title's image: the filter copies the front right into the
  // centre, low-passed; every bin is limited to 1 while effects run.
  Put32(0x1000, 0);
  Load(audio::test::SampleTitleEffectsImage().bytes, 0x1000);
  // A mono voice plays on bins 0 and 1 by default, the front left and right.
  audio::Voice& v = HalfScaleLoop();
  std::vector<float> out(6 * 480);
  audio::Mix(out.data(), 480);
  // 0.5 at the bins' headroom of one halving.
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], 0.25f);
  // y = 0.5 x + 0.5 y[n-1] on a step of 0.25.
  EXPECT_FLOAT_EQ(out[2], 0.125f);
  // 0.5 x 0.25 + 0.5 x 0.125 = 0.1875, and the next frame gives 0.125 + 0.09375 = 0.21875.
  EXPECT_FLOAT_EQ(out[6 + 2], 0.1875f);
  EXPECT_FLOAT_EQ(out[12 + 2], 0.21875f);
  EXPECT_EQ(out[6 * 479 + 3], 0.0f) << "the LFE carries nothing";
  v.volume_gain = 8;  // four times the limit
  audio::Mix(out.data(), 480);
  // 0.5 x 8 = 4, or 2 after the headroom's halving: above 1 either way.
  EXPECT_EQ(out[6 * 479 + 0], 1.0f);
  EXPECT_EQ(out[6 * 479 + 1], 1.0f);
}

TEST_F(Device, ABinOnlyAnEffectReadsIsMixed) {
  // A gain effect takes bin 10, which no speaker plays, into the front left
  // at a half; the voice sends to bin 10 alone.
  constexpr uint32_t kBin10 = 0x1400 + 32 * 10, kBin0 = 0x1400;
  // Bin n's address is 0x1400 + 32 * n, so bin 10 is at 0x1540.
  const std::vector<uint8_t> gain =
      audio::test::StateBlock(0x5C, {{0x10, 0}, {0x14, kBin10}, {0x18, kBin0}, {0x38, 1}, {0x3C, 0x400000}});
  Put32(0x1000, 0);
  Load(audio::test::WriteEffectsImage({audio::test::StandardEffect(audio::EffectGain, gain)}).bytes, 0x1000);
  // With no halving from headroom, the result is 0.5 x 0.5 = 0.25.
  audio::MixBinHeadroom.fill(0);
  audio::Voice& v = HalfScaleLoop();
  v.mix_bin_count = 1;
  v.mix_bins[0] = 10;
  std::vector<float> out(6 * 480);
  audio::Mix(out.data(), 480);
  EXPECT_EQ(out[6 * 479], 0.25f);
  // Without an effect reading it, bin 10 would be folded into both front channels, as
  // gains_test.cpp shows. Silence on the right shows that the sound came through the effect.
  EXPECT_EQ(out[6 * 479 + 1], 0.0f);
}

TEST_F(Device, TheListenerReverbLeavesATail) {
  Put32(0x1000, 0);
  Load(audio::test::SampleTitleEffectsImage().bytes, 0x1000);
  // A hall: the same properties the sample title sets.
  const float listener[12] = {-500, -300, 0, 1.5f, 0.8f, -1000, 0.02f, 0, 0.03f, 100, 100, 5000};
  for (uint32_t i = 0; i < 12; ++i) {
    // Words 0, 1, 5 and 7 are integers in the guest's structure and the others floats; the bits of
    // a float in an integer's place would be read as a huge number.
    if (i == 0 || i == 1 || i == 5 || i == 7)
      Put32(0x3000 + 4 * i, uint32_t(int32_t(listener[i])));
    else
      PutFloat(0x3000 + 4 * i, listener[i]);
  }
  ASSERT_TRUE(audio::SetI3DL2Listener(0x3000));
  audio::Voice& v = audio::CreateVoice(0x100);
  v.data = 0x10000;
  v.data_bytes = v.play_length = 2 * 4800;
  // A square wave with a period of 55 frames, 27 high and 28 low. The voice does not loop, so it
  // ends after 4800 frames.
  for (uint32_t f = 0; f < 4800; ++f) Put16(0x10000 + 2 * f, int16_t(f % 55 < 27 ? 8000 : -8000));
  v.playing = true;
  std::vector<float> out(6 * 480);
  auto energy = [&](unsigned channel) {
    double e = 0;
    for (unsigned i = 0; i < 480; ++i) e += double(out[6 * i + channel]) * out[6 * i + channel];
    return e;
  };
  for (int pass = 0; pass < 10; ++pass) audio::Mix(out.data(), 480);
  // Ten passes of 480 frames cover the sample's 4800, so this is the energy of the last pass with
  // the voice in it.
  const double dry = energy(0);
  std::vector<double> tail;
  for (int pass = 0; pass < 40; ++pass) {
    audio::Mix(out.data(), 480);
    // Channel 4 is a back channel; the tail is measured there as well as in the front left.
    tail.push_back(energy(0) + energy(4));
  }
  EXPECT_FALSE(v.playing);
  EXPECT_GT(tail[5], dry * 1e-3) << "the reverb goes on after the voice";
  EXPECT_LT(tail[39], tail[5] * 0.5) << "and decays";
}

TEST_F(Device, UnreplacedFunctionsReport) {
  kernel::XbeImage image;
  image.sections.push_back({".text", 0, 0x11000, 0x1000, 0, 0});
  image.sections.push_back({"DSOUND", 0, 0x00497000, 0x3000, 0, 0});
  // The raw data is 0x40 bytes at 0x100: eight entries of an id and an address, the eighth left
  // zero.
  image.sections.push_back({".XTLID", 0, 0x00600000, 0x40, 0x100, 0x40});
  image.bytes.resize(0x200);
  const uint32_t entries[][2] = {
      {0xB0001, 0x00497F45},  // replaced
      {0xB0002, 0x00499000},  // runs its original code
      {0xB0003, 0x00499010},  // no translated code
      {0xB0004, 0x00499020},  // a jump to a replaced function
      {0xA0005, 0x00499000},  // another library's
      {0xB0006, 0x00400000},  // outside the library's code
      {0xB0007, 0x00499030},  // a jump elsewhere
  };
  for (uint32_t i = 0; i < 7; ++i) {
    std::memcpy(image.bytes.data() + 0x100 + 8 * i, &entries[i][0], 4);
    std::memcpy(image.bytes.data() + 0x104 + 8 * i, &entries[i][1], 4);
  }
  audio::Guest.base = Memory().data() - 0x00400000;  // guest 0x00400000 .. is the test block
  audio::Guest.size = 0x00400000 + uint64_t(kMemorySize);
  // The fixture's check takes offsets from 0. The comparison comes first, since a lower address
  // would wrap in the subtraction.
  audio::Guest.range_valid = [](uint32_t address, uint32_t length) {
    return address >= 0x00400000 && Memory().Readable(address - 0x00400000, length);
  };
  const auto code = [](uint32_t address) { return Memory().data() + (address - 0x00400000); };
  code(0x00499020)[0] = 0xE9;
  // E9 is a jump relative to the end of its five bytes: 0x00497F45 - 0x00499025 = -0x10E0. The
  // other jump lands at 0x00499035 + 0x100 = 0x00499135, which is no replaced function, so it is
  // reported.
  const int32_t to_replaced = int32_t(0x00497F45 - (0x00499020 + 5));
  std::memcpy(code(0x00499021), &to_replaced, 4);
  code(0x00499030)[0] = 0xE9;
  const int32_t elsewhere = 0x100;
  std::memcpy(code(0x00499031), &elsewhere, 4);
  // The callback tells whether an address has translated code; B0003, for which it says no, is
  // left out of the report.
  const std::string text = audio::UnreplacedDirectSoundFunctions(image, [](uint32_t address) {
    return address != 0x00499010;
  });
  EXPECT_EQ(text, " B0002 at 00499000 B0007 at 00499030");
  image.sections[1].virtualSize = 0x100;  // DirectSoundCreate outside every section: nothing to check
  EXPECT_EQ(audio::UnreplacedDirectSoundFunctions(image, [](uint32_t) { return true; }), "");
}

}  // namespace
