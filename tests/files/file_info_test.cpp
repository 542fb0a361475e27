// File and volume information, the changes that are not transfers, folder
// listings (small buffers above all), deletion and device control.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "kernel/devices.h"
#include "kernel/files.h"
#include "kernel/guest_check.h"
#include "kernel/xdvdfs.h"
#include "tests/files/environment.h"
#include "tests/sample/xdvdfs_writer.h"

namespace {

using namespace filetest;

enum : uint32_t {
  kNtClose = 187,
  kNtCreateFile = 190,
  kNtDeleteFile = 195,
  kNtDeviceIoControlFile = 196,
  kNtFsControlFile = 200,
  kNtOpenFile = 202,
  kNtQueryDirectoryFile = 207,
  kNtQueryFullAttributesFile = 210,
  kNtQueryInformationFile = 211,
  kNtQueryVolumeInformationFile = 218,
  kNtReadFile = 219,
  kNtSetInformationFile = 226,
};

// A failed open is recorded as a test failure, but the function still returns the handle word,
// which is zero if the export wrote nothing there. Folders are opened with options = 1.
uint32_t OpenFile(const std::string& name, uint32_t options = 0) {
  const uint32_t handle = Block(4), status_block = Block(8);
  EXPECT_EQ(Call(kNtOpenFile, {handle, 0, Attributes(name), status_block, 1, options}), 0u) << name;
  return Read(handle);
}

// The status block is fresh and zeroed on each call, so *information reads zero when the export
// leaves the block untouched.
uint32_t Query(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t information_class,
               uint32_t* information = nullptr) {
  const uint32_t status_block = Block(8);
  const uint32_t status = Call(kNtQueryInformationFile, {handle, status_block, buffer, length, information_class});
  if (information) *information = Read(status_block + 4);
  return status;
}

// The length argument is passed as 0: the tests expect the class alone to decide how many bytes of
// the record are read.
uint32_t Set(uint32_t handle, uint32_t buffer, uint32_t information_class) {
  return Call(kNtSetInformationFile, {handle, Block(8), buffer, 0, information_class});
}

TEST(FileInformation, StandardBasicPositionAndNetworkOpen) {
  Drives d;
  d.Make(d.game() / "five.bin", std::string(5000, 'x'));
  d.Make(d.game() / "dir" / "x", "");
  const uint32_t file = OpenFile("D:\\five.bin");
  const uint32_t buffer = Block(64);
  uint32_t information = 0;
  // Class 5 fills 24 bytes: allocation at 0, size at 8, link count at 16, then two flag bytes, the
  // one at 21 being set for a folder. The allocation is the size rounded up to 4096-byte units, so
  // 5000 bytes give 8192.
  ASSERT_EQ(Query(file, buffer, 24, 5, &information), 0u);
  EXPECT_EQ(information, 24u);
  EXPECT_EQ(Read64(buffer), 8192u);
  EXPECT_EQ(Read64(buffer + 8), 5000u);
  EXPECT_EQ(Read(buffer + 16), 1u);
  EXPECT_EQ(Bytes(buffer + 20, 2), std::string("\0\0", 2));

  const uint32_t position = Block(8);
  Write64(position, 1234);
  EXPECT_EQ(Set(file, position, 14), 0u);
  ASSERT_EQ(Query(file, buffer, 8, 14), 0u);
  EXPECT_EQ(Read64(buffer), 1234u);

  // Class 4 holds four 8-byte times and then the attributes at 32. The first time, creation, is
  // expected to equal the last write at 16; 0x80 is the "normal file" attribute.
  ASSERT_EQ(Query(file, buffer, 40, 4, &information), 0u);
  EXPECT_EQ(information, 40u);
  EXPECT_NE(Read64(buffer + 16), 0u);  // the host's last-write time
  EXPECT_EQ(Read64(buffer), Read64(buffer + 16));
  EXPECT_EQ(Read(buffer + 32), 0x80u);

  // Class 34 starts with the same four times, followed by allocation at 32, size at 40 and
  // attributes at 48.
  ASSERT_EQ(Query(file, buffer, 56, 34, &information), 0u);
  EXPECT_EQ(information, 56u);
  EXPECT_EQ(Read64(buffer + 32), 8192u);
  EXPECT_EQ(Read64(buffer + 40), 5000u);
  EXPECT_EQ(Read(buffer + 48), 0x80u);
  EXPECT_EQ(Call(kNtClose, {file}), 0u);

  const uint32_t folder = OpenFile("D:\\dir", 1);
  ASSERT_EQ(Query(folder, buffer, 24, 5), 0u);
  EXPECT_EQ(Read64(buffer), 0u);
  EXPECT_EQ(Read64(buffer + 8), 0u);
  EXPECT_EQ(Read(buffer + 16), 1u);
  EXPECT_EQ(kernel::LoadGuest8(buffer + 21), 1u);
  EXPECT_EQ(Call(kNtClose, {folder}), 0u);
}

TEST(FileInformation, RefusedClassesZeroTheBuffer) {
  Drives d;
  d.Make(d.hdd() / "E" / "f.bin", "x");
  const uint32_t file = OpenFile("\\Device\\Harddisk0\\Partition1\\f.bin");
  const uint32_t buffer = Block(64), status_block = Block(8);
  Put(buffer, std::string(64, '#'));
  Write(status_block, 0xAAAAAAAA);
  // A refused class still zeroes the length the caller gave: bytes 0 to 31 are cleared and the
  // marker at 32 survives. The status block keeps its old contents, so callers must go by the
  // returned status.
  EXPECT_EQ(Call(kNtQueryInformationFile, {file, status_block, buffer, 32, 9}), 0xC000000Du);
  EXPECT_EQ(Bytes(buffer, 33), std::string(32, '\0') + "#");
  EXPECT_EQ(Read(status_block), 0xAAAAAAAAu);
  EXPECT_EQ(Set(file, buffer, 99), 0xC000000Du);
  EXPECT_EQ(Query(0x7777, buffer, 8, 14), 0xC0000008u);
  // A record that would run past the end of guest memory.
  EXPECT_EQ(Query(file, EdgeOfMemory(16), 16, 4), 0xC0000005u);
  EXPECT_EQ(Call(kNtClose, {file}), 0u);
}

TEST(FileInformation, SizesDispositionAndRename) {
  Drives d;
  kernel::CreateLink("\\??\\E:", "\\Device\\Harddisk0\\Partition1");
  d.Make(d.hdd() / "E" / "a.sav", "abcdefgh");
  d.Make(d.hdd() / "E" / "b.sav", "to be replaced");
  const uint32_t file = OpenFile("E:\\a.sav");
  const uint32_t size = Block(8);
  Write64(size, 100);
  EXPECT_EQ(Set(file, size, 19), 0u);  // allocation larger than the file: unchanged
  EXPECT_EQ(d.Slurp(d.hdd() / "E" / "a.sav"), "abcdefgh");
  // Class 20 moves the end of the file both ways: 8 bytes are cut to 4, then extended to 6 with
  // zero bytes filling the gap.
  Write64(size, 4);
  EXPECT_EQ(Set(file, size, 20), 0u);
  EXPECT_EQ(d.Slurp(d.hdd() / "E" / "a.sav"), "abcd");
  Write64(size, 6);
  EXPECT_EQ(Set(file, size, 20), 0u);
  EXPECT_EQ(d.Slurp(d.hdd() / "E" / "a.sav"), std::string("abcd\0\0", 6));

  // Rename onto an existing file, keeping the position and the stream.
  const uint32_t position = Block(8);
  Write64(position, 2);
  EXPECT_EQ(Set(file, position, 14), 0u);
  // The rename record has the root directory at 4 and an ANSI_STRING at 8. The word at 0 stays
  // zero from Block, and the rename is still expected to replace b.sav.
  const uint32_t rename = Block(16);
  Write(rename + 4, 0);
  const uint32_t name = Ansi("E:\\b.sav");
  // Copies just the 8-byte string header; its pointer still refers to the text in the block Ansi
  // made.
  for (uint32_t i = 0; i < 8; ++i) kernel::StoreGuest8(rename + 8 + i, kernel::LoadGuest8(name + i));
  EXPECT_EQ(Set(file, rename, 10), 0u);
  EXPECT_FALSE(std::filesystem::exists(d.hdd() / "E" / "a.sav"));
  EXPECT_EQ(d.Slurp(d.hdd() / "E" / "b.sav"), std::string("abcd\0\0", 6));
  const uint32_t buffer = Block(8);
  // No offset is passed, so the read starts at position 2, set before the rename. Getting "cd"
  // shows that the handle kept both its position and its data.
  EXPECT_EQ(Call(kNtReadFile, {file, 0, 0, 0, 0, buffer, 2, 0}), 0u);
  EXPECT_EQ(Bytes(buffer, 2), "cd");

  // Renames to nowhere or onto the disc image fail with "path not found".
  const uint32_t nowhere = Ansi("\\Device\\Nothing\\x");
  for (uint32_t i = 0; i < 8; ++i) kernel::StoreGuest8(rename + 8 + i, kernel::LoadGuest8(nowhere + i));
  EXPECT_EQ(Set(file, rename, 10), 0xC000003Au);

  // Delete on close by disposition.
  const uint32_t yes = Block(4);
  // The disposition only marks the file: it must still exist until the handle is closed. Finding
  // it as b.sav also shows that the failed rename above left it in place.
  kernel::StoreGuest8(yes, 1);
  EXPECT_EQ(Set(file, yes, 13), 0u);
  EXPECT_TRUE(std::filesystem::exists(d.hdd() / "E" / "b.sav"));
  EXPECT_EQ(Call(kNtClose, {file}), 0u);
  EXPECT_FALSE(std::filesystem::exists(d.hdd() / "E" / "b.sav"));
}

// A rename on one thread while another reads and queries the same handle:
// every read and query succeeds with the file's own bytes and size.
TEST(FileInformation, RenameRacingReadsAndQueries) {
  Drives d;
  const std::string content = "the save game's bytes";
  d.Make(d.hdd() / "E" / "a.sav", content);
  const uint32_t file = OpenFile("\\Device\\Harddisk0\\Partition1\\a.sav");
  const uint32_t to_b = Block(16), to_a = Block(16);
  for (const auto& [record, name] : {std::pair{to_b, "E:\\b.sav"}, std::pair{to_a, "E:\\a.sav"}}) {
    const uint32_t text = Ansi(name);
    for (uint32_t i = 0; i < 8; ++i) kernel::StoreGuest8(record + 8 + i, kernel::LoadGuest8(text + i));
  }
  kernel::CreateLink("\\??\\E:", "\\Device\\Harddisk0\\Partition1");
  std::atomic<bool> done{false};
  std::atomic<int> renames{0};
  std::thread renamer([&] {
    // Even passes rename to b.sav and odd ones to a.sav. The last pass is 299, so the file ends as
    // a.sav, where the final check looks for it. Call gives this thread its own context and guest
    // stack.
    for (int i = 0; i < 300; ++i) renames += Set(file, i % 2 ? to_a : to_b, 10) == 0;
    done = true;
  });
  const uint32_t buffer = Block(64), offset = Block(8), standard = Block(24);
  int reads = 0, failures = 0;
  // Runs until the renamer has finished and at least 100 reads were made, so a fast renamer cannot
  // leave the loop with nothing tested.
  while (!done || reads < 100) {
    // The offset block stays zero, so each read starts at the beginning of the file instead of at
    // the position the previous read left.
    const uint32_t status = Call(kNtReadFile, {file, 0, 0, 0, 0, buffer, uint32_t(content.size()), offset});
    failures += status != 0 || Bytes(buffer, uint32_t(content.size())) != content;
    failures += Query(file, standard, 24, 5) != 0 || Read64(standard + 8) != content.size();
    failures += Query(file, Block(56), 56, 34) != 0;
    ++reads;
  }
  renamer.join();
  EXPECT_EQ(failures, 0) << "of " << reads << " reads";
  EXPECT_EQ(renames, 300);
  EXPECT_EQ(d.Slurp(d.hdd() / "E" / "a.sav"), content);
  EXPECT_EQ(Call(kNtClose, {file}), 0u);
}

TEST(VolumeInformation, EveryVolumeAnswersAlike) {
  const uint32_t buffer = Block(64), status_block = Block(8);
  const struct {
    uint32_t information_class;
    uint32_t information;
  } cases[] = {{1, 24}, {3, 24}, {5, 16}, {7, 32}};
  // The handle is 0 throughout: the answers do not depend on an open file. With a length of 40,
  // the marker at byte 40 must survive.
  for (const auto& c : cases) {
    Put(buffer, std::string(64, '#'));
    ASSERT_EQ(Call(kNtQueryVolumeInformationFile, {0, status_block, buffer, 40, c.information_class}), 0u);
    EXPECT_EQ(Read(status_block + 4), c.information);
    EXPECT_EQ(Bytes(buffer + 40, 1), "#");
  }
  // Class 5 gives the longest file name, 42, at 4, then the length of the file system's name at 8
  // and the name itself at 12.
  ASSERT_EQ(Call(kNtQueryVolumeInformationFile, {0, status_block, buffer, 16, 5}), 0u);
  EXPECT_EQ(Read(buffer + 4), 42u);
  EXPECT_EQ(Read(buffer + 8), 4u);
  EXPECT_EQ(Bytes(buffer + 12, 4), "FATX");
  // Class 7 counts allocation units of 32 sectors of 512 bytes, which is 16384 bytes. 0x100000
  // units make 16 GiB in total, and 0x80000 make 8 GiB free.
  ASSERT_EQ(Call(kNtQueryVolumeInformationFile, {0, status_block, buffer, 32, 7}), 0u);
  EXPECT_EQ(Read64(buffer), 0x100000u);
  EXPECT_EQ(Read64(buffer + 8), 0x80000u);
  EXPECT_EQ(Read64(buffer + 16), 0x80000u);
  EXPECT_EQ(Read(buffer + 24), 32u);
  EXPECT_EQ(Read(buffer + 28), 512u);
  EXPECT_EQ(Call(kNtQueryVolumeInformationFile, {0, status_block, buffer, 16, 2}), 0xC000000Du);
}

// One directory record as Next decodes it; when status is not 0 the other fields are empty or
// zero.
struct Entry {
  uint32_t status;
  std::string name;
  uint64_t size;
  uint32_t attributes;
};

// Asks for a single entry. The record has the size at 40, attributes at 56, name length at 60 and
// the name from 64, so a buffer needs 64 bytes plus the name. An empty mask is passed as a null
// pointer.
Entry Next(uint32_t folder, uint32_t length, const std::string& mask = "", bool restart = false) {
  const uint32_t buffer = Block(length + 16), status_block = Block(8);
  const uint32_t status = Call(kNtQueryDirectoryFile, {folder, 0, 0, 0, status_block, buffer, length, 1,
                                                       mask.empty() ? 0u : Ansi(mask), restart ? 1u : 0u});
  if (status != 0) return {status, "", 0, 0};
  EXPECT_EQ(Read(status_block + 4), 64 + Read(buffer + 60));
  return {status, Bytes(buffer + 64, Read(buffer + 60)), Read64(buffer + 40), Read(buffer + 56)};
}

// Only the first call restarts and passes the mask; the later ones rely on the folder handle to
// remember it. The loop stops at the first nonzero status, so an error looks like the end of the
// listing.
std::vector<std::string> ListAll(uint32_t folder, const std::string& mask, uint32_t length = 512) {
  std::vector<std::string> names;
  for (Entry e = Next(folder, length, mask, true); e.status == 0; e = Next(folder, length)) names.push_back(e.name);
  return names;
}

TEST(DirectoryListing, MasksOrderAndRestart) {
  Drives d;
  for (const char* name : {"a.sav", "B.SAV", "c.txt", "save.sav.bak"}) d.Make(d.hdd() / "E" / name, name);
  std::filesystem::create_directories(d.hdd() / "E" / "Folder");
  const uint32_t folder = OpenFile("\\Device\\Harddisk0\\Partition1", 1);
  // Masks ignore case, so *.SAV finds a.sav, while save.sav.bak does not match. Upper-case letters
  // have lower codes, which puts B.SAV before a.sav.
  EXPECT_EQ(ListAll(folder, "*.SAV"), (std::vector<std::string>{"B.SAV", "a.sav"}));  // code-unit order
  EXPECT_EQ(ListAll(folder, ""), (std::vector<std::string>{"B.SAV", "Folder", "a.sav", "c.txt", "save.sav.bak"}));
  // A new mask without a restart continues the listing in progress.
  EXPECT_EQ(Next(folder, 512, "*.txt", true).name, "c.txt");
  // The * mask is ignored without a restart: the *.txt listing has no more entries, hence
  // 0x80000006. Two lines down, *.txt is likewise ignored and the * listing goes on to Folder.
  EXPECT_EQ(Next(folder, 512, "*").status, 0x80000006u);
  EXPECT_EQ(Next(folder, 512, "*", true).name, "B.SAV");
  EXPECT_EQ(Next(folder, 512, "*.txt").name, "Folder");
  const Entry dir = Next(folder, 512, "Folder", true);
  EXPECT_EQ(dir.attributes, 0x10u);
  EXPECT_EQ(dir.size, 0u);
  const Entry file = Next(folder, 512, "a.sav", true);
  EXPECT_EQ(file.attributes, 0x80u);
  // Each file was filled with its own name, so a.sav holds 5 bytes.
  EXPECT_EQ(file.size, 5u);
  // A first call that matches nothing returns 0xC000000F, unlike the 0x80000006 that ends a
  // listing which has already returned entries.
  EXPECT_EQ(Next(folder, 512, "nothing*", true).status, 0xC000000Fu);
  EXPECT_EQ(Call(kNtClose, {folder}), 0u);
}

TEST(DirectoryListing, AnEntryThatDoesNotFitIsKeptForTheNextCall) {
  Drives d;
  d.Make(d.hdd() / "E" / "a", "");
  d.Make(d.hdd() / "E" / "long name of a save.dat", "");
  d.Make(d.hdd() / "E" / "z", "");
  const uint32_t folder = OpenFile("\\Device\\Harddisk0\\Partition1", 1);
  EXPECT_EQ(Next(folder, 65, "", true).name, "a");
  const uint32_t status_block = Block(8);
  Write(status_block, 0xAAAAAAAA);
  const uint32_t buffer = Block(80);
  Put(buffer, std::string(80, '#'));
  // The name has 23 characters and needs 64 + 23 = 87 bytes, so 74 is too small. The call must
  // leave the buffer, the status block and the place in the listing as they were.
  EXPECT_EQ(Call(kNtQueryDirectoryFile, {folder, 0, 0, 0, status_block, buffer, 74, 1, 0, 0}), 0xC0000023u);
  EXPECT_EQ(Bytes(buffer, 80), std::string(80, '#'));  // nothing written
  EXPECT_EQ(Read(status_block), 0xAAAAAAAAu);
  EXPECT_EQ(Next(folder, 64 + 23).name, "long name of a save.dat");
  EXPECT_EQ(Next(folder, 64).status, 0xC0000023u);  // one byte short for "z"
  EXPECT_EQ(Next(folder, 65).name, "z");
  EXPECT_EQ(Next(folder, 65).status, 0x80000006u);
  // Small buffers all the way: every entry still comes out once.
  std::vector<std::string> names;
  // No name fits in 64 bytes, so each entry is refused once and then fetched with 200. At the end
  // the 64-byte call returns 0x80000006 rather than "too small", which breaks the loop.
  for (Entry e = Next(folder, 64, "", true);; e = Next(folder, 64)) {
    if (e.status == 0xC0000023u) e = Next(folder, 200);
    if (e.status != 0) break;
    names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "long name of a save.dat", "z"}));
  EXPECT_EQ(Call(kNtClose, {folder}), 0u);
}

