// Writes XDVDFS disc images: the sample title as an .iso and the good and
// damaged fixtures of the disc reader's tests and fuzzers.
//
// Layout: 32 empty sectors, the volume descriptor at sector 32, the directory
// extents (root first, then depth-first), then the files' data, each starting
// on a sector. A directory's entries form a balanced search tree in
// case-insensitive name order with its root entry at offset 0; no entry
// crosses a sector, the rest of a sector is 0xFF padding, and an empty folder
// is one sector of padding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sample {

struct DiscNode {
  std::string name;
  bool directory = false;
  std::vector<uint8_t> data;        // files only
  std::vector<DiscNode> children;   // folders only, in any order
};

// Where each entry went, by backslash path ("" is the root), for patching
// damaged variants.
struct DiscLayout {
  struct Entry {
    std::string path;
    uint64_t recordOffset = 0;      // image offset of its directory record (not for the root)
    uint64_t dataOffset = 0;        // image offset of its data or extent
    uint32_t size = 0;
    bool directory = false;
  };
  uint64_t descriptorOffset = 0x10000;
  std::vector<Entry> entries;       // the root first
  const Entry* Find(const std::string& path) const;
};

struct DiscFile {
  std::vector<uint8_t> bytes;       // the game partition, from offset 0
  DiscLayout layout;
};

// A fixed volume time (the console's launch day as a Windows FILETIME), so
// that the same folder always gives the same image.
inline constexpr uint64_t DefaultDiscTime = 0x01C16D6877FA4000ull;

// False with a one-line reason for names that cannot be stored (empty, over
// 255 bytes, or equal to a sibling's ignoring case) or a folder too large.
bool WriteDisc(const DiscNode& root, DiscFile& out, std::string& error,
               uint64_t creationTime = DefaultDiscTime);

// Reads a host folder into a tree (names as UTF-8 bytes).
bool ReadFolder(const std::filesystem::path& folder, DiscNode& root, std::string& error);

}  // namespace sample
