// Writes seed effects images for the fuzz target into the folder given: the
// five standard effects wired to the mix bins and a scratch block, a reverb
// alone, and an image without effects.
#include <cstdio>
#include <string>

#include "audio/effects/reverb.h"
#include "tests/sample/effects_image_writer.h"

// Drops log lines, so writing the seeds needs no logging backend.
void Log(int, const char*, ...) {}

namespace {

using audio::test::StandardEffect;
using audio::test::StateBlock;

// Binary mode keeps the image bytes unchanged on platforms that translate line ends.
void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace

// The folder must already exist, since fopen creates no directories.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  // ReverbStateBytes covers the last word ReadReverbParameters takes, the second echo filter's
  // gain at 0x21C. Of the words set here, 0x118 to 0x160 are delays, 0x164 to 0x19C gains, and
  // 0x1B0 and 0x1E0 the gains of the input and first late filters.
  const auto reverb = StandardEffect(4, StateBlock(audio::ReverbStateBytes, {
      {0x14, 0x1400}, {0x1C, 0x1420}, {0x20, 0x1440}, {0x24, 0x1460}, {0x28, 0x1480}, {0x118, 400 << 2},
      {0x11C, 500 << 2}, {0x12C, 96 << 2}, {0x150, 300 << 2}, {0x160, 9000 << 2}, {0x164, 0x400000},
      {0x18C, 0x8000}, {0x19C, 0x8000}, {0x1B0, 0x7FFFFF}, {0x1E0, 0x600000}}));
  Save(folder + "/five", audio::test::WriteEffectsImage({
      StandardEffect(1, StateBlock(0x5C, {{0x10, 2}, {0x14, 0x1400}, {0x18, 0x100}, {0x38, 2}, {0x1C, 0xC20},
                                          {0x3C, 0x400000}, {0x40, 0x200000}})),
      StandardEffect(2, StateBlock(0x28, {{0x10, 2}, {0x14, 0x100}, {0x18, 0x1420}, {0x1C, 0x1440},
                                          {0x20, 0x400000}, {0x24, 0x400000}})),
      StandardEffect(3, StateBlock(0x30, {{0x14, 0x1440}, {0x18, 0x1460}, {0x1C, 0x300000}, {0x28, 0x200000}})),
      reverb,
      StandardEffect(5, StateBlock(0x34, {{0x10, 2}, {0x14, 0x1400}, {0x18, 0x1420}, {0x1C, 0x1440},
                                          {0x20, 0x1460}, {0x24, 0x1400}, {0x28, 0x1420}, {0x2C, 0x1440},
                                          {0x30, 0x1460}})),
  }).bytes);
  // The fuzz target names the last effect as listener reverb. That is index 0 here, the reverb
  // itself, but index 4 in "five", where the reverb sits at 3.
  Save(folder + "/reverb", audio::test::WriteEffectsImage({reverb}).bytes);
  // With a count of 0 the target passes reverb index -1, meaning none.
  Save(folder + "/empty", audio::test::WriteEffectsImage({}).bytes);
  return 0;
}
