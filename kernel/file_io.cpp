// Opening, reading, writing and flushing guest files, and the completion of
// their transfers.
#include <algorithm>
#include <span>

#include "host/folders.h"
#include "host/log.h"
#include "kernel/devices.h"
#include "kernel/dispatcher.h"
#include "kernel/files.h"
#include "kernel/guest_check.h"
#include "kernel/guest_paths.h"
#include "kernel/thunk.h"
#include "kernel/threads.h"
#include "kernel/xdvdfs.h"

namespace kernel {

namespace {

using Mode = hostfs::Stream::Mode;

// Each kind of message has its own counter for LogBudget, so a flood of missing names cannot use
// up the lines meant for successful opens. They are atomic because guest threads may open files at
// the same time.
std::atomic<uint32_t> g_create_missing_lines{0};
std::atomic<uint32_t> g_create_open_lines{0};
std::atomic<uint32_t> g_disc_missing_lines{0};
std::atomic<uint32_t> g_disc_open_lines{0};
std::atomic<uint32_t> g_open_missing_lines{0};

// The guest pointers an open writes through: checked before anything happens,
// so that a wild pointer changes nothing on the host.
bool OpenPointersValid(uint32_t handle_out, uint32_t status_block) {
  // The handle slot is required, while a status block address of 0 is accepted. The sizes match
  // what is written later: one 32-bit handle, and the two 32-bit words of WriteStatusBlock.
  return IsGuestRangeValid(handle_out, 4) && IsOptionalGuestRangeValid(status_block, 8);
}

// Returns the status it stores, so that a refusal is a single return statement at the call site.
// The guest's handle slot is left as it was.
uint32_t Fail(uint32_t status_block, uint32_t status, uint32_t information) {
  WriteStatusBlock(status_block, status, information);
  return status;
}

// Last step of each successful open. The File must be completely set up before this, because the
// handle makes it reachable from other threads.
uint32_t Publish(const FileRef& file, uint32_t handle_out, uint32_t status_block, uint32_t information) {
  WriteGuest32(handle_out, CreateHandle(file));
  WriteStatusBlock(status_block, kStatusSuccess, information);
  return kStatusSuccess;
}

// "r+b", or "rb" when the host file is read-only.
bool OpenExisting(hostfs::Stream& stream, const std::wstring& path) {
  return stream.Open(path, Mode::ReadWrite) || stream.Open(path, Mode::ReadOnly);
}

uint32_t OpenDiscFile(const DiscEntry* entry, const std::string& name, uint32_t handle_out, uint32_t status_block,
                      uint32_t disposition, uint32_t options) {
  // The name lies on the disc but has no entry. Dispositions that need an existing file report it
  // as not found; the others would have to create it and are denied.
  if (!entry) {
    if (disposition == kFileOpen || disposition == kFileOverwrite) {
      if (LogBudget(g_disc_missing_lines, 200)) Log(LogVerbose, "missing %s", name.c_str());
      return Fail(status_block, kStatusObjectNameNotFound, kFileDoesNotExist);
    }
    return Fail(status_block, kStatusAccessDenied, 0);  // nothing is created on the disc
  }
  // Only these two dispositions leave an existing entry as it is. The rest would create, replace
  // or empty it, so even kFileCreate gets access denied here and not a name collision.
  if (disposition != kFileOpen && disposition != kFileOpenIf) return Fail(status_block, kStatusAccessDenied, 0);
  // When both option bits are set (0x41), the directory bit wins and a directory entry is opened.
  if ((options & kFileNonDirectoryFile) && !(options & kFileDirectoryFile) && entry->directory)
    return Fail(status_block, kStatusFileIsADirectory, 0);
  // The stream stays closed for a disc file; a non-null disc_entry is what sends TransferFile to
  // the disc image. The entry is a borrowed pointer that the File never frees, so it must outlive
  // the File.
  auto file = std::make_shared<File>();
  file->guest_path = NormalizeGuestPath(name);
  file->disc_entry = entry;
  file->is_directory = entry->directory;
  if (LogBudget(g_disc_open_lines, 400)) Log(LogVerbose, "open %s", name.c_str());
  return Publish(file, handle_out, status_block, kFileOpened);
}

uint32_t NtCreateFile(uint32_t handle_out, uint32_t desired_access, uint32_t attributes, uint32_t status_block,
                      uint32_t allocation_size, uint32_t file_attributes, uint32_t share_access, uint32_t disposition,
                      uint32_t options) {
  std::string name;
  uint32_t root;
  if (!OpenPointersValid(handle_out, status_block) || !ReadObjectName(attributes, name, root))
    return kStatusAccessViolation;
  ResolvedPath r = ResolveGuestPath(name, root);
  // The hook is optional, and an empty answer keeps the normal resolution. Only the resolved path
  // is replaced: logs, the observer and guest_path go on using the guest's own name.
  if (FilePathRedirect) {
    const std::string redirected = FilePathRedirect(name);
    // The redirect names a host file, in UTF-8 like every host path.
    if (!redirected.empty()) r = {FromUtf8(redirected), false, nullptr};
  }
  if (r.on_disc) return OpenDiscFile(r.entry, name, handle_out, status_block, disposition, options);
  if (r.host.empty()) {
    Log(LogWarning, "NtCreateFile: no mapping for %s", name.c_str());
    return Fail(status_block, UnmappedPathStatus(name), 0);
  }

  hostfs::Kind kind = hostfs::KindOf(r.host);
  // The observer is asked only about names that exist, and true hides the file. kFileOpen then
  // reports it as not found, while kFileOpenIf takes the creating path with Mode::Create and
  // kFileCreated although the host file is there.
  if (kind != hostfs::Kind::Missing && FileOpenObserver && FileOpenObserver(name)) kind = hostfs::Kind::Missing;
  const bool exists = kind != hostfs::Kind::Missing;
  const bool want_folder = (options & kFileDirectoryFile) != 0;

  if (r.read_only) {
    // The game unpacked in a folder is still the console's disc: nothing on
    // it is created, replaced or emptied, with the disc image's statuses.
    if (!exists) {
      if (disposition == kFileOpen || disposition == kFileOverwrite)
        return Fail(status_block, kStatusObjectNameNotFound, kFileDoesNotExist);
      return Fail(status_block, kStatusAccessDenied, 0);
    }
    // Beyond this point a read-only path exists and its disposition is kFileOpen or kFileOpenIf.
    // The creating branches below depend on this check to stay out of reach for it.
    if (disposition != kFileOpen && disposition != kFileOpenIf) return Fail(status_block, kStatusAccessDenied, 0);
  }

  auto file = std::make_shared<File>();
  file->host_path = r.host;
  file->guest_path = NormalizeGuestPath(name);
  file->read_only = r.read_only;

  if (exists && (kind == hostfs::Kind::Folder || want_folder)) {
    if (disposition == kFileCreate) return Fail(status_block, kStatusObjectNameCollision, kFileExists);
    if ((options & kFileNonDirectoryFile) && !want_folder) return Fail(status_block, kStatusFileIsADirectory, 0);
    // The stream is left closed for a host folder, and TransferFile refuses such a handle.
    file->is_directory = true;
    return Publish(file, handle_out, status_block, kFileOpened);
  }
  if (!exists && want_folder) {
    if (disposition == kFileOpen || disposition == kFileOverwrite)
      return Fail(status_block, kStatusObjectNameNotFound, kFileDoesNotExist);
    hostfs::CreateFolders(r.host);
    file->is_directory = true;
    return Publish(file, handle_out, status_block, kFileCreated);
  }

  // Folder opens have returned by now, so this limits plain files to dispositions 0 to 5, the
  // values the choices below are written for.
  if (disposition > kFileOverwriteIf) return kStatusInvalidParameter;
  // The defaults describe a missing file about to be created. For an existing one, kFileOpenIf (3)
  // gives ReadWrite and kFileOpened, while kFileOverwriteIf (5) and kFileSupersede (0) keep
  // Mode::Create but report kFileOverwritten.
  Mode mode = Mode::Create;
  uint32_t information = kFileCreated;
  if (exists) {
    if (disposition == kFileCreate) return Fail(status_block, kStatusObjectNameCollision, kFileExists);
    const bool keep = disposition == kFileOpen || disposition == kFileOpenIf;
    mode = keep ? Mode::ReadWrite : Mode::Create;
    information = keep ? kFileOpened : kFileOverwritten;
  } else {
    if (disposition == kFileOpen) {
      if (LogBudget(g_create_missing_lines, 200)) Log(LogVerbose, "missing %s", name.c_str());
      return Fail(status_block, kStatusObjectNameNotFound, kFileDoesNotExist);
    }
    if (disposition == kFileOverwrite) return Fail(status_block, kStatusObjectNameNotFound, kFileDoesNotExist);
    // Files are never created in missing folders.
    if (hostfs::KindOf(hostfs::ParentOf(r.host)) != hostfs::Kind::Folder)
      return Fail(status_block, kStatusObjectPathNotFound, 0);
  }
  // Only an existing file whose content is kept gets the fallback to read-only of OpenExisting; a
  // creating open has to succeed in the mode asked for.
  const bool opened = r.read_only            ? file->stream.Open(r.host, Mode::ReadOnly)
                      : mode == Mode::ReadWrite ? OpenExisting(file->stream, r.host)
                                                : file->stream.Open(r.host, mode);
  if (!opened) {
    Log(LogWarning, "NtCreateFile: cannot open %s", hostfs::ToCodePage(r.host).c_str());
    return Fail(status_block, kStatusAccessDenied, 0);
  }
  // Set only after the stream has opened. On the failure returns above, the File is destroyed with
  // the flag still false, so its destructor removes nothing from the host.
  file->delete_on_close = (options & kFileDeleteOnClose) != 0 && !r.read_only;
  if (LogBudget(g_create_open_lines, 400)) Log(LogVerbose, "open %s", name.c_str());
  return Publish(file, handle_out, status_block, information);
}
KERNEL_EXPORT(190, NtCreateFile);

// Follows the kFileOpen path of NtCreateFile, but consults neither FilePathRedirect nor
// FileOpenObserver. The options matter only for names on the disc.
uint32_t NtOpenFile(uint32_t handle_out, uint32_t desired_access, uint32_t attributes, uint32_t status_block,
                    uint32_t share_access, uint32_t options) {
  std::string name;
  uint32_t root;
  if (!OpenPointersValid(handle_out, status_block) || !ReadObjectName(attributes, name, root))
    return kStatusAccessViolation;
  const ResolvedPath r = ResolveGuestPath(name, root);
  if (r.on_disc) return OpenDiscFile(r.entry, name, handle_out, status_block, kFileOpen, options);
  // An unmapped name is treated as missing without asking the host. The return value below tells
  // the two cases apart again.
  const hostfs::Kind kind = r.host.empty() ? hostfs::Kind::Missing : hostfs::KindOf(r.host);
  if (kind == hostfs::Kind::Missing) {
    if (LogBudget(g_open_missing_lines, 200)) Log(LogVerbose, "missing %s", name.c_str());
    WriteStatusBlock(status_block, kStatusObjectNameNotFound, kFileDoesNotExist);
    return r.host.empty() ? UnmappedPathStatus(name) : kStatusObjectNameNotFound;
  }
  auto file = std::make_shared<File>();
  file->host_path = r.host;
  file->guest_path = NormalizeGuestPath(name);
  file->is_directory = kind == hostfs::Kind::Folder;
  file->read_only = r.read_only;
  // A folder needs no stream. For a file, the read-only flag picks the mode, so a host file of the
  // game's disc is not opened for writing.
  if (!file->is_directory &&
      !(r.read_only ? file->stream.Open(r.host, Mode::ReadOnly) : OpenExisting(file->stream, r.host)))
    return kStatusAccessDenied;
  return Publish(file, handle_out, status_block, kFileOpened);
}
KERNEL_EXPORT(202, NtOpenFile);

// One piece of a transfer: `length` bytes at guest `address`.
struct Chunk {
  uint32_t address;
  uint32_t length;
};

// The pieces of a segment array: one page each. False when a piece or the
// array does not lie in guest memory.
bool PlanSegments(uint32_t segments, uint32_t length, std::vector<Chunk>& chunks) {
  // The caller reuses the vector, so pieces of an earlier transfer may still be in it.
  chunks.clear();
  // An empty transfer succeeds without looking at the array, whatever its address.
  if (length == 0) return true;
  // Rounds up, in 64 bits so that a length near the 32-bit limit does not wrap. With pages of 4096
  // bytes, a length of 10000 needs 3 entries, or 24 bytes of array, and gives pieces of 4096, 4096
  // and 1808 bytes.
  const uint64_t pages = (uint64_t(length) + kPageSize - 1) / kPageSize;
  if (!IsGuestRangeValid(segments, uint32_t(std::min<uint64_t>(pages * 8, 0xFFFFFFFFull)))) return false;
  for (uint64_t done = 0; done < length;) {
    const uint32_t within = uint32_t(done % kPageSize);
    const uint32_t piece = uint32_t(std::min<uint64_t>(kPageSize - within, length - done));
    // Entries are 8 bytes apart, and only the first 32-bit word of each is used as the page
    // address.
    const uint32_t page = ReadGuest32(segments + uint32_t(done / kPageSize) * 8);
    const uint32_t address = uint32_t(uint64_t(page) + within);
    // Pieces already planned stay in the vector on failure, so the caller must not use it after
    // false.
    if (!IsGuestRangeValid(address, piece)) return false;
    chunks.push_back({address, piece});
    done += piece;
  }
  return true;
}

// The body of NtReadFile, NtWriteFile, NtReadFileScatter and NtWriteFileGather.
uint32_t TransferFile(uint32_t handle, uint32_t event, uint32_t apc_routine, uint32_t apc_context,
                      uint32_t status_block, uint32_t buffer, uint32_t length, uint32_t byte_offset, bool write,
                      bool segmented) {
  // This reference keeps the File alive until the transfer ends, even if another thread closes the
  // handle meanwhile.
  const FileRef file = LookupFile(handle);
  // A host folder has no stream to read. A directory on the disc passes, because its transfers go
  // through its entry.
  if (!file || (file->is_directory && !file->disc_entry)) return kStatusInvalidHandle;
  if (write && (file->disc_entry || file->read_only)) return kStatusAccessDenied;
  // Every guest range is checked before the first byte moves, so a wild
  // pointer neither loses file data nor moves the position. A plain buffer
  // is one piece, with nothing to allocate or look up per call.
  const Chunk single{buffer, length};
  std::span<const Chunk> chunks;
  bool in_memory;
  if (segmented) {
    thread_local std::vector<Chunk> pages;  // kept: a game's many reads allocate nothing
    in_memory = PlanSegments(buffer, length, pages);
    // The span is taken after planning, since growing the vector can move its storage. It stays
    // valid until this thread plans another segmented transfer.
    chunks = pages;
  } else {
    in_memory = length == 0 || IsGuestRangeValid(buffer, length);
    // A length of 0 gives an empty span, so the loop below moves nothing and the call still
    // completes normally.
    chunks = std::span(&single, length > 0 ? 1 : 0);
  }
  if (!IsOptionalGuestRangeValid(status_block, 8) || !IsOptionalGuestRangeValid(byte_offset, 8) || !in_memory)
    return kStatusAccessViolation;

  // The stream is looked at under the lock: a rename on another thread
  // closes and reopens it there.
  std::lock_guard<HostLock> lock(file->lock);
  // Disc files never have an open stream, so they are exempt from this test.
  if (!file->stream.IsOpen() && !file->disc_entry) return kStatusInvalidHandle;
  // The transfer completes before the call returns: the file is signalled
  // at its end and never seen reset in between, so it is not reset first.
  // The position is atomic for the calls that set or query it without the
  // lock; nothing is ordered by it, so its plain loads and stores suffice.
  uint64_t offset = file->position.load(std::memory_order_relaxed);
  // A null pointer or a negative offset means the current position: with the position at 100 and
  // an offset of -1, the transfer starts at 100.
  if (byte_offset != 0 && LoadGuestI64(byte_offset) >= 0) offset = uint64_t(LoadGuestI64(byte_offset));
  uint64_t done = 0;
  for (const Chunk& chunk : chunks) {
    uint8_t* at = GuestBase + chunk.address;
    uint32_t moved;
    if (file->disc_entry) {
      const DiscImage* image = GetDiscImage();
      // Without a disc image nothing is moved, which a read of non-zero length reports as end of
      // file.
      moved = image ? image->ReadEntry(*file->disc_entry, offset + done, at, chunk.length) : 0;
    } else if (write) {
      moved = file->stream.Write(offset + done, at, chunk.length);
    } else {
      moved = file->stream.Read(offset + done, at, chunk.length);
    }
    done += moved;
    // Stops at the first short piece, because going on would leave a hole in the guest's data. If
    // the second of three 4096-byte pieces moves 1000 bytes, done ends at 5096 and the third is
    // not tried.
    if (moved < chunk.length) break;
  }
  // An explicit offset moves the position too: 512 bytes read at 4096 leave it at 4608.
  file->position.store(offset + done, std::memory_order_relaxed);

  // A partly filled read is a success. For a file of 1000 bytes, reading 4096 at 0 succeeds with
  // 1000 as the information, and reading at 1000 gives end of file with 0. A write that falls
  // short is reported as a full disk, with the bytes that were moved.
  uint32_t status = kStatusSuccess;
  if (write && done < length)
    status = kStatusDiskFull;
  else if (!write && length > 0 && done == 0)
    status = kStatusEndOfFile;
  WriteStatusBlock(status_block, status, status == kStatusEndOfFile ? 0 : uint32_t(done));
  // The status block is filled before anything is signalled, so that a thread woken by the file or
  // the event finds the result in place.
  SignalObject(*file);
  CompleteIo(event, apc_routine, apc_context, status_block);
  return status;
}

uint32_t NtReadFile(uint32_t handle, uint32_t event, uint32_t apc_routine, uint32_t apc_context,
                    uint32_t status_block, uint32_t buffer, uint32_t length, uint32_t byte_offset) {
  return TransferFile(handle, event, apc_routine, apc_context, status_block, buffer, length, byte_offset, false, false);
}
KERNEL_EXPORT(219, NtReadFile);

uint32_t NtWriteFile(uint32_t handle, uint32_t event, uint32_t apc_routine, uint32_t apc_context,
                     uint32_t status_block, uint32_t buffer, uint32_t length, uint32_t byte_offset) {
  return TransferFile(handle, event, apc_routine, apc_context, status_block, buffer, length, byte_offset, true, false);
}
KERNEL_EXPORT(236, NtWriteFile);

// The segment array travels in the buffer argument of TransferFile; the last flag makes it be read
// as an array of pages.
uint32_t NtReadFileScatter(uint32_t handle, uint32_t event, uint32_t apc_routine, uint32_t apc_context,
                           uint32_t status_block, uint32_t segments, uint32_t length, uint32_t byte_offset) {
  return TransferFile(handle, event, apc_routine, apc_context, status_block, segments, length, byte_offset, false, true);
}
KERNEL_EXPORT(220, NtReadFileScatter);

uint32_t NtWriteFileGather(uint32_t handle, uint32_t event, uint32_t apc_routine, uint32_t apc_context,
                           uint32_t status_block, uint32_t segments, uint32_t length, uint32_t byte_offset) {
  return TransferFile(handle, event, apc_routine, apc_context, status_block, segments, length, byte_offset, true, true);
}
KERNEL_EXPORT(237, NtWriteFileGather);

uint32_t NtFlushBuffersFile(uint32_t handle, uint32_t status_block) {
  if (FileRef file = LookupFile(handle)) {
    // Taken for the same reason as in a transfer: a rename could otherwise close and reopen the
    // stream during the flush.
    std::lock_guard<HostLock> lock(file->lock);
    file->stream.Flush();
  }
  // A bad status block address only skips the write here; it does not fail the call as it does in
  // a transfer.
  if (IsOptionalGuestRangeValid(status_block, 8)) WriteStatusBlock(status_block, kStatusSuccess, 0);
  return kStatusSuccess;
}
KERNEL_EXPORT(198, NtFlushBuffersFile);

}  // namespace

// Runs when the last reference goes, which may be that of a transfer still under way when the
// handle was closed. The stream is closed first because a host such as Windows can refuse to
// remove an open file. A rename updates host_path, so the file is removed under its current name.
File::~File() {
  stream.Close();
  if (delete_on_close && !host_path.empty()) hostfs::RemovePath(host_path);
}

FileRef LookupFile(uint32_t handle) {
  ObjectRef object = LookupHandle(handle);
  // The kind check is what makes the static cast below valid. A handle to another kind of object
  // gives the same empty result as an unknown handle.
  if (!object || object->kind != ObjectKind::File) return nullptr;
  return std::static_pointer_cast<File>(std::move(object));  // no second count of the reference
}

// Does not check the range itself; callers validate the 8 bytes first.
void WriteStatusBlock(uint32_t address, uint32_t status, uint32_t information) {
  if (address == 0) return;
  WriteGuest32(address, status);
  WriteGuest32(address + 4, information);
}

// Call it after the status block is written, since the APC receives that block's address. An event
// handle that names nothing is ignored.
void CompleteIo(uint32_t event, uint32_t apc_routine, uint32_t apc_context, uint32_t status_block) {
  if (event != 0) {
    if (ObjectRef object = LookupHandle(event)) SignalObject(*object);
  }
  if (apc_routine != 0) {
    if (Thread* thread = CurrentThread()) QueueApc(*thread, apc_routine, apc_context, status_block, 0);
  }
}

// Reads through a local stream or the disc image directly, so no File, handle or shared position
// is involved. The bytes go into a local vector that is moved to `out` only once complete.
bool ReadGuestFile(const std::string& guest_path, std::vector<uint8_t>& out) {
  const ResolvedPath r = ResolveGuestPath(guest_path, 0);
  if (r.on_disc) {
    const DiscImage* image = GetDiscImage();
    if (!image || !r.entry || r.entry->directory) return false;
    std::vector<uint8_t> bytes(r.entry->size);
    if (image->ReadEntry(*r.entry, 0, bytes.data(), r.entry->size) != r.entry->size) return false;
    out = std::move(bytes);
    return true;
  }
  hostfs::Stream stream;
  if (r.host.empty() || !stream.Open(r.host, Mode::ReadOnly)) return false;
  const uint64_t size = stream.Size();
  // Stream::Read is given a 32-bit length. Without this limit, a size of 0x100000005 would be cut
  // to 5 after a buffer for the whole size had been allocated.
  if (size > 0xFFFFFFFFull) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (stream.Read(0, bytes.data(), uint32_t(size)) != size) return false;
  out = std::move(bytes);
  return true;
}

}  // namespace kernel
