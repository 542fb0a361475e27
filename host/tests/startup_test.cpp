// Varnix.exe's start-up as a player's or a launcher's start runs it: a copy
// of the executable in a temporary folder, a temporary data folder, checked
// by its exit code and its log.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>

#include "host/tests/message_boxes.h"
#include "host/tests/temp_folder.h"

namespace {

std::filesystem::path BuiltExecutable() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  // The test lies in host/tests, the program in host.
  return std::filesystem::path(std::wstring(path, n)).parent_path().parent_path() / "Varnix.exe";
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stands for the game's default.xbe: no release this build knows, so every
// start asks whether to start it anyway, and Run answers Yes.
void PutGame(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "default.xbe", std::ios::binary) << "a default.xbe of another release";
}

// A player's folder: the executable and an assets folder with a game.
class Install {
 public:
  explicit Install(const std::filesystem::path& folder) : folder_(folder) {
    PutGame(folder_ / "assets");
    std::filesystem::copy_file(BuiltExecutable(), folder_ / "Varnix.exe",
                               std::filesystem::copy_options::overwrite_existing);
  }
  const std::filesystem::path& folder() const { return folder_; }

  // Runs the program with the arguments; returns its exit code.
  DWORD Run(const std::wstring& arguments) const {
    const std::wstring program = (folder_ / "Varnix.exe").wstring();
    std::wstring command = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
      ADD_FAILURE() << "cannot start Varnix.exe: " << GetLastError();
      return DWORD(-1);
    }
    // A generous bound only against a hang; the start-up takes well under a second.
    if (!WaitAnsweringMessageBoxes(process, IDYES, nullptr)) ADD_FAILURE() << "Varnix.exe did not end";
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
  EXPECT_EQ(log.find("error: "), std::string::npos) << log;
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
  EXPECT_EQ(Count(log, "error: "), 1u) << log;
  EXPECT_NE(log.find("error: settings: "), std::string::npos) << log;
  EXPECT_NE(log.find("Exit (0)"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(data_ / "settings.toml"), damaged);
}

TEST_F(Startup, UncreatableDataFolderFallsBackToTheExecutableFolder) {
  const std::filesystem::path file = temp_.path() / "a-file";
  std::ofstream(file) << "not a folder";
  ASSERT_EQ(install_.Run(L"--data " + Quoted(file / "data")), 0u);
  const std::string log = ReadFile(install_.folder() / "logs" / "varnix.log");
  EXPECT_EQ(Count(log, "error: data folder: cannot create "), 1u) << log;
  EXPECT_NE(log.find("Exit (0)"), std::string::npos) << log;
}


}  // namespace
