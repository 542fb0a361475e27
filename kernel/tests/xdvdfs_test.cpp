/*
 * Checks the disc image reader against images built in memory by the sample writer. A test
 * describes a tree of folders and files, the writer turns it into bytes plus a layout saying where
 * records and data landed, and the reader opens those bytes through a disc source. Path lookups
 * and file reads are then compared with the tree or the layout. The damage tests use the layout to
 * find the exact bytes to patch, and expect either a refusal with a reason or an opened image with
 * the bad entries listed as skipped.
 */
#include "kernel/xdvdfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/sample/xdvdfs_writer.h"

namespace {

using kernel::DiscEntry;
using kernel::DiscImage;
using sample::DiscNode;

// i * 13 alone repeats every 256 bytes, so a read off by a whole sector would still match. The i
// >> 8 term shifts each 256-byte block by one: with seed 1, byte 0 is 31 and byte 256 is 32.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed * 31 + i * 13 + (i >> 8));
  return bytes;
}

DiscNode File(std::string name, std::vector<uint8_t> data) { return {std::move(name), false, std::move(data), {}}; }
DiscNode Folder(std::string name, std::vector<DiscNode> children) { return {std::move(name), true, {}, std::move(children)}; }

// A small title: default.xbe at the top, media with names that sort by case
// rules, an empty file, an empty folder and a nested one.
DiscNode Title() {
  // The sizes sit around the 2048-byte sector: 5000 bytes end inside a third sector, 4096 fill two
  // exactly, and 2049 put one byte into a second. Siblings are listed out of order on purpose,
  // since sorting them is part of what is tested.
  return Folder("", {
      File("default.xbe", Pattern(5000, 1)),
      Folder("Media", {File("ab", Pattern(10, 2)), File("B", Pattern(4096, 3)), File("a", Pattern(1, 4)),
                       Folder("Sub", {File("deep.txt", Pattern(2049, 5))})}),
      File("empty.bin", {}),
      Folder("Empty", {}),
  });
}

sample::DiscFile Write(const DiscNode& root) {
  sample::DiscFile disc;
  std::string error;
  EXPECT_TRUE(sample::WriteDisc(root, disc, error)) << error;
  return disc;
}

// The source takes over the bytes and the image takes over the source, so the caller has nothing
// to keep alive while it uses the image.
bool OpenBytes(DiscImage& image, std::vector<uint8_t> bytes, std::string& error) {
  return image.Open(std::make_unique<kernel::MemoryDiscSource>(std::move(bytes)), error);
}

// An image of the whole disc: the game partition at 0x18300000 behind a hole
// of zeros that is never stored.
class FullDiscSource final : public kernel::DiscSource {
 public:
  static constexpr uint64_t Base = 0x18300000;
  explicit FullDiscSource(std::vector<uint8_t> partition) : partition_(std::move(partition)) {}
  uint64_t Size() const override { return Base + partition_.size(); }
  // Keeps the rules of a short read: nothing at or past the end, and fewer bytes than asked when
  // the end is near. The smaller of the two lengths is chosen in 64 bits before it is narrowed. A
  // read may straddle the hole: 4 bytes at Base - 2 give two zeros, then the partition's first two
  // bytes.
  uint32_t ReadAt(uint64_t offset, void* buffer, uint32_t count) const override {
    if (offset >= Size()) return 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(count, Size() - offset));
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t at = offset + i;
      static_cast<uint8_t*>(buffer)[i] = at < Base ? 0 : partition_[at - Base];
    }
    return n;
  }

 private:
  std::vector<uint8_t> partition_;
};

// Keeps the order in which the reader holds the children, so comparing the result also checks the
// sorting.
std::vector<std::string> Names(const DiscEntry& folder) {
  std::vector<std::string> names;
  for (const DiscEntry& child : folder.children) names.push_back(child.name);
  return names;
}

