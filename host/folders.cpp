#include "host/folders.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "host/command_line.h"
#include "title/title_descriptor.h"

namespace {

struct DataFolderState {
  std::filesystem::path folder;  // empty: none given (or it could not be made)
  std::string error;
};

const DataFolderState& DataFolder() {
  static const DataFolderState state = [] {
    DataFolderState s;
    const std::wstring wanted =
        ChooseDataFolder(GetCommandLineValue(L"--data"), _wgetenv(L"TOVRIGAN_DATA"));
    if (wanted.empty()) return s;
    std::error_code ec;
    std::filesystem::create_directories(wanted, ec);
    if (ec && !std::filesystem::is_directory(wanted)) {
      // Writing into a folder that does not exist would lose the log and the
      // settings; the executable's folder is the documented place instead.
      s.error = "data folder: cannot create " + ToUtf8(wanted) + " (" + ec.message() +
                "); using the executable's folder";
      return s;
    }
    s.folder = wanted;
    return s;
  }();
  return state;
}

}  // namespace

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

std::filesystem::path GetExecutableFolder() {
  // The module name can exceed MAX_PATH; a cut name would give a wrong folder.
  const std::wstring name = ReadWholeName(
      [](wchar_t* buffer, uint32_t size, void*) -> uint32_t { return GetModuleFileNameW(nullptr, buffer, size); },
      nullptr);
  return std::filesystem::path(name).parent_path();
}

std::vector<std::wstring> GetCommandLineArguments() {
  std::vector<std::wstring> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

std::wstring GetCommandLineValue(const std::wstring& name) {
  return FindOptionValue(GetCommandLineArguments(), name);
}

bool HasCommandLineFlag(const std::wstring& flag) {
  return HasWholeArgument(GetCommandLineArguments(), flag);
}

void InitDataFolder() { DataFolder(); }

bool HasDataFolder() { return !DataFolder().folder.empty(); }

std::filesystem::path GetDataFolder() {
  const DataFolderState& s = DataFolder();
  return s.folder.empty() ? GetExecutableFolder() : s.folder;
}

std::filesystem::path GetCacheFolder() {
  const DataFolderState& s = DataFolder();
  return s.folder.empty() ? GetExecutableFolder() : s.folder / "cache";
}

std::string GetDataFolderError() { return DataFolder().error; }

bool ClaimDataFolder() {
  const std::filesystem::path folder = GetDataFolder();
  wchar_t full[32768];
  const DWORD n = GetFullPathNameW(folder.c_str(), 32768, full, nullptr);
  const std::wstring full_folder = n > 0 && n < 32768 ? std::wstring(full, n) : folder.wstring();
  const std::wstring name = DataFolderClaimName(CurrentTitle.short_title, full_folder, GetInstanceNumber());
  // Held until the process ends; it is the name's existence that counts, so
  // a relaunch opening it beside the ending instance keeps the claim alive.
  for (;;) {
    HANDLE claim = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!claim) return true;  // nothing to go by: start as without the claim
    if (GetLastError() != ERROR_ALREADY_EXISTS || HasCommandLineFlag(L"--relaunched")) return true;
    CloseHandle(claim);
    // A second preparation waits for the first, as it waits for the
    // preparation itself; a game start is refused.
    if (!HasCommandLineFlag(L"--prepare")) return false;
    Sleep(50);
  }
}

int ParseInstanceNumber() { return InstanceNumberFromArguments(GetCommandLineArguments()); }

int GetInstanceNumber() {
  static const int instance = ParseInstanceNumber();
  return instance;
}

void WriteConsoleLine(const std::wstring& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!out || out == INVALID_HANDLE_VALUE) return;
  const std::string bytes = ToUtf8(text) + '\n';
  DWORD written = 0;
  WriteFile(out, bytes.data(), DWORD(bytes.size()), &written, nullptr);
}
