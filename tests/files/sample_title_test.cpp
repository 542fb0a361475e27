// The sample title's own file work, run as guest code on a guest thread with
// the devices mapped as boot maps them: a save on E: that a later run of the
// executable loads, a folder listing, and data read from D: out of a game
// folder and out of a disc image.
#include <gtest/gtest.h>

#include <windows.h>

#include "kernel/devices.h"
#include "kernel/xdvdfs.h"
#include "runtime/runtime.h"
#include "tests/files/environment.h"

namespace {

using namespace filetest;

// The routines' block layout (tests/game/files.cpp).
enum : uint32_t {
  kLength = 0x030,
  kCount = 0x034,
  kNamesLength = 0x038,
  kStatus = 0x03C,
  kData = 0x400,
  kNames = 0x4400,
  kBlockSize = 0x5400,
};

std::string SaveData() {
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 7);
  return data;
}

// Runs a routine on a guest thread; returns its result.
uint32_t RunGuest(uint32_t routine, std::vector<uint32_t> args) {
  uint32_t result = ~0u;
  OnKernelThread([&](X86Context& ctx) { result = x86_call(ctx, routine, args.data(), uint32_t(args.size())); });
  return result;
}

std::wstring TestValue() {
  wchar_t value[1024];
  const DWORD n = GetEnvironmentVariableW(L"VARNIX_FILES_TEST", value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

// Maps the devices of a data folder the way boot does: no disc image, the
// game folder as D:, the hard disk under hdd.
void MapDataFolder(const std::filesystem::path& folder) {
  kernel::SetDiscImage(nullptr);
  kernel::InitDeviceMap((folder / "game").wstring(), (folder / "hdd").wstring());
}

// The halves of the restart test, each run in a process of its own.
TEST(DISABLED_SampleTitleRun, Save) {
  const std::wstring folder = TestValue();
  ASSERT_FALSE(folder.empty());
  MapDataFolder(folder);
  const uint32_t block = Block(kBlockSize);
  const std::string data = SaveData();
  Put(block + kData, data);
  Write(block + kLength, uint32_t(data.size()));
  EXPECT_EQ(RunGuest(Guest().save, {block}), 0u) << std::hex << Read(block + kStatus);
}

TEST(DISABLED_SampleTitleRun, Load) {
  const std::wstring folder = TestValue();
  ASSERT_FALSE(folder.empty());
  MapDataFolder(folder);
  const uint32_t block = Block(kBlockSize);
  ASSERT_EQ(RunGuest(Guest().load, {block}), 0u) << std::hex << Read(block + kStatus);
  ASSERT_EQ(Read(block + kLength), SaveData().size());
  EXPECT_EQ(Bytes(block + kData, Read(block + kLength)), SaveData());
}

TEST(SampleTitle, SavesOnEAndLoadsTheSaveAfterARestart) {
  Drives d;
  std::string output;
  ASSERT_EQ(RunChild("DISABLED_SampleTitleRun.Save", d.root().wstring(), output), 0u) << output;
  const std::filesystem::path save = d.hdd() / "E" / "saves" / "slot1.sav";
  ASSERT_TRUE(std::filesystem::exists(save)) << output;
  EXPECT_EQ(std::filesystem::file_size(save), 8 + SaveData().size());
  output.clear();
  EXPECT_EQ(RunChild("DISABLED_SampleTitleRun.Load", d.root().wstring(), output), 0u) << output;
}

TEST(SampleTitle, ListsAFolderAndReadsDFromAGameFolderAndADiscImage) {
  Drives d;
  const std::string level(5000, 'L');
  const std::string one = "level one: " + level;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Levels\\one.lvl", one},
      {"Levels\\a rather long level name.lvl", "long"},
      {"Levels\\Two.lvl", "level two"},
      {"default.xbe", "XBEH"},
  };
  for (const auto& [path, bytes] : files) d.Make(d.game() / path, bytes);

  for (const bool disc : {false, true}) {
    if (disc) d.UseDisc(files);
    SCOPED_TRACE(disc ? "disc image" : "game folder");
    const uint32_t block = Block(kBlockSize);
    ASSERT_EQ(RunGuest(Guest().list, {block, CString("D:\\levels")}), 0u) << std::hex << Read(block + kStatus);
    EXPECT_EQ(Read(block + kCount), 3u);
    // The host lists in code-unit order, the disc in its stored order.
    EXPECT_EQ(Bytes(block + kNames, Read(block + kNamesLength)),
              disc ? "a rather long level name.lvl\none.lvl\nTwo.lvl\n" : "Two.lvl\na rather long level name.lvl\none.lvl\n");

    ASSERT_EQ(RunGuest(Guest().read_part, {block, CString("D:\\LEVELS\\ONE.LVL"), 7, 4096}), 0u)
        << std::hex << Read(block + kStatus);
    EXPECT_EQ(Read(block + kLength), 4096u);
    EXPECT_EQ(Bytes(block + kData, 4096), one.substr(7, 4096));
    ASSERT_EQ(RunGuest(Guest().read_part, {block, CString("D:\\default.xbe"), 1, 100}), 0u);
    EXPECT_EQ(Bytes(block + kData, Read(block + kLength)), "BEH");
    EXPECT_EQ(RunGuest(Guest().read_part, {block, CString("D:\\missing.lvl"), 0, 1}), 2u);
    EXPECT_EQ(Read(block + kStatus), 0xC0000034u);
  }
}

}  // namespace
