#include "gpu/texture_pack_index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "gpu/tests/log_capture.h"
#include "host/tests/temp_folder.h"

namespace gpu::texturedumper {
namespace {

namespace fs = std::filesystem;

class PackFolder : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(pack_); }
  static void Write(const fs::path& path, const char* text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  const TempFolder scratch_{"pack"};
  const fs::path base_ = scratch_.path(), pack_ = base_ / "textures" / "replacement";
};

TEST_F(PackFolder, IndexesPackFilesBelowTheFolder) {
  Write(pack_ / "256x256_0000000000000001_DXT1.dds");
  Write(pack_ / "sub" / "deeper" / "00000000000000AB.PNG");
  Write(pack_ / "notes.txt");
  Write(pack_ / "door.png");
  fs::create_directories(pack_ / "0000000000000002.dds");  // a folder is not an image
  PackIndex index;
  EXPECT_EQ(IndexPackFolder(pack_, index), 2u);
  ASSERT_EQ(index.count(1), 1u);
  EXPECT_EQ(index[1].filename(), "256x256_0000000000000001_DXT1.dds");
  ASSERT_EQ(index.count(0xab), 1u);
  EXPECT_EQ(index[0xab].parent_path().filename(), "deeper");

  // Indexing again starts from nothing; a missing folder is no pack.
  fs::remove(pack_ / "256x256_0000000000000001_DXT1.dds");
  EXPECT_EQ(IndexPackFolder(pack_, index), 1u);
  EXPECT_EQ(IndexPackFolder(base_ / "missing", index), 0u);
  EXPECT_TRUE(index.empty());
}

// The link test's folder: secret.txt and elsewhere/0000000000000005.dds
// beside the pack, which holds real_0000000000000003.dds, a file link out
// (0000000000000004.dds to secret.txt), a folder link out (linked_folder to
// elsewhere) and a file link inside (0000000000000006.png to the real file).
// Made here where the C++ library makes links; under Wine no program can
// (CreateSymbolicLinkW succeeds and makes nothing), so the test's command
// makes it beforehand from the Linux side (pack_links.sh) and names it in
// VARNIX_PACK_LINKS.
TEST_F(PackFolder, RefusesLinksOutOfThePack) {
  fs::path base = base_, pack = pack_;
  if (const char* prepared = std::getenv("VARNIX_PACK_LINKS")) {
    base = prepared;
    pack = base / "textures" / "replacement";
  } else {
    Write(base / "secret.txt", "outside");
    Write(base / "elsewhere" / "0000000000000005.dds");
    Write(pack / "real_0000000000000003.dds");
    std::error_code ec;
    fs::create_symlink(base / "secret.txt", pack / "0000000000000004.dds", ec);
    if (!ec) fs::create_directory_symlink(base / "elsewhere", pack / "linked_folder", ec);
    if (!ec) fs::create_symlink(pack / "real_0000000000000003.dds", pack / "0000000000000006.png", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  }
  logcapture::Lines().clear();
  PackIndex index;
  EXPECT_EQ(IndexPackFolder(pack, index), 2u);
  EXPECT_EQ(index.count(3), 1u);
  EXPECT_EQ(index.count(4), 0u);
  EXPECT_EQ(index.count(5), 0u);  // folders behind links are not walked
  ASSERT_EQ(index.count(6), 1u);  // a link inside the pack is taken, by its target
  EXPECT_EQ(index[6].filename(), "real_0000000000000003.dds");
  size_t refusals = 0;
  for (const logcapture::Line& line : logcapture::Lines())
    if (line.text.find("leads out of the pack folder") != std::string::npos) ++refusals;
  EXPECT_EQ(refusals, 1u);
}

TEST(PackRescan, SettlesHalfASecondAfterTheLastChange) {
  PackRescan rescan;
  EXPECT_FALSE(rescan.Due(1'000'000'000));  // nothing pending
  rescan.WatchOpened();                     // a new watch indexes at once
  EXPECT_TRUE(rescan.Due(1'000'000'000));
  EXPECT_FALSE(rescan.Due(2'000'000'000));

  rescan.Changed(3'000'000'000);
  rescan.Changed(3'300'000'000);  // a burst: the last change counts
  EXPECT_FALSE(rescan.Due(3'600'000'000));
  EXPECT_FALSE(rescan.Due(3'799'999'999));
  EXPECT_TRUE(rescan.Due(3'800'000'000));
  EXPECT_FALSE(rescan.Due(9'000'000'000));

  PackRescan retries;
  std::vector<int> opened;
  for (int call = 0; call < 300; ++call)
    if (retries.ShouldOpenWatch()) opened.push_back(call);
  EXPECT_EQ(opened, (std::vector<int>{0, 120, 240}));
}

}  // namespace
}  // namespace gpu::texturedumper
