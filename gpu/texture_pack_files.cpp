/*
 * Builds and reads the names and bytes of texture image files without touching the file system. On
 * the way out, a texture hash becomes a file name and a format and size become a DDS header. On
 * the way in, PackFileHash recovers the hash from a name, ReadDds turns a file's bytes into an
 * Image, and FinishPackImage must then accept that image and fill in missing smaller levels.
 * DdsRowPitch supplies the level sizes ReadDds steps by. Nothing here keeps state between calls.
 */
#include "gpu/texture_pack_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace gpu::texturedumper {
namespace {

uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void WriteU32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = uint8_t(value >> (8 * i));
}

// Reads four characters, so the code must have at least that many.
uint32_t FourCC(const char* code) { return ReadU32(reinterpret_cast<const uint8_t*>(code)); }

bool Is32Bit(uint32_t format) { return format == FormatB8G8R8A8 || format == FormatR8G8B8A8; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint32_t BitLength(uint32_t value) {
  uint32_t n = 0;
  for (; value; value >>= 1) ++n;
  return n;
}

// Only the text is folded to lower case, so the suffix must be passed in lower case.
bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[text.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// DDS header offsets and flags.
constexpr size_t HeaderSize = 128, Dx10HeaderSize = 148;
constexpr uint32_t FlagMipCount = 0x20000;
constexpr uint32_t PixelAlpha = 0x1, PixelFourCC = 0x4, PixelRgb = 0x40;

// Next level's texels: the rounded mean of each 2 x 2 group, the last column
// and row repeated for odd sides.
ImageLevel Halve(const ImageLevel& previous, uint32_t width, uint32_t height, uint32_t& nextWidth, uint32_t& nextHeight) {
  nextWidth = std::max(1u, width >> 1);
  nextHeight = std::max(1u, height >> 1);
  ImageLevel next;
  next.rowPitch = nextWidth * 4;
  next.bytes.resize(size_t(next.rowPitch) * nextHeight);
  for (uint32_t y = 0; y < nextHeight; ++y) {
    const uint8_t* row0 = previous.bytes.data() + size_t(2 * y) * previous.rowPitch;
    // The clamp matters for a height of 1, where both source rows are row 0; the columns below
    // work the same way.
    const uint8_t* row1 = previous.bytes.data() + size_t(std::min(2 * y + 1, height - 1)) * previous.rowPitch;
    uint8_t* out = next.bytes.data() + size_t(y) * next.rowPitch;
    for (uint32_t x = 0; x < nextWidth; ++x) {
      const size_t c0 = size_t(2 * x) * 4, c1 = size_t(std::min(2 * x + 1, width - 1)) * 4;
      // Adding 2 before the shift rounds to nearest: 1, 1, 2, 2 gives (6 + 2) >> 2 = 2. Four times
      // 255 gives 1022 >> 2 = 255, so the result fits a byte.
      for (size_t b = 0; b < 4; ++b)
        out[x * 4 + b] = uint8_t((row0[c0 + b] + row0[c1 + b] + row1[c0 + b] + row1[c1 + b] + 2) >> 2);
    }
  }
  return next;
}

}  // namespace

bool IsBlockFormat(uint32_t format) {
  return format == FormatBC1 || format == FormatBC2 || format == FormatBC3 || format == FormatBC7;
}

// Block formats count rows of blocks, with partial blocks rounded up: a 5 x 5 BC1 level is 2
// blocks wide and 2 rows high, so its pitch is 16. ReadDds also uses the zero pitch as its test
// for an unknown format.
LevelGeometry DdsRowPitch(uint32_t format, uint32_t width, uint32_t height) {
  if (Is32Bit(format)) return {width * 4, height};
  if (!IsBlockFormat(format)) return {};
  const uint32_t blockBytes = format == FormatBC1 ? 8 : 16;
  return {std::max(1u, (width + 3) / 4) * blockBytes, std::max(1u, (height + 3) / 4)};
}

// The hash is padded to 16 digits because PackFileHash accepts no other length; a dump's name can
// therefore be read back as a pack name.
std::string DumpFileName(uint32_t width, uint32_t height, uint64_t hash, const char* formatName, bool dds) {
  char name[96];
  std::snprintf(name, sizeof name, "%ux%u_%016llx_%s.%s", width, height, static_cast<unsigned long long>(hash),
                formatName, dds ? "dds" : "png");
  return name;
}

bool PackFileHash(const std::string& fileName, uint64_t& hash) {
  if (!EndsWithNoCase(fileName, ".dds") && !EndsWithNoCase(fileName, ".png")) return false;
  // Both accepted extensions are four characters long, and the check above proved one is there.
  const std::string stem = fileName.substr(0, fileName.size() - 4);
  size_t start = 0;
  while (start <= stem.size()) {
    size_t end = stem.find('_', start);
    if (end == std::string::npos) end = stem.size();
    if (end - start == 16 && std::all_of(stem.begin() + start, stem.begin() + end, IsHexDigit)) {
      // Sixteen hexadecimal digits always fit 64 bits, so stoull cannot throw here.
      const uint64_t value = std::stoull(stem.substr(start, 16), nullptr, 16);
      if (value != 0) {
        hash = value;
        return true;
      }
    }
    // After the last part this is one past the stem's length, which ends the loop.
    start = end + 1;
  }
  return false;
}

std::vector<uint8_t> DdsHeader(uint32_t format, uint32_t width, uint32_t height, uint32_t level0Pitch,
                               uint32_t level0Size, uint32_t levelCount) {
  std::vector<uint8_t> h(HeaderSize, 0);
  const bool rgba = Is32Bit(format);
  WriteU32(h, 0, FourCC("DDS "));
  WriteU32(h, 4, 124);
  // Both values include FlagMipCount, so ReadDds will use the level count written at offset 28.
  WriteU32(h, 8, rgba ? 0x2100F : 0xA1007);
  WriteU32(h, 12, height);
  WriteU32(h, 16, width);
  WriteU32(h, 20, rgba ? level0Pitch : level0Size);
  WriteU32(h, 28, levelCount);
  WriteU32(h, 76, 32);
  WriteU32(h, 80, rgba ? PixelAlpha | PixelRgb : PixelFourCC);
  if (rgba) {
    WriteU32(h, 88, 32);
    WriteU32(h, 92, 0x00FF0000);
    WriteU32(h, 96, 0x0000FF00);
    WriteU32(h, 100, 0x000000FF);
    WriteU32(h, 104, 0xFF000000);
  } else {
    WriteU32(h, 84, FourCC(format == FormatBC2 ? "DXT3" : format == FormatBC3 ? "DXT5" : "DXT1"));
  }
  WriteU32(h, 108, levelCount == 1 ? 0x1000 : 0x401008);
  return h;
}

bool ReadDds(const uint8_t* data, size_t size, Image& out) {
  out = Image{};
  if (size < HeaderSize || std::memcmp(data, "DDS ", 4) != 0) return false;
  const uint32_t pixelFlags = ReadU32(data + 80);
  uint32_t format = 0;
  size_t offset = HeaderSize;
  if (pixelFlags & PixelFourCC) {
    const uint32_t code = ReadU32(data + 84);
    if (code == FourCC("DXT1")) {
      format = FormatBC1;
    } else if (code == FourCC("DXT3")) {
      format = FormatBC2;
    } else if (code == FourCC("DXT5")) {
      format = FormatBC3;
    } else if (code == FourCC("DX10") && size >= Dx10HeaderSize) {
      format = ReadU32(data + 128);
      // This number comes straight from the file, so it is checked before it is used as a format.
      if (DdsRowPitch(format, 1, 1).rowPitch == 0) return false;
      offset = Dx10HeaderSize;
    } else {
      return false;
    }
  } else {
    if (!(pixelFlags & PixelRgb) || ReadU32(data + 88) != 32) return false;
    const uint32_t redMask = ReadU32(data + 92);
    // Red in bits 16 to 23 is the third byte in little-endian order, hence B, G, R, A; red in the
    // lowest byte means R, G, B, A.
    if (redMask == 0x00FF0000) {
      format = FormatB8G8R8A8;
    } else if (redMask == 0x000000FF) {
      format = FormatR8G8B8A8;
    } else {
      return false;
    }
  }
  const uint32_t width = ReadU32(data + 16), height = ReadU32(data + 12);
  if (width < 1 || width > MaxImageSide || height < 1 || height > MaxImageSide) return false;
  const uint32_t levelCount = (ReadU32(data + 8) & FlagMipCount) ? ReadU32(data + 28) : 1;
  // The bit length of the larger side is the full chain's length: 256 x 64 allows 9 levels, 256
  // down to 1.
  if (levelCount < 1 || levelCount > BitLength(std::max(width, height))) return false;

  Image image;
  image.format = format;
  image.width = width;
  image.height = height;
  for (uint32_t i = 0; i < levelCount; ++i) {
    const LevelGeometry g = DdsRowPitch(format, std::max(1u, width >> i), std::max(1u, height >> i));
    const size_t levelSize = size_t(g.rowPitch) * g.rows;
    // Cannot wrap: the offset starts within the size checked above and grows only by levels that
    // fit. A cut-off file keeps its complete levels.
    if (size - offset < levelSize) break;
    ImageLevel level;
    level.rowPitch = g.rowPitch;
    level.bytes.assign(data + offset, data + offset + levelSize);
    offset += levelSize;
    image.levels.push_back(std::move(level));
  }
  if (image.levels.empty()) return false;
  // Without an alpha flag the fourth byte has no defined meaning, so it is made opaque. FourCC
  // files, DX10 ones included, keep their data as stored.
  if (!(pixelFlags & (PixelAlpha | PixelFourCC))) {
    for (ImageLevel& level : image.levels)
      for (size_t b = 3; b < level.bytes.size(); b += 4) level.bytes[b] = 255;
  }
  // Assigned only on success, so every failure above leaves the caller's image empty.
  out = std::move(image);
  return true;
}

bool FinishPackImage(Image& image) {
  if (image.levels.empty()) return false;
  if (IsBlockFormat(image.format) && (image.width % 4 != 0 || image.height % 4 != 0)) return false;
  // An image that already has two or more levels is left as it is, even if its chain stops early.
  if (Is32Bit(image.format) && image.levels.size() == 1 && (image.width > 1 || image.height > 1)) {
    const ImageLevel& top = image.levels[0];
    // Halve reads without bounds checks, so the top level must really hold its rows; 64-bit
    // products keep large sides from wrapping. The reference is not used after this, since
    // push_back below may move the levels.
    if (top.rowPitch < uint64_t(image.width) * 4 || top.bytes.size() < uint64_t(top.rowPitch) * image.height) return false;
    uint32_t width = image.width, height = image.height;
    // Each side stops at 1 on its own: 8 x 2 gives 4 x 1, 2 x 1 and 1 x 1.
    while (width > 1 || height > 1) {
      uint32_t nextWidth, nextHeight;
      ImageLevel next = Halve(image.levels.back(), width, height, nextWidth, nextHeight);
      image.levels.push_back(std::move(next));
      width = nextWidth;
      height = nextHeight;
    }
  }
  return true;
}

}  // namespace gpu::texturedumper
