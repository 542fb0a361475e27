/*
 * Loads the folder tree of an Xbox disc image into memory once, then answers look-ups from that
 * tree and reads file data from the source on demand. Open finds the volume descriptor at one of
 * two places, which fixes the partition base added to the sector offsets, and hands the root
 * folder to Loader, which walks the entries and recurses into sub-folders. FindEntry returns
 * pointers into the tree, so they hold only until the next Open or Close or the end of the image.
 */
#include "kernel/xdvdfs.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace kernel {

namespace {

constexpr uint64_t SectorSize = 2048;
constexpr uint64_t DescriptorOffset = 0x10000;
constexpr uint64_t FullDiscPartition = 0x18300000;
constexpr char VolumeMagic[] = "MICROSOFT*XBOX*MEDIA";
constexpr size_t VolumeMagicSize = 20;
constexpr uint32_t MaxExtentSize = 0x1000000;
// The root is depth 0, so folders with content load down to 32 levels below it. This bounds the
// recursion of Load.
constexpr int MaxDepth = 33;
constexpr uint32_t EntryHeaderSize = 14;
constexpr uint8_t DirectoryAttribute = 0x10;

std::unique_ptr<DiscImage> globalImage;

uint16_t ReadU16(const uint8_t* p) {
  uint16_t value;
  std::memcpy(&value, p, 2);
  return value;
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }

// Order of a directory's children: ASCII upper case, unsigned bytes, a prefix
// before the longer name.
bool NameLess(const DiscEntry& a, const DiscEntry& b) {
  const size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = Upper(uint8_t(a.name[i])), y = Upper(uint8_t(b.name[i]));
    if (x != y) return x < y;
  }
  return a.name.size() < b.name.size();
}

bool NameEquals(std::string_view stored, std::string_view wanted) {
  if (stored.size() != wanted.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i)
    if (Upper(uint8_t(stored[i])) != Upper(uint8_t(wanted[i]))) return false;
  return true;
}

}  // namespace

// A read across the end comes back short rather than failing: from 100 bytes, 20 at offset 90 give
// 10. The count returned must be compared with the count asked for.
uint32_t MemoryDiscSource::ReadAt(uint64_t offset, void* buffer, uint32_t count) const {
  if (offset >= bytes_.size()) return 0;
  const uint64_t n = std::min<uint64_t>(count, bytes_.size() - offset);
  std::memcpy(buffer, bytes_.data() + offset, size_t(n));
  return uint32_t(n);
}

// Loads the tree of one image; keeps the extents seen so far, so that two
// folders sharing bytes (a folder that contains itself, at any depth) are
// found before they can multiply the tree. A damaged entry or sub-folder is
// left out with one line in `skipped`, and the rest loads; only the root
// folder's own bytes failing to read fails the load.
struct DiscImage::Loader {
  static constexpr size_t MaxSkippedLines = 64;

  const DiscSource& source;
  uint64_t partitionBase;
  std::vector<std::string>& skipped;
  size_t skipCount = 0;
  std::string reason;                    // why the last Load failed
  std::map<uint64_t, uint64_t> extents;  // start -> end of every folder loaded

  static std::string Describe(const std::string& path, const char* format, va_list args) {
    char text[192];
    std::vsnprintf(text, sizeof(text), format, args);
    return Printable(path.empty() ? std::string("\\") : path) + text;
  }

  bool Fail(const std::string& path, const char* format, ...) {
    va_list args;
    va_start(args, format);
    reason = Describe(path, format, args);
    va_end(args);
    return false;
  }

  void Skip(const std::string& path, const char* format, ...) {
    // Counted even when no line is kept, so that Open can report how many were dropped.
    if (skipCount++ >= MaxSkippedLines) return;
    va_list args;
    va_start(args, format);
    skipped.push_back(Describe(path, format, args));
    va_end(args);
  }

  // Names come from the image: control bytes would break the one-line
  // message, and a deep path is cut to its last part.
  static std::string Printable(const std::string& path) {
    constexpr size_t Keep = 240;
    std::string text = path.size() > Keep ? "..." + path.substr(path.size() - Keep) : path;
    for (char& c : text)
      if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '?';
    return text;
  }

