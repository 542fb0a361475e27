// The settings file of the running program: loading bad files, saving whole,
// saves that never interleave. Runs with a temporary data folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/tests/temp_folder.h"
#include "title/title_descriptor.h"
#include "title/title_settings.h"
#include "tests/support/text_count.h"

namespace {

// The data folder is chosen once per process, so every test here shares one.
const std::filesystem::path& DataFolder() {
  // The folder is built before the lambda below uses it, and both statics are set up once, on the
  // first call. It lasts until the process exits, with the log open inside it.
  static TempFolder folder("settings");
  static const bool set = [] {
    // The C library keeps its own copy of the environment, so the variable is set in both places
    // and is found whichever of the two a lookup reads.
    SetEnvironmentVariableW(L"TOVRIGAN_DATA", folder.path().c_str());
    _wputenv_s(L"TOVRIGAN_DATA", folder.path().c_str());
    OpenLog((folder.path() / "logs").string(), "varnix", false);
    return true;
  }();
  (void)set;
  return folder.path();
}

// Reads the bytes untranslated, so that texts can be compared exactly and lengths serve as
// offsets. A missing file gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path& data = DataFolder();  // before anything asks for the data folder
    ASSERT_EQ(GetDataFolder(), data);
    // The renderer is carried over the reset, because the plain defaults need not hold the one
    // chosen for this process.
    const uint32_t renderer = GetSettings().renderer;
    GetSettings() = Settings();
    GetSettings().renderer = renderer;
    // The title's settings are variables outside Settings, so resetting that struct does not touch
    // them.
    SkipIntroSetting = true;
    FovSetting = 80;
    std::filesystem::remove(GetSettingsPath());
  }
  // Log lines written since the test began.
  std::string NewLogText() {
    // Returns what follows the offset MarkLog took. Without a MarkLog call the offset is 0 and the
    // lines of earlier tests come back too, since all tests here share one log.
    FlushLog();
    const std::string text = ReadFile(GetLogPath());
    const std::string fresh = text.substr(log_start_);
    return fresh;
  }
  void MarkLog() {
    FlushLog();
    log_start_ = ReadFile(GetLogPath()).size();
  }
  size_t log_start_ = 0;
};


TEST_F(SettingsFile, DefaultsUnderWineChooseVulkanAndNothingIsWritten) {
  EXPECT_EQ(GetSettings().renderer, uint32_t(RendererVulkan));
  MarkLog();
  // A missing file is no error: loading it logs nothing and does not create it.
  LoadSettings();
  EXPECT_FALSE(std::filesystem::exists(GetSettingsPath()));
  EXPECT_EQ(NewLogText(), "");
  EXPECT_EQ(GetSettingsPath(), DataFolder() / "settings.toml");
}

