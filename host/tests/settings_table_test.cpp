/*
 * Runs TOML text through ReadSettingsTable, with no settings file involved, and compares the
 * settings, the title's variables and the list of problems with what each case expects. A refused
 * value leaves the starting value in place and adds one problem, while the other keys are still
 * read. The last test goes the other way first: BuildSettingsTable and FormatSettingsText turn
 * settings into text, which is then read back into fresh objects.
 */
#include <gtest/gtest.h>

#include <functional>

#include "host/settings.h"

namespace {

// Compares field by field, so a field added to Settings has to be added here too, or the tests
// would not notice a wrong value in it.
bool operator==(const Settings& a, const Settings& b) {
  return a.display_mode == b.display_mode && a.width == b.width && a.height == b.height &&
         a.render_percent == b.render_percent && a.fps_cap == b.fps_cap && a.vsync == b.vsync &&
         a.anisotropic_filtering == b.anisotropic_filtering && a.renderer == b.renderer &&
         a.custom_textures == b.custom_textures && a.dump_textures == b.dump_textures &&
         a.texture_dump_format == b.texture_dump_format && a.audio_output == b.audio_output &&
         a.join_ip == b.join_ip;
}

// The keys point at the variables of this same object. A copy would still write to the original's
// variables, so the tests construct a new object wherever they need one.
struct TitleVariables {
  bool skip_intro = true;
  int32_t fov = 80;
  int32_t count = 5;
  // Covers three kinds of key: a switch, a number from 50 to 140 with 80 as its default, and a
  // number without a range.
  std::vector<TitleSettingKey> keys{
      {"skip_intro", &skip_intro, nullptr}, {"fov", nullptr, &fov, 50, 140, 80}, {"count", nullptr, &count}};
};

TEST(SettingsTable, ValuesAndTheirRules) {
  struct Case {
    const char* text;
    std::function<void(Settings&)> expected_change;
    size_t problems;
  };
  // A number may be written as a float if it is whole: 30.0 is taken, 30.5 is not. True counts as
  // 1 for a number, and a whole number sets a switch, 0 for off and 7 for on, but 0.0 is refused
  // there. Names must match in case. The older direct3d key counts only without a valid renderer:
  // 11 gives RendererD3D11, while 9 and false give RendererD3D12. An unknown table is one problem,
  // whatever it holds.
  const Case cases[] = {
      {"", [](Settings&) {}, 0},
      {"width = 1920", [](Settings& s) { s.width = 1920; }, 0},
      {"fps_cap = 30.0", [](Settings& s) { s.fps_cap = 30; }, 0},
      {"fps_cap = 30.5", [](Settings&) {}, 1},
      {"fps_cap = -1", [](Settings&) {}, 1},
      {"fps_cap = \"30\"", [](Settings&) {}, 1},
      {"fps_cap = 4294967296", [](Settings&) {}, 1},
      {"fps_cap = nan", [](Settings&) {}, 1},
      {"fps_cap = true", [](Settings& s) { s.fps_cap = 1; }, 0},
      // Values that index tables or divide: outside their range, the default.
      {"render_percent = 4294967295", [](Settings&) {}, 1},
      {"render_percent = 0", [](Settings&) {}, 1},
      {"render_percent = 250", [](Settings& s) { s.render_percent = 250; }, 0},
      {"anisotropic_filtering = 16", [](Settings& s) { s.anisotropic_filtering = 16; }, 0},
      {"anisotropic_filtering = 17", [](Settings&) {}, 1},
      {"anisotropic_filtering = \"x\"", [](Settings&) {}, 1},
      {"vsync = 0", [](Settings& s) { s.vsync = false; }, 0},
      {"vsync = 0.0", [](Settings&) {}, 1},
      {"dump_textures = 7", [](Settings& s) { s.dump_textures = true; }, 0},
      {"custom_textures = [1]", [](Settings&) {}, 1},
      {"display_mode = \"windowed\"", [](Settings& s) { s.display_mode = DisplayWindowed; }, 0},
      {"display_mode = \"Windowed\"", [](Settings&) {}, 1},
      {"display_mode = 2", [](Settings&) {}, 1},
      {"renderer = \"d3d11\"", [](Settings& s) { s.renderer = RendererD3D11; }, 0},
      {"renderer = \"opengl\"\ndirect3d = 11", [](Settings& s) { s.renderer = RendererD3D11; }, 1},
      {"renderer = \"vulkan\"\ndirect3d = 11", [](Settings& s) { s.renderer = RendererVulkan; }, 0},
      {"renderer = \"opengl\"", [](Settings&) {}, 1},
      {"direct3d = 9", [](Settings& s) { s.renderer = RendererD3D12; }, 0},
      {"direct3d = false", [](Settings& s) { s.renderer = RendererD3D12; }, 0},
      {"direct3d = 11.0", [](Settings& s) { s.renderer = RendererD3D11; }, 0},
      {"direct3d = 11.5", [](Settings&) {}, 1},
      {"direct3d = \"11\"", [](Settings&) {}, 1},
      {"texture_dump_format = 7", [](Settings&) {}, 1},
      {"texture_dump_format = 1", [](Settings& s) { s.texture_dump_format = 1; }, 0},
      {"audio_output = 9", [](Settings&) {}, 1},
      {"audio_output = 2", [](Settings& s) { s.audio_output = 2; }, 0},
      {"join_ip = \"10.0.0.2\"", [](Settings& s) { s.join_ip = "10.0.0.2"; }, 0},
      {"join_ip = 10", [](Settings&) {}, 1},
      {"colour = 3\n[window]\nx = 1", [](Settings&) {}, 2},  // unknown keys
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.renderer = RendererVulkan;  // a platform default other than the legacy key's answers
    // The expectation starts as a copy and gets only the case's change, so a key that altered some
    // other field would fail the comparison.
    Settings expected = settings;
    c.expected_change(expected);
    std::vector<std::string> problems;
    ReadSettingsTable(toml::parse(c.text), settings, {}, problems);
    EXPECT_TRUE(settings == expected) << c.text;
    EXPECT_EQ(problems.size(), c.problems) << c.text;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // of each problem.
    for (const auto& p : problems) EXPECT_EQ(p.rfind("settings: ", 0), 0u) << p;
  }
}

TEST(SettingsTable, TitleKeysFollowTheSameRules) {
  struct Case {
    const char* text;
    bool skip_intro;
    int32_t fov;
    int32_t count;
    size_t problems;
  };
  // The range of fov includes both ends: 50 and 140 are taken, 141 is not. The switch and the
  // number are judged separately, so one refused value does not undo the other, and two refused
  // values give two problems.
  const Case cases[] = {
      {"", true, 80, 5, 0},
      {"skip_intro = 0\nfov = 90.0", false, 90, 5, 0},
      {"skip_intro = false\nfov = true", false, 80, 5, 1},  // 1 is below the range
      {"fov = -3", true, 80, 5, 1},
      {"skip_intro = \"no\"\nfov = 1.5", true, 80, 5, 2},
      {"fov = 50", true, 50, 5, 0},
      {"fov = 140", true, 140, 5, 0},
      {"fov = 141", true, 80, 5, 1},
      {"fov = 4294967295", true, 80, 5, 1},
      // A key without a range takes any whole number from 0 to the most its
      // int holds; a larger one would wrap negative and be saved so.
      {"count = 2147483647", true, 80, 2147483647, 0},
      {"count = 2147483648", true, 80, 5, 1},
      {"count = 3000000000", true, 80, 5, 1},
      {"count = 3000000000.0", true, 80, 5, 1},
      {"count = 4294967295", true, 80, 5, 1},
      // Below 0 and below -2^31: refused, never wrapped (to 6, or 90 for fov).
      {"count = -1", true, 80, 5, 1},
      {"count = -2147483649", true, 80, 5, 1},
      {"count = -4294967290", true, 80, 5, 1},
      {"count = -4294967290.0", true, 80, 5, 1},
      {"fov = -4294967206", true, 80, 5, 1},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that a value taken in one case cannot pass for a kept default
    // in the next.
    TitleVariables title;
    Settings settings;
    std::vector<std::string> problems;
    ReadSettingsTable(toml::parse(c.text), settings, title.keys, problems);
    EXPECT_EQ(title.skip_intro, c.skip_intro) << c.text;
    EXPECT_EQ(title.fov, c.fov) << c.text;
    EXPECT_EQ(title.count, c.count) << c.text;
    EXPECT_EQ(problems.size(), c.problems) << c.text;
    // The one line of a refused count names the key, the range and what is kept.
    if (std::string_view(c.text).starts_with("count") && c.problems == 1 && problems.size() == 1) {
      // The range named is 0 to the largest int, although the key declares none, and 5 is the
      // value the variable started with.
      EXPECT_NE(problems[0].find("from 0 to 2147483647; keeping 5"), std::string::npos) << problems[0];
    }
  }
}

TEST(SettingsTable, RoundTripKeepsEveryValue) {
  Settings saved;
  saved.display_mode = DisplayFullscreen;
  saved.width = 2560;
  saved.height = 1440;
  saved.render_percent = 150;
  // A cap of 0 has to survive as a value of its own and not come back as the default of 60.
  saved.fps_cap = 0;
  saved.vsync = false;
  saved.anisotropic_filtering = 16;
  saved.renderer = RendererD3D11;
  saved.custom_textures = false;
  saved.dump_textures = true;
  saved.texture_dump_format = 1;
  saved.audio_output = 2;
  saved.join_ip = "192.168.1.20";
  TitleVariables title;
  title.skip_intro = false;
  title.fov = 95;

  // The table has 13 entries for the fields of Settings and 3 for the title's keys. A new setting
  // changes this sum, and operator== above must grow with it.
  const toml::table table = BuildSettingsTable(saved, title.keys);
  EXPECT_EQ(table.size(), 13u + 3u);  // every host key and every title key, whatever was loaded

  // Both targets start from their defaults, so the values set above can arrive only through the
  // text.
  Settings loaded;
  TitleVariables reloaded;
  std::vector<std::string> problems;
  // Going through the text tests the written form as well, such as the names for display mode and
  // renderer. An empty problem list then shows that the reader knows each key the writer produced
  // and accepts its value.
  ReadSettingsTable(toml::parse(FormatSettingsText(table)), loaded, reloaded.keys, problems);
  EXPECT_TRUE(loaded == saved);
  EXPECT_FALSE(reloaded.skip_intro);
  EXPECT_EQ(reloaded.fov, 95);
  EXPECT_TRUE(problems.empty());
}

}  // namespace
