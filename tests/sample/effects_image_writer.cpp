#include "tests/sample/effects_image_writer.h"

#include <cstring>

#include "audio/effects/effects_image.h"

namespace audio::test {
namespace {

void Put(std::vector<uint8_t>& bytes, size_t at, uint32_t w) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &w, 4);
}

// The image holds the key rows as the recogniser's transform will turn them
// into the rows written here. Each byte of the transform's output depends only
// on the input byte at its position, so each is found by trying all 256.
void StoreKeyRows(std::vector<uint8_t>& bytes, size_t at, const std::vector<uint8_t>& rows) {
  std::vector<uint8_t> block(rows.size());
  for (int v = 0; v < 256; ++v) {
    std::vector<uint8_t> out(rows.size(), uint8_t(v));
    audio::TransformKeyRows(out);
    for (size_t j = 0; j < rows.size(); ++j)
      if (out[j] == rows[j]) block[j] = uint8_t(v);
  }
  if (!block.empty()) std::memcpy(bytes.data() + at, block.data(), block.size());
}

}  // namespace

ImageEffect StandardEffect(uint32_t kind, std::vector<uint8_t> state) {
  ImageEffect effect;
  effect.code.resize(64 + 32 * kind);
  for (size_t j = 0; j < effect.code.size(); ++j) effect.code[j] = uint8_t((kind * 37 + j * 11) ^ 0x5A);
  for (uint32_t j = 0; j < 8; ++j) effect.key_row[j] = uint8_t(kind * 13 + j * 7 + 1);
  effect.state = std::move(state);
  return effect;
}

WrittenImage WriteEffectsImage(const std::vector<ImageEffect>& effects) {
  WrittenImage out;
  auto& b = out.bytes;
  const uint32_t n = uint32_t(effects.size());
  b.assign(EffectsTableOffset + 8 + 40 * n, 0);
  Put(b, EffectsTableOffset, n);
  std::vector<uint8_t> rows;
  for (const ImageEffect& e : effects) rows.insert(rows.end(), e.key_row.begin(), e.key_row.end());
  StoreKeyRows(b, EffectsTableOffset + 8 + 32 * n, rows);
  for (uint32_t v = 0; v < n; ++v) {
    const size_t pair = EffectsTableOffset + 8 + 32 * v;
    const uint32_t code_at = uint32_t(b.size());
    b.insert(b.end(), effects[v].code.begin(), effects[v].code.end());
    const uint32_t state_at = uint32_t(b.size());
    b.insert(b.end(), effects[v].state.begin(), effects[v].state.end());
    Put(b, pair, code_at);
    Put(b, pair + 4, uint32_t(effects[v].code.size()));
    Put(b, pair + 8, state_at);
    Put(b, pair + 12, uint32_t(effects[v].state.size()));
    out.states.push_back({state_at, uint32_t(effects[v].state.size())});
  }
  return out;
}

std::vector<uint8_t> StateBlock(uint32_t size, const std::vector<std::pair<uint32_t, uint32_t>>& words) {
  std::vector<uint8_t> block(size, 0);
  for (auto [offset, w] : words) Put(block, offset, w);
  return block;
}

WrittenImage SampleTitleEffectsImage() {
  constexpr uint32_t kMixBin = 0x1400;
  auto bin = [](uint32_t b) { return kMixBin + 32 * b; };
  const std::vector<uint8_t> reverb =
      StateBlock(0x220, {{0x14, bin(0)}, {0x1C, bin(0)}, {0x20, bin(1)}, {0x24, bin(4)}, {0x28, bin(5)}});
  // y = 0.5 x + 0.5 y[n-1]: the history holds the doubled output, so the
  // feedback coefficient is a quarter.
  const std::vector<uint8_t> filter =
      StateBlock(0x30, {{0x10, 0}, {0x14, bin(1)}, {0x18, bin(2)}, {0x1C, 0x400000}, {0x28, 0x200000}});
  return WriteEffectsImage({StandardEffect(4, reverb), StandardEffect(3, filter)});
}

}  // namespace audio::test
