// Varnix.exe's start-up as a player's or a launcher's start runs it: a copy
// of the executable in a temporary folder, a temporary data folder, checked
// by its exit code and its log.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/command_line.h"
#include "host/tests/message_boxes.h"
#include "host/tests/temp_folder.h"
#include "kernel/crypto.h"
#include "prepare/decisions.h"
#include "tests/support/sample_files.h"

namespace {

// The log's error lines, less the register dump the firmware return writes
// at error level on every orderly end of the game (its lines are indented).
size_t CountErrors(const std::string& log) { return Count(log, "error: ") - Count(log, "error:   "); }

// Puts the sample's default.xbe into a game folder.
void PutGame(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(SampleFolder() / "assets" / "default.xbe", folder / "default.xbe",
                             std::filesystem::copy_options::overwrite_existing);
}

// Size and last-write time of a file as the preparation reads them (from an
// open handle, in 100 ns units since 1601).
bool QueryFile(const std::filesystem::path& path, uint64_t& size, uint64_t& time) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!ok) return false;
  size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  time = (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  return true;
}

// A player's folder: the sample's executable and its game in assets\.
class Install {
 public:
  explicit Install(const std::filesystem::path& folder) : folder_(folder) {}
  const std::filesystem::path& folder() const { return folder_; }

  void Put() {
    PutGame(folder_ / "assets");
    std::filesystem::copy_file(SampleFolder() / "Varnix.exe", folder_ / "Varnix.exe",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Puts the sample's prepared library into the folder where the preparation
  // looks for it, with the stamp the preparation would have written for this
  // copy of the executable (a copy has its own write time, so the installed
  // sample's stamp does not fit it); otherwise every start would build.
  void PutPreparedLibrary(const std::filesystem::path& build_folder) const {
    std::filesystem::create_directories(build_folder);
    std::filesystem::copy_file(SampleFolder() / "build" / "Varnix.dll", build_folder / "Varnix.dll",
                               std::filesystem::copy_options::overwrite_existing);
    uint64_t size = 0, time = 0;
    ASSERT_TRUE(QueryFile(folder_ / "Varnix.exe", size, time));
    const std::string xbe = ReadFile(folder_ / "assets" / "default.xbe");
    std::ofstream(build_folder / "Varnix_built.txt", std::ios::binary)
        << FormatBuildStamp(size, time, kernel::Sha1Hex(xbe.data(), xbe.size())) << "\n";
  }

  // Runs the program with the arguments; returns its exit code.
  DWORD Run(const std::wstring& arguments, std::vector<SeenMessageBox>* boxes = nullptr) const {
    const std::wstring program = (folder_ / "Varnix.exe").wstring();
    std::wstring command = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
      ADD_FAILURE() << "cannot start Varnix.exe: " << GetLastError();
      return DWORD(-1);
    }
    // The sample may not be the release this build knows: a start then asks
    // whether to start it anyway, and Yes goes on. A generous bound only
    // against a hang; the start-up and the sample's run take about a second.
    if (!WaitAnsweringMessageBoxes(process, IDYES, boxes)) ADD_FAILURE() << "Varnix.exe did not end";
    DWORD code = DWORD(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
  }

 private:
  std::filesystem::path folder_;
};

std::wstring Quoted(const std::filesystem::path& path) { return L"\"" + path.wstring() + L"\""; }

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(SampleFolder() / "assets" / "default.xbe"))
        << "the sample's default.xbe is written by the native build's xbewriter (VARNIX_HOST_TOOLS)";
    install_.Put();
    // A start with a data folder looks for the library in its build folder.
    install_.PutPreparedLibrary(data_ / "build");
  }

  TempFolder temp_{"startup"};
  Install install_{temp_.path() / "install"};
  std::filesystem::path data_ = temp_.path() / "data";
};

