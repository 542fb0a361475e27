#include "host/log_file.h"

#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#include <string>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#ifdef _WIN32

namespace {

// "Local\VarnixLogFile-" + a hash of the full lower-case path: mutex names
// take no backslash and are limited in length.
std::wstring OrderName(const std::filesystem::path& path) {
  std::wstring full = path.wstring();
  wchar_t buffer[32768];
  const DWORD n = GetFullPathNameW(full.c_str(), 32768, buffer, nullptr);
  if (n > 0 && n < 32768) full.assign(buffer, n);
  uint64_t hash = 0xcbf29ce484222325ull;
  for (wchar_t c : full) {
    hash ^= uint64_t(std::towlower(c));
    hash *= 0x100000001b3ull;
  }
  wchar_t hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = L"0123456789abcdef"[(hash >> (60 - 4 * i)) & 15];
  hex[16] = 0;
  return std::wstring(L"Local\\VarnixLogFile-") + hex;
}

}  // namespace

bool LogFile::Open(const std::filesystem::path& path, bool fresh) {
  Close();
  // Shared for reading and writing (the other instance), not for deletion:
  // as with the C library's streams, an open log is neither removed nor
  // renamed under its writer (a folder removal that met a log still open would
  // otherwise find it listed again and again while its deletion is pending).
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (fresh) {
    HANDLE empty = CreateFileW(path.c_str(), GENERIC_WRITE, kShare, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    if (empty == INVALID_HANDLE_VALUE) return false;
    CloseHandle(empty);
  }
  // Append data without write data: every write lands at the end of the file,
  // wherever another handle has put it.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShare, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  file_ = file;
  order_ = CreateMutexW(nullptr, FALSE, OrderName(path).c_str());
  return true;
}

bool LogFile::IsOpen() const { return file_ != nullptr; }

void LogFile::Append(const char* bytes, size_t size) {
  if (!file_ || size == 0) return;
  // A process that died holding the mutex leaves it abandoned, which still
  // grants it; a stuck holder is waited for no longer than a second.
  const DWORD wait = order_ ? WaitForSingleObject(order_, 1000) : WAIT_FAILED;
  DWORD written = 0;
  WriteFile(file_, bytes, DWORD(size), &written, nullptr);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(order_);
}

void LogFile::Close() {
  if (file_) CloseHandle(file_);
  if (order_) CloseHandle(order_);
  file_ = nullptr;
  order_ = nullptr;
}

#else

bool LogFile::Open(const std::filesystem::path& path, bool fresh) {
  Close();
  // O_APPEND: each write() goes to the end of the file atomically.
  file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0644);
  return file_ >= 0;
}

bool LogFile::IsOpen() const { return file_ >= 0; }

void LogFile::Append(const char* bytes, size_t size) {
  while (file_ >= 0 && size > 0) {
    const ssize_t n = ::write(file_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= size_t(n);
  }
}

void LogFile::Close() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

#endif
