// Varnix.exe with the preparation wired in, run as a front end runs it:
// --prepare with standard output read from a pipe, then a normal start.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/tests/message_boxes.h"
#include "kernel/xbe.h"
#include "prepare/preparation.h"
#include "prepare/tests/build_fixture.h"
#include "prepare/tests/fake_host.h"

using namespace prepare_test;

namespace {

struct ProgramRun {
  DWORD exit_code = DWORD(-1);
  std::vector<std::string> lines;
  std::string output;
  std::vector<SeenMessageBox> boxes;
};

// The installed sample title's default.xbe (tests/game's sample_title): the
// release this build knows, so the game search takes it without asking.
std::filesystem::path SampleTitleXbe() {
  // The test lies in <build>/prepare/tests, the installed sample in <build>/sample.
  return TestExecutableFolder().parent_path().parent_path() / "sample" / "assets" / "default.xbe";
}

// Standard output of a running child, read on a thread of its own so that
// the test can answer the child's message boxes meanwhile.
struct ChildOutput {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool ended = false;
};

class ProgramInstall {
 public:
  explicit ProgramInstall(const std::string& standin) {
    // A data folder from the environment would move the library and the
    // stamp out of the install folder this test looks in.
    SetEnvironmentVariableW(L"TOVRIGAN_DATA", nullptr);
    std::filesystem::create_directories(folder_ / "assets");
    std::filesystem::copy_file(TestExecutableFolder().parent_path().parent_path() / "host" / "Varnix.exe", folder_ / "Varnix.exe");
    const std::string xbe = ReadText(SampleTitleXbe());
    EXPECT_FALSE(xbe.empty()) << "the sample's default.xbe is written by the native build's xbewriter "
                                 "(VARNIX_HOST_TOOLS): "
                              << SampleTitleXbe().string();
    WriteText(folder_ / "assets" / "default.xbe", xbe);
    // The configuration names the sample's file and its entry point, as the
    // translator's configuration for a release does; the preparation picks
    // it by both.
    kernel::XbeImage parsed;
    std::string error;
    EXPECT_TRUE(kernel::ParseXbe(parsed, std::vector<uint8_t>(xbe.begin(), xbe.end()), error)) << error;
    MakeCompilerFolder(folder_ / "compiler", "lld-link.library=" + SampleLibrary().string() + "\n" + standin);
    WriteText(folder_ / "compiler" / "config" / "varnix.toml",
              "[xbe]\npath = \"default.xbe\"\nentry = " + std::to_string(parsed.entry) + "\npartitions = 5\n");
  }
  const std::filesystem::path& folder() const { return folder_; }

  struct Child {
    PROCESS_INFORMATION process = {};
    std::shared_ptr<ChildOutput> output = std::make_shared<ChildOutput>();
    std::thread reader;
  };

