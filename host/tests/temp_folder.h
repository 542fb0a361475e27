#pragma once
// Folders for a test program's files. Every folder of a process lies in one
// folder of its own under the temporary folder, named by the process id and a
// random number: two trees tested at the same moment share the host's
// temporary folder, the programs of one tree share the Wine prefix's, and Wine
// gives a new process the id of one that has ended. The process's folder is
// made at the first use and removed, with whatever is left in it, when the
// process ends; a TempFolder in it is removed with the object.
//
// Under the test runner (scripts/wine_test.sh) VARNIX_TEST_TEMP names a folder
// of that one run, which the runner removes after the program whatever way it
// ended: Wine keeps an open file, or a folder that was once watched, from
// being removed until the process is gone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#define VARNIX_TEST_PID _getpid
#else
#include <unistd.h>
#define VARNIX_TEST_PID getpid
#endif

// Removes a folder and everything in it, as far as it can, listing each folder
// once and following no link. Under Wine a folder whose change watch is still
// open stays listed after its removal, and std::filesystem::remove_all, which
// lists its parent again, then never returns.
inline void RemoveTempTree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const std::filesystem::path& entry : entries) {
    if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, ec)))
      RemoveTempTree(entry);
    else
      std::filesystem::remove(entry, ec);
  }
  std::filesystem::remove(folder, ec);
}

// This process's folder for test files, made at the first call.
inline const std::filesystem::path& ProcessTempFolder() {
  struct Owned {
    int owner = VARNIX_TEST_PID();
    std::filesystem::path path;
    Owned() {
      const char* run = std::getenv("VARNIX_TEST_TEMP");
      const std::filesystem::path parent =
          run && *run ? std::filesystem::path(run) : std::filesystem::temp_directory_path();
      std::random_device random;
      const uint64_t tag = (uint64_t(random()) << 32 | random()) ^
                           uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
      char name[48];
      std::snprintf(name, sizeof name, "varnix-%d-%016llx", owner, static_cast<unsigned long long>(tag));
      path = parent / name;
      std::filesystem::create_directories(path);
    }
    ~Owned() {
      // A child forked from this process (a death test) leaves it to its parent.
      if (VARNIX_TEST_PID() == owner) RemoveTempTree(path);
    }
  };
  static const Owned folder;
  return folder.path;
}

#undef VARNIX_TEST_PID

// A fresh folder in the process's folder, removed (as far as possible) with
// the object.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag) {
    static std::atomic<int> counter{0};
    path_ = ProcessTempFolder() / (tag + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { RemoveTempTree(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
