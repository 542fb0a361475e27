// The build with the stand-in tools: what is decided, what is written, what
// each failure leaves behind and says.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "prepare/build.h"
#include "prepare/child_process.h"
#include "prepare/compile.h"
#include "prepare/preconditions.h"
#include "prepare/progress.h"
#include "host/tests/temp_folder.h"
#include "prepare/tests/build_fixture.h"
#include "tests/support/text_count.h"

using namespace prepare_test;

namespace {

bool Build(Install& install) {
  std::vector<ImageToBuild> build = install.Decide();
  EXPECT_EQ(build.size(), 1u);
  if (build.size() != 1) return false;
  EXPECT_EQ(CheckPreparationPreconditions(build), L"");
  return BuildGameCode(build);
}


TEST(Build, BuildsLinksAndStampsThenFindsNothingToBuild) {
  Install install("build-ok");
  ASSERT_TRUE(Build(install)) << std::string(PreparationProgress.text.begin(), PreparationProgress.text.end());
  EXPECT_TRUE(PreparationProgress.text.empty());
  EXPECT_EQ(PreparationProgress.phase.load(), PhaseLinking);
  EXPECT_EQ(PreparationProgress.total_files.load(), 4u);  // x86_func_mapping and three partitions
  EXPECT_EQ(PreparationProgress.done_files.load(), 4u);
  EXPECT_EQ(PreparationProgress.done_bytes.load(), PreparationProgress.total_bytes.load());

  EXPECT_TRUE(std::filesystem::exists(install.library()));
  const std::string stamp = ReadText(install.stamp_file());
  ASSERT_GE(stamp.size(), 2u);
  EXPECT_EQ(stamp.substr(stamp.size() - 2), "\r\n");
  EXPECT_EQ(stamp.find("\r\n"), stamp.size() - 2);
  for (const char* object : {"x86_func_mapping.obj", "x86_xalt.0.obj", "x86_xalt.1.obj", "x86_xalt.2.obj"})
    EXPECT_TRUE(std::filesystem::exists(install.work() / object)) << object;
  EXPECT_FALSE(std::filesystem::exists(install.work() / "x86_xalt.3.obj"));
  EXPECT_TRUE(std::filesystem::exists(install.work() / "default.xbe"));

  // The paths reached the tools whole, spaces and all.
  const std::string log = ReadText(install.compile_log());
  EXPECT_NE(log.find("arg: " + install.work().string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("arg: /out:" + install.library().string() + "\n"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "arg: -isystem\n"), 4u);

  EXPECT_TRUE(install.Decide().empty());
}

TEST(Build, RebuildCompilesOnlyWhatChanged) {
  Install install("build-again");
  ASSERT_TRUE(Build(install));
  // The executable was rebuilt: the stamp no longer fits, the image is built
  // again, but every object is still current.
  Touch(install.folder() / "Varnix.exe", 10);
  ResetProgress();
  ASSERT_TRUE(Build(install));
  EXPECT_EQ(PreparationProgress.total_files.load(), 0u);
  EXPECT_TRUE(install.Decide().empty());

  // A changed source compiles again; a newer file under include compiles all.
  Touch(install.work() / "x86_xalt.1.cpp", 20);
  std::filesystem::remove(install.stamp_file());
  ResetProgress();
  ASSERT_TRUE(Build(install));
  EXPECT_EQ(PreparationProgress.total_files.load(), 1u);
  Touch(install.compiler() / "include" / "x86.h", 30);
  std::filesystem::remove(install.stamp_file());
  ResetProgress();
  ASSERT_TRUE(Build(install));
  EXPECT_EQ(PreparationProgress.total_files.load(), 4u);
}

TEST(Build, StaleLibraryStates) {
  Install install("build-decide");
  EXPECT_EQ(install.Decide().size(), 1u);  // no library
  ASSERT_TRUE(Build(install));
  EXPECT_TRUE(install.Decide().empty());
  // A stamp written with CR LF, rewritten with LF alone, still reads back equal.
  std::string stamp = ReadText(install.stamp_file());
  WriteText(install.stamp_file(), stamp.substr(0, stamp.size() - 2) + "\n");
  EXPECT_TRUE(install.Decide().empty());
  WriteText(install.stamp_file(), stamp.substr(0, stamp.size() - 3) + "\r\n");
  EXPECT_EQ(install.Decide().size(), 1u);
  WriteText(install.stamp_file(), "");
  EXPECT_EQ(install.Decide().size(), 1u);
  // No stamp and a default.xbe of another release than the port's: build.
  std::filesystem::remove(install.stamp_file());
  Touch(install.library(), 100);
  EXPECT_EQ(install.Decide().size(), 1u);
  // No executable: the image is left out.
  std::filesystem::remove(install.folder() / "Varnix.exe");
  EXPECT_TRUE(install.Decide().empty());
  EXPECT_EQ(LastSkippedImages().size(), 1u);
}

TEST(Build, ConfigurationChosenByFileNameThenEntryPoint) {
  Install install("build-config");
  const std::filesystem::path config = install.compiler() / "config";
  std::filesystem::remove(config / "varnix.toml");
  WriteText(config / "a-other-build.toml", "[xbe]\npath = \"media\\\\default.xbe\"\nentry = 77\n");
  WriteText(config / "b-upper.toml", "[xbe]\npath = \"DEFAULT.XBE\"\nentry = 69632\n");
  WriteText(config / "c-this-build.toml", "[xbe]\npath = \"default.xbe\"\nentry = 69632.0\n");
  WriteText(config / "notes.txt", "not = = toml");
  std::filesystem::create_directories(config / "folder.toml");
  std::vector<ImageToBuild> build = install.Decide();
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(std::filesystem::path(build[0].image->config_path).filename(), "c-this-build.toml");
  // By file name alone (no XBE bytes): the first in listing order.
  EXPECT_EQ(std::filesystem::path(install.list[0].config_path).filename(), "c-this-build.toml");
  EXPECT_EQ(std::filesystem::path(ReadImageConfig("default.xbe", {})).filename(), "a-other-build.toml");
  EXPECT_EQ(ReadImageConfig("attract.xbe", {}), L"");
}

// A link inside the compiler folder to a folder outside: the removal takes
// the link and leaves what it points at. Made with CreateSymbolicLinkW where
// the host allows it, else (under Wine) as the host's own symbolic link.
bool MakeFolderLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2) &&
      GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
  char unix_link[4096], unix_target[4096];
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  const auto to_unix =
      reinterpret_cast<ToUnix>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return false;
  char* l = to_unix(link.c_str());
  char* t = to_unix(target.c_str());
  if (!l || !t) return false;
  std::snprintf(unix_link, sizeof unix_link, "%s", l);
  std::snprintf(unix_target, sizeof unix_target, "%s", t);
  HeapFree(GetProcessHeap(), 0, l);
  HeapFree(GetProcessHeap(), 0, t);
  std::wstring command = L"/bin/ln -s \"" + std::filesystem::path(unix_target).wstring() + L"\" \"" +
                         std::filesystem::path(unix_link).wstring() + L"\"";
  STARTUPINFOW startup = {sizeof startup};
  PROCESS_INFORMATION process = {};
  CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
  for (int i = 0; i < 500 && GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(CompilerFolder, RemovalTakesLinksNotWhatTheyPointAt) {
  // A fresh folder each run: Wine reuses process ids, and a link it could not
  // remove would otherwise meet the next run that got the same id.
  const TempFolder temp("links");
  const std::filesystem::path root = temp.path();
  std::filesystem::create_directories(root / "outside");
  std::ofstream(root / "outside" / "keep.txt") << "the player's file";
  std::filesystem::create_directories(root / "compiler" / "bin");
  std::ofstream(root / "compiler" / "bin" / "clang.exe") << "tool";
  std::ofstream(root / "compiler" / "readme.txt") << "text";
  SetFileAttributesW((root / "compiler" / "readme.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  if (!MakeFolderLink(root / "compiler" / "bin" / "outside", root / "outside")) GTEST_SKIP() << "no folder links here";
  std::string failure;
  const bool removed = RemoveFolderTree((root / "compiler").wstring(), failure);
  // The files beside the link are gone, and what the link points at stays.
  EXPECT_FALSE(std::filesystem::exists(root / "compiler" / "bin" / "clang.exe"));
  EXPECT_FALSE(std::filesystem::exists(root / "compiler" / "readme.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "outside" / "keep.txt"));
  // Windows removes the link itself; Wine cannot remove a host link and says so.
  EXPECT_EQ(removed, !std::filesystem::exists(root / "compiler")) << failure;
  EXPECT_EQ(removed, failure.empty()) << failure;
  std::string again;
  if (removed) {
    EXPECT_TRUE(RemoveFolderTree((root / "compiler").wstring(), again)) << "a folder already gone";
  }
  std::error_code ec;
  std::filesystem::remove(root / "compiler" / "bin" / "outside", ec);
}

TEST(Preconditions, ToolsFirstThenConfigurationThenFolders) {
  Install install("build-pre");
  std::vector<ImageToBuild> build = install.Decide();
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(CheckPreparationPreconditions(build), L"");
  EXPECT_TRUE(std::filesystem::is_directory(install.work()));
  const std::wstring compiler_message =
      L"The compiler folder is missing files. Extract the whole release again, then start the game.";
  build[0].image->config_path.clear();
  EXPECT_EQ(CheckPreparationPreconditions(build), compiler_message);
  std::filesystem::remove(install.compiler() / "lld-link.exe");
  EXPECT_EQ(CheckPreparationPreconditions(build), compiler_message);
}

TEST(Preconditions, CompileLogTail) {
  Install install("build-tail");
  EXPECT_EQ(ReadCompileLogTail(), L"");
  WriteText(install.compile_log(), std::string(1200, 'a'));
  EXPECT_EQ(ReadCompileLogTail().size(), 1200u);
  // Byte 3500 falls in the line "bc": the tail begins with the next line.
  std::string log = std::string(3498, 'a') + "\nbc\ntail line\n";
  log.resize(5000, 'z');
  WriteText(install.compile_log(), log);
  const std::wstring tail = ReadCompileLogTail();
  EXPECT_EQ(tail.substr(0, 10), L"tail line\n");
  EXPECT_EQ(tail.size(), 5000u - 3502u);
}

TEST(ChildProcess, MissingToolIsLoggedWithTheErrorCode) {
  Install install("build-child");
  ChildJob job;
  job.job = CreateBuildJobObject();
  EXPECT_EQ(StartProcessInJob(job, QuoteArgument(install.compiler() / "missing tool.exe") + L" x", install.folder()),
            nullptr);
  // Started inside the job: it cannot outlive the build.
  HANDLE process = StartProcessInJob(job, QuoteArgument(install.compiler() / "quarlex.exe"), install.folder());
  ASSERT_NE(process, nullptr);
  BOOL in_job = FALSE;
  IsProcessInJob(process, job.job, &in_job);
  EXPECT_TRUE(in_job);
  WaitForSingleObject(process, 30000);
  CloseHandle(process);
}

TEST(ChildProcess, PartitionCountFromTheConfiguration) {
  Install install("build-partitions", 12);
  std::vector<GameImageInfo> list = LoadImageList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(GetImagePartitionCount(list[0]), 12u);
  list[0].config_path.clear();
  EXPECT_EQ(GetImagePartitionCount(list[0]), 0u);
}

// `pattern` may hold one "*" standing for any text.
bool TextMatches(const std::wstring& text, const std::wstring& pattern) {
  const size_t star = pattern.find(L'*');
  if (star == std::wstring::npos) return text == pattern;
  const std::wstring head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return text.size() >= head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct FailureCase {
  const char* what;
  const char* standin;
  std::wstring text;
};

TEST(BuildFailures, TextsAndNothingHalfBuilt) {
  const FailureCase cases[] = {
      {"translator fails", "quarlex.mode=fail", L"Translating default.xbe failed."},
      {"translator lacks its runtime", "quarlex.mode=missing-runtime",
       L"quarlex.exe needs msvcp140.dll and vcruntime140.dll beside it in the compiler folder. Extract the whole "
       L"release again, then start the game."},
      // No source exists, and the four compiles run at once: whichever ends
      // first is the one named.
      {"translator writes nothing", "quarlex.mode=no-output", L"Compiling Varnix\\x86_*.cpp failed."},
      {"compile error", "clang.fail=x86_xalt.1.cpp", L"Compiling Varnix\\x86_xalt.1.cpp failed."},
      {"compiler crashes", "clang.crash=x86_xalt.2.cpp", L"Compiling Varnix\\x86_xalt.2.cpp failed."},
      {"linker fails half-way", "lld-link.fail=1",
       L"Linking Varnix.dll failed. If the game is already running, close it, then start it again."},
  };
  for (const FailureCase& c : cases) {
    Install install("build-fail", 3, c.standin);
    EXPECT_FALSE(Build(install)) << c.what;
    EXPECT_TRUE(TextMatches(PreparationProgress.text, c.text)) << c.what << ": " << Narrow(PreparationProgress.text);
    EXPECT_FALSE(std::filesystem::exists(install.stamp_file())) << c.what;
    EXPECT_FALSE(std::filesystem::exists(install.library())) << c.what;
    EXPECT_FALSE(ReadCompileLogTail().empty()) << c.what;
    EXPECT_EQ(install.Decide().size(), 1u) << c.what;
  }
}

TEST(BuildFailures, LockedLibraryCannotBeReplaced) {
  Install install("build-locked");
  ASSERT_TRUE(Build(install));
  const std::string before = ReadText(install.library());
  // A running game holds its library open.
  HANDLE held = CreateFileW(install.library().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::filesystem::remove(install.stamp_file());
  ResetProgress();
  EXPECT_FALSE(Build(install));
  CloseHandle(held);
  EXPECT_EQ(PreparationProgress.text,
            L"Linking Varnix.dll failed. If the game is already running, close it, then start it again.");
  EXPECT_EQ(ReadText(install.library()), before);  // the old library stays, untouched
  EXPECT_FALSE(std::filesystem::exists(install.stamp_file()));
}

TEST(BuildFailures, CompileFailureKeepsFinishedObjects) {
  Install install("build-keep", 3, "clang.fail=x86_func_mapping.cpp");
  // x86_func_mapping is the smallest source, so the partitions finish first
  // when they run one after the other.
  install.SetStandin("clang.fail=x86_func_mapping.cpp\nquarlex.source_bytes=512\n");
  WriteText(install.compiler() / "config" / "varnix.toml", "[xbe]\npath = \"default.xbe\"\npartitions = 3\n");
  std::vector<ImageToBuild> build = install.Decide();
  ASSERT_EQ(build.size(), 1u);
  ASSERT_EQ(CheckPreparationPreconditions(build), L"");
  EXPECT_FALSE(BuildGameCode(build));
  EXPECT_EQ(PreparationProgress.text, L"Compiling Varnix\\x86_func_mapping.cpp failed.");
  EXPECT_FALSE(std::filesystem::exists(install.work() / "x86_func_mapping.obj"));
}

TEST(BuildFailures, MissingTranslatorAtStart) {
  Install install("build-notool");
  std::vector<ImageToBuild> build = install.Decide();
  ASSERT_EQ(CheckPreparationPreconditions(build), L"");
  std::filesystem::remove(install.compiler() / "quarlex.exe");
  EXPECT_FALSE(BuildGameCode(build));
  EXPECT_EQ(PreparationProgress.text, L"quarlex.exe could not be started.");
}

TEST(BuildStop, StopDuringTranslationAndCompilation) {
  for (const char* standin : {"quarlex.mode=hang", "clang.hang=x86_xalt.0.cpp"}) {
    Install install("build-stop", 3, standin);
    std::vector<ImageToBuild> build = install.Decide();
    ASSERT_EQ(CheckPreparationPreconditions(build), L"");
    bool result = true;
    std::thread worker([&] { result = BuildGameCode(build); });
    // Stop once the tool is surely running.
    for (int i = 0; i < 400 && !std::filesystem::exists(install.compile_log()); ++i) Sleep(25);
    Sleep(500);
    PreparationProgress.cancel = true;
    worker.join();
    EXPECT_FALSE(result) << standin;
    EXPECT_TRUE(PreparationProgress.text.empty()) << standin;
    EXPECT_FALSE(std::filesystem::exists(install.stamp_file())) << standin;
  }
}

}  // namespace