TEST(DirectoryListing, EmptyFoldersDiscFoldersAndWrongHandles) {
  Drives d;
  std::filesystem::create_directories(d.hdd() / "E" / "empty");
  const uint32_t empty = OpenFile("\\Device\\Harddisk0\\Partition1\\empty", 1);
  const uint32_t status_block = Block(8);
  // For an empty folder the two results differ: the call returns 0xC000000F while the status block
  // receives 0x80000006.
  EXPECT_EQ(Call(kNtQueryDirectoryFile, {empty, 0, 0, 0, status_block, Block(128), 128, 1, 0, 1}), 0xC000000Fu);
  EXPECT_EQ(Read(status_block), 0x80000006u);
  EXPECT_EQ(Call(kNtQueryDirectoryFile, {empty, 0, 0, 0, 0, Block(128), 128, 3, 0, 1}), 0xC000000Du);
  EXPECT_EQ(Call(kNtClose, {empty}), 0u);

  // From here D: is the disc image instead of the game folder. The entry with a trailing backslash
  // becomes an empty folder.
  d.UseDisc({{"Saves\\zeta.sav", "zz"}, {"Saves\\Alpha.sav", "a"}, {"Saves\\beta.txt", "bbb"}, {"Saves\\Sub\\", ""}});
  // The disc lookup ignores case: saves opens the folder stored as Saves.
  const uint32_t folder = OpenFile("D:\\saves", 1);
  EXPECT_EQ(ListAll(folder, "*.SAV"), (std::vector<std::string>{"Alpha.sav", "zeta.sav"}));  // the image's order
  const Entry beta = Next(folder, 512, "beta.txt", true);
  EXPECT_EQ(beta.size, 3u);
  EXPECT_EQ(beta.attributes, 0x80u);
  EXPECT_EQ(Next(folder, 512, "sub", true).attributes, 0x10u);
  const uint32_t file = OpenFile("D:\\saves\\beta.txt");
  // A listing needs a folder handle; a file's handle is refused like an invalid one.
  EXPECT_EQ(Next(file, 512).status, 0xC0000008u);
  const uint32_t buffer = Block(64);
  ASSERT_EQ(Query(file, buffer, 56, 34), 0u);
  EXPECT_EQ(Read64(buffer), sample::DefaultDiscTime);
  // Disc files get the same rounding as host files: 3 bytes are reported as 4096 allocated.
  EXPECT_EQ(Read64(buffer + 32), 4096u);
  EXPECT_EQ(Read64(buffer + 40), 3u);
  EXPECT_EQ(Set(file, Block(8), 20), 0xC0000022u);  // the disc does not change
  // Setting the times and attributes, class 4, is accepted on the disc, although changing the size
  // is refused.
  EXPECT_EQ(Set(file, Block(8), 4), 0u);
  EXPECT_EQ(Call(kNtClose, {file}), 0u);
  EXPECT_EQ(Call(kNtClose, {folder}), 0u);
}

