// Guest path resolution over the device and link maps, the ways out of a
// device's folder, the link exports, and the guest string readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <utility>

#include "kernel/devices.h"
#include "kernel/files.h"
#include "kernel/guest_check.h"
#include "kernel/xdvdfs.h"
#include "tests/files/environment.h"

namespace {

using namespace filetest;

// Each value is passed as the first argument of Call to choose the kernel export that runs.
enum : uint32_t {
  kIoCreateSymbolicLink = 67,
  kIoDeleteSymbolicLink = 69,
  kNtClose = 187,
  kNtOpenFile = 202,
  kNtOpenSymbolicLinkObject = 203,
  kNtQuerySymbolicLinkObject = 215,
};

// Works on its own copy, turning slashes to backslashes before upper-casing each character, so
// d:/media and D:\MEDIA compare equal. Both sides of a comparison have to go through it.
std::wstring Folded(std::wstring text) {
  std::replace(text.begin(), text.end(), L'/', L'\\');
  for (wchar_t& c : text) c = wchar_t(std::towupper(c));
  return text;
}

// The host answers names without regard to case, so the resolution's
// spelling of an existing name is the guest's; compare the paths folded.
void ExpectHost(const std::string& guest, const std::filesystem::path& expected) {
  // The 0 means no root directory handle, so the guest name has to identify its device by itself.
  const kernel::ResolvedPath r = kernel::ResolveGuestPath(guest, 0);
  EXPECT_FALSE(r.on_disc) << guest;
  // An empty expected path means the name maps nowhere. The raw host string is then checked, so a
  // partial path would fail too.
  if (expected.empty())
    EXPECT_EQ(r.host, L"") << guest;
  else
    EXPECT_EQ(Folded(r.host), Folded(expected.wstring())) << guest;
}

TEST(Resolution, HostDevicesLinksAndCase) {
  Drives d;
  d.Make(d.hdd() / "E" / "Save" / "Slot1.dat", "s");
  d.Make(d.game() / "Media" / "Intro.XMV", "v");
  kernel::CreateLink("\\??\\E:", "\\Device\\Harddisk0\\Partition1");
  // A link may point below a device's folder: T:\Slot1.dat becomes Partition1\Save\Slot1.dat,
  // which is E\Save\Slot1.dat under the host's hdd folder.
  kernel::CreateLink("\\??\\T:", "\\Device\\Harddisk0\\Partition1\\Save");
  // The target is itself a link, so F:\Save needs a second lookup through E: before it reaches a
  // device.
  kernel::CreateLink("\\??\\F:", "\\??\\E:");
  const std::filesystem::path e = d.hdd() / "E";
  // The rows pin down three less obvious rules. Partition10 must not match as Partition1 with a 0
  // left over. D: resolves without a link made here, while Z: does not, although Partition5 itself
  // maps. In E:\a\..\Save the folder a is never made by this test, so the .. has to cancel it in
  // the text and not on the host.
  const struct {
    const char* guest;
    std::filesystem::path host;  // empty: maps nowhere
  } cases[] = {
      {"D:\\Media\\Intro.XMV", d.game() / "Media" / "Intro.XMV"},
      {"d:/media/intro.xmv", d.game() / "Media" / "Intro.XMV"},
      {"\\??\\D:\\MEDIA\\INTRO.XMV", d.game() / "Media" / "Intro.XMV"},
      {"\\Device\\CdRom0\\Media", d.game() / "Media"},
      {"D:", d.game()},
      {"D:\\", d.game()},
      {"\\Device\\Harddisk0\\Partition1\\Save\\Slot1.dat", e / "Save" / "Slot1.dat"},
      {"\\DEVICE\\HARDDISK0\\PARTITION2\\cache", d.hdd() / "C" / "cache"},
      {"\\Device\\Harddisk0\\Partition5", d.hdd() / "Z"},
      {"E:\\SAVE\\new.dat", e / "Save" / "new.dat"},  // a file about to be created
      {"T:\\Slot1.dat", e / "Save" / "Slot1.dat"},
      {"F:\\Save", e / "Save"},                       // two links
      {"E:\\a\\..\\Save\\.\\Slot1.dat", e / "Save" / "Slot1.dat"},
      {"\\Device\\Harddisk0\\Partition10\\x", {}},
      {"\\Device\\Harddisk0\\Partition1\\a:b", {}},
      {"Z:\\x", {}},                                   // not linked yet
      {"", {}},
      {"relative.dat", {}},
  };
  for (const auto& c : cases) ExpectHost(c.guest, c.host);
}

TEST(Resolution, NoGuestPathLeavesItsDevice) {
  Drives d;
  // A real file in the folder beside E, so that a path climbing out of E would find something to
  // open.
  d.Make(d.hdd() / "C" / "secret.txt", "secret");
  kernel::CreateLink("\\??\\E:", "\\Device\\Harddisk0\\Partition1");
  // The .. sits in the link's target and not in the guest's name, so targets need the same
  // clamping: Partition1\..\C ends as E\C.
  kernel::CreateLink("\\??\\U:", "\\Device\\Harddisk0\\Partition1\\..\\C");
  kernel::CreateLink("\\??\\W:", "C:\\Windows");
  kernel::CreateLink("\\??\\V:", d.root().string());
  // A `..` at a device's folder stays there.
  const std::pair<const char*, std::filesystem::path> clamped[] = {
      {"\\Device\\Harddisk0\\Partition1\\..", d.hdd() / "E"},
      {"\\Device\\Harddisk0\\Partition1\\..\\..\\x", d.hdd() / "E" / "x"},
      {"E:\\..\\C\\secret.txt", d.hdd() / "E" / "C" / "secret.txt"},  // not the sibling device's folder
      {"E:\\saves\\..\\..\\..\\Windows\\win.ini", d.hdd() / "E" / "Windows" / "win.ini"},
      {"D:\\..\\hdd\\C\\secret.txt", d.game() / "hdd" / "C" / "secret.txt"},
      {"U:\\secret.txt", d.hdd() / "E" / "C" / "secret.txt"},  // a link that would climb out
  };
  // For E:\saves\..\..\..\Windows\win.ini, the first .. cancels saves, the next two stay at E, and
  // Windows\win.ini is then appended below E.
  for (const auto& [guest, expected] : clamped) ExpectHost(guest, expected);
  // Unlike the clamped paths, these have to give no result at all, neither a host path nor a place
  // on the disc.
  for (const char* escape : {
           "E:\\C:\\Windows\\win.ini",               // a host drive inside the path
           "E:\\file.txt:stream",
           "C:\\Windows\\win.ini",                   // a host drive as the guest's
           "\\??\\C:\\Windows",
           "\\\\?\\C:\\Windows",
           "\\\\server\\share\\x",
           "/etc/passwd",
           "W:\\win.ini",                            // a link to a host path
           "V:\\hdd",
           "E:\\CON",                                 // host devices
           "E:\\nul.txt",
           "E:\\COM1",
           "E:\\...",                                 // names the host would rewrite
           "E:\\.. \\C",
           "E:\\secret.",
       }) {
    const kernel::ResolvedPath r = kernel::ResolveGuestPath(escape, 0);
    // The wide path is narrowed character by character for the failure message only, so characters
    // outside the narrow range may print wrongly.
    EXPECT_TRUE(r.host.empty() && !r.on_disc) << escape << " reached " << std::string(r.host.begin(), r.host.end());
  }
  // The open exports refuse them with the "not found" statuses.
  const uint32_t status_block = Block(8);
  const uint32_t handle = Block(4);
  EXPECT_EQ(Call(kNtOpenFile, {handle, 0, Attributes("E:\\C:\\Windows\\win.ini"), status_block, 0, 0}), 0xC000003Au);
  // The status block's first word is checked apart from the return value because the two differ
  // here: the call returns 0xC000003A while the block holds 0xC0000034.
  EXPECT_EQ(Read(status_block), 0xC0000034u);
  // This name does map, but to E\C\secret.txt, which does not exist. Reaching the file made in the
  // C folder would have succeeded instead.
  EXPECT_EQ(Call(kNtOpenFile, {handle, 0, Attributes("E:\\..\\C\\secret.txt"), status_block, 0, 0}), 0xC0000034u);
  EXPECT_EQ(Call(kNtOpenFile, {handle, 0, Attributes("secret.txt"), status_block, 0, 0}), 0xC0000034u);
}

TEST(Resolution, DiscImage) {
  Drives d;
  d.UseDisc({{"default.xbe", "xbe"}, {"Media\\Intro.xmv", "video"}, {"Empty\\", ""}});
  const kernel::DiscImage* image = kernel::GetDiscImage();
  // Asserted because the loop below dereferences the image.
  ASSERT_NE(image, nullptr);
  const struct {
    const char* guest;
    const char* entry;  // image path; null: no entry
    // Kept apart from entry because a null entry has two meanings: D:\missing.bin belongs to the
    // disc but has no entry, while D:\a:b is refused and does not count as on the disc.
    bool on_disc;
  } cases[] = {
      {"D:\\", "", true},
      {"D:", "", true},
      {"d:\\MEDIA\\intro.XMV", "Media\\Intro.xmv", true},
      {"\\Device\\CdRom0\\Empty\\..\\default.xbe", "default.xbe", true},
      {"D:\\missing.bin", nullptr, true},
      {"D:\\..\\default.xbe", "default.xbe", true},  // stays at the image's root
      {"D:\\a:b", nullptr, false},
  };
  for (const auto& c : cases) {
    const kernel::ResolvedPath r = kernel::ResolveGuestPath(c.guest, 0);
    EXPECT_EQ(r.on_disc, c.on_disc) << c.guest;
    EXPECT_TRUE(r.host.empty()) << c.guest;
    // Compares addresses, so resolution has to return the image's own entry and not a copy.
    EXPECT_EQ(r.entry, c.entry ? image->FindEntry(std::string_view(c.entry)) : nullptr) << c.guest;
  }
}

TEST(Resolution, RootDirectoryHandleContinuesItsName) {
  Drives d;
  d.Make(d.game() / "data" / "game.dat", "g");
  const uint32_t handle = Block(4), status_block = Block(8);
  // Asserted because the handle written here is the root directory for the lookup below.
  ASSERT_EQ(Call(kNtOpenFile, {handle, 0, Attributes("D:\\data"), status_block, 3, 1}), 0u);
  // Without the handle the same name maps nowhere, which shows that the next result comes from the
  // handle.
  ExpectHost("game.dat", {});
  const kernel::ResolvedPath r = kernel::ResolveGuestPath("game.dat", Read(handle));
  EXPECT_EQ(Folded(r.host), Folded((d.game() / "data" / "game.dat").wstring()));
  // Handles that name no file are ignored.
  EXPECT_EQ(kernel::ResolveGuestPath("D:\\data", 0xDEAD0).host, kernel::ResolveGuestPath("D:\\data", 0).host);
  EXPECT_EQ(Call(kNtClose, {Read(handle)}), 0u);
}

// The status depends on the spelling alone: a name that starts with a device or drive gives
// 0xC000003A, while a bare or empty one gives 0xC0000034. A forward slash after the drive counts
// too.
TEST(Resolution, UnmappedStatuses) {
  EXPECT_EQ(kernel::UnmappedPathStatus("\\Device\\Nothing\\x"), 0xC000003Au);
  EXPECT_EQ(kernel::UnmappedPathStatus("x:/y"), 0xC000003Au);
  EXPECT_EQ(kernel::UnmappedPathStatus("bare"), 0xC0000034u);
  EXPECT_EQ(kernel::UnmappedPathStatus(""), 0xC0000034u);
}

TEST(LinkExports, CreateDeleteOpenAndQuery) {
  Drives d;
  // A link to a folder of the first partition, then replaced.
  EXPECT_EQ(Call(kIoCreateSymbolicLink, {Ansi("\\??\\T:"), Ansi("\\Device\\Harddisk0\\Partition2")}), 0u);
  // Lower case and a trailing backslash still name the same link, so this replaces the first
  // target and returns success, not a collision.
  EXPECT_EQ(Call(kIoCreateSymbolicLink, {Ansi("\\??\\t:\\"), Ansi("\\Device\\Harddisk0\\Partition1\\saves")}), 0u);
  ExpectHost("T:\\x", d.hdd() / "E" / "saves" / "x");
  EXPECT_EQ(kernel::LookupLink("/?" "?/T:"), "\\Device\\Harddisk0\\Partition1\\saves");

  // An open link keeps its target when the map changes.
  const uint32_t handle = Block(4);
  ASSERT_EQ(Call(kNtOpenSymbolicLinkObject, {handle, Attributes("\\??\\T:")}), 0u);
  EXPECT_EQ(Call(kIoDeleteSymbolicLink, {Ansi("\\??\\t:")}), 0u);
  // The lower-case delete above already removed the link, so a second one finds no name.
  EXPECT_EQ(Call(kIoDeleteSymbolicLink, {Ansi("\\??\\T:")}), 0xC0000034u);
  EXPECT_EQ(Call(kNtOpenSymbolicLinkObject, {Block(4), Attributes("\\??\\T:")}), 0xC0000034u);
  const uint32_t target = Ansi(std::string(40, '-'));
  const uint32_t returned = Block(4);
  EXPECT_EQ(Call(kNtQuerySymbolicLinkObject, {Read(handle), target, returned}), 0u);
  // A counted string holds its 16-bit Length at offset 0, MaximumLength at offset 2 and the buffer
  // address at offset 4. The query has to rewrite Length from 40 to 34.
  EXPECT_EQ(Bytes(Read(target + 4), kernel::LoadGuest16(target)), "\\Device\\Harddisk0\\Partition1\\saves");
  EXPECT_EQ(Read(returned), 34u);
  EXPECT_EQ(Call(kNtClose, {Read(handle)}), 0u);

  // \??\D: reads as created at boot; MaximumLength decides, no terminator.
  ASSERT_EQ(Call(kNtOpenSymbolicLinkObject, {handle, Attributes("\\??\\d:")}), 0u);
  // One byte less than the 14 of \Device\CdRom0. The query has to fail, still report the 14 bytes
  // needed, and leave both buffer and Length as they were.
  const uint32_t short_target = Ansi(std::string(13, '-'));
  EXPECT_EQ(Call(kNtQuerySymbolicLinkObject, {Read(handle), short_target, returned}), 0xC0000023u);
  EXPECT_EQ(Read(returned), 14u);
  EXPECT_EQ(Bytes(Read(short_target + 4), 13), std::string(13, '-'));
  EXPECT_EQ(kernel::LoadGuest16(short_target), 13u);
  const uint32_t exact = Ansi(std::string(14, '-') + "#");
  // The buffer has 15 bytes, but the stated maximum is lowered to 14, so the # lies just past the
  // end and would be overwritten by a terminator.
  kernel::WriteGuest16(exact + 2, 14);
  EXPECT_EQ(Call(kNtQuerySymbolicLinkObject, {Read(handle), exact, 0}), 0u);
  EXPECT_EQ(Bytes(Read(exact + 4), 15), "\\Device\\CdRom0#");
  EXPECT_EQ(Call(kNtClose, {Read(handle)}), 0u);
}

TEST(LinkExports, WrongHandlesAndWildPointers) {
  Drives d;
  d.Make(d.game() / "f.bin", "x");
  const uint32_t handle = Block(4), status_block = Block(8);
  ASSERT_EQ(Call(kNtOpenFile, {handle, 0, Attributes("D:\\f.bin"), status_block, 0, 0}), 0u);
  // The handle is open but belongs to a file, so it is refused just like the unknown 0x7777 below.
  EXPECT_EQ(Call(kNtQuerySymbolicLinkObject, {Read(handle), Ansi("xxxxxxxxxxxxxxxxxxxx"), 0}), 0xC0000008u);
  EXPECT_EQ(Call(kNtQuerySymbolicLinkObject, {0x7777, Ansi("x"), 0}), 0xC0000008u);
  EXPECT_EQ(Call(kNtClose, {Read(handle)}), 0u);
  // Unmapped guest pointers have to come back as the access violation status and not fault the
  // host.
  EXPECT_EQ(Call(kIoCreateSymbolicLink, {kUnmapped, Ansi("x")}), 0xC0000005u);
  EXPECT_EQ(Call(kNtOpenSymbolicLinkObject, {kUnmapped, Attributes("\\??\\D:")}), 0xC0000005u);
  EXPECT_EQ(Call(kNtOpenSymbolicLinkObject, {handle, kUnmapped}), 0xC0000005u);
}

TEST(GuestStrings, StopAtTheirEndsAndAtMissingMemory) {
  EXPECT_EQ(kernel::ReadGuestString(CString("abc"), 100), "abc");
  EXPECT_EQ(kernel::ReadGuestString(CString("abcdef"), 4), "abcd");
  EXPECT_EQ(kernel::ReadGuestString(0, 10), "");
  EXPECT_EQ(kernel::ReadGuestString(CString("abc"), 0), "");
  EXPECT_EQ(kernel::ReadGuestString(kUnmapped, 10), "");
  // No terminator before the memory ends.
  const uint32_t edge = EdgeOfMemory(5);
  // Writes five characters into the last five bytes, so the reader has to stop at the end of
  // memory, well short of its 4096 limit.
  Put(edge, "hello");
  EXPECT_EQ(kernel::ReadGuestString(edge, 4096), "hello");

  // The explicit length 3 keeps the embedded zero; built from the literal alone, the string would
  // end after a.
  const uint32_t with_zero = Ansi(std::string("a\0b", 3));
  EXPECT_EQ(kernel::ReadGuestAnsiString(with_zero), std::string("a\0b", 3));
  EXPECT_EQ(kernel::ReadGuestAnsiString(0), "");
  EXPECT_EQ(kernel::ReadGuestAnsiString(kUnmapped), "");
  // A Length that runs past the end of memory.
  const uint32_t wild = Ansi("x");
  Write(wild + 4, edge);
  // Length now claims 65535 bytes where only five remain. A counted read fails as a whole here,
  // while the terminated read above returned the part it could reach.
  kernel::WriteGuest16(wild, 0xFFFF);
  std::string out = "unchanged";
  EXPECT_FALSE(kernel::TryReadGuestAnsiString(wild, out));
  EXPECT_EQ(kernel::ReadGuestAnsiString(wild), "");
}

}  // namespace
