// The two command-line writers, as the sample title's build uses them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/tests/temp_folder.h"
#include "kernel/xbe.h"
#include "kernel/xdvdfs.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh TempFolder, fills it with Put, runs a tool on it with Run and reads the
// result back with Get. scratch_ has to be declared before folder_, which is initialised from it.
class WriterCli : public ::testing::Test {
 protected:
  void Put(const fs::path& path, const std::string& text) {
    fs::create_directories((folder_ / path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a tool opens it.
    std::ofstream(folder_ / path, std::ios::binary) << text;
  }
  // A file that can't be opened gives an empty vector, not an error, so it is the parser's check
  // that fails.
  std::vector<uint8_t> Get(const fs::path& path) {
    std::ifstream in(folder_ / path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Both output streams go to out.txt, overwritten by the next run. The result is std::system's
  // status, whose nonzero values depend on the platform, so the tests only compare it with 0.
  int Run(const std::string& tool, const std::string& arguments) {
    return std::system((tool + " " + arguments + " >'" + (folder_ / "out.txt").string() + "' 2>&1").c_str());
  }
  std::string Path(const char* name) { return "'" + (folder_ / name).string() + "'"; }

  const TempFolder scratch_{"writers"};
  const fs::path folder_ = scratch_.path();
};

const char* Description = R"(
base = 0x10000
entry = 0x11000
kernel_imports = [1, 0x9C, 187]
title_id = 0x56580001

[[section]]
name = ".text"
file = "code/text.bin"
address = 0x11000
virtual_size = 0x1000
flags = 6

[[section]]
name = ".data"
size = 0x20
flags = 0

[[library]]
name = "XAPILIB"
major = 1
minor = 0
build = 5849

[tls]
raw_start = 0x12000
raw_end = 0x12010
zero_fill = 4
)";

TEST_F(WriterCli, XbewriterWritesWhatTheReaderReads) {
  Put("code/text.bin", "\x55\x8B\xEC\xC3");
  Put("title.toml", Description);
  ASSERT_EQ(Run(XBEWRITER_PATH, Path("title.toml") + " " + Path("default.xbe")), 0);
  kernel::XbeImage image;
  std::string error;
  ASSERT_TRUE(kernel::ParseXbe(image, Get("default.xbe"), error)) << error;
  EXPECT_EQ(image.baseAddress, 0x10000u);
  EXPECT_EQ(image.entry, 0x11000u);
  EXPECT_EQ(image.titleId, 0x56580001u);
  // The description names two sections; the third is added by the writer for the import table, as
  // no thunk address is given.
  ASSERT_EQ(image.sections.size(), 3u);
  EXPECT_EQ(image.sections[0].name, ".text");
  EXPECT_EQ(image.sections[0].rawSize, 4u);
  EXPECT_EQ(image.bytes[image.sections[0].rawAddress], 0x55);
  EXPECT_EQ(image.sections[1].name, ".data");
  // .data has no address, so it takes the page after .text: 0x11000 + 0x1000.
  EXPECT_EQ(image.sections[1].virtualAddress, 0x12000u);
  EXPECT_EQ(image.sections[2].name, ".kthunk");
  EXPECT_EQ(image.kernelThunk, image.sections[2].virtualAddress);
  uint32_t thunk[4];
  // Three imports and the closing zero make 16 bytes. Bit 31 marks an import by ordinal: 187 is
  // 0xBB and becomes 0x800000BB.
  std::memcpy(thunk, image.bytes.data() + image.sections[2].rawAddress, 16);
  EXPECT_EQ(thunk[0], 0x80000001u);
  EXPECT_EQ(thunk[1], 0x8000009Cu);
  EXPECT_EQ(thunk[2], 0x800000BBu);
  EXPECT_EQ(thunk[3], 0u);
  ASSERT_EQ(image.libraries.size(), 1u);
  EXPECT_EQ(image.libraries[0].build, 5849);
  EXPECT_EQ(image.tls.rawEnd, 0x12010u);
  EXPECT_EQ(image.tls.zeroFillSize, 4u);
}

TEST_F(WriterCli, XbewriterWritesDamagedVariantsAndRefusesBadDescriptions) {
  Put("code/text.bin", "\xC3");
  Put("title.toml", Description);
  ASSERT_EQ(Run(XBEWRITER_PATH, Path("title.toml") + " " + Path("bad.xbe") + " --damage section-count-huge"), 0);
  kernel::XbeImage image;
  std::string error;
  EXPECT_FALSE(kernel::ParseXbe(image, Get("bad.xbe"), error));
  EXPECT_NE(error.find("section headers"), std::string::npos) << error;

  // Each refusal has its own cause: an unknown key, an entry outside the image, an unknown damage
  // name.
  Put("typo.toml", "entry = 0x11000\nentyr = 1\n");
  EXPECT_NE(Run(XBEWRITER_PATH, Path("typo.toml") + " " + Path("x.xbe")), 0);
  Put("outside.toml", "entry = 0x90000\n");
  EXPECT_NE(Run(XBEWRITER_PATH, Path("outside.toml") + " " + Path("x.xbe")), 0);
  EXPECT_NE(Run(XBEWRITER_PATH, Path("title.toml") + " " + Path("x.xbe") + " --damage no-such-damage"), 0);
  EXPECT_EQ(Run(XBEWRITER_PATH, "--damage-list"), 0);
}

TEST_F(WriterCli, XdvdfswriterPacksAFolder) {
  Put("game/default.xbe", "XBEH-not-really");
  Put("game/Media/Music/track01.wma", std::string(5000, 'm'));
  Put("game/Media/empty", "");
  ASSERT_EQ(Run(XDVDFSWRITER_PATH, Path("game") + " " + Path("game.iso")), 0);
  kernel::DiscImage image;
  std::string error;
  ASSERT_TRUE(image.Open(std::make_unique<kernel::MemoryDiscSource>(Get("game.iso")), error)) << error;
  std::vector<uint8_t> out;
  // Lookups use other letter case and backslashes than the packed paths, since names on the disc
  // match regardless of case.
  ASSERT_TRUE(image.ReadFile("DEFAULT.XBE", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "XBEH-not-really");
  ASSERT_TRUE(image.ReadFile("media\\music\\TRACK01.wma", out));
  EXPECT_EQ(out.size(), 5000u);
  // out still holds 5000 bytes here, so an empty result shows that ReadFile replaces what was
  // there.
  ASSERT_TRUE(image.ReadFile("Media\\empty", out));
  EXPECT_TRUE(out.empty());
  EXPECT_NE(Run(XDVDFSWRITER_PATH, Path("no-such-folder") + " " + Path("x.iso")), 0);
}

}  // namespace