TEST(DiscImage, LoadsTheTreeInCaseInsensitiveOrder) {
  const sample::DiscFile disc = Write(Title());
  DiscImage image;
  std::string error;
  ASSERT_TRUE(OpenBytes(image, disc.bytes, error)) << error;
  EXPECT_EQ(image.PartitionBase(), 0u);
  EXPECT_EQ(image.CreationTime(), sample::DefaultDiscTime);
  EXPECT_TRUE(image.Root().directory);
  EXPECT_EQ(image.Root().name, "");
  // "Empty" and "empty.bin" agree in their first five letters when case is ignored, so the shorter
  // name comes first.
  EXPECT_EQ(Names(image.Root()), (std::vector<std::string>{"default.xbe", "Empty", "empty.bin", "Media"}));
  const DiscEntry* media = image.FindEntry("media");
  ASSERT_NE(media, nullptr);
  // Plain byte order would put "B" and "Sub" before "a"; ignoring case gives this order.
  EXPECT_EQ(Names(*media), (std::vector<std::string>{"a", "ab", "B", "Sub"}));
  for (const sample::DiscLayout::Entry& placed : disc.layout.entries) {
    SCOPED_TRACE(placed.path);
    const DiscEntry* entry = image.FindEntry(placed.path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->directory, placed.directory);
    EXPECT_EQ(entry->size, placed.size);
    // An empty file has no data to locate, so its offset is not compared.
    if (placed.size) {
      EXPECT_EQ(entry->offset, placed.dataOffset);
    }
  }
  EXPECT_TRUE(image.FindEntry("Empty")->children.empty());
}

TEST(DiscImage, LooksPathsUp) {
  DiscImage image;
  std::string error;
  ASSERT_TRUE(OpenBytes(image, Write(Title()).bytes, error)) << error;
  const DiscEntry* xbe = image.FindEntry("default.xbe");
  ASSERT_NE(xbe, nullptr);
  struct Case {
    const char* path;
    // Compared by pointer: different spellings of a path must lead to the same entry, not to an
    // equal copy.
    const DiscEntry* expected;
  };
  const DiscEntry* deep = image.FindEntry("Media\\Sub\\deep.txt");
  ASSERT_NE(deep, nullptr);
  // Separators that lead, trail or repeat add nothing, "." stays put, and ".." at the root stays
  // at the root. So "Media\..\..\.\default.xbe" goes to Media, back to the root, stays there twice
  // and then finds the file. ".." also works from a file and gives its folder, but a name after a
  // file finds nothing.
  const Case cases[] = {
      {"\\default.xbe", xbe},
      {"DEFAULT.XBE", xbe},
      {"..\\default.xbe", xbe},
      {"Media\\..\\..\\.\\default.xbe", xbe},
      {"\\\\media\\\\SUB\\deep.TXT", deep},
      {"", &image.Root()},
      {"\\", &image.Root()},
      {"Media/Sub/deep.txt", nullptr},  // "/" is part of a name
      {"default.xb", nullptr},
      {"default.xbe\\x", nullptr},
      {"Media\\Sub\\deep.txt\\..", &*image.FindEntry("Media\\Sub")},
  };
  for (const Case& c : cases) EXPECT_EQ(image.FindEntry(c.path), c.expected) << c.path;
  // This overload takes a path already split into parts and follows the same rules, empty parts
  // included.
  EXPECT_EQ(image.FindEntry(std::vector<std::string>{"media", "..", "", ".", "Default.Xbe"}), xbe);
  EXPECT_EQ(image.FindEntry(std::vector<std::string>{}), &image.Root());
}

