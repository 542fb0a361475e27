#pragma once
// The player's settings: one process-wide record, filled from settings.toml
// at start-up and written back whole when something changes a value.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "title/settings_key.h"

enum DisplayMode : uint32_t {
  DisplayFullscreen = 0,  // exclusive mode change
  DisplayBorderless = 1,
  DisplayWindowed = 2,
};

enum RendererKind : uint32_t {
  RendererD3D11 = 0,
  RendererD3D12 = 1,
  RendererVulkan = 2,
};

// The names the file holds, indexed by the value.
extern const char* const DisplayModeNames[3];
extern const char* const RendererKindNames[3];

struct Settings {
  uint32_t display_mode = DisplayBorderless;
  uint32_t width = 0;   // 0: the desktop's
  uint32_t height = 0;  // 0: the desktop's
  uint32_t render_percent = 100;
  uint32_t fps_cap = 60;  // 0 none, 1 the monitor's refresh rate, else frames per second
  bool vsync = true;
  uint32_t anisotropic_filtering = 0;
  uint32_t renderer = RendererD3D12;  // replaced by the platform's default on first use
  bool custom_textures = true;
  bool dump_textures = false;
  uint32_t texture_dump_format = 0;  // 0 PNG, 1 DDS
  uint32_t audio_output = 0;         // 0 automatic, 1 stereo, 2 5.1, 3 mono
  std::string join_ip;
};

// Reads the keys of a parsed settings file into settings and the title's
// variables. A missing key or a value that its rule does not take leaves the
// field as it was; every such value, every clamped value and every unknown
// key adds one sentence to problems.
void ReadSettingsTable(const toml::table& table, Settings& settings,
                       std::span<const TitleSettingKey> title_keys, std::vector<std::string>& problems);

// The table that the file holds: the thirteen host keys, then the title's.
toml::table BuildSettingsTable(const Settings& settings, std::span<const TitleSettingKey> title_keys);

// The table as the file holds it (the TOML library's formatting).
std::string FormatSettingsText(const toml::table& table);

// The process-wide record and its file (Windows side).
Settings& GetSettings();
std::filesystem::path GetSettingsPath();
void LoadSettings();
void SaveSettings();
toml::table SettingsToToml();
void LogSettings();
