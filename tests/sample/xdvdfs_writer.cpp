/*
 * Builds an XDVDFS disc image in memory from a tree of DiscNode, which ReadFolder can fill from a
 * host folder. WriteDisc works in passes: Planner sorts each folder's children and fixes their
 * record offsets, then sectors are handed out to the folder extents and after them to the file
 * data, and only then are bytes written. Records hold the sectors of their children, so all
 * placement must be finished before the first record is written. The plan points into the caller's
 * tree and uses node addresses as keys, so the tree must not change meanwhile.
 */
#include "tests/sample/xdvdfs_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace sample {

namespace {

constexpr uint64_t SectorSize = 2048;
// The volume descriptor takes sector 32, so this is the first sector after it.
constexpr uint32_t FirstExtentSector = 33;
constexpr char VolumeMagic[] = "MICROSOFT*XBOX*MEDIA";

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }

// The order of the directory tree, also used to find duplicates. Letters are folded to upper case,
// so '_' (0x5F) sorts after them, and a name that is a prefix of another comes first. Bytes are
// compared unsigned, which puts those above 0x7F last.
int CompareNames(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = Upper(uint8_t(a[i])), y = Upper(uint8_t(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void PutU16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, 2);
}

void PutU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}

// One planned directory. The vectors after `sorted` run parallel to it, and `left` and `right`
// hold indexes into it, not offsets.
struct Folder {
  const DiscNode* node;
  std::string path;
  std::vector<const DiscNode*> sorted;
  std::vector<uint32_t> recordOffset;  // per sorted child, within the extent
  std::vector<int> left, right;        // per sorted child: index of the subtree root, -1 none
  uint32_t size = 0;
  uint32_t sector = 0;
};

struct Planner {
  std::vector<Folder> folders;
  std::string& error;

  // Pre-order layout of the balanced tree over sorted[lo, hi); returns its root.
  int Place(Folder& folder, int lo, int hi, uint32_t& used) {
    if (lo >= hi) return -1;
    // Taking the middle keeps the tree balanced: of five children, index 2 is the root, with 1 and
    // 4 below it.
    const int mid = lo + (hi - lo) / 2;
    // 14 fixed bytes plus the name, rounded up to 4: an 11-byte name needs 25 and takes 28.
    const uint32_t recordSize = (14 + uint32_t(folder.sorted[mid]->name.size()) + 3) & ~3u;
    // A record must not cross a sector border: at offset 2040 a 24-byte record would end at 2064,
    // so it moves to 2048.
    if (used % SectorSize + recordSize > SectorSize) used = uint32_t((used / SectorSize + 1) * SectorSize);
    folder.recordOffset[mid] = used;
    used += recordSize;
    folder.left[mid] = Place(folder, lo, mid, used);
    folder.right[mid] = Place(folder, mid + 1, hi, used);
    return mid;
  }

  // Appends this folder and then its subfolders, so folders[0] is the root.
  bool Plan(const DiscNode& node, const std::string& path) {
    Folder folder;
    folder.node = &node;
    folder.path = path;
    // The record stores the name length in one byte.
    for (const DiscNode& child : node.children) {
      if (child.name.empty() || child.name.size() > 255) {
        error = "the name '" + child.name + "' in '" + path + "' cannot be stored (1 to 255 bytes)";
        return false;
      }
      folder.sorted.push_back(&child);
    }
    std::stable_sort(folder.sorted.begin(), folder.sorted.end(),
                     [](const DiscNode* a, const DiscNode* b) { return CompareNames(a->name, b->name) < 0; });
    // Equal names are neighbours after the sort, so comparing adjacent pairs finds every
    // duplicate.
    for (size_t i = 1; i < folder.sorted.size(); ++i)
      if (CompareNames(folder.sorted[i - 1]->name, folder.sorted[i]->name) == 0) {
        error = "'" + folder.sorted[i]->name + "' appears twice in '" + path + "' (ignoring case)";
        return false;
      }
    const int n = int(folder.sorted.size());
    folder.recordOffset.assign(n, 0);
    folder.left.assign(n, -1);
    folder.right.assign(n, -1);
    uint32_t used = 0;
    Place(folder, 0, n, used);  // the tree's root lands at offset 0
    // Whole sectors, at least one even for an empty folder: 2100 used bytes give 4096.
    folder.size = uint32_t(std::max<uint64_t>(SectorSize, (used + SectorSize - 1) / SectorSize * SectorSize));
    // Tree links are 16-bit counts of 4 bytes, which reach 262140; the largest whole-sector extent
    // below that is 260096 bytes.
    if (folder.size > 0xFFFF * 4) {
      error = "the folder '" + path + "' has too many entries for one extent";
      return false;
    }
    folders.push_back(std::move(folder));
    // Walks node.children because `folder` has been moved from by now.
    for (const DiscNode& child : node.children)
      if (child.directory && !Plan(child, path + "\\" + child.name)) return false;
    return true;
  }
};

}  // namespace

// The match is exact, including case. Paths start with a backslash, as in "\default.xbe", and the
// root is "". The pointer is valid as long as `entries` is not changed.
const DiscLayout::Entry* DiscLayout::Find(const std::string& path) const {
  for (const Entry& entry : entries)
    if (entry.path == path) return &entry;
  return nullptr;
}

