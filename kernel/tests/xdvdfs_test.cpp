#include "kernel/xdvdfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/sample/xdvdfs_writer.h"

namespace {

using kernel::DiscEntry;
using kernel::DiscImage;
using sample::DiscNode;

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
  EXPECT_EQ(Names(image.Root()), (std::vector<std::string>{"default.xbe", "Empty", "empty.bin", "Media"}));
  const DiscEntry* media = image.FindEntry("media");
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(Names(*media), (std::vector<std::string>{"a", "ab", "B", "Sub"}));
  for (const sample::DiscLayout::Entry& placed : disc.layout.entries) {
    SCOPED_TRACE(placed.path);
    const DiscEntry* entry = image.FindEntry(placed.path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->directory, placed.directory);
    EXPECT_EQ(entry->size, placed.size);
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
    const DiscEntry* expected;
  };
  const DiscEntry* deep = image.FindEntry("Media\\Sub\\deep.txt");
  ASSERT_NE(deep, nullptr);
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
  const Case cases[] = {{0, 2049, 2049}, {0, 4000, 2049}, {2039, 100, 10}, {1000, 1, 1},
                        {2048, 5, 1},    {2049, 5, 0},    {5000, 5, 0},    {0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(image.ReadEntry(*deep, c.offset, buffer.data(), c.count), c.result) << c.offset;
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data() + std::min<uint64_t>(c.offset, 2049), c.result), 0);
  }
  EXPECT_EQ(image.ReadEntry(*image.FindEntry("Media"), 0, buffer.data(), 100), 0u);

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
  EXPECT_GE(image.Root().offset, 0x18300000u);
  const DiscEntry* xbe = image.FindEntry("default.xbe");
  ASSERT_NE(xbe, nullptr);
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
  for (int depth : {32, 33}) {
    DiscNode root = Folder("", {});
    DiscNode* at = &root;
    for (int i = 0; i < depth; ++i) {
      at->children.push_back(Folder("d" + std::to_string(i), {}));
      at = &at->children.back();
    }
    DiscImage image;
    std::string error;
    const bool opened = OpenBytes(image, Write(root).bytes, error);
    EXPECT_EQ(opened, depth == 32) << depth << ": " << error;
    if (!opened) {
      EXPECT_EQ(error.rfind("its folders cannot be read: \\d0\\d1", 0), 0u) << error;
    }
  }
}

void PutU16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value) { std::memcpy(&bytes[offset], &value, 2); }
void PutU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }

