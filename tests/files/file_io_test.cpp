// Opening, reading and writing guest files on the host folders and the disc
// image, completion by status block, event and APC, and what wild pointers
// and wrong handles get back.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <tuple>

#include <windows.h>

#include "kernel/devices.h"
#include "kernel/dispatcher.h"
#include "kernel/files.h"
#include "kernel/guest_check.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"
#include "tests/files/environment.h"

namespace {

using namespace filetest;

// Calls the kernel's file exports by ordinal and compares the returned status, the status block in
// guest memory and the bytes left on the host. A typical test sets up host folders or a disc image
// through Drives, opens a file with Create or OpenFile, hands the handle to Move, which serves
// reads, writes, scatter and gather alike, and closes it. Transfers without an offset continue
// from the file position the previous one left, so the steps inside a test depend on their order.
// ReadGuestFile, which needs no handle, is tested last.
enum : uint32_t {
  kNtClose = 187,
  kNtCreateFile = 190,
  kNtDeleteFile = 195,
  kNtFlushBuffersFile = 198,
  kNtOpenFile = 202,
  kNtReadFile = 219,
  kNtReadFileScatter = 220,
  kNtSetInformationFile = 226,
  kNtWriteFile = 236,
  kNtWriteFileGather = 237,
};

// Status blocks are filled with this before a call, so a block the export left alone can be told
// from one where it wrote 0.
constexpr uint32_t kUntouched = 0xAAAAAAAA;

// The handle is 0 whenever the status is not 0, so callers can test it to decide whether there is
// something to close.
struct Open {
  uint32_t status;
  uint32_t handle;
  uint32_t iosb_status;
  uint32_t iosb_information;
};

// Asks for generic read and write with no sharing. The arguments from the fifth on are allocation
// size, attributes (0x80, normal), share access, disposition and create options.
Open Create(const std::string& name, uint32_t disposition, uint32_t options = 0) {
  const uint32_t handle = Block(4), status_block = Block(8);
  Write(status_block, kUntouched);
  Write(status_block + 4, kUntouched);
  const uint32_t status =
      Call(kNtCreateFile, {handle, 0xC0000000, Attributes(name), status_block, 0, 0x80, 0, disposition, options});
  return {status, status == 0 ? Read(handle) : 0, Read(status_block), Read(status_block + 4)};
}

// Asks for generic read with read sharing. A failed open is reported but does not stop the test,
// so the value returned then is whatever the handle cell holds.
uint32_t OpenFile(const std::string& name, uint32_t options = 0) {
  const uint32_t handle = Block(4), status_block = Block(8);
  EXPECT_EQ(Call(kNtOpenFile, {handle, 0x80000000, Attributes(name), status_block, 1, options}), 0u) << name;
  return Read(handle);
}

struct Transfer {
  uint32_t status;
  uint32_t iosb_status;
  uint32_t information;
};

// The four transfer exports take these eight arguments in the same order, so the ordinal alone
// selects one. For scatter and gather, buffer is the address of the segment array. byte_offset is
// the guest address of a 64-bit offset, not the offset itself; 0 passes no offset and the transfer
// uses the current position.
Transfer Move(uint32_t ordinal, uint32_t handle, uint32_t buffer, uint32_t length, uint32_t byte_offset = 0,
              uint32_t event = 0, uint32_t apc = 0, uint32_t apc_context = 0) {
  const uint32_t status_block = Block(8);
  Write(status_block, kUntouched);
  Write(status_block + 4, kUntouched);
  const uint32_t status = Call(ordinal, {handle, event, apc, apc_context, status_block, buffer, length, byte_offset});
  return {status, Read(status_block), Read(status_block + 4)};
}

// The sign matters: -2 is stored as 0xFFFFFFFFFFFFFFFE, the NT value for the current file
// position.
uint32_t Offset(int64_t value) {
  const uint32_t at = Block(8);
  Write64(at, uint64_t(value));
  return at;
}

// Dispositions are 0 supersede, 1 open, 2 create, 3 open or create, 4 overwrite, 5 overwrite or
// create. The information word answers 1 opened, 2 created, 3 overwritten, 4 exists, 5 does not
// exist. Disposition 6 is refused with the status block unwritten, unlike the other failures here,
// which fill it in.
TEST(FileOpen, DispositionsOnTheHost) {
  Drives d;
  kernel::CreateLink("\\??\\E:", "\\Device\\Harddisk0\\Partition1");
  const struct {
    const char* name;
    uint32_t disposition;
    uint32_t options;
    uint32_t status;
    uint32_t iosb_status;
    uint32_t information;
    const char* content;  // of have.dat afterwards; null: not looked at
  } cases[] = {
      {"E:\\have.dat", 0, 0, 0, 0, 3, ""},  // supersede reports overwritten
      {"E:\\new.dat", 0, 0, 0, 0, 2, nullptr},
      {"E:\\have.dat", 1, 0, 0, 0, 1, "old"},
      {"E:\\new.dat", 1, 0, 0xC0000034, 0xC0000034, 5, nullptr},
      {"E:\\have.dat", 2, 0, 0xC0000035, 0xC0000035, 4, "old"},
      {"E:\\new.dat", 2, 0, 0, 0, 2, nullptr},
      {"E:\\have.dat", 3, 0, 0, 0, 1, "old"},
      {"E:\\new.dat", 3, 0, 0, 0, 2, nullptr},
      {"E:\\have.dat", 4, 0, 0, 0, 3, ""},
      {"E:\\new.dat", 4, 0, 0xC0000034, 0xC0000034, 5, nullptr},
      {"E:\\have.dat", 5, 0, 0, 0, 3, ""},
      {"E:\\new.dat", 5, 0, 0, 0, 2, nullptr},
      {"E:\\have.dat", 6, 0, 0xC000000D, kUntouched, kUntouched, "old"},
      {"E:\\missing\\new.dat", 3, 0, 0xC000003A, 0xC000003A, 0, nullptr},
      {"E:\\have.dat\\new.dat", 3, 0, 0xC000003A, 0xC000003A, 0, nullptr},  // the parent is a file
      {"E:\\dir", 1, 0x40, 0xC00000BA, 0xC00000BA, 0, nullptr},
      {"E:\\dir", 2, 0x1, 0xC0000035, 0xC0000035, 4, nullptr},
      {"E:\\dir", 1, 0, 0, 0, 1, nullptr},
      {"E:\\have.dat", 1, 0x1, 0, 0, 1, "old"},  // a file asked for as a folder opens as one
      {"E:\\nodir", 1, 0x1, 0xC0000034, 0xC0000034, 5, nullptr},
      {"E:\\made\\with\\parents", 3, 0x1, 0, 0, 2, nullptr},
      {"\\Device\\Nothing\\x", 1, 0, 0xC000003A, 0xC000003A, 0, nullptr},
  };
  for (const auto& c : cases) {
    // Puts the three names back before each row, so no row depends on the one before: the second
    // row creates new.dat, and the fourth expects it to be missing.
    d.Make(d.hdd() / "E" / "have.dat", "old");
    std::filesystem::remove(d.hdd() / "E" / "new.dat");
    std::filesystem::create_directories(d.hdd() / "E" / "dir");
    const Open open = Create(c.name, c.disposition, c.options);
    EXPECT_EQ(open.status, c.status) << c.name << " " << c.disposition;
    EXPECT_EQ(open.iosb_status, c.iosb_status) << c.name << " " << c.disposition;
    EXPECT_EQ(open.iosb_information, c.information) << c.name << " " << c.disposition;
    // An open handle could keep the next round from removing or rewriting the file on the host.
    if (open.handle) {
      EXPECT_EQ(Call(kNtClose, {open.handle}), 0u);
    }
    if (c.content) {
      EXPECT_EQ(d.Slurp(d.hdd() / "E" / "have.dat"), c.content) << c.name << " " << c.disposition;
    }
  }
  // Creating a folder makes its missing parents as well, while creating a file below a missing
  // folder fails and must not leave that folder behind.
  EXPECT_TRUE(std::filesystem::is_directory(d.hdd() / "E" / "made" / "with" / "parents"));
  EXPECT_FALSE(std::filesystem::exists(d.hdd() / "E" / "missing"));
}

TEST(FileTransfer, WritesAndReadsThroughPositionAndOffsets) {
  Drives d;
  const Open open = Create("\\Device\\Harddisk0\\Partition1\\f.bin", 5);
  ASSERT_EQ(open.status, 0u);
  const uint32_t buffer = Block(64);
  Put(buffer, "hello world");
  // No offset is passed, so the write starts at position 0 of the new file and leaves the position
  // at 11.
  Transfer t = Move(kNtWriteFile, open.handle, buffer, 11);
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(t.information, 11u);
  EXPECT_EQ(d.Slurp(d.hdd() / "E" / "f.bin"), "hello world");  // on the host once the export returns

  Put(buffer, "W");
  // Turns the text into "hello World"; the next write then puts "!!" at 7 and 8, over "or", which
  // gives "hello W!!ld".
  EXPECT_EQ(Move(kNtWriteFile, open.handle, buffer, 1, Offset(6)).status, 0u);  // position 7 now
  Put(buffer, "!!");
  EXPECT_EQ(Move(kNtWriteFile, open.handle, buffer, 2, Offset(-2)).status, 0u);  // -2: the current position
  EXPECT_EQ(d.Slurp(d.hdd() / "E" / "f.bin"), "hello W!!ld");

  t = Move(kNtReadFile, open.handle, buffer, 4, Offset(0));
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(Bytes(buffer, 4), "hell");
  // The file has 11 bytes, so 6 remain from offset 5. A short read counts as success and leaves
  // the position at 11 for the read that follows.
  t = Move(kNtReadFile, open.handle, buffer, 64, Offset(5));  // crosses the end: a short read
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(t.information, 6u);
  EXPECT_EQ(Bytes(buffer, 6), " W!!ld");
  t = Move(kNtReadFile, open.handle, buffer, 16);  // at the end
  EXPECT_EQ(t.status, 0xC0000011u);
  EXPECT_EQ(t.iosb_status, 0xC0000011u);
  EXPECT_EQ(t.information, 0u);
  // The position is still at the end, yet a request for no bytes succeeds instead of reporting end
  // of file.
  t = Move(kNtReadFile, open.handle, buffer, 0);
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(t.information, 0u);
  EXPECT_EQ(Call(kNtFlushBuffersFile, {open.handle, Block(8)}), 0u);
  // Flushing succeeds even for a handle that was not opened and without a status block.
  EXPECT_EQ(Call(kNtFlushBuffersFile, {0x5555, 0}), 0u);
  EXPECT_EQ(Call(kNtClose, {open.handle}), 0u);
}

TEST(FileTransfer, ScatterAndGatherMovePages) {
  Drives d;
  const Open open = Create("\\Device\\Harddisk0\\Partition1\\pages.bin", 5);
  ASSERT_EQ(open.status, 0u);
  // 10000 bytes are two full pages and 1808 bytes of a third, so the last segment is used in part.
  std::string data(10000, '\0');
  // i * 31 repeats every 256 bytes and would make all pages alike. Adding the page number makes
  // them start with 0, 1 and 2, so a swapped page shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + i / 4096);
  const uint32_t out_pages = Block(3 * 4096), in_pages = Block(3 * 4096);
  const uint32_t out_segments = Block(24), in_segments = Block(24);
  for (uint32_t i = 0; i < 3; ++i) {
    // The pages in reverse order, so that the element order is what counts.
    Write(out_segments + 8 * i, out_pages + (2 - i) * 4096);
    Write(out_segments + 8 * i + 4, 0xFFFFFFFF);  // the high half is not looked at
    Write(in_segments + 8 * i, in_pages + (2 - i) * 4096);
    // Piece i of the data goes to the page that element i names: bytes 0 to 4095 lie in the last
    // page of the block, and the final 1808 in the first.
    Put(out_pages + (2 - i) * 4096, data.substr(i * 4096, std::min<size_t>(4096, data.size() - i * 4096)));
  }
  // The array carries no count; the length of 10000 bytes is what makes three elements necessary.
  Transfer t = Move(kNtWriteFileGather, open.handle, out_segments, 10000, Offset(0));
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(t.information, 10000u);
  EXPECT_EQ(d.Slurp(d.hdd() / "E" / "pages.bin"), data);
  t = Move(kNtReadFileScatter, open.handle, in_segments, 10000, Offset(0));
  EXPECT_EQ(t.information, 10000u);
  // The first bytes of the file must land in the page of element 0, which is the last one of the
  // block.
  EXPECT_EQ(Bytes(in_pages + 2 * 4096, 4096), data.substr(0, 4096));
  EXPECT_EQ(Bytes(in_pages + 4096, 4096), data.substr(4096, 4096));
  EXPECT_EQ(Bytes(in_pages, 1808), data.substr(8192));
  EXPECT_EQ(Call(kNtClose, {open.handle}), 0u);
}

// VOID NTAPI (context, status block, reserved): records its arguments.
uint32_t g_apc_record[4];
// On entry esp points at the return address, with the three arguments at +4, +8 and +12. The
// callee removes all of it, 4 + 12 = 16 bytes; any other amount would leave the caller's stack off
// balance. Element 0 counts the calls, which shows both an APC that has not run and one that ran
// twice.
void RecordApc(X86Context& ctx, uint8_t*) {
  g_apc_record[0] += 1;
  g_apc_record[1] = Read(ctx.esp + 4);
  g_apc_record[2] = Read(ctx.esp + 8);
  g_apc_record[3] = Read(ctx.esp + 12);
  ctx.esp += 16;
}

TEST(FileTransfer, SignalsTheFileAndEventAndQueuesTheApc) {
  Drives d;
  d.Make(d.game() / "data.bin", "0123456789");
  const uint32_t file = OpenFile("D:\\data.bin");
  auto event = std::make_shared<kernel::Object>(kernel::ObjectKind::Event);
  // A manual-reset event stays signalled until it is reset.
  event->manual_reset = true;
  const uint32_t event_handle = kernel::CreateHandle(event);
  const uint32_t apc = x86_register_callback(&RecordApc);
  const uint32_t buffer = Block(16), status_block = Block(8);
  // The APC is queued to the thread that makes the call, so the read has to run on a kernel
  // thread, and the delivery has to happen on that same thread.
  OnKernelThread([&](X86Context& ctx) {
    EXPECT_EQ(CallOn(ctx, kNtReadFile, {file, event_handle, apc, 0x1234, status_block, buffer, 4, 0}), 0u);
    EXPECT_EQ(event->signal_state, 1);
    // The file object is signalled as well, even though the caller passed an event of its own.
    EXPECT_EQ(kernel::LookupHandle(file)->signal_state, 1);
    EXPECT_EQ(g_apc_record[0], 0u);  // not before the thread's next alertable moment
    EXPECT_TRUE(kernel::DeliverApcs(*kernel::CurrentThread()));
  });
  EXPECT_EQ(g_apc_record[0], 1u);
  EXPECT_EQ(g_apc_record[1], 0x1234u);
  EXPECT_EQ(g_apc_record[2], status_block);
  EXPECT_EQ(g_apc_record[3], 0u);
  EXPECT_EQ(Bytes(buffer, 4), "0123");
  // On a host thread without kernel thread the APC is dropped.
  EXPECT_EQ(Call(kNtReadFile, {file, 0, apc, 0, 0, buffer, 4, 0}), 0u);
  // The first read moved the position to 4, and this one passes no offset. The data arrives
  // although the APC is dropped.
  EXPECT_EQ(Bytes(buffer, 4), "4567");
  EXPECT_EQ(g_apc_record[0], 1u);
  EXPECT_EQ(Call(kNtClose, {file}), 0u);
  kernel::CloseHandle(event_handle);
}

TEST(FileTransfer, RefusalsLeaveEverythingAlone) {
  Drives d;
  d.Make(d.hdd() / "E" / "ro.bin", "read only");
  // Another program holds the file and lets others only read it: the open
  // falls back to reading (a read-only attribute would not stop an
  // administrator's process under every host).
  HANDLE holder = CreateFileW((d.hdd() / "E" / "ro.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // Has to succeed while holder is open. The handle it yields can read but not write, which the
  // next steps rely on.
  const uint32_t readonly = OpenFile("\\Device\\Harddisk0\\Partition1\\ro.bin");
  const uint32_t buffer = Block(16);
  Put(buffer, "XXXX");
  const Transfer t = Move(kNtWriteFile, readonly, buffer, 4);
  // The refused write answers with the NT disk-full status and does fill in the status block,
  // unlike the wrong handles further down.
  EXPECT_EQ(t.status, 0xC000007Fu);
  EXPECT_EQ(t.iosb_status, 0xC000007Fu);
  EXPECT_EQ(t.information, 0u);
  EXPECT_EQ(d.Slurp(d.hdd() / "E" / "ro.bin"), "read only");
  EXPECT_EQ(Move(kNtReadFile, readonly, buffer, 4).information, 4u);
  EXPECT_EQ(Call(kNtClose, {readonly}), 0u);
  CloseHandle(holder);

  // A folder's handle, an event's handle, and no handle: nothing signalled or written.
  const uint32_t folder = OpenFile("D:\\", 1);
  const Transfer on_folder = Move(kNtReadFile, folder, buffer, 4);
  EXPECT_EQ(on_folder.status, 0xC0000008u);
  EXPECT_EQ(on_folder.iosb_status, kUntouched);
  EXPECT_EQ(kernel::LookupHandle(folder)->signal_state, 0);
  const uint32_t event = kernel::CreateHandle(std::make_shared<kernel::Object>(kernel::ObjectKind::Event));
  // An event's handle is valid but of the wrong kind, and gets the same invalid-handle status as
  // 0x9999, which names nothing.
  EXPECT_EQ(Move(kNtWriteFile, event, buffer, 4).status, 0xC0000008u);
  EXPECT_EQ(Move(kNtReadFile, 0x9999, buffer, 4).status, 0xC0000008u);
  kernel::CloseHandle(event);
  EXPECT_EQ(Call(kNtClose, {folder}), 0u);
}

TEST(FileTransfer, DeleteOnCloseRemovesTheHostFile) {
  Drives d;
  // Option 0x1000 is delete on close, and disposition 2 insists on making the file new. The file
  // must exist on the host until the handle goes.
  const Open open = Create("\\Device\\Harddisk0\\Partition2\\temp.bin", 2, 0x1000);
  ASSERT_EQ(open.status, 0u);
  EXPECT_TRUE(std::filesystem::exists(d.hdd() / "C" / "temp.bin"));
  EXPECT_EQ(Call(kNtClose, {open.handle}), 0u);
  EXPECT_FALSE(std::filesystem::exists(d.hdd() / "C" / "temp.bin"));
}

TEST(FileTransfer, WildPointersChangeNothing) {
  Drives d;
  d.Make(d.hdd() / "C" / "keep.bin", "keep these bytes");
  const std::string c = "\\Device\\Harddisk0\\Partition2\\";
  // The handle cell, the status block and the attributes are unmapped in turn. Disposition 3 would
  // create new.bin, so its absence afterwards shows that the pointers are checked before the host
  // is touched.
  EXPECT_EQ(Call(kNtCreateFile, {kUnmapped, 0, Attributes(c + "new.bin"), 0, 0, 0, 0, 3, 0}), 0xC0000005u);
  EXPECT_EQ(Call(kNtCreateFile, {Block(4), 0, Attributes(c + "new.bin"), kUnmapped, 0, 0, 0, 3, 0}), 0xC0000005u);
  EXPECT_EQ(Call(kNtCreateFile, {Block(4), 0, kUnmapped, 0, 0, 0, 0, 3, 0}), 0xC0000005u);
  // The word at +4 of the attributes points to the name's string header: Length in its first 16
  // bits, the address of the characters at +4. Here 65535 characters are claimed where 10 bytes
  // are mapped.
  const uint32_t wild_name = Attributes(c + "new.bin");
  kernel::WriteGuest16(Read(wild_name + 4), 0xFFFF);  // Length beyond the string's memory
  Write(Read(wild_name + 4) + 4, EdgeOfMemory(10));
  EXPECT_EQ(Call(kNtCreateFile, {Block(4), 0, wild_name, 0, 0, 0, 0, 3, 0}), 0xC0000005u);
  EXPECT_FALSE(std::filesystem::exists(d.hdd() / "C" / "new.bin"));

  const uint32_t file = OpenFile(c + "keep.bin");
  const uint32_t edge = EdgeOfMemory(8);  // 8 bytes, then nothing
  // Half of the buffer is mapped, and the read is refused as a whole rather than cut to 8 bytes.
  // The read after it still gets the first bytes of the file.
  Transfer t = Move(kNtReadFile, file, edge, 16);
  EXPECT_EQ(t.status, 0xC0000005u);
  EXPECT_EQ(t.iosb_status, kUntouched);
  t = Move(kNtReadFile, file, edge, 8);  // the position did not move
  EXPECT_EQ(Bytes(edge, 8), "keep the");
  t = Move(kNtWriteFile, file, edge, 16, Offset(0));
  EXPECT_EQ(t.status, 0xC0000005u);
  EXPECT_EQ(Move(kNtReadFile, file, Block(8), 8, kUnmapped).status, 0xC0000005u);
  // A segment array with one page that is not there writes nothing.
  const uint32_t segments = Block(16);
  // 5000 bytes take 4096 from the first page and 904 from the second. Both must be checked before
  // anything is written, or the first page would already have replaced the file's contents.
  Write(segments, Block(4096));
  Write(segments + 8, kUnmapped);
  EXPECT_EQ(Move(kNtWriteFileGather, file, segments, 5000, Offset(0)).status, 0xC0000005u);
  EXPECT_EQ(Move(kNtWriteFileGather, file, kUnmapped, 5000, Offset(0)).status, 0xC0000005u);
  EXPECT_EQ(d.Slurp(d.hdd() / "C" / "keep.bin"), "keep these bytes");
  EXPECT_EQ(Call(kNtClose, {file}), 0u);
}

TEST(DiscFiles, ReadsAtOddOffsetsAndSizes) {
  Drives d;
  // Three full 2048-byte sectors and a partial one, 6267 bytes in all, so the file ends inside a
  // sector.
  std::string data(3 * 2048 + 123, '\0');
  // i * 7 alone would repeat in every sector; the added sector number tells them apart.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 2048);
  d.UseDisc({{"Data\\level.dat", data}, {"Data\\Sub\\", ""}});
  // The case differs from the names given to UseDisc, so the lookup on the image must ignore it.
  const uint32_t file = OpenFile("D:\\data\\LEVEL.DAT");
  const uint32_t buffer = Block(8192);
  // The offsets lie at, just before and between sector edges, and on the last byte. From 6000, a
  // request for 5000 bytes gets the 267 that remain.
  for (uint32_t offset : {0u, 1u, 2047u, 2048u, 4095u, 6000u, uint32_t(data.size()) - 1})
    for (uint32_t length : {1u, 3u, 2049u, 5000u}) {
      const Transfer t = Move(kNtReadFile, file, buffer, length, Offset(offset));
      const uint32_t expected = std::min<uint32_t>(length, uint32_t(data.size()) - offset);
      EXPECT_EQ(t.status, 0u) << offset << "+" << length;
      ASSERT_EQ(t.information, expected) << offset << "+" << length;
      EXPECT_EQ(Bytes(buffer, expected), data.substr(offset, expected)) << offset << "+" << length;
    }
  EXPECT_EQ(Move(kNtReadFile, file, buffer, 10, Offset(int64_t(data.size()))).status, 0xC0000011u);
  EXPECT_EQ(Move(kNtWriteFile, file, buffer, 10).status, 0xC0000022u);
  const uint32_t segments = Block(16);
  Write(segments, Block(4096));
  Write(segments + 8, Block(4096));
  // The first segment takes bytes 100 to 4195 and the second goes on at 4196 with the remaining
  // 904.
  EXPECT_EQ(Move(kNtReadFileScatter, file, segments, 5000, Offset(100)).information, 5000u);
  EXPECT_EQ(Bytes(Read(segments + 8), 904), data.substr(4196, 904));
  EXPECT_EQ(Call(kNtClose, {file}), 0u);

  // Nothing is made or changed on the disc; a disc folder reads as empty.
  EXPECT_EQ(Create("D:\\data\\new.dat", 3).status, 0xC0000022u);
  // Merely opening a missing name reports that it was not found; asking to create it, as above, is
  // refused as access denied.
  const Open missing = Create("D:\\data\\new.dat", 1);
  EXPECT_EQ(missing.status, 0xC0000034u);
  EXPECT_EQ(missing.iosb_information, 5u);
  EXPECT_EQ(Create("D:\\data\\level.dat", 5).status, 0xC0000022u);
  EXPECT_EQ(Create("D:\\data\\sub", 1, 0x40).status, 0xC00000BAu);
  const uint32_t folder = OpenFile("D:\\data\\sub");
  // Reports end of file, whereas the handle of a host folder in RefusalsLeaveEverythingAlone is
  // refused as invalid.
  EXPECT_EQ(Move(kNtReadFile, folder, buffer, 10).status, 0xC0000011u);
  EXPECT_EQ(Call(kNtClose, {folder}), 0u);
}

// Every change the game can ask of D:, with the statuses it gets; the same
// for the game unpacked in a folder as for a disc image, and the player's
// files stay as they were.
std::vector<uint32_t> ChangeTheDisc(const Drives& d) {
  // The order of the pushes is the contract with the expected list: eleven creates, then ten
  // results from the open file, the deletes and the final rename.
  std::vector<uint32_t> statuses;
  for (const auto& [name, disposition, options] : std::vector<std::tuple<const char*, uint32_t, uint32_t>>{
           {"D:\\default.xbe", 0, 0},  // supersede
           {"D:\\default.xbe", 2, 0},
           {"D:\\default.xbe", 4, 0},  // overwrite
           {"D:\\default.xbe", 5, 0},
           {"D:\\default.xbe", 6, 0},  // no such disposition
           {"D:\\new.dat", 1, 0},
           {"D:\\new.dat", 2, 0},
           {"D:\\new.dat", 3, 0},
           {"D:\\new.dat", 5, 0},
           {"D:\\media\\new", 3, 0x1},  // a folder
           {"D:\\media", 1, 0x40},
       }) {
    const Open open = Create(name, disposition, options);
    statuses.push_back(open.status);
    if (open.handle) Call(kNtClose, {open.handle});
  }
  // This open succeeds despite the option, and the file must still be there after the close.
  const Open open = Create("D:\\default.xbe", 1, 0x1000);  // delete on close asked
  statuses.push_back(open.status);
  const uint32_t buffer = Block(16), record = Block(16);
  Put(buffer, "XXXX");
  statuses.push_back(Move(kNtWriteFile, open.handle, buffer, 4).status);
  statuses.push_back(Move(kNtReadFile, open.handle, buffer, 4).status);
  Write64(record, 0);
  // A length of 0 would empty the file if it were let through.
  statuses.push_back(Call(kNtSetInformationFile, {open.handle, Block(8), record, 8, 20}));  // end of file
  statuses.push_back(Call(kNtSetInformationFile, {open.handle, Block(8), record, 8, 19}));  // allocation
  kernel::StoreGuest8(record, 1);
  statuses.push_back(Call(kNtSetInformationFile, {open.handle, Block(8), record, 1, 13}));  // disposition
  const uint32_t target = Ansi("\\Device\\Harddisk0\\Partition1\\moved.xbe");
  // A rename record holds a replace flag, a root folder at +4 and the name's 8-byte string header
  // at +8. The flag byte is still the 1 stored for the disposition, so replacing is asked for.
  Write(record + 4, 0);
  Put(record + 8, Bytes(target, 8));
  statuses.push_back(Call(kNtSetInformationFile, {open.handle, Block(8), record, 16, 10}));  // rename away
  Call(kNtClose, {open.handle});
  // Both names exist, yet deleting them by name answers 0xC0000034, not found, and not access
  // denied.
  statuses.push_back(Call(kNtDeleteFile, {Attributes("D:\\default.xbe")}));
  statuses.push_back(Call(kNtDeleteFile, {Attributes("\\Device\\CdRom0\\media\\intro.xmv")}));
  // A save renamed onto the disc.
  d.Make(d.hdd() / "E" / "save.dat", "save");
  const Open save = Create("\\Device\\Harddisk0\\Partition1\\save.dat", 1);
  const uint32_t onto = Ansi("D:\\default.xbe");
  // The flag and the zero root folder stay from the previous rename; just the name changes.
  Put(record + 8, Bytes(onto, 8));
  statuses.push_back(Call(kNtSetInformationFile, {save.handle, Block(8), record, 16, 10}));
  Call(kNtClose, {save.handle});
  return statuses;
}

TEST(DiscFiles, TheGameFolderIsAsReadOnlyAsTheImage) {
  // The sixth entry is the plain open of the missing new.dat. The two zeros are the open of
  // default.xbe and the read from it, the two things that are allowed. Disposition 6 gets access
  // denied here, not the 0xC000000D it gets on the hard disk. The last entry, 0xC000003A, is the
  // save renamed onto the disc.
  const std::vector<uint32_t> expected = {
      0xC0000022, 0xC0000022, 0xC0000022, 0xC0000022, 0xC0000022, 0xC0000034, 0xC0000022, 0xC0000022,
      0xC0000022, 0xC0000022, 0xC00000BA, 0,          0xC0000022, 0,          0xC0000022, 0xC0000022,
      0xC0000022, 0xC0000022, 0xC0000034, 0xC0000034, 0xC000003A};
  Drives folder;
  folder.Make(folder.game() / "default.xbe", "the player's own copy");
  folder.Make(folder.game() / "media" / "intro.xmv", "video");
  EXPECT_EQ(ChangeTheDisc(folder), expected);
  EXPECT_EQ(folder.Slurp(folder.game() / "default.xbe"), "the player's own copy");
  EXPECT_EQ(folder.Slurp(folder.game() / "media" / "intro.xmv"), "video");
  EXPECT_EQ(folder.Slurp(folder.hdd() / "E" / "save.dat"), "save");
  size_t entries = 0;
  // Every entry adds 1, folders included, since the second term is 0. A total above 3 would mean
  // that something was created on D:.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.game())) entries += 1 + 0 * entry.is_directory();
  EXPECT_EQ(entries, 3u);  // default.xbe, media, media\intro.xmv

  Drives image;
  image.UseDisc({{"default.xbe", "the player's own copy"}, {"media\\intro.xmv", "video"}});
  EXPECT_EQ(ChangeTheDisc(image), expected);
}

TEST(ReadGuestFile, HostFolderAndDisc) {
  Drives d;
  d.Make(d.game() / "gui" / "menu.xcr", "menu data");
  // Old contents in out show that a successful read replaces them rather than appending.
  std::vector<uint8_t> out{1, 2, 3};
  ASSERT_TRUE(kernel::ReadGuestFile("d:\\GUI\\menu.xcr", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "menu data");
  // Both failing reads below must leave this value as it is.
  out = {1};
  EXPECT_FALSE(kernel::ReadGuestFile("D:\\gui\\missing", out));
  EXPECT_FALSE(kernel::ReadGuestFile("\\Device\\Nothing\\x", out));
  EXPECT_EQ(out, std::vector<uint8_t>{1});

  // From here D: is the image instead of the host folder, within the same test.
  d.UseDisc({{"gui\\menu.xcr", "disc menu"}, {"gui\\empty.bin", ""}});
  ASSERT_TRUE(kernel::ReadGuestFile("D:\\gui\\menu.xcr", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "disc menu");
  // An empty file is a success that clears what the previous read left in out, so callers must go
  // by the return value and not by the size.
  ASSERT_TRUE(kernel::ReadGuestFile("D:\\gui\\empty.bin", out));
  EXPECT_TRUE(out.empty());
  // A folder is a failure here, although NtReadFile on a disc folder's handle answers end of file.
  EXPECT_FALSE(kernel::ReadGuestFile("D:\\gui", out));
}

}  // namespace