TEST_F(SettingsFile, DamagedFileKeepsDefaultsAndStaysUntouched) {
  // The first line is valid by itself, yet width stays 0 below: a syntax error anywhere discards
  // the whole file, with a single log line for it.
  const std::string damaged = "width = 1024\nfps_cap = = 3\n[[broken";
  WriteFile(GetSettingsPath(), damaged);
  MarkLog();
  LoadSettings();
  EXPECT_EQ(GetSettings().width, 0u);
  EXPECT_EQ(GetSettings().fps_cap, 60u);
  const std::string log = NewLogText();
  EXPECT_EQ(Count(log, "\n"), 1u) << log;
  EXPECT_NE(log.find("error: settings: "), std::string::npos) << log;
  EXPECT_NE(log.find("is damaged"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(GetSettingsPath()), damaged);
}

TEST_F(SettingsFile, BadValuesGetOneLineEachAndKeepTheirDefaults) {
  // Ten keys, of which only width is good. The other nine, the unknown one included, cost one log
  // line each and do not keep width from being taken.
  WriteFile(GetSettingsPath(),
            "width = 1280\nfps_cap = -5\nvsync = \"yes\"\naudio_output = 12\nfov = 1.5\nmystery = 1\n"
            "upscale_preset = 9\nhdr_brightness = -1\nwidescreen = 3\nupscaler = 7\n");
  MarkLog();
  LoadSettings();
  EXPECT_EQ(GetSettings().width, 1280u);
  EXPECT_EQ(GetSettings().fps_cap, 60u);
  EXPECT_TRUE(GetSettings().vsync);
  EXPECT_EQ(GetSettings().audio_output, 0u);  // out of range: the default
  EXPECT_EQ(FovSetting, 80);
  // The title's keys that index tables or divide take their defaults.
  for (const TitleSettingKey& key : CurrentTitle.settings_keys)
    if (key.value && key.minimum != INT32_MIN) EXPECT_EQ(*key.value, key.fallback) << key.name;
  const std::string log = NewLogText();
  EXPECT_EQ(Count(log, "settings: "), 9u) << log;
  for (const char* key : {"fps_cap", "vsync", "audio_output", "fov", "mystery", "upscale_preset", "hdr_brightness",
                          "widescreen", "upscaler"})
    EXPECT_NE(log.find(std::string("settings: ") + key), std::string::npos) << key;
}

TEST_F(SettingsFile, SaveWritesEveryKeyAndLoadsBack) {
  GetSettings().display_mode = DisplayWindowed;
  GetSettings().width = 1600;
  GetSettings().join_ip = "10.1.2.3";
  FovSetting = 100;
  SkipIntroSetting = false;
  // Keys that were not changed are written too, so the text must name every host key and every
  // title key.
  SaveSettings();
  const std::string text = ReadFile(GetSettingsPath());
  for (const char* key : {"display_mode", "width", "height", "render_percent", "fps_cap", "vsync",
                          "anisotropic_filtering", "renderer", "custom_textures", "dump_textures",
                          "texture_dump_format", "join_ip", "audio_output"})
    EXPECT_NE(text.find(std::string(key) + " = "), std::string::npos) << key;
  for (const TitleSettingKey& key : CurrentTitle.settings_keys)
    EXPECT_NE(text.find(std::string(key.name) + " = "), std::string::npos) << key.name;

  // Clears the values in memory, so that what is checked below has come from the file. Unlike
  // SetUp this does not carry the renderer over, so it makes the same trip.
  GetSettings() = Settings();
  FovSetting = 80;
  SkipIntroSetting = true;
  LoadSettings();
  EXPECT_EQ(GetSettings().display_mode, uint32_t(DisplayWindowed));
  EXPECT_EQ(GetSettings().width, 1600u);
  EXPECT_EQ(GetSettings().join_ip, "10.1.2.3");
  EXPECT_EQ(GetSettings().renderer, uint32_t(RendererVulkan));
  EXPECT_EQ(FovSetting, 100);
  EXPECT_FALSE(SkipIntroSetting);
  // A finished save may leave no file ending in .tmp beside the settings.
  for (const auto& entry : std::filesystem::directory_iterator(DataFolder()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path().string();
}

TEST_F(SettingsFile, ConcurrentSavesLeaveOneCompleteVersion) {
  GetSettings().join_ip = "peer.example";
  SaveSettings();
  // No setting changes from here on, so each later save writes this same text and any other
  // non-empty content the reader finds is a partial or mixed version.
  const std::string complete = ReadFile(GetSettingsPath());
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = ReadFile(GetSettingsPath());
      if (text.empty()) continue;  // opened while being replaced
      ++checked;
      if (text != complete) ++broken;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([] {
      // Four threads make 100 saves in all. They only read the shared settings, so the file is
      // what they compete for.
      for (int i = 0; i < 25; ++i) SaveSettings();
    });
  for (auto& t : writers) t.join();
  // Set only after the writers have ended, so that the reader watches through all the saves;
  // joining it before the check makes the count of broken reads final.
  done = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(ReadFile(GetSettingsPath()), complete);
}

}  // namespace
