// Judges a recording of the sample title's sound taken from a PulseAudio
// null sink's monitor (capture_test.sh), and the title's log of that run.
//   audio_capture_analysis <recording.raw> <channels> <varnix.log> <idle|busy> [gtest flags]
// The measurements are capture_measure's; "busy": the machine was
// overloaded, and dropouts the output did not report are not held against it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/tests/capture_measure.h"
#include "tests/support/windows_test_exit.h"

namespace {

std::string g_recording, g_log;
unsigned g_channels = 2;
bool g_busy = false;

capture::Recording Load() {
  std::ifstream in(g_recording, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  capture::Recording r;
  r.channels = g_channels;
  r.samples.resize(bytes.size() / 4 / g_channels * g_channels);
  std::memcpy(r.samples.data(), bytes.data(), r.samples.size() * 4);
  return r;
}

std::string ReadLog() {
  std::ifstream in(g_log, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AudioCapture, TheLogNamesTheLayoutAndTheSoundPlayed) {
  const std::string log = ReadLog();
  const std::string layout = g_channels == 6 ? "] audio: 5.1 output, 6 device channels" : "] audio: stereo output, 2 device channels";
  EXPECT_NE(log.find(layout), std::string::npos) << log;
  EXPECT_NE(log.find("] DbgPrint: sample: sound played, 3 stream callbacks, last packet 9600 bytes, 2 events set"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("XAudio2 unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find("] dsound: effects image D:\\dsstdfx.bin, 2 effects"), std::string::npos) << log;
  EXPECT_NE(log.find("] dsound: effects image, reverb 0, effects 0 reverb, 1 filter,"), std::string::npos) << log;
  EXPECT_NE(log.find("] DbgPrint: sample: effects image of 2 effects (filter 400000, "), std::string::npos) << log;
}

TEST(AudioCapture, EachToneHasItsFrequencyLevelLengthAndNoGaps) { capture::ExpectTones(Load(), ReadLog(), g_busy); }

TEST(AudioCapture, TheThreeDimensionalVoiceCrossesFromLeftToRight) { capture::ExpectCrossing(Load()); }

TEST(AudioCapture, TheReverbTailFollowsTheBurst) { capture::ExpectReverb(Load()); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <recording.raw> <channels> <varnix.log> <idle|busy>\n", argv[0]);
    return EndTestProgram(2);
  }
  g_recording = argv[1];
  g_channels = std::strcmp(argv[2], "6") == 0 ? 6 : std::strcmp(argv[2], "2") == 0 ? 2 : 0;
  if (g_channels == 0) {
    std::fprintf(stderr, "%s: a recording of 2 or 6 channels is measured, not %s\n", argv[0], argv[2]);
    return EndTestProgram(2);
  }
  g_log = argv[3];
  g_busy = std::string(argv[4]) == "busy";
  return EndTestProgram(RUN_ALL_TESTS());
}