// `out` is reset first and filled after the last check, so a failure leaves it empty.
bool WriteDisc(const DiscNode& root, DiscFile& out, std::string& error, uint64_t creationTime) {
  out = DiscFile{};
  Planner planner{{}, error};
  if (!planner.Plan(root, "")) return false;

  // Sectors: the extents first, then every file's data.
  std::map<const DiscNode*, std::pair<uint32_t, uint32_t>> placed;  // node -> sector, size
  // Counted in 64 bits so that the total can be tested below; sectors cut by the casts before that
  // test are discarded with the failure.
  uint64_t sector = FirstExtentSector;
  for (Folder& folder : planner.folders) {
    folder.sector = uint32_t(sector);
    placed[folder.node] = {folder.sector, folder.size};
    sector += folder.size / SectorSize;
  }
  for (const Folder& folder : planner.folders)
    for (const DiscNode* child : folder.sorted) {
      if (child->directory) continue;
      if (child->data.size() > 0xFFFFFFFFu) {
        error = "the file '" + child->name + "' is larger than 4 GB";
        return false;
      }
      // An empty file takes no sector and is recorded as sector 0, size 0.
      if (child->data.empty()) {
        placed[child] = {0, 0};
        continue;
      }
      placed[child] = {uint32_t(sector), uint32_t(child->data.size())};
      sector += (child->data.size() + SectorSize - 1) / SectorSize;
    }
  if (sector > 0xFFFFFFFFull) {
    error = "the image is too large";
    return false;
  }

  std::vector<uint8_t>& bytes = out.bytes;
  // `sector` is now one past the last used sector. A root folder with one 3000-byte file uses 33
  // for the folder and 34 to 35 for the data, giving 36 sectors or 73728 bytes.
  bytes.assign(size_t(sector * SectorSize), 0);
  const uint64_t descriptor = 32 * SectorSize;
  std::memcpy(bytes.data() + descriptor, VolumeMagic, 20);
  PutU32(bytes, descriptor + 0x14, planner.folders[0].sector);
  PutU32(bytes, descriptor + 0x18, planner.folders[0].size);
  std::memcpy(bytes.data() + descriptor + 0x1C, &creationTime, 8);
  // The second copy of the magic fills the last 20 bytes of the descriptor's sector: 0x7EC + 20 =
  // 2048.
  std::memcpy(bytes.data() + descriptor + 0x7EC, VolumeMagic, 20);

  out.layout.entries.push_back({"", 0, planner.folders[0].sector * SectorSize, planner.folders[0].size, true});
  for (const Folder& folder : planner.folders) {
    const uint64_t extent = folder.sector * SectorSize;
    // Must come before the records, which overwrite it; what stays 0xFF is the unused space
    // between and after them.
    std::fill_n(bytes.begin() + extent, folder.size, 0xFF);
    for (size_t i = 0; i < folder.sorted.size(); ++i) {
      const DiscNode& child = *folder.sorted[i];
      const uint64_t at = extent + folder.recordOffset[i];
      const auto [childSector, childSize] = placed[&child];
      // Links count in units of 4 bytes, so offset 28 is stored as 7. 0 can mean "no subtree"
      // because offset 0 holds the tree's root, which is nobody's child.
      PutU16(bytes, at + 0, folder.left[i] < 0 ? 0 : uint16_t(folder.recordOffset[folder.left[i]] / 4));
      PutU16(bytes, at + 2, folder.right[i] < 0 ? 0 : uint16_t(folder.recordOffset[folder.right[i]] / 4));
      PutU32(bytes, at + 4, childSector);
      PutU32(bytes, at + 8, childSize);
      bytes[at + 12] = child.directory ? 0x10 : 0x20;
      bytes[at + 13] = uint8_t(child.name.size());
      std::memcpy(bytes.data() + at + 14, child.name.data(), child.name.size());
      // Record padding up to the next 4 bytes is zero, not 0xFF.
      for (uint64_t k = at + 14 + child.name.size(); k % 4 != 0; ++k) bytes[k] = 0;
      if (!child.directory && !child.data.empty())
        std::memcpy(bytes.data() + childSector * SectorSize, child.data.data(), child.data.size());
      out.layout.entries.push_back({folder.path + "\\" + child.name, at,
                                    childSize == 0 ? 0 : childSector * SectorSize, childSize,
                                    child.directory});
    }
  }
  return true;
}

// Recurses through the host folder and replaces whatever `root` held. Its name stays empty, so the
// caller has to set it.
bool ReadFolder(const std::filesystem::path& folder, DiscNode& root, std::string& error) {
  namespace fs = std::filesystem;
  root = DiscNode{};
  root.directory = true;
  std::error_code code;
  // The standard leaves the listing order open. Records are sorted later, but the extents of
  // subfolders follow this order.
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    DiscNode child;
    const std::u8string name = it->path().filename().u8string();
    child.name.assign(name.begin(), name.end());
    if (it->is_directory(code)) {
      if (!ReadFolder(it->path(), child, error)) return false;
      // The recursive call has reset `child`, so the name set above is gone and must be set again.
      child.name.assign(name.begin(), name.end());
    } else {
      std::ifstream file(it->path(), std::ios::binary);
      if (!file) {
        error = "cannot read " + it->path().string();
        return false;
      }
      child.data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    root.children.push_back(std::move(child));
  }
  if (code) {
    error = "cannot list " + folder.string() + ": " + code.message();
    return false;
  }
  return true;
}

}  // namespace sample
