#pragma once
// The guest's name space of files: the device map (guest device names to host
// folders, or the disc image for the CD-ROM device while one is open), the
// link map (drive letters and other symbolic links), the resolution of any
// guest path through both, and the readers of guest strings that the file
// exports share.
//
// Both maps are guarded by one mutex, held through a whole resolution, so
// that a link change is seen by every later resolution on any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/objects.h"

namespace kernel {

struct DiscEntry;

// NTSTATUS values of names that lead nowhere.
constexpr uint32_t kStatusObjectPathNotFound = 0xC000003A;

// The outcome of a resolution; exactly one of three forms:
//   {host path, false, null}  a host file or folder (maybe not there yet);
//   {empty, true, entry}      the disc image (entry null when it has none);
//   {empty, false, null}      the path maps nowhere.
// `read_only` marks a host path on the CD-ROM device (the game unpacked in
// a folder): the console's disc is never written, so such a path answers as
// the disc image does.
struct ResolvedPath {
  std::wstring host;
  bool on_disc = false;
  const DiscEntry* entry = nullptr;
  bool read_only = false;
};

// Fills the device map (\Device\CdRom0 on the game folder or the disc image
// file, the five partitions on the hard-disk root's E, C, X, Y and Z),
// creates the folders and links \??\D: to the CD-ROM. Called by boot.
void InitDeviceMap(const std::wstring& game_source, const std::wstring& hard_disk_root);
// The same with paths in UTF-8.
void InitDeviceMap(const std::string& game_source, const std::string& hard_disk_root);

// Link names are normalised and upper-cased, so \??\d:, \??\D:\ and /??/D:
// are one link; targets keep their case.
bool CreateLink(const std::string& name, const std::string& target);  // always true
bool DeleteLink(const std::string& name);
std::string LookupLink(const std::string& name);  // empty when none

// `root` is a handle of an open folder (a kernel::File) that a relative name
// continues, or 0; other handles are ignored.
ResolvedPath ResolveGuestPath(const std::string& path, uint32_t root);
std::wstring ResolveGuestHostPath(const std::string& path, uint32_t root);
// The status of a path that maps nowhere: "path not found" when it has a
// separator, "name not found" for a bare name.
uint32_t UnmappedPathStatus(const std::string& path);

// At most `max` bytes up to the first zero; stops early at memory the guest
// does not have. Address 0 or max 0 give "".
std::string ReadGuestString(uint32_t address, uint64_t max);
// Exactly Length bytes of a guest ANSI_STRING; "" for address 0, a null
// Buffer, or a string that does not lie in guest memory.
std::string ReadGuestAnsiString(uint32_t address);
// The same, telling an unreadable string (false) from an empty one.
bool TryReadGuestAnsiString(uint32_t address, std::string& out);

// The title layer's hooks into NtCreateFile, set before guest code runs.
// The observer sees guest paths whose host file exists; true hides the file.
// A non-empty redirect result is a host path (file-system code page) that
// replaces the resolution.
extern bool (*FileOpenObserver)(const std::string& guest_path);
extern std::string (*FilePathRedirect)(const std::string& guest_path);

// The handle form of a link: the target as it was when the link was opened.
class Link : public Object {
 public:
  explicit Link(std::string target) : Object(ObjectKind::Link), target(std::move(target)) {}
  const std::string target;
};

}  // namespace kernel
