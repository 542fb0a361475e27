// Judges a recording of the sample title's sound taken from a PulseAudio
// null sink's monitor (capture_test.sh) against the output's record of what
// it handed to the device, and the title's log of that run.
//   audio_capture_analysis <recording.raw> <channels> <varnix.log> <output_record.bin> [gtest flags]
// The measurements are capture_measure's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/tests/capture_measure.h"
#include "tests/support/windows_test_exit.h"

namespace {

// main sets these before RUN_ALL_TESTS. Judge keeps what it made of them on its first call, so a
// later change would not reach its result.
std::string g_recording, g_log, g_record;
unsigned g_channels = 2;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

capture::Recording Load() {
  const std::vector<uint8_t> bytes = ReadBytes(g_recording);
  capture::Recording r;
  r.channels = g_channels;
  // Whole frames of 4-byte floats only: 1003 bytes make 250 floats, all kept for 2 channels, cut
  // to 246 for 6. The division needs g_channels above zero, which main ensures.
  r.samples.resize(bytes.size() / 4 / g_channels * g_channels);
  std::memcpy(r.samples.data(), bytes.data(), r.samples.size() * 4);
  return r;
}

// The output's record and the recording laid against it, once for all tests.
struct Judged {
  capture::Product product;
  std::string error;  // why the record could not be read
  capture::Heard heard;
};
const Judged& Judge() {
  // Built on the first call and shared after it, so the summary below is printed once however many
  // tests ask.
  static const Judged judged = [] {
    Judged j;
    // On a record that cannot be read, heard stays empty; each test that measures it therefore
    // asserts on error first.
    if (!capture::ReadProduct(ReadBytes(g_record), j.product, j.error)) return j;
    j.heard = capture::Hear(Load(), j.product);
    size_t recorder = 0, output = 0, recorder_frames = 0, output_frames = 0, dropped = 0;
    for (const capture::Hole& hole : j.heard.holes) {
      (hole.products ? output : recorder)++;
      (hole.products ? output_frames : recorder_frames) += hole.frames;
      // Counted for both kinds of hole. A hole may have lost frames and no silence at all, when
      // the recorder skipped ahead without a pause.
      dropped += hole.lost;
    }
    // Frames become milliseconds at 48 frames each, so 480 frames print as 10.0 ms.
    std::printf(
        "capture: %zu packets handed over; %zu holes of the recorder (%.1f ms, %.1f ms of sound dropped at them), %zu "
        "where the output ran dry (%.1f ms)\n",
        j.product.packets.size(), recorder, double(recorder_frames) / 48.0, double(dropped) / 48.0, output,
        double(output_frames) / 48.0);
    return j;
  }();
  return judged;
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
  // An empty log would pass this check, but fails the searches for lines that must be there.
  EXPECT_EQ(log.find("XAudio2 unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find("] dsound: effects image D:\\dsstdfx.bin, 2 effects"), std::string::npos) << log;
  EXPECT_NE(log.find("] dsound: effects image, reverb 0, effects 0 reverb, 1 filter,"), std::string::npos) << log;
  EXPECT_NE(log.find("] DbgPrint: sample: effects image of 2 effects (filter 400000, "), std::string::npos) << log;
}

TEST(AudioCapture, TheRecordingHoldsWhatTheOutputHandedOver) {
  ASSERT_EQ(Judge().error, "");
  capture::ExpectWhole(Judge().heard, Judge().product);
}

TEST(AudioCapture, EachToneHasItsFrequencyLevelLengthAndNoGaps) {
  ASSERT_EQ(Judge().error, "");
  // Measured on heard.played, which leaves out the recorder's silences and puts back what it
  // dropped, but keeps the output's own gaps.
  capture::ExpectTones(Judge().heard);
}

TEST(AudioCapture, TheThreeDimensionalVoiceCrossesFromLeftToRight) {
  ASSERT_EQ(Judge().error, "");
  // The right channel must lag by at least 10 samples early in the tone and lead by at least 10
  // near its end.
  capture::ExpectCrossing(Judge().heard);
}

TEST(AudioCapture, TheReverbTailFollowsTheBurst) {
  ASSERT_EQ(Judge().error, "");
  capture::ExpectReverb(Judge().heard);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv, so 5 is the program's name and
  // four arguments.
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <recording.raw> <channels> <varnix.log> <output_record.bin>\n", argv[0]);
    return EndTestProgram(2);
  }
  g_recording = argv[1];
  // The text must match exactly: "02" gives 0 and is refused below.
  g_channels = std::strcmp(argv[2], "6") == 0 ? 6 : std::strcmp(argv[2], "2") == 0 ? 2 : 0;
  if (g_channels == 0) {
    std::fprintf(stderr, "%s: a recording of 2 or 6 channels is measured, not %s\n", argv[0], argv[2]);
    return EndTestProgram(2);
  }
  g_log = argv[3];
  g_record = argv[4];
  return EndTestProgram(RUN_ALL_TESTS());
}
