// What the game asks about files and volumes, the changes that are not
// transfers (position, size, disposition, rename), folder listings, deletion
// and device control.
#include <algorithm>
#include <cstring>

#include "host/log.h"
#include "kernel/devices.h"
#include "kernel/files.h"
#include "kernel/guest_check.h"
#include "kernel/guest_paths.h"
#include "kernel/thunk.h"
#include "kernel/xdvdfs.h"

namespace kernel {

namespace {

// Answers the game's questions about files, folders and volumes by writing fixed-layout records
// into guest memory, and carries out changes such as rename, resize and delete. Calls check the
// guest pointers they use before writing through them, and a successful call ends by filling the
// status block where it takes one. A File is backed either by a disc entry or by a host path, and
// most steps branch on that. The host path and the stream change together in a rename, so code
// that reads or resizes them takes the file's lock. A folder listing is built once into its File
// and then handed out one entry per call.
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;

// One counter for each kind of message, so that a game repeating one unsupported request does not
// use up the log lines of the others.
std::atomic<uint32_t> g_query_class_lines{0};
std::atomic<uint32_t> g_set_class_lines{0};
std::atomic<uint32_t> g_volume_class_lines{0};
std::atomic<uint32_t> g_directory_class_lines{0};
std::atomic<uint32_t> g_ioctl_lines{0};
std::atomic<uint32_t> g_attributes_missing_lines{0};

uint32_t Attributes(bool directory) { return directory ? kAttributeDirectory : kAttributeNormal; }
// 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192. A size within 4095 of the 64-bit limit wraps
// round to 0.
uint64_t RoundToPage(uint64_t size) { return (size + 4095) & ~uint64_t(4095); }

// Zeroes `length` bytes of a guest buffer; the caller checked the range.
void Zero(uint32_t address, uint32_t length) {
  if (length) std::memset(GuestBase + address, 0, length);
}

// A record of `record` bytes goes into a buffer the game says holds `length`:
// whichever is larger must lie in guest memory.
bool BufferValid(uint32_t address, uint32_t length, uint32_t record) {
  // Both spans get written: Zero clears `length` bytes and the class then stores its whole record.
  // With a length of 8 and a 40-byte record, 40 bytes are checked. When both are 0 even a null
  // pointer passes, since nothing is written.
  const uint32_t span = std::max(length, record);
  return span == 0 || IsGuestRangeValid(address, span);
}

void WriteTimes(uint32_t address, uint64_t time) {
  // Creation, access, write and change time, at offsets 0, 8, 16 and 24, all get the one time that
  // is known.
  for (uint32_t i = 0; i < 4; ++i) StoreGuest64(address + 8 * i, time);
}

// FILE_NETWORK_OPEN_INFORMATION of a disc entry (padding not written).
void FillDiscOpenInfo(uint32_t address, const DiscEntry& entry) {
  const DiscImage* image = GetDiscImage();
  WriteTimes(address, image ? image->CreationTime() : 0);
  // A folder reports size 0, whatever extent its disc entry records.
  const uint64_t size = entry.directory ? 0 : entry.size;
  StoreGuest64(address + 32, RoundToPage(size));
  StoreGuest64(address + 40, size);
  // The last byte written is at offset 51. Callers depend on that: NtQueryFullAttributesFile
  // checks only 52 bytes, and NtQueryDirectoryFile keeps its name length right behind.
  WriteGuest32(address + 48, Attributes(entry.directory));
}

// The bytes each class stores, which must stay in step with the `written` counts in
// NtQueryInformationFile: too small a value here would let a store run past the checked range. An
// unknown class gives 0 and is refused later, in the switch.
uint32_t RecordSizeOfQueryClass(uint32_t information_class) {
  switch (information_class) {
    case 4: return 40;
    case 5: return 24;
    case 14: return 8;
    case 16:
    case 22: return 4;
    case 34: return 56;
    default: return 0;
  }
}

uint32_t NtQueryInformationFile(uint32_t handle, uint32_t status_block, uint32_t information, uint32_t length,
                                uint32_t information_class) {
  const FileRef file = LookupFile(handle);
  if (!file) return kStatusInvalidHandle;
  if (!IsOptionalGuestRangeValid(status_block, 8) ||
      !BufferValid(information, length, RecordSizeOfQueryClass(information_class)))
    return kStatusAccessViolation;
  uint64_t size = 0;
  std::wstring host_path;
  {
    // A rename on another thread moves the host file and reopens the stream
    // under this lock: the path and the size are read as one.
    std::lock_guard<HostLock> lock(file->lock);
    host_path = file->host_path;
    if (file->is_directory) {
      size = 0;
    } else if (file->disc_entry) {
      size = file->disc_entry->size;
    } else if (file->stream.IsOpen()) {
      size = file->stream.Size();
    } else {
      // Without an open stream the size comes from the host's folder data. If that fails too, the
      // size is all ones, which FileStandardInformation passes on as -1.
      hostfs::Facts facts;
      size = hostfs::Describe(host_path, facts) ? facts.size : ~0ull;
    }
  }
  // Clearing before the switch makes padding and fields that no case stores read as 0. An unknown
  // class also leaves the buffer cleared, though the call fails.
  Zero(information, length);

  uint32_t written = 0;
  switch (information_class) {
    case 4: {  // FileBasicInformation
      uint64_t time = 0;
      if (file->disc_entry) {
        if (const DiscImage* image = GetDiscImage()) time = image->CreationTime();
      } else {
        hostfs::Facts facts;
        if (hostfs::Describe(host_path, facts)) time = facts.last_write;
      }
      WriteTimes(information, time);
      WriteGuest32(information + 32, Attributes(file->is_directory));
      written = 40;
      break;
    }
    case 5:  // FileStandardInformation
      // Allocation size first, then the real size: a 5000-byte file answers 8192 and 5000. The 1
      // at offset 16 is the link count, and the byte at 21 tells a folder from a file.
      StoreGuest64(information, RoundToPage(size));
      StoreGuest64(information + 8, size);
      WriteGuest32(information + 16, 1);
      StoreGuest8(information + 20, 0);
      StoreGuest8(information + 21, file->is_directory ? 1 : 0);
      written = 24;
      break;
    case 14:  // FilePositionInformation
      StoreGuest64(information, file->position);
      written = 8;
      break;
    case 16:  // FileModeInformation
    case 22:  // FileStreamInformation
      // Nothing is stored for these two classes; the answer is what Zero left in the buffer.
      written = 4;
      break;
    case 34:  // FileNetworkOpenInformation
      // The host branch describes the path afresh, so its size comes from the host's folder data
      // and not from the open stream read above.
      if (file->disc_entry)
        FillDiscOpenInfo(information, *file->disc_entry);
      else
        FillNetworkOpenInfo(information, host_path);
      written = 56;
      break;
    default:
      if (LogBudget(g_query_class_lines, 8)) Log(LogVerbose, "NtQueryInformationFile: class %u", information_class);
      return kStatusInvalidParameter;
  }
  WriteStatusBlock(status_block, kStatusSuccess, written);
  return kStatusSuccess;
}
KERNEL_EXPORT(211, NtQueryInformationFile);

// FileRenameInformation: the host file moves, the guest name stays.
uint32_t RenameFile(File& file, uint32_t information) {
  // The record holds the root handle at offset 4 and the new name's string header at 8, ending at
  // the 16 bytes that RecordSizeOfSetClass has the caller check. Failures up to the lock leave the
  // stream untouched.
  std::string name;
  if (!TryReadGuestAnsiString(information + 8, name)) return kStatusAccessViolation;
  const ResolvedPath resolved = ResolveGuestPath(name, ReadGuest32(information + 4));
  const std::wstring& target = resolved.host;
  // Nothing moves onto the disc, also not onto the game unpacked in a folder.
  if (target.empty() || resolved.read_only) return kStatusObjectPathNotFound;
  std::lock_guard<HostLock> lock(file.lock);
  // The stream is closed because the host may refuse to move an open file. It is reopened below
  // whether or not the rename worked, read-only if writing is not possible; a file that had no
  // stream gets none.
  const bool had_stream = file.stream.IsOpen();
  file.stream.Close();
  std::string message;
  const bool renamed = hostfs::RenamePath(file.host_path, target, message);
  if (renamed) {
    // Changed only on success, so that the reopening below finds the file under whichever name it
    // now has.
    file.host_path = target;
  } else {
    Log(LogWarning, "NtSetInformationFile: cannot rename %s to %s: %s", hostfs::ToCodePage(file.host_path).c_str(),
        hostfs::ToCodePage(target).c_str(), message.c_str());
  }
  // Transfers are positioned from the file's own position, which stays.
  if (had_stream && !file.stream.Open(file.host_path, hostfs::Stream::Mode::ReadWrite))
    file.stream.Open(file.host_path, hostfs::Stream::Mode::ReadOnly);
  return renamed ? kStatusSuccess : kStatusAccessDenied;
}

// The bytes read for each class. Class 4 is accepted but its contents are not read, so it needs no
// check and falls under the default of 0.
uint32_t RecordSizeOfSetClass(uint32_t information_class) {
  switch (information_class) {
    case 10: return 16;
    case 13: return 1;
    case 14:
    case 19:
    case 20: return 8;
    default: return 0;
  }
}

uint32_t NtSetInformationFile(uint32_t handle, uint32_t status_block, uint32_t information, uint32_t length,
                              uint32_t information_class) {
  const FileRef file = LookupFile(handle);
  if (!file) return kStatusInvalidHandle;
  const uint32_t record = RecordSizeOfSetClass(information_class);
  // The class, not the game's `length`, decides how much must be readable.
  if (!IsOptionalGuestRangeValid(status_block, 8) || (record && !IsGuestRangeValid(information, record)))
    return kStatusAccessViolation;

  // On the disc, or on a read-only file, only the position may change, as it lives in the File
  // alone. Setting times is accepted without effect, and everything else, unknown classes
  // included, is denied.
  if (file->disc_entry || file->read_only) {
    if (information_class == 14)
      file->position = uint64_t(LoadGuestI64(information));
    else if (information_class != 4)
      return kStatusAccessDenied;
    WriteStatusBlock(status_block, kStatusSuccess, 0);
    return kStatusSuccess;
  }
  switch (information_class) {
    case 4:  // FileBasicInformation: host times are not set
      break;
    case 14:  // FilePositionInformation
      file->position = uint64_t(LoadGuestI64(information));
      break;
    case 13:  // FileDispositionInformation
      // Only the mark changes here; a later call with 0 takes it back.
      file->delete_on_close = LoadGuest8(information) != 0;
      break;
    case 19:    // FileAllocationInformation: only ever cuts
    case 20: {  // FileEndOfFileInformation
      // A rename on another thread closes and reopens the stream under this lock.
      std::lock_guard<HostLock> lock(file->lock);
      // With no open stream there is nothing to resize, and the call still reports success.
      if (!file->stream.IsOpen()) break;
      const uint64_t wanted = uint64_t(LoadGuestI64(information));
      // For a 10000-byte file, a wanted size of 4096 cuts it in both classes. With 12288, class 20
      // grows the file while class 19 leaves it alone, because reserving space must not move the
      // end of the file.
      if (information_class == 20 || wanted < file->stream.Size()) file->stream.Resize(wanted);
      break;
    }
    case 10: {  // FileRenameInformation
      // RenameFile takes the file's lock itself, so it is not held here. On failure the status
      // block stays unwritten.
      const uint32_t status = RenameFile(*file, information);
      if (status != kStatusSuccess) return status;
      break;
    }
    default:
      if (LogBudget(g_set_class_lines, 8)) Log(LogVerbose, "NtSetInformationFile: class %u", information_class);
      return kStatusInvalidParameter;
  }
  WriteStatusBlock(status_block, kStatusSuccess, 0);
  return kStatusSuccess;
}
KERNEL_EXPORT(226, NtSetInformationFile);

// Must match the `written` counts in NtQueryVolumeInformationFile, for the same reason as
// RecordSizeOfQueryClass.
uint32_t RecordSizeOfVolumeClass(uint32_t information_class) {
  switch (information_class) {
    case 1:
    case 3: return 24;
    case 5: return 16;
    case 7: return 32;
    default: return 0;
  }
}

// Every volume answers alike: a 16 GiB FATX disk with 8 GiB free.
uint32_t NtQueryVolumeInformationFile(uint32_t handle, uint32_t status_block, uint32_t information, uint32_t length,
                                      uint32_t information_class) {
  // The handle is not looked up, so the answer does not depend on it.
  if (!IsOptionalGuestRangeValid(status_block, 8) ||
      !BufferValid(information, length, RecordSizeOfVolumeClass(information_class)))
    return kStatusAccessViolation;
  Zero(information, length);
  uint32_t written = 0;
  switch (information_class) {
    case 1:  // FileFsVolumeInformation
      WriteGuest32(information + 8, 0x12345678);
      written = 24;
      break;
    case 3:  // FileFsSizeInformation
      // Counted in allocation units of 32 sectors of 512 bytes, that is 16 KiB: 0x100000 units
      // make 16 GiB, and the 0x80000 free ones 8 GiB.
      StoreGuest64(information, 0x100000);
      StoreGuest64(information + 8, 0x80000);
      WriteGuest32(information + 16, 32);
      WriteGuest32(information + 20, 512);
      written = 24;
      break;
    case 5:  // FileFsAttributeInformation
      // The longest file name, 42 characters, followed by the length of the file system name. The
      // name itself is copied without a terminator, so the record ends at exactly 16 bytes.
      WriteGuest32(information + 4, 42);
      WriteGuest32(information + 8, 4);
      std::memcpy(GuestBase + information + 12, "FATX", 4);
      written = 16;
      break;
    case 7:  // FileFsFullSizeInformation
      // This class has separate counts for the units free to the caller and those free in all, so
      // the two unit sizes sit 8 bytes further on than in class 3.
      StoreGuest64(information, 0x100000);
      StoreGuest64(information + 8, 0x80000);
      StoreGuest64(information + 16, 0x80000);
      WriteGuest32(information + 24, 32);
      WriteGuest32(information + 28, 512);
      written = 32;
      break;
    default:
      if (LogBudget(g_volume_class_lines, 8))
        Log(LogVerbose, "NtQueryVolumeInformationFile: class %u", information_class);
      return kStatusInvalidParameter;
  }
  WriteStatusBlock(status_block, kStatusSuccess, written);
  return kStatusSuccess;
}
KERNEL_EXPORT(218, NtQueryVolumeInformationFile);

// Takes a snapshot of the folder and rewinds it. Only the listing for the folder's kind is filled:
// pointers into the disc image's own entries, in disc order, or sorted full host paths. Files
// created afterwards do not show up until the game restarts the scan.
void BuildListing(File& folder, const std::string& mask) {
  folder.host_listing.clear();
  folder.disc_listing.clear();
  if (folder.disc_entry) {
    for (const DiscEntry& child : folder.disc_entry->children)
      if (MatchFileMask(mask, child.name)) folder.disc_listing.push_back(&child);
  } else {
    std::wstring host_path;
    {
      // Only the path is copied under the lock; the slower folder scan runs without it.
      std::lock_guard<HostLock> lock(folder.lock);  // a rename of the folder moves it
      host_path = folder.host_path;
    }
    std::vector<std::wstring> names;
    hostfs::ListFolder(host_path, names);
    for (const std::wstring& name : names)
      if (MatchFileMask(mask, hostfs::ToCodePage(name))) folder.host_listing.push_back(hostfs::Join(host_path, name));
    // Code unit by code unit, as the host's paths compare: `B` before `a`.
    std::sort(folder.host_listing.begin(), folder.host_listing.end());
  }
  folder.next_index = 0;
  folder.listing_built = true;
}

// One FILE_DIRECTORY_INFORMATION per call. An entry that does not fit the
// caller's buffer stays the next one, so a retry with a larger buffer gets it.
uint32_t NtQueryDirectoryFile(uint32_t handle, uint32_t event, uint32_t apc_routine, uint32_t apc_context,
                              uint32_t status_block, uint32_t information, uint32_t length, uint32_t information_class,
                              uint32_t file_name, bool restart_scan) {
  const FileRef folder = LookupFile(handle);
  if (!folder || !folder->is_directory) return kStatusInvalidHandle;
  if (information_class != 1) {
    if (LogBudget(g_directory_class_lines, 8)) Log(LogVerbose, "NtQueryDirectoryFile: class %u", information_class);
    return kStatusInvalidParameter;
  }
  std::string mask;
  if (!IsOptionalGuestRangeValid(status_block, 8) || !TryReadGuestAnsiString(file_name, mask))
    return kStatusAccessViolation;
  if (mask.empty()) mask.push_back('*');
  // The mask matters only when the listing is built. Later calls step through that listing
  // whatever mask they pass, until restart_scan is set.
  if (restart_scan || !folder->listing_built) BuildListing(*folder, mask);

  const size_t count = folder->disc_entry ? folder->disc_listing.size() : folder->host_listing.size();
  if (folder->next_index >= count) {
    WriteStatusBlock(status_block, kStatusNoMoreFiles, 0);
    // An index still at 0 means the mask matched nothing, which the game is told apart from
    // reaching the end of a listing that had entries.
    return folder->next_index == 0 ? kStatusNoSuchFile : kStatusNoMoreFiles;
  }
  const DiscEntry* disc = folder->disc_entry ? folder->disc_listing[folder->next_index] : nullptr;
  const std::wstring host = disc ? std::wstring() : folder->host_listing[folder->next_index];
  // The part after the last backslash; with no backslash, npos + 1 is 0 and the whole string is
  // taken.
  const std::string name = disc ? disc->name : hostfs::ToCodePage(host.substr(host.find_last_of(L'\\') + 1));
  // The fixed part takes 64 bytes and the name follows in one-byte characters without a
  // terminator: "SAVE.DAT" needs 72.
  const uint64_t need = 64 + uint64_t(name.size());
  if (length < need) return kStatusBufferTooSmall;
  if (!IsGuestRangeValid(information, uint32_t(need))) return kStatusAccessViolation;
  // Moved on only after both checks, so a bad buffer address does not lose the entry either.
  ++folder->next_index;

  Zero(information, uint32_t(need));
  if (disc) {
    // The open info goes in at offset 8, behind two leading words that stay 0. That puts its times
    // at 8, its two sizes at 40 and 48 and its attributes at 56, where this record wants them, but
    // for the order of the sizes.
    FillDiscOpenInfo(information + 8, *disc);
  } else {
    FillNetworkOpenInfo(information + 8, host);
  }
  // The open-info order is AllocationSize, EndOfFile; this record's is the reverse.
  const int64_t allocation = LoadGuestI64(information + 40);
  // For a 5000-byte file offsets 40 and 48 hold 8192 and 5000 before the swap, and 5000 and 8192
  // after it.
  StoreGuest64(information + 40, uint64_t(LoadGuestI64(information + 48)));
  StoreGuest64(information + 48, uint64_t(allocation));
  WriteGuest32(information + 60, uint32_t(name.size()));
  std::memcpy(GuestBase + information + 64, name.data(), name.size());
  WriteStatusBlock(status_block, kStatusSuccess, uint32_t(need));
  // The status block is written first, so that it is complete by the time the event or the APC
  // tells the game to look at it.
  CompleteIo(event, apc_routine, apc_context, status_block);
  return kStatusSuccess;
}
KERNEL_EXPORT(207, NtQueryDirectoryFile);

uint32_t NtQueryFullAttributesFile(uint32_t attributes, uint32_t information) {
  std::string name;
  uint32_t root;
  // 52 bytes, not the 56 of class 34: the fill functions do not touch the trailing padding.
  if (!ReadObjectName(attributes, name, root) || !IsGuestRangeValid(information, 52)) return kStatusAccessViolation;
  const ResolvedPath r = ResolveGuestPath(name, root);
  hostfs::Facts facts;
  // For a host path this is just a test of existence; FillNetworkOpenInfo describes the file
  // again. For a disc path a null entry means not found, which is why the entry can be
  // dereferenced below.
  const bool found = r.on_disc ? r.entry != nullptr : !r.host.empty() && hostfs::Describe(r.host, facts);
  if (!found) {
    if (LogBudget(g_attributes_missing_lines, 200)) Log(LogVerbose, "missing %s", name.c_str());
    return kStatusObjectNameNotFound;
  }
  if (r.on_disc)
    FillDiscOpenInfo(information, *r.entry);
  else
    FillNetworkOpenInfo(information, r.host);
  return kStatusSuccess;
}
KERNEL_EXPORT(210, NtQueryFullAttributesFile);

uint32_t NtDeleteFile(uint32_t attributes) {
  std::string name;
  uint32_t root;
  if (!ReadObjectName(attributes, name, root)) return kStatusAccessViolation;
  const ResolvedPath r = ResolveGuestPath(name, root);
  // A disc path, also of the game unpacked in a folder, is never removed.
  if (r.read_only) return kStatusObjectNameNotFound;
  // Removes the path at once and needs no open handle, unlike the disposition class, which only
  // marks a file. A path without a host side and a failed removal give the same status.
  return !r.host.empty() && hostfs::RemovePath(r.host) ? kStatusSuccess : kStatusObjectNameNotFound;
}
KERNEL_EXPORT(195, NtDeleteFile);

uint32_t NtFsControlFile(uint32_t handle, uint32_t event, uint32_t apc_routine, uint32_t apc_context,
                         uint32_t status_block, uint32_t code, uint32_t input, uint32_t input_length, uint32_t output,
                         uint32_t output_length) {
  if (!IsOptionalGuestRangeValid(status_block, 8)) return kStatusAccessViolation;
  // Whatever the control code, the answer is success with 0 bytes, and the output buffer is left
  // as it was.
  WriteStatusBlock(status_block, kStatusSuccess, 0);
  return kStatusSuccess;
}
KERNEL_EXPORT(200, NtFsControlFile);

uint32_t NtDeviceIoControlFile(uint32_t handle, uint32_t event, uint32_t apc_routine, uint32_t apc_context,
                               uint32_t status_block, uint32_t code, uint32_t input, uint32_t input_length,
                               uint32_t output, uint32_t output_length) {
  if (LogBudget(g_ioctl_lines, 16)) Log(LogVerbose, "NtDeviceIoControlFile: code %08X", code);
  const bool has_output = output != 0 && output_length != 0;
  if (!IsOptionalGuestRangeValid(status_block, 8) || (has_output && !IsGuestRangeValid(output, output_length)))
    return kStatusAccessViolation;
  // Codes not handled below thus answer with zeroes and success, and so does the geometry request
  // when its buffer is under 24 bytes.
  if (has_output) Zero(output, output_length);
  if (code == 0x70000 && has_output && output_length >= 24) {  // IOCTL_DISK_GET_DRIVE_GEOMETRY
    // Cylinders, then media type, tracks per cylinder, sectors per track and bytes per sector:
    // 1000 * 255 * 63 * 512 is about 8.2 GB.
    StoreGuest64(output, 1000);
    WriteGuest32(output + 8, 12);  // fixed media
    WriteGuest32(output + 12, 255);
    WriteGuest32(output + 16, 63);
    WriteGuest32(output + 20, 512);
  }
  WriteStatusBlock(status_block, kStatusSuccess, output_length);
  return kStatusSuccess;
}
KERNEL_EXPORT(196, NtDeviceIoControlFile);

}  // namespace

void FillNetworkOpenInfo(uint32_t address, const std::wstring& host_path) {
  hostfs::Facts facts;
  // When the host cannot describe the path, for instance because the file has just gone, anything
  // left in facts is dropped and a blank record is written; the caller is not told.
  if (!hostfs::Describe(host_path, facts)) facts = hostfs::Facts{};
  WriteTimes(address, facts.last_write);
  StoreGuest64(address + 32, RoundToPage(facts.size));
  StoreGuest64(address + 40, facts.size);
  WriteGuest32(address + 48, Attributes(facts.folder));
}

}  // namespace kernel
