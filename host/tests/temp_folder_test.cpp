// The folders of a test program's files: one folder per process, a folder per
// use inside it, and a removal that ends whatever is left in them.
#include "host/tests/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

TEST(TempFolder, LiesInTheProcessFolderAndGoesWithTheObject) {
  const std::string name = ProcessTempFolder().filename().string();
#ifdef _WIN32
  const std::string pid = std::to_string(GetCurrentProcessId());
#else
  const std::string pid = std::to_string(getpid());
#endif
  EXPECT_EQ(name.rfind("varnix-" + pid + "-", 0), 0u) << name;
  EXPECT_GT(name.size(), ("varnix-" + pid + "-").size()) << "a random part follows the process id";
  fs::path gone;
  {
    const TempFolder a("case"), b("case");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), ProcessTempFolder());
    fs::create_directories(a.path() / "sub" / "deeper");
    std::ofstream(a.path() / "sub" / "deeper" / "file.bin") << "x";
    gone = a.path();
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(ProcessTempFolder()));
}

// A link in the folder goes with it; what it leads to stays.
TEST(TempFolder, RemovalFollowsNoLink) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine no program can make a link";
#endif
  const TempFolder outside("outside");
  fs::create_directories(outside.path() / "folder");
  std::ofstream(outside.path() / "folder" / "kept.txt") << "x";
  std::ofstream(outside.path() / "kept.txt") << "x";
  fs::path gone;
  {
    const TempFolder folder("links");
    gone = folder.path();
    fs::create_directory_symlink(outside.path() / "folder", folder.path() / "to-folder");
    fs::create_symlink(outside.path() / "kept.txt", folder.path() / "to-file");
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(outside.path() / "folder" / "kept.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "kept.txt"));
}

#ifdef _WIN32
// Under Wine a folder under an open change watch (a texture pack's) stays
// listed after its removal: std::filesystem::remove_all listed it again for
// ever. The removal runs on a thread of its own so that one that never ends
// fails here; closing the watch afterwards lets it end.
TEST(TempFolder, RemovalEndsWhileAFolderInItIsWatched) {
  auto folder = std::make_unique<TempFolder>("watched");
  const fs::path top = folder->path(), watched = top / "textures" / "replacement";
  fs::create_directories(watched / "sub");
  std::ofstream(watched / "0000000000000a01.png") << "x";
  const HANDLE watch = FindFirstChangeNotificationW(
      watched.c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  ASSERT_NE(watch, INVALID_HANDLE_VALUE);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([ended, owned = folder.release()] {
    delete owned;
    ended->store(true);
  }).detach();
  const auto ends_within = [&ended](std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ended->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended->load();
  };
  const bool in_time = ends_within(std::chrono::seconds(30));
  FindCloseChangeNotification(watch);
  EXPECT_TRUE(in_time) << "the removal did not end within 30 s";
  ASSERT_TRUE(ends_within(std::chrono::seconds(30))) << "nor once the watch was closed";
  EXPECT_FALSE(fs::exists(watched / "0000000000000a01.png"));
  RemoveTempTree(top);  // what the watch kept, once it is closed
  EXPECT_FALSE(fs::exists(top));
}
#endif

}  // namespace