TEST(FullAttributesAndDelete, HostAndDisc) {
  Drives d;
  d.Make(d.hdd() / "E" / "f.bin", "12345");
  std::filesystem::create_directories(d.hdd() / "E" / "empty");
  d.Make(d.hdd() / "E" / "full" / "x", "");
  const uint32_t info = Block(56);
  Put(info + 52, "####");
  // The record is laid out like class 34, and F.BIN finds the host file f.bin. The last 4 of its
  // 56 bytes are padding, which the marker at 52 watches.
  ASSERT_EQ(Call(kNtQueryFullAttributesFile, {Attributes("\\Device\\Harddisk0\\Partition1\\F.BIN"), info}), 0u);
  EXPECT_EQ(Read64(info + 40), 5u);
  EXPECT_EQ(Read64(info + 32), 4096u);
  EXPECT_EQ(Read(info + 48), 0x80u);
  EXPECT_EQ(Bytes(info + 52, 4), "####");  // the padding is not written
  EXPECT_EQ(Call(kNtQueryFullAttributesFile, {Attributes("\\Device\\Harddisk0\\Partition1\\no"), info}), 0xC0000034u);
  EXPECT_EQ(Call(kNtQueryFullAttributesFile, {kUnmapped, info}), 0xC0000005u);

  EXPECT_EQ(Call(kNtDeleteFile, {Attributes("\\Device\\Harddisk0\\Partition1\\f.bin")}), 0u);
  EXPECT_FALSE(std::filesystem::exists(d.hdd() / "E" / "f.bin"));
  EXPECT_EQ(Call(kNtDeleteFile, {Attributes("\\Device\\Harddisk0\\Partition1\\f.bin")}), 0xC0000034u);
  EXPECT_EQ(Call(kNtDeleteFile, {Attributes("\\Device\\Harddisk0\\Partition1\\empty")}), 0u);
  // A folder with contents is not deleted, and the status is the same 0xC0000034 as for a missing
  // name.
  EXPECT_EQ(Call(kNtDeleteFile, {Attributes("\\Device\\Harddisk0\\Partition1\\full")}), 0xC0000034u);
  EXPECT_TRUE(std::filesystem::exists(d.hdd() / "E" / "full" / "x"));

  d.UseDisc({{"a.bin", "abc"}});
  ASSERT_EQ(Call(kNtQueryFullAttributesFile, {Attributes("D:\\A.BIN"), info}), 0u);
  EXPECT_EQ(Read64(info + 40), 3u);
  EXPECT_EQ(Read64(info), sample::DefaultDiscTime);
  EXPECT_EQ(Call(kNtQueryFullAttributesFile, {Attributes("D:\\b.bin"), info}), 0xC0000034u);
  // Deleting from the disc also reports a missing name, even though the query above found a.bin.
  EXPECT_EQ(Call(kNtDeleteFile, {Attributes("D:\\a.bin")}), 0xC0000034u);
}

