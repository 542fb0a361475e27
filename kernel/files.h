#pragma once
// Open guest files: host files below the device folders, or read-only
// entries of the disc image. All transfers are synchronous; the status block,
// the event and the APC are done before an export returns.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/host_files.h"
#include "kernel/host_sync.h"
#include "kernel/objects.h"

namespace kernel {

struct DiscEntry;

// NTSTATUS values of the file exports.
constexpr uint32_t kStatusNoMoreFiles = 0x80000006;
constexpr uint32_t kStatusNoSuchFile = 0xC000000F;
constexpr uint32_t kStatusEndOfFile = 0xC0000011;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
constexpr uint32_t kStatusObjectNameCollision = 0xC0000035;
constexpr uint32_t kStatusDiskFull = 0xC000007F;
constexpr uint32_t kStatusFileIsADirectory = 0xC00000BA;

// Create dispositions, option bits and the Information values of opens.
constexpr uint32_t kFileSupersede = 0, kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3, kFileOverwrite = 4,
                   kFileOverwriteIf = 5;
constexpr uint32_t kFileDirectoryFile = 0x1, kFileNonDirectoryFile = 0x40, kFileDeleteOnClose = 0x1000;
constexpr uint32_t kFileOpened = 1, kFileCreated = 2, kFileOverwritten = 3, kFileExists = 4, kFileDoesNotExist = 5;

class File : public Object {
 public:
  File() : Object(ObjectKind::File) {}
  ~File() override;  // closes the stream; removes the host file when asked to

  std::wstring host_path;         // empty for a disc entry; changed by a rename under `lock`
  std::string guest_path;         // the name it was opened with, normalised
  hostfs::Stream stream;          // closed for folders and disc entries
  const DiscEntry* disc_entry = nullptr;
  bool is_directory = false;
  std::atomic<uint64_t> position{0};
  // The listing of the current enumeration of a folder. Used by one thread
  // at a time (the game's own rule for one handle).
  std::vector<std::wstring> host_listing;
  std::vector<const DiscEntry*> disc_listing;
  uint64_t next_index = 0;
  bool listing_built = false;
  bool delete_on_close = false;
  bool read_only = false;  // a host file or folder of the game's disc
  HostLock lock;  // serialises transfers, renames and size changes
};

using FileRef = std::shared_ptr<File>;

// The File a handle names, or empty.
FileRef LookupFile(uint32_t handle);

// Writes a guest IO_STATUS_BLOCK when its address is not 0.
void WriteStatusBlock(uint32_t address, uint32_t status, uint32_t information);

// Signals the event handle (any object) and queues the APC on the calling
// guest thread; a host thread without kernel thread drops the APC.
void CompleteIo(uint32_t event, uint32_t apc_routine, uint32_t apc_context, uint32_t status_block);

// A whole guest file for host code (no title hooks). False when it cannot be
// opened or read whole; `out` is then left alone.
bool ReadGuestFile(const std::string& guest_path, std::vector<uint8_t>& out);

// The first 52 bytes of a FILE_NETWORK_OPEN_INFORMATION for a host path.
void FillNetworkOpenInfo(uint32_t address, const std::wstring& host_path);

// The name of an OBJECT_ATTRIBUTES (exactly Length bytes) and its root
// directory handle. False when the record, its string or its text do not lie
// in guest memory; a null record or name reads as the empty name.
bool ReadObjectName(uint32_t attributes, std::string& name, uint32_t& root);

// True while fewer than `limit` lines were granted by this counter.
inline bool LogBudget(std::atomic<uint32_t>& counter, uint32_t limit) {
  return counter.fetch_add(1, std::memory_order_relaxed) < limit;
}

}  // namespace kernel
