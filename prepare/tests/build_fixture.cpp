/*
 * Lays out a temporary install on disk and points the fake host at it, so that the build code can
 * run inside the test process. The Install constructor writes folders, tools and configuration
 * first, then sets the host folders and clears the progress record. Decide afterwards matches the
 * image list against a generated XBE. Host folders and progress are shared by the whole process,
 * so two Install objects alive together would disturb each other.
 */
#include "prepare/tests/build_fixture.h"

#include <windows.h>

#include <fstream>
#include <iterator>

#include "prepare/progress.h"
#include "prepare/tests/fake_host.h"
#include "tests/sample/xbe_writer.h"

namespace prepare_test {

std::filesystem::path TestExecutableFolder() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  return std::filesystem::path(std::wstring(path, n)).parent_path();
}

std::filesystem::path StandinTool() { return TestExecutableFolder() / "tools" / "prepare_standin_tool.exe"; }

std::filesystem::path SampleLibrary() {
  // The test lies in <build>/prepare/tests, the sample library in <build>/tests/game.
  return TestExecutableFolder().parent_path().parent_path() / "tests" / "game" / "Varnix.dll";
}

std::vector<uint8_t> SampleXbe(uint32_t entry) {
  sample::XbeDescription description;
  description.entry = entry;
  // The element type by its container: robust to the writer renaming it.
  decltype(description.sections)::value_type text;
  text.name = ".text";
  // 0xC3 is the x86 near return, so every address from 0x11000 to 0x11FFF, the default entry among
  // them, is a complete function.
  text.data.assign(0x1000, 0xC3);
  text.address = 0x11000;
  description.sections.push_back(text);
  sample::XbeFile file;
  std::string error;
  // A failed write shows only as an empty vector; the error text is dropped.
  if (!sample::WriteXbe(description, file, error)) return {};
  return file.bytes;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Narrow(const std::wstring& text) {
  // The first call only measures. The length is passed explicitly, so no terminator is counted,
  // and empty text gives 0 and an empty result.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps line ends exactly as given, which the stamp tests rely on. The temporary
  // stream closes at the end of this statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void Touch(const std::filesystem::path& path, int seconds) {
  // The shift counts from the file's own time, not from now, and a missing file throws.
  const auto time = std::filesystem::last_write_time(path);
  std::filesystem::last_write_time(path, time + std::chrono::seconds(seconds));
}

void ResetProgress() {
  PreparationProgressRecord& p = PreparationProgress;
  p.text.clear();
  p.phase = PhaseTranslating;
  p.done_bytes = 0;
  p.total_bytes = 0;
  p.done_files = 0;
  p.total_files = 0;
  p.parallel = 0;
  p.start_ms = 0;
  p.cancel = false;
}

void MakeCompilerFolder(const std::filesystem::path& compiler, const std::string& standin_settings) {
  std::filesystem::create_directories(compiler / "include" / "freestanding");
  std::filesystem::create_directories(compiler / "xdk");
  std::filesystem::create_directories(compiler / "config");
  for (const char* tool : {"quarlex.exe", "clang.exe", "lld-link.exe"})
    std::filesystem::copy_file(StandinTool(), compiler / tool, std::filesystem::copy_options::overwrite_existing);
  WriteText(compiler / "Varnix.lib", "import library of Varnix.exe");
  WriteText(compiler / "include" / "x86.h", "// runtime interface\n");
  WriteText(compiler / "standin.txt", standin_settings);
}

Install::Install(const std::string& tag, int partitions, const std::string& standin_settings)
    : temp_(tag), folder_(temp_.path() / "Iron Hollow install") {
  // A space in the install folder: every path on a child's command line must
  // still read back as one argument.
  std::filesystem::create_directories(folder_ / "logs");
  WriteText(folder_ / "Varnix.exe", "MZ the executable");
  MakeCompilerFolder(compiler(), standin_settings);
  // The entry is written in decimal: 0x11000 becomes 69632, the same address that SampleXbe gives
  // its image.
  WriteText(compiler() / "config" / "varnix.toml",
            "[xbe]\npath = \"default.xbe\"\nentry = " + std::to_string(SampleEntry) +
                "\npartitions = " + std::to_string(partitions) + "\n");
  fake_host::SetFolders(folder_);
  ResetProgress();
}

// The body runs before the members are destroyed, so the host lets go of the folder before temp_
// ends.
Install::~Install() { fake_host::SetFolders({}); }

void Install::SetStandin(const std::string& settings) { WriteText(compiler() / "standin.txt", settings); }

GameLocation Install::Game() const {
  GameLocation game;
  game.folder = (folder_ / "assets").wstring();
  game.xbe_bytes = SampleXbe();
  return game;
}

std::vector<ImageToBuild> Install::Decide() {
  // The results refer to elements of this member, so a second call replaces what earlier results
  // point to.
  list = LoadImageList();
  return FindImagesToBuild(Game(), list.data(), list.data() + list.size());
}

}  // namespace prepare_test
