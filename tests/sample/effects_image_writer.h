#pragma once
// Test-side writer of DSP effects images in the layout the console's tools
// produce: a 2 KB header, the effect table at 2072 (with no extra header
// words), a key row per effect after the table, then each effect's code and
// state block. The stand-in programs are what this system recognises as the
// five standard effects.
#include <array>
#include <cstdint>
#include <vector>

namespace audio::test {

constexpr uint32_t EffectsTableOffset = 2072;

struct ImageEffect {
  std::vector<uint8_t> code;
  std::array<uint8_t, 8> key_row{};
  std::vector<uint8_t> state;
};

struct WrittenImage {
  std::vector<uint8_t> bytes;
  // Where each effect's state block lies in the image (pair 1).
  std::vector<std::pair<uint32_t, uint32_t>> states;
};

// The stand-in program of a kind (1 to 5) with this state block.
ImageEffect StandardEffect(uint32_t kind, std::vector<uint8_t> state);
WrittenImage WriteEffectsImage(const std::vector<ImageEffect>& effects);

// A state block of `size` bytes with these 32-bit words set.
std::vector<uint8_t> StateBlock(uint32_t size, const std::vector<std::pair<uint32_t, uint32_t>>& words);

// The sample title's own image: effect 0 a reverb that takes mix bin 0 (front
// left) and adds into bins 0, 1, 4 and 5; effect 1 a one-pole low-pass from
// bin 1 (front right) into bin 2 (centre). The reverb starts silent (input
// gain 0) until the title sets its listener's reverb properties.
WrittenImage SampleTitleEffectsImage();

}  // namespace audio::test
