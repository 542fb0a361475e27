#pragma once
// Everything that belongs to this one game title, gathered in one record that
// the host, the boot, the renderers, the gamepad code and the preparation
// read. Filled by a static initialiser; read-only afterwards.
#include <windows.h>

#include <cstdint>
#include <vector>

#include <toml++/toml.h>

#include "input/pad_state.h"
#include "title/settings_key.h"

struct GameImage {
  const char* xbe_file;   // the image's file name
  const char* code_name;  // base name of its executable and game-code library
};

struct KnownRelease {
  const char* file;
  const char* sha1;  // 40 lower-case hexadecimal characters
};

struct TitleDescriptor {
  const wchar_t* full_title = nullptr;
  const wchar_t* message_caption = nullptr;
  const wchar_t* short_title = nullptr;
  const char* log_name = nullptr;
  const char* settings_file = nullptr;
  const wchar_t* splash_name = nullptr;
  const wchar_t* missing_game_text = nullptr;
  std::vector<GameImage> images;
  std::vector<TitleSettingKey> settings_keys;
  // Hooks; null ones are skipped by their callers.
  void (*on_settings_loaded)(const toml::table& table) = nullptr;
  void (*on_settings_saving)(toml::table& table) = nullptr;
  void (*on_start)() = nullptr;
  void (*on_boot)() = nullptr;
  void (*on_window_created)(HWND window) = nullptr;
  bool (*on_window_message)(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) = nullptr;
  void (*on_overlay_frame)(double frames_per_second) = nullptr;
  void (*on_pad_state)(uint32_t port, PadState* state) = nullptr;
  void (*on_rumble)(uint32_t port, uint16_t* left_motor, uint16_t* right_motor) = nullptr;
  std::vector<KnownRelease> known_releases;
  int32_t default_widescreen = -1;  // -1 by the output's aspect ratio, 0 4:3, 1 16:9

  ~TitleDescriptor();
};

extern TitleDescriptor CurrentTitle;

void InitTitleDescriptor();

// This title's hooks.
void OnTitleStart();
void OnTitleBoot();
void FilterPadState(uint32_t port, PadState* state);
void InstallTitleHooks();
bool IsVblankRelaxed();
