// The sample title's file work, written the way the translator writes guest
// code: it saves its game on E:, loads it again (in a later run of the
// executable), lists a folder and reads data from D:. Kernel imports are
// called by ordinal with stdcall arguments on the guest stack.
//
// Every routine works in a block of guest memory that the host hands over;
// the names it uses are copied into that block first, since the guest sees
// only guest memory. Each returns 0, or the number of the step that failed
// with the failing status in the block's `kStatus` word.
#include "tests/game/guest.h"

namespace {

enum : uint32_t {
  kIoCreateSymbolicLink = 67,
  kNtClose = 187,
  kNtCreateFile = 190,
  kNtOpenFile = 202,
  kNtQueryDirectoryFile = 207,
  kNtQueryInformationFile = 211,
  kNtReadFile = 219,
  kNtWriteFile = 236,
};

// The block's layout.
enum : uint32_t {
  kIoStatus = 0x000,    // IO_STATUS_BLOCK
  kHandle = 0x008,
  kAttributes = 0x010,  // OBJECT_ATTRIBUTES
  kName = 0x020,        // ANSI_STRING
  kOffset = 0x028,      // LARGE_INTEGER
  kLength = 0x030,      // bytes of data at kData (in and out)
  kCount = 0x034,       // entries listed
  kNamesLength = 0x038, // bytes of names at kNames
  kStatus = 0x03C,      // status of the failing step
  kText = 0x040,        // the name's characters (up to 0xC0)
  kInfo = 0x100,        // a FILE_STANDARD_INFORMATION or FILE_DIRECTORY_INFORMATION
  kLinkNames = 0x300,   // two ANSI_STRINGs and their characters
  kData = 0x400,        // file data (up to 0x4000)
  kNames = 0x4400,      // listed names, each followed by '\n'
};

constexpr uint32_t kReturnAddress = 0x00011FF0;
constexpr uint32_t kMaxData = 0x4000;
constexpr uint32_t kSaveMagic = 0x31565358;  // "XSV1"

constexpr uint32_t kFileOpen = 1, kFileOpenIf = 3, kFileOverwriteIf = 5;
constexpr uint32_t kFileDirectoryFile = 0x1, kFileNonDirectoryFile = 0x40;
constexpr uint32_t kSynchronousIo = 0x20;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr uint32_t kGenericRead = 0x80000000, kGenericWrite = 0x40000000;

constexpr KernelCaller<kReturnAddress> Kernel;

void Write16(uint8_t* base, uint32_t address, uint16_t v) { __builtin_memcpy(base + address, &v, 2); }

// Points the block's OBJECT_ATTRIBUTES at a name: the characters of a host
// constant, or of a guest string when `guest_text` is not 0.
uint32_t NameAttributes(uint8_t* base, uint32_t block, const char* text, uint32_t guest_text = 0) {
  uint32_t n = 0;
  if (guest_text) {
    while (n < 0xBF && base[guest_text + n]) {
      base[block + kText + n] = base[guest_text + n];
      ++n;
    }
  } else {
    for (; text[n] && n < 0xBF; ++n) base[block + kText + n] = uint8_t(text[n]);
  }
  Write16(base, block + kName, uint16_t(n));
  Write16(base, block + kName + 2, uint16_t(n + 1));
  Write32(base, block + kName + 4, block + kText);
  Write32(base, block + kAttributes, 0);  // RootDirectory
  Write32(base, block + kAttributes + 4, block + kName);
  Write32(base, block + kAttributes + 8, 0x40);  // OBJ_CASE_INSENSITIVE
  return block + kAttributes;
}

uint32_t Create(X86Context& ctx, uint8_t* base, uint32_t block, uint32_t attributes, uint32_t access,
                uint32_t disposition, uint32_t options) {
  return Kernel(ctx, base, kNtCreateFile, block + kHandle, access, attributes, block + kIoStatus, 0, 0x80, 0,
                disposition, options | kSynchronousIo);
}

uint32_t Ansi(uint8_t* base, uint32_t at, const char* text) {
  uint32_t n = 0;
  for (; text[n]; ++n) base[at + 8 + n] = uint8_t(text[n]);
  Write16(base, at, uint16_t(n));
  Write16(base, at + 2, uint16_t(n));
  Write32(base, at + 4, at + 8);
  return at;
}

// E: as the title's start-up links it to the first partition.
uint32_t MountE(X86Context& ctx, uint8_t* base, uint32_t block) {
  return Kernel(ctx, base, kIoCreateSymbolicLink, Ansi(base, block + kLinkNames, "\\??\\E:"),
                Ansi(base, block + kLinkNames + 0x20, "\\Device\\Harddisk0\\Partition1"));
}

// Ends a stdcall routine of `arguments` words with the result.
void Return(X86Context& ctx, uint32_t arguments, uint32_t result) {
  ctx.eax = result;
  ctx.esp += 4 + 4 * arguments;
}

}  // namespace