TEST(DeviceControl, GeometryAndSuccessForEveryCode) {
  const uint32_t output = Block(32), status_block = Block(8);
  Put(output, std::string(32, '#'));
  // The geometry is 1000 cylinders of 255 tracks of 63 sectors of 512 bytes, or 8,225,280,000
  // bytes. It takes 24 bytes, and the marker behind it must survive.
  ASSERT_EQ(Call(kNtDeviceIoControlFile, {0, 0, 0, 0, status_block, 0x70000, 0, 0, output, 24}), 0u);
  EXPECT_EQ(Read64(output), 1000u);
  EXPECT_EQ(Read(output + 8), 12u);
  EXPECT_EQ(Read(output + 12), 255u);
  EXPECT_EQ(Read(output + 16), 63u);
  EXPECT_EQ(Read(output + 20), 512u);
  EXPECT_EQ(Bytes(output + 24, 1), "#");
  EXPECT_EQ(Read(status_block + 4), 24u);

  Put(output, std::string(32, '#'));
  // With room for 16 bytes the geometry is not cut short: the output is zeroed instead, and the
  // call still succeeds and reports 16 bytes.
  ASSERT_EQ(Call(kNtDeviceIoControlFile, {0, 0, 0, 0, status_block, 0x70000, 0, 0, output, 16}), 0u);
  EXPECT_EQ(Bytes(output, 17), std::string(16, '\0') + "#");
  EXPECT_EQ(Read(status_block + 4), 16u);
  // The output has 4 readable bytes of the 16 claimed, so the call fails even for a code without a
  // result of its own.
  EXPECT_EQ(Call(kNtDeviceIoControlFile, {0, 0, 0, 0, 0, 0x12345, 0, 0, EdgeOfMemory(4), 16}), 0xC0000005u);

  // The block is filled with a marker first, so that reading zero proves the export wrote the
  // status.
  Write(status_block, 0xAAAAAAAA);
  EXPECT_EQ(Call(kNtFsControlFile, {0, 0, 0, 0, status_block, 0x90018, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(Read(status_block), 0u);
  EXPECT_EQ(Read(status_block + 4), 0u);
}

}  // namespace
