#include "prepare/tests/fake_host.h"

#include <windows.h>

#include <string>

#include "host/folders.h"
#include "runtime/runtime.h"
#include "title/title_descriptor.h"

namespace {
std::filesystem::path executable_folder;
std::filesystem::path data_folder;
}  // namespace

namespace fake_host {

void SetFolders(const std::filesystem::path& executable, const std::filesystem::path& data) {
  executable_folder = executable;
  data_folder = data;
}

std::vector<std::wstring>& ConsoleLines() {
  static std::vector<std::wstring> lines;
  return lines;
}

std::vector<std::wstring>& LoadedLibraries() {
  static std::vector<std::wstring> libraries;
  return libraries;
}

}  // namespace fake_host

std::filesystem::path GetExecutableFolder() { return executable_folder; }
bool HasDataFolder() { return !data_folder.empty(); }
std::filesystem::path GetDataFolder() { return data_folder.empty() ? executable_folder : data_folder; }
std::filesystem::path GetCacheFolder() { return data_folder.empty() ? executable_folder : data_folder / "cache"; }
void WriteConsoleLine(const std::wstring& text) { fake_host::ConsoleLines().push_back(text); }

bool x86_load_game_code(const std::wstring& path) {
  fake_host::LoadedLibraries().push_back(path);
  return std::filesystem::exists(path);
}

TitleDescriptor CurrentTitle;
TitleDescriptor::~TitleDescriptor() = default;

namespace {
struct TitleInit {
  TitleInit() {
    CurrentTitle.full_title = L"Varnix: Iron Hollow";
    CurrentTitle.message_caption = L"Varnix";
    // The preparation's named mutex is named after the short title, and the
    // programs that ctest runs side by side share one wineserver and so every
    // name: each test program takes a mutex of its own, or a case of one waits
    // for as long as another program's case holds it.
    static const std::wstring short_title = L"VarnixPrepareTest-" + std::to_wstring(GetCurrentProcessId());
    CurrentTitle.short_title = short_title.c_str();
    CurrentTitle.images = {{"default.xbe", "Varnix"}};
  }
} title_init;
}  // namespace
