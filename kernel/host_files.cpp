/*
 * Wraps Win32 path and file calls so that failures come back as return values. The path functions
 * keep no state between calls. A Stream owns one handle and remembers where that handle's pointer
 * stands; Open sets both, and Read and Write go through Seek before they transfer. Nothing here
 * takes a lock, so callers that share a Stream must serialize its transfers and resizes.
 */
#include "kernel/host_files.h"

#include <windows.h>

namespace kernel::hostfs {

std::wstring FromCodePage(std::string_view bytes) {
  if (bytes.empty()) return {};
  // The first call only measures. The source length is explicit, so n counts no terminator and the
  // string gets exactly n units; a failed conversion gives an empty string.
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), out.data(), n);
  return out;
}

std::string ToCodePage(std::wstring_view text) {
  if (text.empty()) return {};
  // Characters the code page lacks are replaced, so a name may not survive the trip back through
  // FromCodePage.
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  if (folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L'\\' + name;
}

std::wstring ParentOf(const std::wstring& path) {
  // "C:\a\b" gives "C:\a", then "C:", then an empty string, which ends a walk upwards.
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

Kind KindOf(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Any failed query lands here, including a path the host refuses to look at.
  if (attributes == INVALID_FILE_ATTRIBUTES) return Kind::Missing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
}

bool Describe(const std::wstring& path, Facts& out) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  out.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.last_write = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  out.size = out.folder ? 0 : (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool ListFolder(const std::wstring& folder, std::vector<std::wstring>& names) {
  names.clear();
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Join(folder, L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return true;
}

void CreateFolders(const std::wstring& path) {
  if (path.empty() || KindOf(path) == Kind::Folder) return;
  // For "C:\a\b" with neither folder present, the call for "C:\a" stops at "C:" and creates "a";
  // only then can "b" be created, since CreateDirectoryW makes one level.
  const std::wstring parent = ParentOf(path);
  // Stop at a drive root ("C:") or a share: those are never created.
  if (!parent.empty() && parent != path && parent.back() != L':') CreateFolders(parent);
  CreateDirectoryW(path.c_str(), nullptr);
}

bool RemovePath(const std::wstring& path) {
  switch (KindOf(path)) {
    case Kind::File: return DeleteFileW(path.c_str()) != 0;
    case Kind::Folder: return RemoveDirectoryW(path.c_str()) != 0;
    default: return false;
  }
}

bool RenamePath(const std::wstring& from, const std::wstring& to, std::string& message) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return true;
  // Read at once, before another host call can overwrite it.
  const DWORD error = GetLastError();
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the host stores a pointer to its own buffer in text, hence the cast and
  // the LocalFree. Inserts are ignored because no arguments are passed for them.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (text) {
    message = ToCodePage(text);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
      message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(error);
  return false;
}

Stream& Stream::operator=(Stream&& other) noexcept {
  // Without this test a self-move would close the handle it is meant to keep.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    pointer_ = other.pointer_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool Stream::Open(const std::wstring& path, Mode mode) {
  // Closed first, so a failed Open leaves the stream closed rather than on its former file.
  Close();
  const DWORD access = mode == Mode::ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = mode == Mode::Create ? CREATE_ALWAYS : OPEN_EXISTING;
  // Shared every way: the game may hold two handles to one file, and a file
  // may be renamed or deleted while open, as on the console.
  HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // A folder opens with these flags on some hosts; it is not a stream.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(handle);
    return false;
  }
  handle_ = handle;
  pointer_ = 0;
  return true;
}

void Stream::Close() {
  if (handle_) CloseHandle(handle_);
  // pointer_ may go stale here: transfers test handle_ first, and Open resets it.
  handle_ = nullptr;
}

// Plain reads and writes at the handle's own pointer, moved only when the
// offset is not where the last transfer ended: positioned transfers cost a
// host round trip each under some hosts, sequential ones do not.
bool Stream::Seek(uint64_t offset) {
  if (offset == pointer_) return true;
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
    // The position is now unknown; all ones makes the next transfer seek again.
    pointer_ = ~0ull;
    return false;
  }
  pointer_ = offset;
  return true;
}

uint32_t Stream::Read(uint64_t offset, void* buffer, uint32_t count) {
  if (!handle_ || count == 0 || !Seek(offset)) return 0;
  DWORD done = 0;
  const BOOL ok = ReadFile(handle_, buffer, count, &done, nullptr);
  // Advances by the bytes moved, not those asked for: 100 bytes read at 950 of a 1000-byte file
  // return 50 and leave 1000.
  pointer_ = ok ? offset + done : ~0ull;
  return ok ? done : 0;
}

uint32_t Stream::Write(uint64_t offset, const void* buffer, uint32_t count) {
  if (!handle_ || count == 0 || !Seek(offset)) return 0;
  DWORD done = 0;
  const BOOL ok = WriteFile(handle_, buffer, count, &done, nullptr);
  pointer_ = ok ? offset + done : ~0ull;
  return ok ? done : 0;
}

void Stream::Flush() {
  if (handle_) FlushFileBuffers(handle_);
}

uint64_t Stream::Size() const {
  LARGE_INTEGER size;
  if (!handle_ || !GetFileSizeEx(handle_, &size)) return ~0ull;
  return uint64_t(size.QuadPart);
}

bool Stream::Resize(uint64_t size) {
  if (!handle_) return false;
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(size);
  // Forgotten before the move, so a failure cannot leave an old position behind. SetEndOfFile cuts
  // or extends at the handle's pointer, so the pointer must reach size first.
  pointer_ = ~0ull;
  if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) return false;
  pointer_ = size;
  return SetEndOfFile(handle_) != 0;
}

}  // namespace kernel::hostfs