  // Fills folder.children. A false result concerns this folder itself, with the cause in reason:
  // Open gives up if it is the root, otherwise the level above erases it.
  bool Load(DiscEntry& folder, const std::string& path, int depth) {
    if (folder.size == 0) return true;
    if (depth >= MaxDepth) return Fail(path, " is nested %d or more folders deep", MaxDepth);
    if (folder.size > MaxExtentSize) return Fail(path, " is larger than 16 MB");
    const uint64_t end = folder.offset + folder.size;
    if (end > source.Size())
      return Fail(path, " (0x%X bytes at 0x%llX) lies past the end of the image", folder.size,
                  (unsigned long long)folder.offset);
    // The extents in the map never overlap, so only the last one that starts before this folder's
    // end needs a look. Example: with 0x1000-0x1800 stored, a folder at 0x1800-0x2000 is accepted,
    // as 0x1800 is not above its start, while one at 0x1400-0x1C00 is refused.
    auto next = extents.lower_bound(end);
    if (next != extents.begin() && std::prev(next)->second > folder.offset)
      return Fail(path, " shares its bytes with another folder (a loop)");
    // Recorded before the entries are walked, so a sub-folder that points back at this folder is
    // caught by the check above.
    extents.emplace(folder.offset, end);

    std::vector<uint8_t> extent(folder.size);
    if (source.ReadAt(folder.offset, extent.data(), folder.size) != folder.size)
      return Fail(path, " could not be read whole");

    const uint32_t size = folder.size;
    // Subtree offsets are multiples of 4, so one flag per 4 bytes identifies an entry. The walk
    // keeps its own stack because a damaged tree can be one long chain, which recursion would turn
    // into call depth.
    std::vector<bool> visited(size / 4 + 1);
    std::vector<uint32_t> stack{0};
    bool looped = false;
    while (!stack.empty()) {
      const uint32_t m = stack.back();
      stack.pop_back();
      if (uint64_t(m) + EntryHeaderSize > size) {
        // Padding fills the rest of a sector; an empty folder is all padding.
        if (!(uint64_t(m) + 2 <= size && ReadU16(&extent[m]) == 0xFFFF))
          Skip(path, " has an entry at 0x%X past the end of the folder", m);
        continue;
      }
      if (visited[m / 4]) {
        // Each entry loads once, however the subtree offsets loop.
        if (!looped) Skip(path, " has entries that form a loop; each loads once");
        looped = true;
        continue;
      }
      visited[m / 4] = true;
      const uint8_t* e = &extent[m];
      if (ReadU16(e) == 0xFFFF) continue;
      const uint32_t nameLength = e[13];
      // Subtree offsets are in 4-byte units; the right one is pushed last so
      // that it is walked first. One past the folder is left out here.
      for (const uint32_t subtree : {uint32_t(ReadU16(e)) * 4, uint32_t(ReadU16(e + 2)) * 4}) {
        // Offset 0 is the folder's first entry, the root of the tree, so as a link it means no
        // subtree.
        if (subtree == 0) continue;
        if (subtree >= size)
          Skip(path, " has an entry at 0x%X that points past the end of the folder", m);
        else
          stack.push_back(subtree);
      }
      // The name is judged after the subtrees are pushed, so a bad name costs this entry and not
      // the ones below it.
      if (nameLength == 0) {
        Skip(path, " has an entry with an empty name at 0x%X", m);
        continue;
      }
      if (uint64_t(m) + EntryHeaderSize + nameLength > size) {
        Skip(path, " has a name at 0x%X that runs past the end of the folder", m);
        continue;
      }

      DiscEntry child;
      child.name.assign(reinterpret_cast<const char*>(e + EntryHeaderSize), nameLength);
      // Example: sector 0x108 is 0x84000 bytes into the partition, which is 0x18384000 when the
      // partition base is 0x18300000. The product is 64-bit because a sector number times 2048 can
      // exceed 32 bits.
      child.offset = partitionBase + uint64_t(ReadU32(e + 4)) * SectorSize;
      child.size = ReadU32(e + 8);
      child.directory = (e[12] & DirectoryAttribute) != 0;
      // Folders are left to Load, which does its own range check; an empty file is kept whatever
      // its sector, as it has no bytes to read.
      if (!child.directory && child.size != 0 && child.offset + child.size > source.Size()) {
        Skip(path + "\\" + child.name, " (0x%X bytes at 0x%llX) lies past the end of the image", child.size,
             (unsigned long long)child.offset);
        continue;
      }
      folder.children.push_back(std::move(child));
    }

    // Sorting before the sub-folders load means that of two siblings sharing bytes, the first in
    // name order claims them. Names that differ only in case stay in walk order, and FindEntry
    // takes the first.
    std::stable_sort(folder.children.begin(), folder.children.end(), NameLess);
    for (auto it = folder.children.begin(); it != folder.children.end();) {
      if (it->directory && !Load(*it, path + "\\" + it->name, depth + 1)) {
        if (skipCount++ < MaxSkippedLines) skipped.push_back(reason);
        it = folder.children.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }
};

bool DiscImage::Open(std::unique_ptr<DiscSource> source, std::string& error) {
  Close();
  source_ = std::move(source);
  if (!source_) {
    error = "cannot open the file";
    return false;
  }

  uint8_t descriptor[SectorSize];
  // The magic must stand at the start and in the last 20 bytes of the sector (0x7EC + 20 = 0x800).
  // A match leaves the sector in descriptor, from which the root's place and the creation time are
  // read below.
  auto isVolume = [&](uint64_t at) {
    return source_->ReadAt(at, descriptor, SectorSize) == SectorSize &&
           std::memcmp(descriptor, VolumeMagic, VolumeMagicSize) == 0 &&
           std::memcmp(descriptor + 0x7EC, VolumeMagic, VolumeMagicSize) == 0;
  };
  if (isVolume(DescriptorOffset)) {
    partitionBase_ = 0;
  } else if (isVolume(FullDiscPartition + DescriptorOffset)) {
    partitionBase_ = FullDiscPartition;
  } else {
    error = "no Xbox disc image";
    return false;
  }

  std::memcpy(&creationTime_, descriptor + 0x1C, 8);
  root_ = DiscEntry{};
  root_.offset = partitionBase_ + uint64_t(ReadU32(descriptor + 0x14)) * SectorSize;
  root_.size = ReadU32(descriptor + 0x18);
  root_.directory = true;
  // A volume without a root folder holds nothing a title could use; it is a
  // damaged descriptor rather than an empty disc.
  if (root_.size == 0) {
    root_.offset = 0;
    error = "its folders cannot be read: the root folder has size 0";
    return false;
  }
  Loader loader{*source_, partitionBase_, skipped_};
  if (!loader.Load(root_, std::string(), 0)) {
    error = "its folders cannot be read: " + loader.reason;
    root_.children.clear();
    skipped_.clear();
    return false;
  }
  if (loader.skipCount > Loader::MaxSkippedLines)
    skipped_.push_back("and " + std::to_string(loader.skipCount - Loader::MaxSkippedLines) + " more damaged entries");
  return true;
}

void DiscImage::Close() {
  source_.reset();
  path_.clear();
  partitionBase_ = 0;
  creationTime_ = 0;
  root_ = DiscEntry{};
  // Keeps the root a folder, so that an empty path resolves to a folder even with no image open.
  root_.directory = true;
  skipped_.clear();
}

uint32_t DiscImage::ReadAt(uint64_t offset, void* buffer, uint32_t count) const {
  return source_ ? source_->ReadAt(offset, buffer, count) : 0;
}

const DiscEntry* DiscImage::FindEntry(const std::vector<std::string>& components) const {
  // Holds the chain from the root to the current entry, so ".." steps back by popping and stops at
  // the root. A file has no children, so a further name below it yields null.
  std::vector<const DiscEntry*> stack{&root_};
  for (const std::string& component : components) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const DiscEntry* found = nullptr;
    for (const DiscEntry& child : stack.back()->children)
      if (NameEquals(child.name, component)) {
        found = &child;
        break;
      }
    if (!found) return nullptr;
    stack.push_back(found);
  }
  return stack.back();
}

const DiscEntry* DiscImage::FindEntry(std::string_view path) const {
  std::vector<std::string> components;
  size_t start = 0;
  while (true) {
    // Leading, doubled and trailing backslashes produce empty components, which the other overload
    // ignores; an empty path therefore gives the root.
    const size_t stop = path.find('\\', start);
    components.emplace_back(path.substr(start, stop == std::string_view::npos ? path.npos : stop - start));
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }
  return FindEntry(components);
}

uint32_t DiscImage::ReadEntry(const DiscEntry& entry, uint64_t offset, void* buffer,
                              uint32_t count) const {
  if (entry.directory || offset >= entry.size) return 0;
  // Cut at the file's end, so that bytes following it on the disc are not returned: 2048 bytes at
  // offset 4096 of a 5000-byte file become 904.
  const uint32_t n = uint32_t(std::min<uint64_t>(count, entry.size - offset));
  return ReadAt(entry.offset + offset, buffer, n);
}

bool DiscImage::ReadFile(std::string_view path, std::vector<uint8_t>& out) const {
  const DiscEntry* entry = FindEntry(path);
  if (!entry || entry->directory) return false;
  // From here on the caller's buffer is replaced: a short read returns false with it already
  // resized, while a path that names no file leaves it untouched.
  out.assign(entry->size, 0);
  if (entry->size == 0) return true;
  return ReadAt(entry->offset, out.data(), entry->size) == entry->size;
}

// Destroys the image set before, so pointers from GetDiscImage and entries found through it must
// no longer be in use.
void SetDiscImage(std::unique_ptr<DiscImage> image) { globalImage = std::move(image); }

DiscImage* GetDiscImage() { return globalImage.get(); }

}  // namespace kernel