TEST(DiscImage, ReadsFilesAtAnyOffsetAndSize) {
  DiscImage image;
  std::string error;
  ASSERT_TRUE(OpenBytes(image, Write(Title()).bytes, error)) << error;
  const std::vector<uint8_t> expected = Pattern(2049, 5);
  const DiscEntry* deep = image.FindEntry("Media\\Sub\\deep.txt");
  ASSERT_NE(deep, nullptr);
  std::vector<uint8_t> buffer(4000, 0xEE);
  struct Case {
    uint64_t offset;
    uint32_t count, result;
  };
  // The file has 2049 bytes, so 100 bytes asked at 2039 give the 10 that are left. Offset 2048
  // reaches the single byte in the second sector; 2049 is the end and gives 0, as does anything
  // beyond it.
  const Case cases[] = {{0, 2049, 2049}, {0, 4000, 2049}, {2039, 100, 10}, {1000, 1, 1},
                        {2048, 5, 1},    {2049, 5, 0},    {5000, 5, 0},    {0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(image.ReadEntry(*deep, c.offset, buffer.data(), c.count), c.result) << c.offset;
    // The offset is clamped so that the pointer stays within the vector or one past its end; for
    // offset 5000 nothing is compared, but the pointer must still be valid.
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data() + std::min<uint64_t>(c.offset, 2049), c.result), 0);
  }
  EXPECT_EQ(image.ReadEntry(*image.FindEntry("Media"), 0, buffer.data(), 100), 0u);

  // Starts with stale bytes to show that ReadFile replaces the contents instead of appending to
  // them.
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_TRUE(image.ReadFile("media\\sub\\DEEP.txt", out));
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(image.ReadFile("empty.bin", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(image.ReadFile("Media", out));
  EXPECT_FALSE(image.ReadFile("missing", out));
  EXPECT_TRUE(image.ReadFile("default.xbe", out));
  EXPECT_EQ(out, Pattern(5000, 1));
}

TEST(DiscImage, OpensTheFullDiscLayout) {
  DiscImage image;
  std::string error;
  ASSERT_TRUE(image.Open(std::make_unique<FullDiscSource>(Write(Title()).bytes), error)) << error;
  EXPECT_EQ(image.PartitionBase(), 0x18300000u);
  // Entry offsets count from the start of the source, not of the partition, so they include the
  // base.
  EXPECT_GE(image.Root().offset, 0x18300000u);
  const DiscEntry* xbe = image.FindEntry("default.xbe");
  ASSERT_NE(xbe, nullptr);
  // The volume descriptor fills sector 32 of the partition, so file data can begin at sector 33 at
  // the earliest.
  EXPECT_GE(xbe->offset, 0x18300000u + 33 * 2048);
  std::vector<uint8_t> out;
  EXPECT_TRUE(image.ReadFile("default.xbe", out));
  EXPECT_EQ(out, Pattern(5000, 1));
}

TEST(DiscImage, AnEmptyImageHasAnEmptyRoot) {
  DiscImage image;
  std::string error;
  ASSERT_TRUE(OpenBytes(image, Write(Folder("", {})).bytes, error)) << error;
  EXPECT_TRUE(image.Root().children.empty());
  EXPECT_EQ(image.FindEntry("default.xbe"), nullptr);
}

TEST(DiscImage, NestingLimit) {
  // The two depths sit on either side of the limit: with 32 nested folders all load, with 33 the
  // innermost, d32, is left out.
  for (int depth : {32, 33}) {
    DiscNode root = Folder("", {});
    DiscNode* at = &root;
    for (int i = 0; i < depth; ++i) {
      at->children.push_back(Folder("d" + std::to_string(i), {}));
      // The pointer stays valid because the next push goes into the new folder's own list, and no
      // list here receives a second child that could move the first.
      at = &at->children.back();
    }
    DiscImage image;
    std::string error;
    ASSERT_TRUE(OpenBytes(image, Write(root).bytes, error)) << error;
    // The folder too deep is left out with its line; the rest loads.
    EXPECT_EQ(image.Skipped().size(), depth == 32 ? 0u : 1u) << depth;
    if (depth == 33) {
      EXPECT_EQ(image.Skipped()[0].rfind("\\d0\\d1", 0), 0u) << image.Skipped()[0];
      EXPECT_NE(image.Skipped()[0].find(" is nested 33 or more folders deep"), std::string::npos);
    }
    std::string deepest;
    for (int i = 0; i < 32; ++i) deepest += "d" + std::to_string(i) + "\\";
    // d31 is the 32nd folder. It loads at both depths and is empty in both: at 32 it has no child,
    // at 33 its child was left out.
    ASSERT_NE(image.FindEntry(deepest), nullptr) << depth;
    EXPECT_TRUE(image.FindEntry(deepest)->children.empty()) << depth;
  }
}

// Copies the value in the machine's byte order, which matches the image's little-endian fields on
// a little-endian host. The offset is not checked, so it must lie inside the image.
void PutU16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value) { std::memcpy(&bytes[offset], &value, 2); }
void PutU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }

