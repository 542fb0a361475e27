#pragma once
// The file side of texture dumps and replacement packs that needs no system
// library: dump and pack file names, the DDS header we write and the DDS
// files we read, and the mip chain made for a single-level image. Pack files
// come from players' downloads, so every reader here takes damaged input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gpu::texturedumper {

// DXGI format numbers of the images handed to the renderers.
inline constexpr uint32_t FormatB8G8R8A8 = 87;
inline constexpr uint32_t FormatR8G8B8A8 = 28;
inline constexpr uint32_t FormatBC1 = 71;
inline constexpr uint32_t FormatBC2 = 74;
inline constexpr uint32_t FormatBC3 = 77;
inline constexpr uint32_t FormatBC7 = 98;

// Largest side of a pack image.
inline constexpr uint32_t MaxImageSide = 16384;

struct ImageLevel {
  std::vector<uint8_t> bytes;  // rows (of 4 x 4 blocks for block formats)
  uint32_t rowPitch = 0;
};

// A replacement image as the renderers receive it; level 0 first.
struct Image {
  uint32_t format = 0;
  uint32_t width = 0, height = 0;
  std::vector<ImageLevel> levels;
};

struct LevelGeometry {
  uint32_t rowPitch = 0;
  uint32_t rows = 0;
};
// Row pitch and row count of a level of the given size; {0, 0} for a format
// we do not hand out.
LevelGeometry DdsRowPitch(uint32_t format, uint32_t width, uint32_t height);

bool IsBlockFormat(uint32_t format);

// "WxH_hash_FORMAT.ext": the name a dump of the texture gets (at most 95
// characters, cut like snprintf).
std::string DumpFileName(uint32_t width, uint32_t height, uint64_t hash, const char* formatName, bool dds);

// The hash a pack file name carries: the first "_"-separated part of the
// name (without its ".dds" or ".png" extension, any case) that is exactly 16
// hexadecimal digits and not zero. False for any other name.
bool PackFileHash(const std::string& fileName, uint64_t& hash);

// The 128-byte header of a DDS dump of `levelCount` levels; `level0Pitch` and
// `level0Size` describe level 0.
std::vector<uint8_t> DdsHeader(uint32_t format, uint32_t width, uint32_t height, uint32_t level0Pitch,
                               uint32_t level0Size, uint32_t levelCount);

// Reads a whole DDS file. False (and `out` left empty) for a file that is not
// one we take: too short, another magic, an unknown pixel format, sides of 0
// or above MaxImageSide, a level count beyond the full chain, or no complete
// level. Levels past the end of the data are dropped.
bool ReadDds(const uint8_t* data, size_t size, Image& out);

// What every loaded image goes through before it is handed out: a block
// format needs sides that are multiples of 4 (false otherwise); a single-level
// 32-bit image larger than 1 x 1 gets its full mip chain, each level the
// rounded mean of 2 x 2 texels of the one before.
bool FinishPackImage(Image& image);

}  // namespace gpu::texturedumper
