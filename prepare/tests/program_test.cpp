// Varnix.exe with the preparation wired in, run as a front end runs it:
// --prepare with standard output read from a pipe, then a normal start.
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>

#include "prepare/tests/build_fixture.h"

using namespace prepare_test;

namespace {

struct ProgramRun {
  DWORD exit_code = DWORD(-1);
  std::vector<std::string> lines;
  std::string output;
};

class ProgramInstall {
 public:
  explicit ProgramInstall(const std::string& standin) {
    std::filesystem::create_directories(folder_ / "assets");
    std::filesystem::copy_file(TestExecutableFolder().parent_path().parent_path() / "host" / "Varnix.exe", folder_ / "Varnix.exe");
    const std::vector<uint8_t> xbe = SampleXbe();
    WriteText(folder_ / "assets" / "default.xbe", std::string(xbe.begin(), xbe.end()));
    MakeCompilerFolder(folder_ / "compiler", "lld-link.library=" + SampleLibrary().string() + "\n" + standin);
    WriteText(folder_ / "compiler" / "config" / "varnix.toml",
              "[xbe]\npath = \"default.xbe\"\nentry = 69632\npartitions = 5\n");
  }
  const std::filesystem::path& folder() const { return folder_; }

  struct Child {
    HANDLE read_end = nullptr;
    HANDLE process = nullptr;
  };

  // Starts the program; Wait collects its standard output and exit code.
  Child Start(const std::wstring& arguments) {
    Child child;
    HANDLE& read_end_ = child.read_end;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE write_end = nullptr;
    CreatePipe(&read_end_, &write_end, &inheritable, 0);
    SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    std::wstring command = L"\"" + (folder_ / "Varnix.exe").wstring() + L"\" " + arguments;
    PROCESS_INFORMATION info = {};
    EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, folder_.c_str(), &startup,
                               &info));
    CloseHandle(write_end);
    CloseHandle(info.hThread);
    child.process = info.hProcess;
    return child;
  }

  ProgramRun Wait(Child child) {
    HANDLE read_end_ = child.read_end, process_ = child.process;
    ProgramRun run;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end_, buffer, sizeof buffer, &n, nullptr) && n > 0) run.output.append(buffer, n);
    CloseHandle(read_end_);
    if (WaitForSingleObject(process_, 120000) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 99);
      ADD_FAILURE() << "Varnix.exe did not end";
    }
    GetExitCodeProcess(process_, &run.exit_code);
    CloseHandle(process_);
    std::istringstream text(run.output);
    std::string line;
    while (std::getline(text, line)) run.lines.push_back(line);
    return run;
  }

  ProgramRun Execute(const std::wstring& arguments) { return Wait(Start(arguments)); }

 private:
  TempFolder temp_{"program"};
  std::filesystem::path folder_ = temp_.path() / "Iron Hollow";
};

TEST(Program, PrepareThenStartRunsTheSampleTitle) {
  ProgramInstall install("");
  const ProgramRun first = install.Execute(L"--prepare");
  EXPECT_EQ(first.exit_code, 0u) << first.output;
  ASSERT_FALSE(first.lines.empty());
  for (const std::string& line : first.lines) EXPECT_EQ(line.rfind("progress ", 0), 0u) << line;
  EXPECT_EQ(first.lines.front(), "progress 0.02 Translating the game's code");
  EXPECT_EQ(first.lines.back(), "progress 1 The game is ready");
  EXPECT_TRUE(std::filesystem::exists(install.folder() / "Varnix.dll"));
  EXPECT_TRUE(std::filesystem::exists(install.folder() / "Varnix_built.txt"));

  const ProgramRun second = install.Execute(L"--prepare");
  EXPECT_EQ(second.exit_code, 0u);
  EXPECT_EQ(second.output, "progress 1 Already built\n");

  // A normal start finds the library current, loads it and runs the game.
  const ProgramRun play = install.Execute(L"");
  EXPECT_EQ(play.exit_code, 0u);
  const std::string log = ReadText(install.folder() / "logs" / "varnix.log");
  EXPECT_EQ(log.find("error: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Game code: building"), std::string::npos) << log;
  EXPECT_NE(log.find("Exit (0)"), std::string::npos) << log;
}

TEST(Program, FailedBuildPrintsTheLogTailThenTheFailure) {
  ProgramInstall install("clang.fail=x86_xalt.4.cpp\n");
  const ProgramRun run = install.Execute(L"--prepare");
  EXPECT_EQ(run.exit_code, 1u);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "Preparing the game failed. Compiling Varnix\\x86_xalt.4.cpp failed.");
  EXPECT_NE(run.output.find("x86_xalt.4.cpp:1:1: error: unknown type name 'x86_bad'\n"), std::string::npos)
      << run.output;
  EXPECT_FALSE(std::filesystem::exists(install.folder() / "Varnix_built.txt"));
}

TEST(Program, PreconditionMessageIsTheOnlyLine) {
  ProgramInstall install("");
  std::filesystem::remove(install.folder() / "compiler" / "clang.exe");
  const ProgramRun run = install.Execute(L"--prepare");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.output,
            "The compiler folder is missing files. Extract the whole release again, then start the game.\n");
}

TEST(Program, MissingXbeIsNotReportedAsBuilt) {
  ProgramInstall install("");
  std::filesystem::remove(install.folder() / "assets" / "default.xbe");
  const ProgramRun run = install.Execute(L"--prepare");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.output, "Preparing the game failed. The game files hold no default.xbe.\n");
}

TEST(Program, SecondPreparationWaitsForTheFirst) {
  // Slow compiles keep the first build going while the second starts; the
  // second waits on the named mutex, then finds the library current.
  ProgramInstall install("clang.work_us_per_kb=300000\n");
  ProgramInstall::Child first = install.Start(L"--prepare");
  Sleep(1000);
  ProgramInstall::Child second = install.Start(L"--prepare");
  const ProgramRun second_run = install.Wait(second);
  const ProgramRun first_run = install.Wait(first);
  EXPECT_EQ(first_run.exit_code, 0u);
  EXPECT_EQ(first_run.lines.back(), "progress 1 The game is ready");
  EXPECT_EQ(second_run.exit_code, 0u);
  EXPECT_EQ(second_run.output, "progress 1 Already built\n");
}

}  // namespace