// Damaged images made from the good one: refused with a one-line reason when
// the volume or the root folder cannot be read; otherwise opened with the
// damaged entry left out and one line about it.
TEST(DiscImage, DamagedImages) {
  using Patch = std::function<void(std::vector<uint8_t>&, const sample::DiscLayout&)>;
  struct Case {
    const char* what;
    Patch patch;
    const char* error;    // refused with this reason; nullptr: opens
    const char* skipped;  // when it opens: the start of its one skipped line, nullptr: none
    const char* missing;  // when it opens: an entry left out
  };
  // The descriptor is at sector 32. The patches below use its root folder sector at +0x14, the
  // root folder size at +0x18 and the second copy of the magic at +0x7EC.
  const uint64_t descriptor = 0x10000;
  // Gives the file offset of an entry's record. The patches rely on its layout: left link at +0,
  // right link at +2, start sector at +4, size at +8, name length at +13 and the name from +14.
  auto record = [](const sample::DiscLayout& l, const char* path) { return l.Find(path)->recordOffset; };
  // The expected numbers follow from the patches. Sector 0x7FFFFFFF times 2048 is 0x3FFFFFFF800,
  // so offsets need 64 bits. Links count in units of 4 bytes, so 0xFFFE points 0x3FFF8 bytes into
  // the folder. A record takes 14 bytes before its name: a root size of 13 cuts the record itself,
  // while 15 leaves room for one letter of the name.
  const Case cases[] = {
      {"cut before the descriptor ends", [](auto& b, auto&) { b.resize(0x10000 + 2047); }, "no Xbox disc image"},
      {"second magic differs", [&](auto& b, auto&) { b[descriptor + 0x7EC + 5] ^= 1; }, "no Xbox disc image"},
      {"first magic differs", [&](auto& b, auto&) { b[descriptor] = 'm'; }, "no Xbox disc image"},
      {"root size 0", [&](auto& b, auto&) { PutU32(b, descriptor + 0x18, 0); },
       "its folders cannot be read: the root folder has size 0"},
      {"root over 16 MB", [&](auto& b, auto&) { PutU32(b, descriptor + 0x18, 0x1000001); },
       "its folders cannot be read: \\ is larger than 16 MB"},
      {"root past the end", [&](auto& b, auto&) { PutU32(b, descriptor + 0x14, 0x00FFFFFF); },
       "its folders cannot be read: \\ (0x800 bytes at 0x7FFFFF800) lies past the end of the image"},
      {"sub-folder past the end", [&](auto& b, auto& l) { PutU32(b, record(l, "\\Media") + 4, 0x7FFFFFFF); }, nullptr,
       "\\Media (0x800 bytes at 0x3FFFFFFF800) lies past the end of the image", "Media"},
      {"file past the end", [&](auto& b, auto& l) { PutU32(b, record(l, "\\Media\\B") + 8, 0xFFFFFFFF); }, nullptr,
       "\\Media\\B (0xFFFFFFFF bytes at", "Media\\B"},
      {"control byte in a damaged name",
       [&](auto& b, auto& l) {
         // The bad size makes the reader report this entry, and the newline replaces its
         // one-letter name "B". The report must show "?" in its place, or it would no longer be
         // one line.
         const uint64_t at = record(l, "\\Media\\B");
         PutU32(b, at + 8, 0xFFFFFFFF);
         b[at + 14] = '\n';
       },
       nullptr, "\\Media\\? (0xFFFFFFFF bytes at", "Media\\\n"},
      {"image cut inside a file", [](auto& b, auto& l) { b.resize(l.Find("\\default.xbe")->dataOffset + 100); }, nullptr,
       "\\default.xbe (0x1388 bytes at", "default.xbe"},
      {"subtree offset past the folder", [&](auto& b, auto& l) { PutU16(b, l.Find("")->dataOffset + 2, 0xFFFE); },
       nullptr, "\\ has an entry at 0x0 that points past the end of the folder", nullptr},
      {"entries form a loop",
       [&](auto& b, auto& l) {
         // Points the entry's left link at the entry itself; the distance from the folder's start
         // is divided by 4 because links count in those units.
         const uint64_t extent = l.Find("\\Media")->dataOffset, at = record(l, "\\Media\\a");
         PutU16(b, at, uint16_t((at - extent) / 4));
       },
       nullptr, "\\Media has entries that form a loop; each loads once", nullptr},
      {"folder contains itself", [&](auto& b, auto& l) { PutU32(b, record(l, "\\Media") + 4, 33); }, nullptr,
       "\\Media shares its bytes with another folder (a loop)", "Media"},
      {"name runs past the folder", [&](auto& b, auto&) { PutU32(b, descriptor + 0x18, 15); }, nullptr,
       "\\ has a name at 0x0 that runs past the end of the folder", "default.xbe"},
      {"empty name", [&](auto& b, auto& l) { b[record(l, "\\Media\\ab") + 13] = 0; }, nullptr,
       "\\Media has an entry with an empty name", "Media\\ab"},
      {"root entry cut", [&](auto& b, auto&) { PutU32(b, descriptor + 0x18, 13); }, nullptr,
       "\\ has an entry at 0x0 past the end of the folder", "default.xbe"},
      {"sub-folder of size 0", [&](auto& b, auto& l) { PutU32(b, record(l, "\\Media") + 8, 0); }, nullptr, nullptr,
       nullptr},
      {"padding as root entry",
       [&](auto& b, auto& l) { PutU16(b, l.Find("")->dataOffset, 0xFFFF); }, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case patches a fresh image, so damage from one row cannot reach the next.
    sample::DiscFile disc = Write(Title());
    c.patch(disc.bytes, disc.layout);
    DiscImage image;
    std::string error;
    const bool opened = OpenBytes(image, disc.bytes, error);
    if (c.error) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
      // A refused image still has a usable root, with nothing in it.
      EXPECT_TRUE(image.Root().children.empty());
      continue;
    }
    ASSERT_TRUE(opened) << error;
    if (c.skipped) {
      // One line for each entry left out (a cut image loses all behind the cut).
      const std::vector<std::string>& lines = image.Skipped();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.skipped, 0) == 0; }))
          << lines[0];
      for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos);
    } else {
      EXPECT_TRUE(image.Skipped().empty());
    }
    if (c.missing) {
      EXPECT_EQ(image.FindEntry(c.missing), nullptr);
    }
    // What is damaged goes; the rest of its folder stays.
    if (c.missing && std::string_view(c.missing).rfind("Media\\", 0) == 0) {
      // For damage inside Media, both a sibling's subtree and a file outside the folder must still
      // be found.
      EXPECT_NE(image.FindEntry("Media\\Sub\\deep.txt"), nullptr);
      EXPECT_NE(image.FindEntry("default.xbe"), nullptr);
    }
  }
}

