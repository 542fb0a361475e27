// The settings record's life in the process: defaults on first use, one load
// at start-up, whole saves when something changes a value.
#include <windows.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "audio/output_state.h"
#include "gpu/renderer_probe.h"
#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"
#include "title/title_descriptor.h"

namespace {

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::mutex& SaveMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Settings& GetSettings() {
  static Settings settings = [] {
    Settings s;
    // Vulkan is the renderer that works best under Wine.
    s.renderer = RunningUnderWine() ? RendererVulkan : gpu::ProbeDefaultRenderer();
    return s;
  }();
  return settings;
}

std::filesystem::path GetSettingsPath() { return GetDataFolder() / CurrentTitle.settings_file; }

void LoadSettings() {
  Settings& settings = GetSettings();
  const std::filesystem::path path = GetSettingsPath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;  // a fresh installation: the defaults stand

  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    Log(LogError, "settings: %s cannot be read; using the defaults", ToUtf8(path.wstring()).c_str());
    return;
  }
  toml::table table;
  try {
    table = toml::parse(text.str(), ToUtf8(path.wstring()));
  } catch (const toml::parse_error& e) {
    // The file stays as it is until the player saves settings on purpose.
    Log(LogError, "settings: %s is damaged (%s, line %u column %u); using the defaults",
        ToUtf8(path.wstring()).c_str(), std::string(e.description()).c_str(), unsigned(e.source().begin.line),
        unsigned(e.source().begin.column));
    return;
  }

  std::vector<std::string> problems;
  ReadSettingsTable(table, settings, CurrentTitle.settings_keys, problems);
  for (const std::string& problem : problems) Log(LogInfo, "%s", problem.c_str());
  if (CurrentTitle.on_settings_loaded) CurrentTitle.on_settings_loaded(table);
  audio::SetOutputMode(int(settings.audio_output));
}

toml::table SettingsToToml() {
  toml::table table = BuildSettingsTable(GetSettings(), CurrentTitle.settings_keys);
  if (CurrentTitle.on_settings_saving) CurrentTitle.on_settings_saving(table);
  return table;
}

void SaveSettings() {
  // One save at a time in this process, and a temporary file that no other
  // process (another instance on the same data folder) writes: the replace
  // always installs one complete version.
  std::lock_guard<std::mutex> lock(SaveMutex());
  const std::filesystem::path path = GetSettingsPath();
  std::filesystem::path temporary = path;
  temporary += L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";

  // Written with Windows line ends, as a text-mode stream would.
  std::string text;
  for (char c : FormatSettingsText(SettingsToToml()) + "\n") {
    if (c == '\n') text += '\r';
    text += c;
  }
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
  const bool closed = CloseHandle(file);
  if (ok && closed &&
      MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return;
  DeleteFileW(temporary.c_str());  // the old settings.toml stays untouched
}

void LogSettings() {
  const std::string text = FormatSettingsText(SettingsToToml());
  Log(LogInfo, "Settings:");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) Log(LogInfo, "  %s", line.c_str());
}
