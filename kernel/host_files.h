#pragma once
// The host file system as the guest's files use it: wide paths, the
// file-system code page for names that the guest sees, and a positioned file
// stream. Everything here is a thin layer over Win32, kept apart so that the
// file exports read as the guest's rules and not as host calls.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::hostfs {

// Guest name bytes to a host name and back, through the file-system (ANSI)
// code page.
std::wstring FromCodePage(std::string_view bytes);
std::string ToCodePage(std::wstring_view text);

std::wstring Join(const std::wstring& folder, const std::wstring& name);
std::wstring ParentOf(const std::wstring& path);

enum class Kind { Missing, File, Folder };
Kind KindOf(const std::wstring& path);

struct Facts {
  uint64_t last_write = 0;  // FILETIME; 0 when the host cannot tell
  uint64_t size = ~0ull;    // all ones when the host cannot tell
  bool folder = false;
};
// False when the path does not exist.
bool Describe(const std::wstring& path, Facts& out);

// Names in a folder in the host's order, without `.` and `..`. False when
// the folder cannot be listed.
bool ListFolder(const std::wstring& folder, std::vector<std::wstring>& names);

// Creates the folder and its missing parents; errors are the caller's to ignore.
void CreateFolders(const std::wstring& path);
// Removes a file or an empty folder; false when nothing was removed.
bool RemovePath(const std::wstring& path);
// Renames onto `to`, replacing a file there (across volumes by copying).
// False with the host's message.
bool RenamePath(const std::wstring& from, const std::wstring& to, std::string& message);

// An open host file with positioned transfers. Transfers go straight to the
// host (no buffer of our own), so a completed write has reached the host
// file and sizes are current without a flush. Movable, not copyable.
class Stream {
 public:
  enum class Mode {
    Create,     // read and write, created or emptied ("w+b")
    ReadWrite,  // read and write of an existing file ("r+b")
    ReadOnly,   // read of an existing file ("rb")
  };

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  Stream(Stream&& other) noexcept : handle_(other.handle_), pointer_(other.pointer_) { other.handle_ = nullptr; }
  Stream& operator=(Stream&& other) noexcept;
  ~Stream() { Close(); }

  bool Open(const std::wstring& path, Mode mode);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

  // Bytes moved; fewer than asked at the end of the file or on an error.
  // One thread at a time (the file's lock): they share the handle's pointer.
  uint32_t Read(uint64_t offset, void* buffer, uint32_t count);
  uint32_t Write(uint64_t offset, const void* buffer, uint32_t count);
  // Asks the host to put its cached data on the disk.
  void Flush();
  // All ones when the host cannot tell.
  uint64_t Size() const;
  // Grows with zeros or cuts.
  bool Resize(uint64_t size);

 private:
  bool Seek(uint64_t offset);

  void* handle_ = nullptr;
  uint64_t pointer_ = ~0ull;  // where the handle's pointer is; all ones when unknown
};

}  // namespace kernel::hostfs
