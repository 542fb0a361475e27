#include "kernel/console_settings.h"

#include <cstring>

namespace kernel::console {

namespace {

constexpr uint32_t kWidescreenFlag = 0x00010000;
constexpr uint32_t kSetting259 = 0x00400100;  // also in the block at +0x58
constexpr uint32_t kTvEncoderMode = 0x00480104;
constexpr uint32_t kTvEncoderModeOption = 6;

void Put32(uint8_t* block, uint32_t offset, uint32_t value) { std::memcpy(block + offset, &value, 4); }

}  // namespace

uint32_t VideoFlags(bool widescreen) { return 0x00080000 | (widescreen ? kWidescreenFlag : 0); }

uint32_t SettingValue(uint32_t index, bool widescreen) {
  switch (index) {
    case 7: return 1;
    case 8: return VideoFlags(widescreen);
    case 18: return 1;
    case 259: return kSetting259;
    case 260: return 1;
    default: return 0;
  }
}

void FillSettingsBlock(uint8_t* block, bool widescreen) {
  Put32(block, 0xE8, 1);
  Put32(block, 0xEC, VideoFlags(widescreen));
  Put32(block, 0xF0, 0);
  Put32(block, 0x58, kSetting259);
  Put32(block, 0x2C, 1);
}

uint32_t TvEncoderAnswer(uint32_t option, bool widescreen) {
  return option == kTvEncoderModeOption ? kTvEncoderMode | (widescreen ? kWidescreenFlag : 0) : 0;
}

}  // namespace kernel::console