// ULONG NTAPI FsSaveGame(block): writes kLength bytes of kData as the save
// E:\saves\slot1.sav, behind a header {magic, length}.
extern "C" __declspec(dllexport) void FsSaveGame(X86Context& ctx, uint8_t* base) {
  const uint32_t block = Arg(ctx, base, 0);
  auto fail = [&](uint32_t step, uint32_t status) {
    Write32(base, block + kStatus, status);
    Return(ctx, 1, step);
  };
  uint32_t status = MountE(ctx, base, block);
  if (status == 0)
    status = Create(ctx, base, block, NameAttributes(base, block, "E:\\saves"), kGenericRead, kFileOpenIf,
                    kFileDirectoryFile);
  if (status != 0) return fail(1, status);
  Kernel(ctx, base, kNtClose, Read32(base, block + kHandle));

  status = Create(ctx, base, block, NameAttributes(base, block, "E:\\saves\\slot1.sav"), kGenericWrite,
                  kFileOverwriteIf, kFileNonDirectoryFile);
  if (status != 0) return fail(2, status);
  const uint32_t file = Read32(base, block + kHandle);
  const uint32_t length = Read32(base, block + kLength);
  // The header from the stack, the body from the block: two writes that
  // follow each other through the file's position.
  ctx.esp -= 8;
  const uint32_t header = ctx.esp;
  Write32(base, header, kSaveMagic);
  Write32(base, header + 4, length);
  status = Kernel(ctx, base, kNtWriteFile, file, 0, 0, 0, block + kIoStatus, header, 8, 0);
  ctx.esp += 8;
  if (status != 0 || Read32(base, block + kIoStatus + 4) != 8) return fail(3, status);
  status = Kernel(ctx, base, kNtWriteFile, file, 0, 0, 0, block + kIoStatus, block + kData, length, 0);
  if (status != 0 || Read32(base, block + kIoStatus + 4) != length) return fail(4, status);
  if ((status = Kernel(ctx, base, kNtClose, file)) != 0) return fail(5, status);
  Return(ctx, 1, 0);
}

// ULONG NTAPI FsLoadGame(block): reads the save back into kData and kLength.
extern "C" __declspec(dllexport) void FsLoadGame(X86Context& ctx, uint8_t* base) {
  const uint32_t block = Arg(ctx, base, 0);
  auto fail = [&](uint32_t step, uint32_t status) {
    Write32(base, block + kStatus, status);
    Return(ctx, 1, step);
  };
  uint32_t status = MountE(ctx, base, block);
  if (status == 0)
    status = Kernel(ctx, base, kNtOpenFile, block + kHandle, kGenericRead,
                    NameAttributes(base, block, "e:\\SAVES\\Slot1.SAV"), block + kIoStatus, 1,
                    kFileNonDirectoryFile | kSynchronousIo);
  if (status != 0) return fail(1, status);
  const uint32_t file = Read32(base, block + kHandle);
  status = Kernel(ctx, base, kNtQueryInformationFile, file, block + kIoStatus, block + kInfo, 24, 5);
  const uint32_t size = Read32(base, block + kInfo + 8);  // EndOfFile, low half
  if (status != 0 || size < 8 || size - 8 > kMaxData) return fail(2, status);
  status = Kernel(ctx, base, kNtReadFile, file, 0, 0, 0, block + kIoStatus, block + kInfo, 8, 0);
  if (status != 0 || Read32(base, block + kInfo) != kSaveMagic || Read32(base, block + kInfo + 4) != size - 8)
    return fail(3, status);
  status = Kernel(ctx, base, kNtReadFile, file, 0, 0, 0, block + kIoStatus, block + kData, size - 8, 0);
  if (status != 0 || Read32(base, block + kIoStatus + 4) != size - 8) return fail(4, status);
  Write32(base, block + kLength, size - 8);
  if ((status = Kernel(ctx, base, kNtClose, file)) != 0) return fail(5, status);
  Return(ctx, 1, 0);
}

