#pragma once
// The one console configuration the kernel describes to the game: its
// non-volatile settings and the video encoder's answers. Only the video
// flags vary, with the host's widescreen decision. Platform-free.
#include <cstdint>

namespace kernel::console {

// The value index under which the whole 256-byte settings block is read.
constexpr uint32_t kSettingsBlockIndex = 0xFFFF;
constexpr uint32_t kSettingsBlockSize = 256;

// Setting types the query reports.
constexpr uint32_t kTypeBinary = 3;  // the whole block
constexpr uint32_t kTypeDword = 4;   // one value

// Video flags: 0x00080000, plus 0x00010000 for widescreen.
uint32_t VideoFlags(bool widescreen);

// The u32 value of a single setting (any index but the block's).
uint32_t SettingValue(uint32_t index, bool widescreen);

// Writes the block's nonzero fields; the rest of the block is left as it is
// (the caller zero-fills it first).
void FillSettingsBlock(uint8_t* block, bool widescreen);

// What the video encoder answers for an option: the standard-definition mode
// word for option 6, else 0.
uint32_t TvEncoderAnswer(uint32_t option, bool widescreen);

}  // namespace kernel::console