TEST(DiscImage, ALoopOfEntriesLoadsEachOnce) {
  sample::DiscFile disc = Write(Title());
  const uint64_t extent = disc.layout.Find("\\Media")->dataOffset, at = disc.layout.Find("\\Media\\a")->recordOffset;
  // "a" sorts first in the folder, so it had no left subtree to lose. That is why all four names
  // must still load.
  PutU16(disc.bytes, at, uint16_t((at - extent) / 4));  // a's left subtree is a itself
  DiscImage image;
  std::string error;
  ASSERT_TRUE(OpenBytes(image, disc.bytes, error)) << error;
  // Counting catches both faults a loop could cause: a name listed twice and a name dropped.
  const std::vector<std::string> names = Names(*image.FindEntry("Media"));
  for (const char* name : {"a", "ab", "B", "Sub"})
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
}

TEST(DiscImage, ZeroSizedSubFolderAndPaddedRootReadEmpty) {
  sample::DiscFile disc = Write(Title());
  // Sets the size in Media's record to 0, which reads as an empty folder and not as damage.
  PutU32(disc.bytes, disc.layout.Find("\\Media")->recordOffset + 8, 0);
  DiscImage image;
  std::string error;
  ASSERT_TRUE(OpenBytes(image, disc.bytes, error)) << error;
  EXPECT_TRUE(image.FindEntry("Media")->children.empty());

  disc = Write(Title());
  PutU16(disc.bytes, disc.layout.Find("")->dataOffset, 0xFFFF);  // the tree's root entry is padding
  // Opens the same image object a second time; the new tree must replace the one already loaded.
  ASSERT_TRUE(OpenBytes(image, disc.bytes, error)) << error;
  EXPECT_TRUE(image.Root().children.empty());
}