// ULONG NTAPI FsListFolder(block, path): the names in a folder, each followed
// by '\n', at kNames; their number at kCount. The entry buffer is sized for
// short names only: a longer one is fetched again with the whole buffer.
extern "C" __declspec(dllexport) void FsListFolder(X86Context& ctx, uint8_t* base) {
  const uint32_t block = Arg(ctx, base, 0);
  const uint32_t path = Arg(ctx, base, 1);
  auto fail = [&](uint32_t step, uint32_t status) {
    Write32(base, block + kStatus, status);
    Return(ctx, 2, step);
  };
  uint32_t status = Kernel(ctx, base, kNtOpenFile, block + kHandle, kGenericRead,
                           NameAttributes(base, block, nullptr, path), block + kIoStatus, 3,
                           kFileDirectoryFile | kSynchronousIo);
  if (status != 0) return fail(1, status);
  const uint32_t folder = Read32(base, block + kHandle);
  uint32_t count = 0, names = 0;
  uint32_t room = 64 + 12;
  for (bool first = true;; first = false) {
    status = Kernel(ctx, base, kNtQueryDirectoryFile, folder, 0, 0, 0, block + kIoStatus, block + kInfo, room, 1, 0,
                    first ? 1 : 0);
    if (status == 0xC0000023 && room < 0x300) {  // STATUS_BUFFER_TOO_SMALL: the same entry again
      room = 0x300;
      continue;
    }
    if (status == 0x80000006 || status == 0xC000000F) break;  // no more files, or none at all
    if (status != 0) return fail(2, status);
    const uint32_t length = Read32(base, block + kInfo + 60);
    for (uint32_t i = 0; i < length && names < 0x1000; ++i) base[block + kNames + names++] = base[block + kInfo + 64 + i];
    base[block + kNames + names++] = '\n';
    ++count;
    room = 64 + 12;
  }
  Write32(base, block + kCount, count);
  Write32(base, block + kNamesLength, names);
  if ((status = Kernel(ctx, base, kNtClose, folder)) != 0) return fail(3, status);
  Return(ctx, 2, 0);
}

// ULONG NTAPI FsReadPart(block, path, offset, length): `length` bytes of a
// file from `offset` into kData; the bytes read at kLength.
extern "C" __declspec(dllexport) void FsReadPart(X86Context& ctx, uint8_t* base) {
  const uint32_t block = Arg(ctx, base, 0);
  const uint32_t path = Arg(ctx, base, 1);
  const uint32_t offset = Arg(ctx, base, 2);
  const uint32_t length = Arg(ctx, base, 3);
  auto fail = [&](uint32_t step, uint32_t status) {
    Write32(base, block + kStatus, status);
    Return(ctx, 4, step);
  };
  if (length > kMaxData) return fail(1, 0);
  uint32_t status = Create(ctx, base, block, NameAttributes(base, block, nullptr, path), kGenericRead, kFileOpen,
                           kFileNonDirectoryFile);
  if (status != 0) return fail(2, status);
  const uint32_t file = Read32(base, block + kHandle);
  Write32(base, block + kOffset, offset);
  Write32(base, block + kOffset + 4, 0);
  status = Kernel(ctx, base, kNtReadFile, file, 0, 0, 0, block + kIoStatus, block + kData, length, block + kOffset);
  Write32(base, block + kLength, Read32(base, block + kIoStatus + 4));
  Kernel(ctx, base, kNtClose, file);
  if (status != 0) return fail(3, status);
  Return(ctx, 4, 0);
}
