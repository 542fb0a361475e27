// Reader of XDVDFS disc images, the console's disc file system.
//
// The whole directory tree is loaded once at Open, so that path lookups during
// play cost no disc reads; file data is never cached, each read is one
// positioned read of the source. The core here is platform-free and reads
// through a DiscSource; the program opens host files through the Windows-only
// Open(path), tests and fuzzers hand in memory.
//
// Every directory extent, entry, name and file range is checked against the
// extent and the image before it is used; a damaged image is refused at Open
// with one line of text, never read out of range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kernel {

// Where the image's bytes come from. ReadAt is positioned and must be safe
// to call from several threads at once.
class DiscSource {
 public:
  virtual ~DiscSource() = default;
  virtual uint64_t Size() const = 0;
  // Bytes read (fewer at the end of the source), 0 on failure.
  virtual uint32_t ReadAt(uint64_t offset, void* buffer, uint32_t count) const = 0;
};

class MemoryDiscSource final : public DiscSource {
 public:
  explicit MemoryDiscSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  uint32_t ReadAt(uint64_t offset, void* buffer, uint32_t count) const override;

 private:
  std::vector<uint8_t> bytes_;
};

struct DiscEntry {
  std::string name;             // as stored; the root's is empty
  uint64_t offset = 0;          // byte offset of the data or extent in the image
  uint32_t size = 0;
  bool directory = false;
  std::vector<DiscEntry> children;  // sorted case-insensitively; empty for files
};

class DiscImage {
 public:
  DiscImage() = default;
  DiscImage(const DiscImage&) = delete;
  DiscImage& operator=(const DiscImage&) = delete;
  ~DiscImage() { Close(); }

#ifdef _WIN32
  // Opens a host file for overlapped reads, then as Open(source).
  bool Open(const std::wstring& path, std::string& error);
#endif
  // Finds the volume and loads the tree. Errors: "no Xbox disc image", "its
  // folders cannot be read" (with the reason after a colon when the root
  // folder cannot be read). A damaged entry or sub-folder below it is left
  // out, with a line in Skipped(), and the rest loads. The source stays held
  // after a failure until Close.
  bool Open(std::unique_ptr<DiscSource> source, std::string& error);
  void Close();

  uint32_t ReadAt(uint64_t offset, void* buffer, uint32_t count) const;
  // Backslash-separated path; "/" is an ordinary character.
  const DiscEntry* FindEntry(std::string_view path) const;
  const DiscEntry* FindEntry(const std::vector<std::string>& components) const;
  // Reads min(count, size - offset) bytes; 0 for a folder or an offset at or
  // past the end.
  uint32_t ReadEntry(const DiscEntry& entry, uint64_t offset, void* buffer, uint32_t count) const;
  bool ReadFile(std::string_view path, std::vector<uint8_t>& out) const;

  const std::wstring& Path() const { return path_; }
  uint64_t PartitionBase() const { return partitionBase_; }
  uint64_t CreationTime() const { return creationTime_; }
  const DiscEntry& Root() const { return root_; }
  // One line per entry left out by the last Open (path and reason), at most
  // 64 and a count of the rest.
  const std::vector<std::string>& Skipped() const { return skipped_; }

 private:
  struct Loader;

  std::unique_ptr<DiscSource> source_;
  std::wstring path_;
  uint64_t partitionBase_ = 0;
  uint64_t creationTime_ = 0;
  DiscEntry root_;
  std::vector<std::string> skipped_;
};

// The process-wide image: installed during start-up before guest threads
// exist, read without a lock afterwards. Setting replaces (and destroys) the
// previous one; null leaves the system without a disc image.
void SetDiscImage(std::unique_ptr<DiscImage> image);
DiscImage* GetDiscImage();

}  // namespace kernel