// Cut anywhere, the image is refused or opened, and nothing beyond the cut is
// read: every file that loaded reads whole. The sanitizers watch the reads.
TEST(DiscImage, EveryTruncationIsHandled) {
  const std::vector<uint8_t> bytes = Write(Title()).bytes;
  // Starts where the descriptor begins, since shorter cuts hold none of it. The odd step of 97
  // moves the cut through all alignments.
  for (size_t size = 0x10000; size <= bytes.size(); size += 97) {
    DiscImage image;
    std::string error;
    const bool opened = OpenBytes(image, std::vector<uint8_t>(bytes.begin(), bytes.begin() + size), error);
    // The error text is set exactly when opening fails, so a caller may go by either.
    EXPECT_EQ(opened, error.empty()) << size;
    if (!opened) continue;
    std::vector<std::pair<const DiscEntry*, std::string>> walk{{&image.Root(), ""}};
    while (!walk.empty()) {
      // Copies the pair before the pop; a reference into the vector would dangle after it. The
      // folder pointers stay valid because the image does not change during the walk.
      const auto [folder, path] = walk.back();
      walk.pop_back();
      for (const DiscEntry& child : folder->children) {
        std::vector<uint8_t> out;
        if (child.directory)
          walk.push_back({&child, path + child.name + "\\"});
        else
          EXPECT_TRUE(image.ReadFile(path + child.name, out)) << size << " " << path << child.name;
      }
    }
    // A cut within the last 2048 bytes may remove nothing but the padding of the final sector, so
    // no skipped line is required there.
    if (size < bytes.size() - 2048) {
      EXPECT_FALSE(image.Skipped().empty()) << size;
    }
  }
}

// SetDiscImage takes ownership, so the raw pointer is kept for the comparison. The last call
// clears the instance again, so that tests running later in the process start without one.
TEST(DiscImage, GlobalInstance) {
  EXPECT_EQ(kernel::GetDiscImage(), nullptr);
  auto image = std::make_unique<DiscImage>();
  std::string error;
  ASSERT_TRUE(OpenBytes(*image, Write(Title()).bytes, error)) << error;
  DiscImage* raw = image.get();
  kernel::SetDiscImage(std::move(image));
  EXPECT_EQ(kernel::GetDiscImage(), raw);
  EXPECT_NE(kernel::GetDiscImage()->FindEntry("default.xbe"), nullptr);
  kernel::SetDiscImage(nullptr);
  EXPECT_EQ(kernel::GetDiscImage(), nullptr);
}

// The name length is stored in one byte, so 255 characters fit and 256 do not. "a" and "A" are the
// same name when case is ignored, so one folder cannot hold both.
TEST(DiscWriter, RefusesNamesItCannotStore) {
  sample::DiscFile disc;
  std::string error;
  EXPECT_FALSE(sample::WriteDisc(Folder("", {File("", {})}), disc, error));
  EXPECT_FALSE(sample::WriteDisc(Folder("", {File(std::string(256, 'x'), {})}), disc, error));
  EXPECT_FALSE(sample::WriteDisc(Folder("", {File("a", {}), File("A", {})}), disc, error));
  EXPECT_TRUE(sample::WriteDisc(Folder("", {File(std::string(255, 'x'), {1})}), disc, error)) << error;
}

}  // namespace
