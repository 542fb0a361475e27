#include <gtest/gtest.h>

#include <cstring>

#include "tests/sample/gui_data_writer.h"
#include "title/gui_data.h"
#include "title/tests/gui_tree_text.h"

namespace {

const char Menus[] =
    "ROOT\n"
    "  WINDOW = options_main\n"
    "    CELLROW7 = 1 2 2 2 3\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeButton\n"
    "      TEXT = nc, Audio\n"
    "  WINDOW = options_game\n"
    "    ACCELLERATOR_1 = gui_cancel,,cg_prevmenu\n"
    "  EMPTY\n";

bool Read(const std::vector<uint8_t>& bytes, XcrNode& tree) { return ReadGuiData(bytes.data(), bytes.size(), tree); }

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// The file offset of node record i.
size_t Record(const std::vector<uint8_t>& b, uint32_t i) { return U32(b, 176) + 8 * i; }

// A chain of nodes "L1" .. "L<levels>" below the root.
std::string Chain(int levels) {
  std::string text = "ROOT\n";
  for (int i = 1; i <= levels; ++i) text += std::string(2 * i, ' ') + "L" + std::to_string(i) + "\n";
  return text;
}

}  // namespace

TEST(GuiData, ReadsTheWritersFileAndRoundTrips) {
  XcrNode tree;
  ASSERT_TRUE(Read(MakeGuiDataFile(Menus), tree));
  EXPECT_EQ(Describe(tree), Menus);

  std::vector<uint8_t> written;
  ASSERT_TRUE(WriteGuiData(tree, written));
  XcrNode again;
  ASSERT_TRUE(Read(written, again));
  EXPECT_EQ(Describe(again), Menus);
  std::vector<uint8_t> rewritten;
  ASSERT_TRUE(WriteGuiData(again, rewritten));
  EXPECT_EQ(rewritten, written);

  // The low four bits of a child count are ignored.
  std::vector<uint8_t> flagged = MakeGuiDataFile(Menus);
  flagged[Record(flagged, 0)] |= 0x0F;
  ASSERT_TRUE(Read(flagged, again));
  EXPECT_EQ(Describe(again), Menus);
}

TEST(GuiData, WrittenLayout) {
  XcrNode tree;
  ASSERT_TRUE(Read(MakeGuiDataFile(Menus), tree));
  std::vector<uint8_t> b;
  ASSERT_TRUE(WriteGuiData(tree, b));
  EXPECT_EQ(std::memcmp(b.data(), "KVD DATAFILE2.0\0", 16), 0);
  const struct {
    size_t at;
    const char* name;
    uint32_t next;
  } sections[] = {{48, "XCR_STRDATA", 96}, {96, "XCR_STROFFSETS", 144}, {144, "XCR_REGISTRYNODES", 0}};
  for (const auto& s : sections) {
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[s.at]), s.name);
    EXPECT_EQ(U32(b, s.at + 24), s.next);
    EXPECT_EQ(U32(b, s.at + 44), 256u);
  }
  EXPECT_EQ(U32(b, 24), 48u);
  EXPECT_EQ(U32(b, 32), 192u);
  // The sections follow each other from 192, offsets right after the strings.
  EXPECT_EQ(U32(b, 80), 192u);
  EXPECT_EQ(U32(b, 128), 192u + U32(b, 84));
  EXPECT_EQ(U32(b, 176), U32(b, 128) + U32(b, 132));
  EXPECT_EQ(U32(b, 132), 4 * U32(b, 136));
  EXPECT_EQ(U32(b, 184), 9u);  // every node once
  EXPECT_EQ(b.size(), U32(b, 176) + 8 * U32(b, 184));
  // The empty string once, first, flagged 0x80; every entry at an even offset.
  EXPECT_EQ(U32(b, 192 + U32(b, 84)), 0u);
  EXPECT_EQ(b[192], 0x64);
  EXPECT_EQ(b[193], 0x80);
  for (uint32_t i = 0; i < U32(b, 136); ++i) {
    const uint32_t offset = U32(b, U32(b, 128) + 4 * i);
    EXPECT_EQ(offset % 2, 0u);
    EXPECT_EQ(b[192 + offset], 0x64);
    if (i > 0) {
      EXPECT_EQ(b[193 + offset], 0x00);
    }
  }
  // Breadth first: the root's children are records 1..3.
  EXPECT_EQ(b[Record(b, 0)], 3 * 16);
  EXPECT_EQ(b[Record(b, 0) + 6], 1);
}

