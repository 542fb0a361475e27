// The installed sample title run the way a player starts it: Varnix.exe with
// its game from the assets folder, from a game folder (--game) and from a
// disc image, each with a temporary data folder; judged by its log, its
// message boxes and its exit code.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/tests/message_boxes.h"
#include "host/tests/temp_folder.h"
#include "kernel/crypto.h"
#include "tests/sample/xbe_writer.h"
#include "tests/sample/xdvdfs_writer.h"
#include "tests/support/text_count.h"

namespace fs = std::filesystem;

namespace {

fs::path SampleFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // tests/kernel_boot/ of the build, beside sample/.
  return fs::path(std::wstring(path, n)).parent_path().parent_path().parent_path() / "sample";
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Sha1Hex(const std::vector<uint8_t>& bytes) {
  kernel::Sha1Context context;
  kernel::Sha1Init(&context);
  kernel::Sha1Update(&context, bytes.data(), bytes.size());
  uint8_t digest[kernel::Sha1DigestSize];
  kernel::Sha1Final(&context, digest);
  std::string hex;
  for (uint8_t byte : digest) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  return hex;
}


struct RunResult {
  DWORD exit_code = DWORD(-1);
  std::vector<SeenMessageBox> boxes;
  std::string log;
};

class SampleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(SampleFolder() / "assets" / "default.xbe"))
        << "the sample's default.xbe is written by the native build's xbewriter (VARNIX_HOST_TOOLS)";
    data_ = temp_ / "data";
    // The prepared library and its build stamp, in the data folder's build
    // folder where a start with --data looks for them.
    fs::create_directories(data_ / "build");
    for (const char* name : {"Varnix.dll", "Varnix_built.txt"})
      fs::copy_file(SampleFolder() / "build" / name, data_ / "build" / name);
  }

  // Runs the installed Varnix.exe with verbose logging; every box is answered
  // with Yes (or OK): the sample is not the release the port was made from,
  // so a start asks whether to start it anyway.
  RunResult Run(const std::wstring& arguments, const fs::path& install = SampleFolder()) {
    RunResult result;
    const fs::path program = install / "Varnix.exe";
    std::wstring command = L"\"" + program.wstring() + L"\" --data \"" + data_.wstring() + L"\" " + arguments;
    SetEnvironmentVariableW(L"XBE_VERBOSE", L"1");
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        install.c_str(), &startup, &process);
    SetEnvironmentVariableW(L"XBE_VERBOSE", nullptr);
    if (!started) {
      ADD_FAILURE() << "cannot start Varnix.exe: " << GetLastError();
      return result;
    }
    if (!WaitAnsweringMessageBoxes(process, IDYES, &result.boxes)) ADD_FAILURE() << "Varnix.exe did not end";
    GetExitCodeProcess(process.hProcess, &result.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.log = ReadText(data_ / "logs" / "varnix.log");
    return result;
  }

  // The whole title ran: threads, files, exports, the firmware return.
  static void ExpectRanThrough(const RunResult& run, const std::string& d_source, uint32_t d_names) {
    const std::string& log = run.log;
    EXPECT_EQ(run.exit_code, 0u) << log;
    // At most the release question: a build may know the sample's digest.
    EXPECT_LE(run.boxes.size(), 1u) << log;
    for (const SeenMessageBox& box : run.boxes)
      EXPECT_NE(box.text.find(L"is a different release of the game"), std::wstring::npos);
    EXPECT_EQ(Count(log, "] boot: title 56580001, entry 00011800, 5 sections\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] boot: library XAPILIB  1.0.5849\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] boot: kernel imports resolved, 0 missing\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] files: D: is " + d_source + ", hard disk under "), 1u) << log;
    EXPECT_EQ(Count(log, "] DbgPrint: sample: started on kernel 1.0.5838\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] DbgPrint: sample: threads met on kernel objects\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] DbgPrint: sample: D: holds " + std::to_string(d_names) + " names\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] DbgPrint: sample: D:\\default.xbe starts with XBEH\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] DbgPrint: sample: presented 3 frames\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] DbgPrint: sample: leaving at tick "), 1u) << log;
    EXPECT_EQ(Count(log, "] HalReturnToFirmware(1): the title asked to leave\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] Exit (0)\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "has no implementation"), 0u) << log;
    EXPECT_EQ(Count(log, "failed at step"), 0u) << log;
  }

  // The title reboots into itself with a launch page: a second instance starts
  // with --relaunched, reads launch.bin and display.bin back, and the first
  // ends with code 0. The relaunch test of each case below.
  RunResult RebootRun() {
    fs::create_directories(data_ / "hdd" / "E");
    std::ofstream(data_ / "hdd" / "E" / "relaunch.txt") << "once";
    const RunResult run = Run(L"");
    const std::string& log = run.log;
    EXPECT_EQ(run.exit_code, 0u) << log;
    EXPECT_EQ(Count(log, "] HalReturnToFirmware(2): the title asked to leave\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] relaunching into D:\\default.xbe\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] Relaunched: default.xbe\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] boot: launch data from the previous run, type 1\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] DbgPrint: sample: relaunched, launch data type 1 for D:\\default.xbe\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] DbgPrint: sample: started on kernel"), 2u) << log;
    EXPECT_EQ(Count(log, "] DbgPrint: sample: threads met on kernel objects\r\n"), 1u) << "the new run leaves early";
    EXPECT_EQ(Count(log, "] HalReturnToFirmware(1): the title asked to leave\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "] Exit (0)\r\n"), 1u) << "the old instance ends without the exit line";
    EXPECT_FALSE(fs::exists(data_ / "hdd" / "launch.bin")) << "used up by the new instance";
    return run;
  }

  const TempFolder scratch_{"sample-run"};
  const fs::path temp_ = scratch_.path();
  fs::path data_;
};

TEST_F(SampleRun, FromTheAssetsFolderKeepsItsSaveGameForTheNextRun) {
  // A kept display without launch data is no relaunch: thrown away unread.
  fs::create_directories(data_ / "hdd");
  std::ofstream(data_ / "hdd" / "display.bin", std::ios::binary) << "DPSP but never read";

  const RunResult first = Run(L"");
  ExpectRanThrough(first, (SampleFolder() / "assets").string(), 2);
  EXPECT_EQ(Count(first.log, "] DbgPrint: sample: save game written\r\n"), 1u) << first.log;
  EXPECT_EQ(Count(first.log, "boot: launch data"), 0u) << first.log;
  EXPECT_EQ(Count(first.log, "boot: display kept"), 0u) << first.log;
  // The file there now is the one the sample's own present loop kept.
  EXPECT_EQ(ReadText(data_ / "hdd" / "display.bin").find("never read"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_ / "hdd" / "E" / "saves" / "slot1.sav"));

  const RunResult second = Run(L"");
  ExpectRanThrough(second, (SampleFolder() / "assets").string(), 2);
  EXPECT_EQ(Count(second.log, "] DbgPrint: sample: save game loaded, 29 bytes: the sample title's save game\r\n"), 1u)
      << second.log;
}

TEST_F(SampleRun, ARebootStartsANewInstanceWithTheLaunchData) {
  const RunResult run = RebootRun();
  EXPECT_EQ(Count(run.log, "] d3d: PersistDisplay, 1228800 bytes\r\n"), 1u) << run.log;
  EXPECT_EQ(Count(run.log, "] boot: display kept from the previous run, 1228800 bytes\r\n"), 1u) << run.log;
}

// The same with the data folder named outside the ANSI code page: both
// files by their wide names.
TEST_F(SampleRun, ARebootKeepsItsLaunchDataAndPictureInAFolderOutsideTheCodePage) {
  const fs::path data = temp_ / L"\u0418\u0433\u0440\u044b" / "data";
  fs::create_directories(data.parent_path());
  fs::rename(data_, data);
  data_ = data;
  const RunResult run = RebootRun();
  EXPECT_EQ(Count(run.log, "] d3d: PersistDisplay, 1228800 bytes\r\n"), 1u) << run.log;
  EXPECT_EQ(Count(run.log, "] boot: display kept from the previous run, 1228800 bytes\r\n"), 1u) << run.log;
}

// display.bin cannot be written (a folder holds its name): the failure is
// logged, the log claims no kept display, and the reboot goes on without it.
TEST_F(SampleRun, AKeptDisplayThatCannotBeWrittenIsLoggedAsFailed) {
  fs::create_directories(data_ / "hdd" / "display.bin");
  const RunResult run = RebootRun();
  EXPECT_EQ(Count(run.log, "] error: relaunch: cannot write "), 1u) << run.log;
  EXPECT_EQ(Count(run.log, "\\hdd/display.bin\r\n"), 1u) << run.log;
  EXPECT_EQ(Count(run.log, "d3d: PersistDisplay"), 0u) << run.log;
  EXPECT_EQ(Count(run.log, "boot: display kept"), 0u) << run.log;
}

TEST_F(SampleRun, FromAGameFolder) {
  const fs::path game = temp_ / "game";
  fs::create_directories(game / "media");
  fs::copy_file(SampleFolder() / "assets" / "default.xbe", game / "default.xbe");
  std::ofstream(game / "media" / "intro.txt") << "media";
  const RunResult run = Run(L"--game \"" + game.wstring() + L"\"");
  ExpectRanThrough(run, game.string(), 2);
  EXPECT_EQ(Count(run.log, "] DbgPrint: sample: save game written\r\n"), 1u) << run.log;
}

TEST_F(SampleRun, FromFoldersNamedOutsideTheCodePage) {
  // The install, the data folder and the game each in a folder whose name
  // the ANSI code page cannot spell: Latin-1, Cyrillic, CJK.
  const fs::path install = temp_ / L"J\u00f6rg" / L"Spiele";
  fs::create_directories(install / "build");
  for (const fs::path name : {"Varnix.exe", "build/Varnix.dll", "build/Varnix_built.txt"})
    ASSERT_TRUE(CopyFileW((SampleFolder() / name).c_str(), (install / name).c_str(), TRUE));  // times kept
  const fs::path data = temp_ / L"\u0418\u0433\u0440\u044b";
  fs::rename(data_, data);
  data_ = data;
  const fs::path game = temp_ / L"\u30b2\u30fc\u30e0";
  fs::create_directories(game / "media");
  fs::copy_file(SampleFolder() / "assets" / "default.xbe", game / "default.xbe");
  std::ofstream(game / "media" / "intro.txt") << "media";

  const RunResult first = Run(L"--game \"" + game.wstring() + L"\"", install);
  ExpectRanThrough(first, game.string(), 2);  // the log line in UTF-8
  EXPECT_EQ(Count(first.log, "] DbgPrint: sample: save game written\r\n"), 1u) << first.log;
  EXPECT_TRUE(fs::exists(data_ / "hdd" / "E" / "saves" / "slot1.sav"));
  const RunResult second = Run(L"--game \"" + game.wstring() + L"\"", install);
  ExpectRanThrough(second, game.string(), 2);
  EXPECT_EQ(Count(second.log, "] DbgPrint: sample: save game loaded, 29 bytes: the sample title's save game\r\n"),
            1u)
      << second.log;
}

TEST_F(SampleRun, FromADiscImage) {
  sample::DiscNode root;
  root.directory = true;
  root.children.push_back({"default.xbe", false, ReadBytes(SampleFolder() / "assets" / "default.xbe"), {}});
  root.children.push_back({"media", true, {}, {{"intro.txt", false, {'m'}, {}}}});
  root.children.push_back({"sound", true, {}, {}});
  sample::DiscFile disc;
  std::string error;
  ASSERT_TRUE(sample::WriteDisc(root, disc, error)) << error;
  const fs::path image = temp_ / "discs" / "Varnix.iso";
  fs::create_directories(image.parent_path());
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(disc.bytes.data()), disc.bytes.size());

  const RunResult run = Run(L"--game \"" + image.wstring() + L"\"");
  ExpectRanThrough(run, image.string(), 3);
}

TEST_F(SampleRun, AnImageOfAnotherGameFailsToStartWithTheMessage) {
  sample::XbeDescription d;
  d.entry = 0x11000;  // not the library's entry point
  d.sections = {{".text", std::vector<uint8_t>(0x1000), 0x11000}};
  sample::XbeFile file;
  std::string error;
  ASSERT_TRUE(sample::WriteXbe(d, file, error)) << error;
  const fs::path game = temp_ / "other";
  fs::create_directories(game);
  std::ofstream(game / "default.xbe", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());

  // Prepared for this image: the stamp names its SHA-1 instead of the sample's.
  std::string stamp = ReadText(data_ / "build" / "Varnix_built.txt");
  stamp = stamp.substr(0, stamp.rfind(' ') + 1) + Sha1Hex(file.bytes) + "\n";
  std::ofstream(data_ / "build" / "Varnix_built.txt", std::ios::binary) << stamp;

  const RunResult run = Run(L"--game \"" + game.wstring() + L"\"");
  EXPECT_EQ(run.exit_code, 1u) << run.log;
  ASSERT_FALSE(run.boxes.empty()) << run.log;
  EXPECT_EQ(run.boxes.back().text, L"The game failed to start, see the log in the logs folder.");
  EXPECT_EQ(Count(run.log,
                  "error: boot: default.xbe entry 00011000 does not match the recompiled entry 00011800, "
                  "wrong executable\r\n"),
            1u)
      << run.log;
  EXPECT_EQ(Count(run.log, "Exit ("), 0u) << run.log;
}

}  // namespace