  // Starts the program; Wait collects its standard output and exit code.
  Child Start(const std::wstring& arguments) {
    Child child;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    CreatePipe(&read_end, &write_end, &inheritable, 0);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    std::wstring command = L"\"" + (folder_ / "Varnix.exe").wstring() + L"\" " + arguments;
    EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, folder_.c_str(), &startup,
                               &child.process));
    CloseHandle(write_end);
    child.reader = std::thread([read_end, output = child.output] {
      char buffer[4096];
      DWORD n = 0;
      while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        std::lock_guard<std::mutex> lock(output->mutex);
        output->text.append(buffer, n);
        output->changed.notify_all();
      }
      CloseHandle(read_end);
      std::lock_guard<std::mutex> lock(output->mutex);
      output->ended = true;
      output->changed.notify_all();
    });
    return child;
  }

  // Waits until the child has printed a whole line or closed its output;
  // false when the deadline, far above what a busy machine needs, passed
  // without either.
  static bool WaitForFirstLine(Child& child) {
    std::unique_lock<std::mutex> lock(child.output->mutex);
    return child.output->changed.wait_for(lock, std::chrono::minutes(4), [&] {
      return child.output->ended || child.output->text.find('\n') != std::string::npos;
    });
  }

  // Answers every message box while waiting: a modal box would otherwise
  // hold the child (and this test) forever. None is expected in these runs,
  // so each one seen is reported; No declines the one question a start asks
  // (starting another release) and closes any other box.
  ProgramRun Wait(Child child) {
    ProgramRun run;
    if (!WaitAnsweringMessageBoxes(child.process, IDNO, &run.boxes)) ADD_FAILURE() << "Varnix.exe did not end";
    GetExitCodeProcess(child.process.hProcess, &run.exit_code);
    CloseHandle(child.process.hThread);
    CloseHandle(child.process.hProcess);
    child.reader.join();
    run.output = child.output->text;
    for (const SeenMessageBox& box : run.boxes)
      ADD_FAILURE() << "message box: " << Narrow(box.text);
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

  // A normal start finds the library current, loads it and runs the game
  // until the title returns to the firmware. Verbose logging shows the boot
  // and that return.
  SetEnvironmentVariableW(L"XBE_VERBOSE", L"1");
  const ProgramRun play = install.Execute(L"");
  SetEnvironmentVariableW(L"XBE_VERBOSE", nullptr);
  EXPECT_EQ(play.exit_code, 0u);
  const std::string log = ReadText(install.folder() / "logs" / "varnix.log");
  EXPECT_EQ(log.find("Game code: building"), std::string::npos) << log;
  EXPECT_NE(log.find("] boot: title 56580001, entry 00011800, 5 sections\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] DbgPrint: sample: started on kernel "), std::string::npos) << log;
  const size_t leaving = log.find("] HalReturnToFirmware(1): the title asked to leave\r\n");
  ASSERT_NE(leaving, std::string::npos) << log;
  // The registers at the return are logged as errors on purpose; before it
  // nothing may have gone wrong.
  EXPECT_EQ(log.rfind("error: ", leaving), std::string::npos) << log;
  EXPECT_NE(log.find("] Exit (0)\r\n", leaving), std::string::npos) << log;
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
  // The program looks for the game before it prepares anything: a folder
  // without default.xbe is not the game, and nothing is built or stamped.
  ProgramInstall install("");
  std::filesystem::remove(install.folder() / "assets" / "default.xbe");
  const ProgramRun run = install.Execute(L"--prepare");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.output,
            "wrong-input game This is not the game: no default.xbe was found in it. Pick the game's disc image "
            "(.iso) or its extracted folder.\n");
  EXPECT_FALSE(std::filesystem::exists(install.folder() / "Varnix.dll"));
  EXPECT_FALSE(std::filesystem::exists(install.folder() / "Varnix_built.txt"));
}

TEST(Program, PreparationWithoutTheXbeSaysItIsMissing) {
  // The preparation's own guard, which the program's game search keeps from
  // being reached: run in this process with the test's host services.
  Install install("program-missing-xbe");
  GameLocation game = install.Game();
  game.xbe_bytes.clear();
  fake_host::ConsoleLines().clear();
  EXPECT_FALSE(PrepareGameCodeConsole(game));
  EXPECT_EQ(fake_host::ConsoleLines(),
            std::vector<std::wstring>{L"Preparing the game failed. The game files hold no default.xbe."});
  EXPECT_FALSE(std::filesystem::exists(install.library()));
  EXPECT_FALSE(std::filesystem::exists(install.stamp_file()));
}

TEST(Program, SecondPreparationWaitsForTheFirst) {
  // Slow compiles keep the first build going while the second starts; the
  // second waits on the named mutex, then finds the library current.
  ProgramInstall install("clang.work_us_per_kb=300000\n");
  // The first prints its first line only once it holds the mutex.
  ProgramInstall::Child first = install.Start(L"--prepare");
  EXPECT_TRUE(ProgramInstall::WaitForFirstLine(first)) << "the first preparation printed nothing";
  ProgramInstall::Child second = install.Start(L"--prepare");
  const ProgramRun second_run = install.Wait(std::move(second));
  const ProgramRun first_run = install.Wait(std::move(first));
  EXPECT_EQ(first_run.exit_code, 0u);
  ASSERT_FALSE(first_run.lines.empty());
  EXPECT_EQ(first_run.lines.back(), "progress 1 The game is ready");
  EXPECT_EQ(second_run.exit_code, 0u);
  EXPECT_EQ(second_run.output, "progress 1 Already built\n");
}

}  // namespace
