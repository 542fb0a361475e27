// The game search as the running program shows it: a copy of Varnix.exe in a
// temporary folder, its message boxes read and answered like a player would,
// its --prepare lines read from standard output like a front end would.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>

#include "host/game_location.h"
#include "host/tests/message_boxes.h"
#include "host/tests/temp_folder.h"
#include "tests/sample/xbe_writer.h"
#include "tests/sample/xdvdfs_writer.h"
#include "title/title_descriptor.h"

namespace {

namespace fs = std::filesystem;

fs::path BuiltExecutable() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  // The test lies in host/tests, the program in host.
  return fs::path(std::wstring(path, n)).parent_path().parent_path() / "Varnix.exe";
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A default.xbe of a release this build does not know.
std::vector<uint8_t> OtherXbe() {
  sample::XbeDescription description;
  description.entry = 0x11000;
  description.sections.push_back({".text", {0xC3}, 0x11000});
  sample::XbeFile file;
  std::string error;
  EXPECT_TRUE(sample::WriteXbe(description, file, error)) << error;
  return file.bytes;
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> OtherDisc() {
  sample::DiscNode root{"", true};
  root.children.push_back({"default.xbe", false, OtherXbe()});
  sample::DiscFile file;
  std::string error;
  EXPECT_TRUE(sample::WriteDisc(root, file, error)) << error;
  return file.bytes;
}

struct ProgramRun {
  DWORD exit_code = DWORD(-1);
  std::string output;  // standard output
  std::vector<SeenMessageBox> boxes;
};

class GameLocationProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    fs::copy_file(BuiltExecutable(), install_ / "Varnix.exe", fs::copy_options::overwrite_existing);
  }

  // Runs the copy with the arguments, answering every box with `button`.
  ProgramRun Start(const std::wstring& arguments, int button) {
    ProgramRun run;
    const fs::path out_path = temp_.path() / "stdout.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    const std::wstring program = (install_ / program_).wstring();
    std::wstring command = L"\"" + program + L"\" --data \"" + data_.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
      ADD_FAILURE() << "cannot start Varnix.exe: " << GetLastError();
      CloseHandle(out);
      return run;
    }
    CloseHandle(out);
    if (!WaitAnsweringMessageBoxes(process, button, &run.boxes)) ADD_FAILURE() << "Varnix.exe did not end";
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    run.output = ReadText(out_path);
    return run;
  }

  std::string Log() const { return ReadText(data_ / "logs" / "varnix.log"); }

  TempFolder temp_{"game-location"};
  // Six folders deep, so that the assets search stays inside the temporary tree.
  fs::path install_ = temp_.path() / "1" / "2" / "3" / "4" / "5" / "install";
  fs::path data_ = temp_.path() / "data";
  std::wstring program_ = L"Varnix.exe";
};

std::wstring Quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

TEST_F(GameLocationProgram, PrepareWritesTheWrongInputLineAndShowsNoBox) {
  const fs::path game = temp_.path() / "My Game";
  const fs::path empty = temp_.path() / "empty";
  WriteBytes(game / "default.xbe", OtherXbe());
  fs::create_directories(empty);
  const std::string not_the_game =
      "wrong-input game This is not the game: no default.xbe was found in it. Pick the game's disc image (.iso) or "
      "its extracted folder.\n";
  struct Case {
    const char* name;
    std::wstring arguments;
    std::string line;
  } cases[] = {
      {"--game folder", L"--prepare --game " + Quoted(game),
       "wrong-input game My Game is a different release of the game than this port was made from.\n"},
      {"--game=folder", L"--game=" + Quoted(empty) + L" --prepare", not_the_game},
      {"nothing in reach", L"--prepare", not_the_game},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Start(c.arguments, IDYES);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.output, c.line);
    EXPECT_TRUE(run.boxes.empty());
  }
}

TEST_F(GameLocationProgram, AsksAboutAnotherRelease) {
  WriteBytes(install_ / "assets" / "game.iso", OtherDisc());
  const std::wstring question =
      L"game.iso is a different release of the game than this build was made from, and will most likely crash."
      L"\n\nStart it anyway?";
  for (const int button : {IDNO, IDYES}) {
    SCOPED_TRACE(button == IDYES ? "Yes" : "No");
    const ProgramRun run = Start(L"", button);
    ASSERT_GE(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].caption, CurrentTitle.message_caption);
    EXPECT_EQ(run.boxes[0].text, question);
    EXPECT_TRUE(run.output.empty());
    const std::string log = Log();
    const std::string line = "] Game: default.xbe in " + (install_ / "assets" / "game.iso").string() + ", sha1 " +
                             ComputeSha1Hex(OtherXbe()) + ", another release\r\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    if (button == IDNO) {
      // No ends the start-up right there.
      EXPECT_EQ(run.exit_code, 1u);
      EXPECT_EQ(run.boxes.size(), 1u);
    } else {
      // Yes goes on to the preparation and beyond: a later box of theirs, or
      // a clean end, but not the end at the search.
      EXPECT_TRUE(run.boxes.size() > 1 || run.exit_code == 0) << log;
    }
  }
}

// The windowed start checks its library as --prepare does: a copy of the
// executable under another name has no game code of its own, and the box
// and the log say why in one line instead of loading an unchecked library.
TEST_F(GameLocationProgram, WindowedStartNamesWhyItHasNoGameCode) {
  fs::rename(install_ / "Varnix.exe", install_ / "Renamed.exe");
  program_ = L"Renamed.exe";
  WriteBytes(install_ / "assets" / "game.iso", OtherDisc());
  const ProgramRun run = Start(L"", IDYES);  // Yes to the release question
  EXPECT_EQ(run.exit_code, 1u);
  ASSERT_FALSE(run.boxes.empty());
  EXPECT_EQ(run.boxes.back().text, L"Preparing the game failed. The game's folder holds no Varnix.exe.");
  const std::string log = Log();
  EXPECT_NE(log.find("] error: Game code: Preparing the game failed. The game's folder holds no Varnix.exe.\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("boot:"), std::string::npos) << log;
}

TEST_F(GameLocationProgram, NoGameShowsTheMissingGameBox) {
  const ProgramRun run = Start(L"--game " + Quoted(temp_.path() / "nowhere"), IDOK);
  EXPECT_EQ(run.exit_code, 1u);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].caption, CurrentTitle.message_caption);
  EXPECT_EQ(run.boxes[0].text, CurrentTitle.missing_game_text);
}

}  // namespace