// Damaged images made from the good one: each refused with its one-line
// reason, or (padding, an empty sub-folder) read with the stated result.
TEST(DiscImage, DamagedImages) {
  using Patch = std::function<void(std::vector<uint8_t>&, const sample::DiscLayout&)>;
  struct Case {
    const char* what;
    Patch patch;
    const char* error;  // nullptr: opens
  };
  const uint64_t descriptor = 0x10000;
  auto record = [](const sample::DiscLayout& l, const char* path) { return l.Find(path)->recordOffset; };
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
      {"sub-folder past the end", [&](auto& b, auto& l) { PutU32(b, record(l, "\\Media") + 4, 0x7FFFFFFF); },
       "its folders cannot be read: \\Media (0x800 bytes at 0x3FFFFFFF800) lies past the end of the image"},
      {"file past the end", [&](auto& b, auto& l) { PutU32(b, record(l, "\\Media\\B") + 8, 0xFFFFFFFF); },
       "its folders cannot be read: \\Media\\B (0xFFFFFFFF bytes at"},
      {"control byte in a damaged name",
       [&](auto& b, auto& l) {
         const uint64_t at = record(l, "\\Media\\B");
         PutU32(b, at + 8, 0xFFFFFFFF);
         b[at + 14] = '\n';
       },
       "its folders cannot be read: \\Media\\? (0xFFFFFFFF bytes at"},
      {"image cut inside a file", [](auto& b, auto& l) { b.resize(l.Find("\\default.xbe")->dataOffset + 100); },
       "its folders cannot be read: \\default.xbe"},
      {"subtree offset past the folder", [&](auto& b, auto& l) { PutU16(b, l.Find("")->dataOffset + 2, 0xFFFE); },
       "its folders cannot be read: \\ has an entry at 0x0 that points past the end of the folder"},
      {"entries form a loop",
       [&](auto& b, auto& l) {
         const uint64_t extent = l.Find("\\Media")->dataOffset, at = record(l, "\\Media\\a");
         PutU16(b, at, uint16_t((at - extent) / 4));
       },
       "its folders cannot be read: \\Media has entries that form a loop"},
      {"folder contains itself", [&](auto& b, auto& l) { PutU32(b, record(l, "\\Media") + 4, 33); },
       "its folders cannot be read: \\Media shares its bytes with another folder (a loop)"},
      {"name runs past the folder", [&](auto& b, auto&) { PutU32(b, descriptor + 0x18, 15); },
       "its folders cannot be read: \\ has a name at 0x0 that runs past the end of the folder"},
      {"empty name", [&](auto& b, auto& l) { b[record(l, "\\Media\\ab") + 13] = 0; },
       "its folders cannot be read: \\Media has an entry with an empty name"},
      {"root entry cut", [&](auto& b, auto&) { PutU32(b, descriptor + 0x18, 13); },
       "its folders cannot be read: \\ has an entry at 0x0 past the end of the folder"},
      {"sub-folder of size 0", [&](auto& b, auto& l) { PutU32(b, record(l, "\\Media") + 8, 0); }, nullptr},
      {"padding as root entry",
       [&](auto& b, auto& l) { PutU16(b, l.Find("")->dataOffset, 0xFFFF); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sample::DiscFile disc = Write(Title());
    c.patch(disc.bytes, disc.layout);
    DiscImage image;
    std::string error;
    const bool opened = OpenBytes(image, disc.bytes, error);
    if (c.error) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
      EXPECT_TRUE(image.Root().children.empty());
    } else {
      EXPECT_TRUE(opened) << error;
    }
  }
}

TEST(DiscImage, ZeroSizedSubFolderAndPaddedRootReadEmpty) {
  sample::DiscFile disc = Write(Title());
  PutU32(disc.bytes, disc.layout.Find("\\Media")->recordOffset + 8, 0);
  DiscImage image;
  std::string error;
  ASSERT_TRUE(OpenBytes(image, disc.bytes, error)) << error;
  EXPECT_TRUE(image.FindEntry("Media")->children.empty());

  disc = Write(Title());
  PutU16(disc.bytes, disc.layout.Find("")->dataOffset, 0xFFFF);  // the tree's root entry is padding
  ASSERT_TRUE(OpenBytes(image, disc.bytes, error)) << error;
  EXPECT_TRUE(image.Root().children.empty());
}

// Cut anywhere, the image is refused or opened, and nothing beyond the cut is
// read; the sanitizers watch the reads.
TEST(DiscImage, EveryTruncationIsHandled) {
  const std::vector<uint8_t> bytes = Write(Title()).bytes;
  for (size_t size = 0x10000; size <= bytes.size(); size += 97) {
    DiscImage image;
    std::string error;
    const bool opened = OpenBytes(image, std::vector<uint8_t>(bytes.begin(), bytes.begin() + size), error);
    EXPECT_EQ(opened, error.empty()) << size;
    EXPECT_FALSE(opened && size < bytes.size() - 2048) << size;
  }
}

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

TEST(DiscWriter, RefusesNamesItCannotStore) {
  sample::DiscFile disc;
  std::string error;
  EXPECT_FALSE(sample::WriteDisc(Folder("", {File("", {})}), disc, error));
  EXPECT_FALSE(sample::WriteDisc(Folder("", {File(std::string(256, 'x'), {})}), disc, error));
  EXPECT_FALSE(sample::WriteDisc(Folder("", {File("a", {}), File("A", {})}), disc, error));
  EXPECT_TRUE(sample::WriteDisc(Folder("", {File(std::string(255, 'x'), {1})}), disc, error)) << error;
}

}  // namespace
