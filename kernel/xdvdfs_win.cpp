// The host-file side of the disc image: overlapped, positioned reads, so that
// any number of threads read the image at once with no shared file pointer.
#include <windows.h>

#include "kernel/xdvdfs.h"

namespace kernel {

namespace {

// One manual-reset event per reading thread, made on its first read and
// closed when the thread ends.
struct ThreadReadEvent {
  HANDLE event = nullptr;
  ~ThreadReadEvent() {
    if (event) CloseHandle(event);
  }
};

HANDLE ReadEvent() {
  thread_local ThreadReadEvent holder;
  if (!holder.event) holder.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return holder.event;
}

class HostFileSource final : public DiscSource {
 public:
  HostFileSource(HANDLE file, uint64_t size) : file_(file), size_(size) {}
  ~HostFileSource() override { CloseHandle(file_); }

  uint64_t Size() const override { return size_; }

  uint32_t ReadAt(uint64_t offset, void* buffer, uint32_t count) const override {
    OVERLAPPED overlapped = {};
    overlapped.Offset = DWORD(offset);
    overlapped.OffsetHigh = DWORD(offset >> 32);
    overlapped.hEvent = ReadEvent();
    if (!::ReadFile(file_, buffer, count, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
      return 0;
    DWORD done = 0;
    if (!GetOverlappedResult(file_, &overlapped, &done, TRUE)) return 0;
    return done;
  }

 private:
  HANDLE file_;
  uint64_t size_;
};

}  // namespace

bool DiscImage::Open(const std::wstring& path, std::string& error) {
  Close();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  LARGE_INTEGER size = {};
  if (file != INVALID_HANDLE_VALUE && !GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  if (file == INVALID_HANDLE_VALUE) {
    path_ = path;
    error = "cannot open the file";
    return false;
  }
  const bool opened = Open(std::make_unique<HostFileSource>(file, uint64_t(size.QuadPart)), error);
  path_ = path;
  return opened;
}

}  // namespace kernel
