#pragma once
// The log's file, shared with the other instance that may write it at the
// same time: on a relaunch the ending instance still logs (its audio thread,
// its last lines) while the new one has begun appending to the same file.
// Every write goes to the current end of the file in one piece, so neither
// process overwrites the other's lines nor splits a line of its own.
#include <cstddef>
#include <filesystem>

class LogFile {
 public:
  LogFile() = default;
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file for appending; fresh empties it (or creates it) first.
  // False when it cannot be opened.
  bool Open(const std::filesystem::path& path, bool fresh);
  bool IsOpen() const;
  // Appends the bytes at the end of the file in one write.
  void Append(const char* bytes, size_t size);
  void Close();

 private:
#ifdef _WIN32
  void* file_ = nullptr;
  // Wine's append is a size query and a positioned write: another process's
  // append between the two would be overwritten. This mutex, named after the
  // file, orders the appends of all processes writing it.
  void* order_ = nullptr;
#else
  int file_ = -1;
#endif
};
