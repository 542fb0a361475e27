// The options pages as the program adds them: the game's file read through
// the kernel's file layer from a scratch game folder, the patched copy in the
// cache folder, the redirect, and the option items bound to the settings.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

#include "host/folders.h"
#include "host/settings.h"
#include "host/tests/temp_folder.h"
#include "kernel/devices.h"
#include "tests/sample/gui_data_writer.h"
#include "gpu/graphics_settings.h"
#include "title/gui_data.h"
#include "title/gui_injection.h"
#include "title/option_items.h"
#include "title/title_settings.h"

namespace {

namespace fs = std::filesystem;

const char Menus[] =
    "ROOT\n"
    "  WINDOW = MainMenu_Real\n"
    "    CELLROW18 = 2 2\n"
    "  WINDOW = options_main\n"
    "    CELLROW7 = 4 5 6\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeButton\n"
    "  WINDOW = options_game\n"
    "    TEXTURE = menu\n";

class GuiInjection : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = ProcessTempFolder() / "gui";
    fs::create_directories(root_ / "game");
    // The data folder is decided once per process: before anything asks.
    _wputenv_s(L"TOVRIGAN_DATA", (root_ / "data").wstring().c_str());
    kernel::InitDeviceMap((root_ / "game").wstring(), (root_ / "hdd").wstring());
  }
  void SetUp() override {
    PatchedGuiFilePath.clear();
    std::error_code ignored;
    fs::remove(GameFile(), ignored);
  }
  static fs::path GameFile() { return root_ / "game" / "Content" / "GUI" / "CubeWnd.xcr"; }
  static void PutGameFile(const std::vector<uint8_t>& bytes) {
    fs::create_directories(GameFile().parent_path());
    std::ofstream(GameFile(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  static std::vector<uint8_t> Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static inline fs::path root_;
};

const XcrNode* FindPage(const XcrNode& root, const std::string& name) {
  for (const XcrNode& child : root.children)
    if (child.value == name) return &child;
  return nullptr;
}

}  // namespace

TEST_F(GuiInjection, MissingOrDamagedFilesLeaveTheGamesMenus) {
  InjectOptionsPage();  // no file
  EXPECT_TRUE(PatchedGuiFilePath.empty());
  PutGameFile({'K', 'V', 'D'});
  InjectOptionsPage();
  EXPECT_TRUE(PatchedGuiFilePath.empty());
  PutGameFile(MakeGuiDataFile("ROOT\n  WINDOW = options_main\n"));
  InjectOptionsPage();  // nothing to extend
  EXPECT_TRUE(PatchedGuiFilePath.empty());
}

TEST_F(GuiInjection, WritesThePatchedCopyOnceAndRedirects) {
  PutGameFile(MakeGuiDataFile(Menus));
  InjectOptionsPage();
  ASSERT_FALSE(PatchedGuiFilePath.empty());
  const fs::path patched = GetCacheFolder() / "xalt" / "CubeWnd.xcr";
  EXPECT_TRUE(fs::equivalent(fs::path(PatchedGuiFilePath), patched));
  const std::vector<uint8_t> bytes = Slurp(patched);
  XcrNode root;
  ASSERT_TRUE(ReadGuiData(bytes.data(), bytes.size(), root));

  // The real items: page 0 rows 4..14, page 1 rows 5..13, in table order.
  const struct {
    const char* page;
    std::vector<std::pair<std::string, std::string>> rows;  // (OPTION, RGN)
  } pages[] = {
      {"options_xalt",
       {{"XALT_WIDESCREEN", "1, 4, 18, 2"}, {"XALT_FPSCAP", "1, 6, 18, 2"}, {"XALT_VSYNC", "1, 8, 18, 2"},
        {"XALT_DISPLAYMODE", "1, 10, 18, 2"}, {"XALT_RESSCALE", "1, 12, 18, 2"},
        {"XALT_SKIPINTRO", "1, 14, 18, 2"}}},
      {"options_xalt2",
       {{"XALT_UPSCALER", "1, 5, 18, 2"}, {"XALT_UPSCALEPRESET", "1, 7, 18, 2"}, {"XALT_FOV", "1, 9, 18, 2"},
        {"XALT_HDR", "1, 11, 18, 2"}, {"XALT_HDRBRIGHT", "1, 13, 18, 2"}}},
  };
  for (const auto& p : pages) {
    const XcrNode* page = FindPage(root, p.page);
    ASSERT_NE(page, nullptr) << p.page;
    std::vector<std::pair<std::string, std::string>> rows;
    for (const XcrNode& window : page->children) {
      if (window.children.size() < 4 || window.children[0].value != "CubeOptionButton") continue;
      rows.emplace_back(window.children[3].value, window.children[1].value);
    }
    EXPECT_EQ(rows, p.rows) << p.page;
  }

  // A second run with the same result leaves the file as it is.
  const auto written = fs::last_write_time(patched);
  Sleep(20);
  InjectOptionsPage();
  EXPECT_EQ(fs::last_write_time(patched), written);
  EXPECT_EQ(Slurp(patched), bytes);

  // The redirect: the game's path in any case; not a bare file name or another file.
  EXPECT_EQ(RedirectGuiDataFile("D:\\CONTENT\\GUI\\CUBEWND.XCR"), PatchedGuiFilePath);
  EXPECT_EQ(RedirectGuiDataFile("\\gui\\cubewnd.xcr"), PatchedGuiFilePath);
  EXPECT_EQ(RedirectGuiDataFile("CubeWnd.xcr"), "");
  EXPECT_EQ(RedirectGuiDataFile("gui\\cubewnd.xcr"), "");
  EXPECT_EQ(RedirectGuiDataFile("D:\\Content\\GUI\\CubeWnd.xcr2"), "");
  EXPECT_EQ(RedirectGuiDataFile("D:\\Content\\GUI\\Other.xcr"), "");
}

TEST_F(GuiInjection, ReplaceFileBytesMovesIntoPlace) {
  const fs::path path = root_ / "replace.bin";
  ASSERT_TRUE(ReplaceFileBytes(path.wstring(), {1, 2, 3}));
  ASSERT_TRUE(ReplaceFileBytes(path.wstring(), {4, 5}));
  EXPECT_EQ(Slurp(path), (std::vector<uint8_t>{4, 5}));
  // No temporary file stays behind; a missing folder fails.
  for (const auto& entry : fs::directory_iterator(root_)) EXPECT_NE(entry.path().extension(), ".tmp");
  EXPECT_FALSE(ReplaceFileBytes((root_ / "missing" / "x.bin").wstring(), {1}));
}

TEST(OptionItemsTable, RowsAndSettingsRoundTrip) {
  const auto items = GetOptionItems();
  ASSERT_EQ(items.size(), 11u);
  const char* keys[] = {"XALT_WIDESCREEN", "XALT_FPSCAP",   "XALT_VSYNC",         "XALT_DISPLAYMODE",
                        "XALT_RESSCALE",   "XALT_SKIPINTRO", "XALT_UPSCALER",      "XALT_UPSCALEPRESET",
                        "XALT_FOV",        "XALT_HDR",       "XALT_HDRBRIGHT"};
  const int last[] = {1, 2, 1, 2, 6, 1, 2, 3, 10, 1, 6};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_STREQ(items[i].key, keys[i]);
    EXPECT_EQ(items[i].last_choice, last[i]) << keys[i];
    EXPECT_EQ(items[i].page, i < 6 ? 0 : 1) << keys[i];
    // Every choice set reads back as itself, and one above the range as the last.
    for (int c = 0; c <= items[i].last_choice; ++c) {
      items[i].set(c);
      EXPECT_EQ(items[i].get(), c) << keys[i];
    }
    items[i].set(items[i].last_choice + 7);
    EXPECT_EQ(items[i].get(), items[i].last_choice) << keys[i];
  }
  // The settings they write.
  items[1].set(0);
  EXPECT_EQ(GetSettings().fps_cap, 30u);
  items[4].set(3);
  EXPECT_EQ(GetSettings().render_percent, 150u);
  items[8].set(2);
  EXPECT_EQ(FovSetting, 80);
  items[10].set(2);
  EXPECT_EQ(gpu::HdrBrightness, 200);
  items[0].set(0);
  EXPECT_EQ(WidescreenSetting, 1);
  items[3].set(1);
  EXPECT_EQ(GetSettings().display_mode, uint32_t(DisplayBorderless));
}