TEST(GuiData, DamagedFilesAreRefused) {
  const std::vector<uint8_t> good = MakeGuiDataFile(Menus);
  const struct {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
  } cases[] = {
      {"191 bytes", [](std::vector<uint8_t>& b) { b.resize(191); }},
      {"wrong magic", [](std::vector<uint8_t>& b) { b[4] = 'X'; }},
      {"wrong string section name", [](std::vector<uint8_t>& b) { b[52] = 'X'; }},
      {"wrong node section name", [](std::vector<uint8_t>& b) { b[160] = 'X'; }},
      {"no node records", [](std::vector<uint8_t>& b) { PutU32(b, 184, 0); }},
      {"node records past the end", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }},
      {"string offsets past the end", [](std::vector<uint8_t>& b) { PutU32(b, 136, 0x40000000); }},
      {"child beyond the node count", [](std::vector<uint8_t>& b) { PutU16(b, Record(b, 0) + 6, 9); }},
      {"children that include their parent",
       [](std::vector<uint8_t>& b) { PutU16(b, Record(b, 0) + 6, 0); }},
      {"a huge child count", [](std::vector<uint8_t>& b) { PutU16(b, Record(b, 0), 0xFFF0); }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    XcrNode tree{"kept", "", {}};
    EXPECT_FALSE(Read(bytes, tree)) << c.what;
    EXPECT_EQ(tree.name, "kept") << c.what;
  }
}

TEST(GuiData, OverlappingChildRangesStopAtTheNodeCount) {
  // Every node's children are the root's children again: without a count of
  // the nodes read this would expand without end (until the depth limit).
  std::vector<uint8_t> b = MakeGuiDataFile("ROOT\n  A\n  B\n  C\n");
  for (uint32_t i = 1; i <= 3; ++i) {
    PutU16(b, Record(b, i), 3 * 16);
    PutU16(b, Record(b, i) + 6, 1);
  }
  XcrNode tree;
  EXPECT_FALSE(Read(b, tree));
}

TEST(GuiData, DepthLimit) {
  XcrNode tree;
  EXPECT_TRUE(Read(MakeGuiDataFile(Chain(32)), tree));
  EXPECT_EQ(Describe(tree), Chain(32));
  EXPECT_FALSE(Read(MakeGuiDataFile(Chain(33)), tree));
}

TEST(GuiData, StringsOutOfRangeReadEmpty) {
  std::vector<uint8_t> b = MakeGuiDataFile("ROOT\n  NAME = value\n");
  PutU16(b, Record(b, 1) + 2, 500);  // the name's index beyond the string count
  XcrNode tree;
  ASSERT_TRUE(Read(b, tree));
  EXPECT_EQ(Describe(tree), "ROOT\n   = value\n");

  // A string whose offset points past the end is empty; one without its NUL
  // runs to the end of the file.
  b = MakeGuiDataFile("ROOT\n  NAME = value\n");
  b.push_back('Z');
  const uint32_t offsets = U32(b, 128);
  PutU32(b, offsets + 4 * 2, 0x7FFFFFF0);  // "NAME"
  PutU32(b, offsets + 4 * 3, uint32_t(b.size() - 1 - 192 - 2));  // "value": the file's last byte
  ASSERT_TRUE(Read(b, tree));
  ASSERT_EQ(tree.children.size(), 1u);
  EXPECT_EQ(tree.children[0].name, "");
  EXPECT_EQ(tree.children[0].value, "Z");
}

TEST(GuiData, WriterLimits) {
  XcrNode wide{"ROOT", "", {}};
  wide.children.resize(4095, XcrNode{"C", "", {}});
  std::vector<uint8_t> out;
  EXPECT_TRUE(WriteGuiData(wide, out));
  wide.children.emplace_back();
  EXPECT_FALSE(WriteGuiData(wide, out));

  // 66,000 distinct strings in 33,010 nodes: too many strings, not too many nodes.
  XcrNode many{"ROOT", "", {}};
  many.children.reserve(11);
  for (int i = 0; i < 11; ++i) {
    XcrNode& group = many.children.emplace_back(XcrNode{"G", "", {}});
    group.children.reserve(3000);
    for (int j = 0; j < 3000; ++j) {
      const std::string n = std::to_string(i * 3000 + j);
      group.children.push_back(XcrNode{"n" + n, "v" + n, {}});
    }
  }
  EXPECT_FALSE(WriteGuiData(many, out));
}

TEST(GuiData, ChildEdits) {
  XcrNode node{"WINDOW", "", {}};
  XcrSetChild(node, "TEXT", "a");
  XcrSetChild(node, "text", "b");  // the first child of that name, ignoring case
  XcrAddChild(node, "TEXT", "c");
  XcrNode& window = XcrAddWindow(node, "CubeText", "0, 2, 20, 2");
  XcrAddChild(window, "TEXT", "nc, Xalt");
  EXPECT_EQ(Describe(node),
            "WINDOW\n"
            "  TEXT = b\n"
            "  TEXT = c\n"
            "  WINDOW\n"
            "    CLASSNAME = CubeText\n"
            "    RGN = 0, 2, 20, 2\n"
            "    TEXT = nc, Xalt\n");
}