TEST_F(Startup, RunsToAnOrderlyEndAndLogsInTheDataFolder) {
  ASSERT_EQ(install_.Run(L"--data " + Quoted(data_)), 0u);
  const std::string log = ReadFile(data_ / "logs" / "varnix.log");
  EXPECT_NE(log.find("] Varnix: Iron Hollow (default.xbe), "), std::string::npos) << log;
  EXPECT_NE(log.find("] Settings:\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Exit (0)\r\n"), std::string::npos) << log;
  EXPECT_EQ(CountErrors(log), 0u) << log;
  EXPECT_EQ(log.find("Relaunched"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(data_ / "settings.toml"));  // nothing changed a setting
  EXPECT_FALSE(std::filesystem::exists(install_.folder() / "logs"));
}

TEST_F(Startup, RotatesOnEachStartAndAppendsWhenRelaunched) {
  for (int run = 0; run < 3; ++run) ASSERT_EQ(install_.Run(L"--data=" + Quoted(data_)), 0u);
  const std::filesystem::path logs = data_ / "logs";
  EXPECT_TRUE(std::filesystem::exists(logs / "varnix.2.log"));
  EXPECT_FALSE(std::filesystem::exists(logs / "varnix.3.log"));
  const std::string previous = ReadFile(logs / "varnix.1.log");

  // A path holding the word is not a relaunch; the whole argument is.
  ASSERT_EQ(install_.Run(L"--data " + Quoted(data_) + L" --relaunched --window 10,20,650,500"), 0u);
  const std::string log = ReadFile(logs / "varnix.log");
  EXPECT_EQ(Count(log, "Exit (0)"), 2u) << log;
  EXPECT_NE(log.find("] Relaunched: default.xbe\r\n"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "] Varnix: Iron Hollow (default.xbe), "), 1u) << log;  // no second header
  EXPECT_EQ(ReadFile(logs / "varnix.1.log"), previous);
}

TEST_F(Startup, InstanceNumberComesFromItsOwnArgumentOnly) {
  PutGame(temp_.path());  // the folder of the --game file below
  ASSERT_EQ(install_.Run(L"--data " + Quoted(data_) + L" --game " + Quoted(temp_.path() / "x--instance5 --relaunched")),
            0u);
  EXPECT_TRUE(std::filesystem::exists(data_ / "logs" / "varnix.log"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "logs" / "varnix-5.log"));
  EXPECT_EQ(ReadFile(data_ / "logs" / "varnix.log").find("Relaunched"), std::string::npos);

  ASSERT_EQ(install_.Run(L"--data " + Quoted(data_) + L" --instance 2"), 0u);
  EXPECT_NE(ReadFile(data_ / "logs" / "varnix-2.log").find("Exit (0)"), std::string::npos);
  ASSERT_EQ(install_.Run(L"--data " + Quoted(data_) + L" --instance 1"), 0u);
  EXPECT_TRUE(std::filesystem::exists(data_ / "logs" / "varnix.1.log"));  // instance 1 shares instance 0's log
}

// A second process on a data folder whose log and hard disk are in use is
// refused with one message before it touches the log; instance 1 shares
// instance 0's pair, instance 2 has its own, and another folder is free.
TEST_F(Startup, OneProcessPerDataFolderAndLogAndHardDiskPair) {
  std::filesystem::create_directories(data_ / "logs");
  std::ofstream(data_ / "logs" / "varnix.log", std::ios::binary) << "the running copy's log\r\n";
  wchar_t full[MAX_PATH];
  GetFullPathNameW(data_.c_str(), MAX_PATH, full, nullptr);
  // The running copy's claim, held here; the folder spelled in other case.
  std::wstring upper = full;
  for (wchar_t& c : upper) c = wchar_t(towupper(c));
  HANDLE claim = CreateMutexW(nullptr, FALSE, DataFolderClaimName(L"Varnix", upper + L"\\", 0).c_str());
  ASSERT_TRUE(claim);
  for (const wchar_t* instance : {L"", L" --instance 1"}) {
    SCOPED_TRACE(testing::Message() << "instance option '" << std::filesystem::path(instance).string() << "'");
    std::vector<SeenMessageBox> boxes;
    EXPECT_EQ(install_.Run(L"--data " + Quoted(data_) + instance, &boxes), 1u);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find(L"Another copy of the game is running with the data folder"), std::wstring::npos);
    EXPECT_EQ(ReadFile(data_ / "logs" / "varnix.log"), "the running copy's log\r\n");
    EXPECT_FALSE(std::filesystem::exists(data_ / "logs" / "varnix.1.log"));
  }
  ASSERT_EQ(install_.Run(L"--data " + Quoted(data_) + L" --instance 2"), 0u);
  EXPECT_NE(ReadFile(data_ / "logs" / "varnix-2.log").find("Exit (0)"), std::string::npos);
  // A relaunch starts beside the instance it replaces.
  ASSERT_EQ(install_.Run(L"--data " + Quoted(data_) + L" --relaunched"), 0u);
  CloseHandle(claim);
  ASSERT_EQ(install_.Run(L"--data " + Quoted(data_)), 0u);
  EXPECT_NE(ReadFile(data_ / "logs" / "varnix.log").find("Exit (0)"), std::string::npos);
}

TEST_F(Startup, DataFolderFromTheEnvironment) {
  SetEnvironmentVariableW(L"TOVRIGAN_DATA", data_.c_str());
  const DWORD code = install_.Run(L"--data=");
  SetEnvironmentVariableW(L"TOVRIGAN_DATA", nullptr);
  ASSERT_EQ(code, 0u);
  EXPECT_NE(ReadFile(data_ / "logs" / "varnix.log").find("Exit (0)"), std::string::npos);
}

TEST_F(Startup, DamagedSettingsGetOneLineAndStayUntouched) {
  std::filesystem::create_directories(data_);
  const std::string damaged = "display_mode = \"windowed\nfps_cap = 3";
  std::ofstream(data_ / "settings.toml", std::ios::binary) << damaged;
  ASSERT_EQ(install_.Run(L"--data " + Quoted(data_)), 0u);
  const std::string log = ReadFile(data_ / "logs" / "varnix.log");
  EXPECT_EQ(CountErrors(log), 1u) << log;
  EXPECT_NE(log.find("error: settings: "), std::string::npos) << log;
  EXPECT_NE(log.find("Exit (0)"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(data_ / "settings.toml"), damaged);
}

TEST_F(Startup, UncreatableDataFolderFallsBackToTheExecutableFolder) {
  // Without a data folder the library is looked for beside the executable.
  install_.PutPreparedLibrary(install_.folder());
  const std::filesystem::path file = temp_.path() / "a-file";
  std::ofstream(file) << "not a folder";
  ASSERT_EQ(install_.Run(L"--data " + Quoted(file / "data")), 0u);
  const std::string log = ReadFile(install_.folder() / "logs" / "varnix.log");
  EXPECT_EQ(Count(log, "error: data folder: cannot create "), 1u) << log;
  EXPECT_NE(log.find("Exit (0)"), std::string::npos) << log;
}


}  // namespace
