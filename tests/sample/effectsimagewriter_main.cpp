// effectsimagewriter: writes the sample title's DSP effects image (a reverb
// and a filter, see effects_image_writer.h) to OUTPUT.
//
//   effectsimagewriter OUTPUT
#include <cstdio>

#include "tests/sample/effects_image_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: effectsimagewriter OUTPUT\n");
    return 2;
  }
  const audio::test::WrittenImage image = audio::test::SampleTitleEffectsImage();
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "effectsimagewriter: cannot write %s\n", argv[1]);
    return 1;
  }
  const bool written = std::fwrite(image.bytes.data(), 1, image.bytes.size(), out) == image.bytes.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "effectsimagewriter: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu bytes, %zu effects\n", argv[1], image.bytes.size(), image.states.size());
  return 0;
}
