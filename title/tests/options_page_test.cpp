/*
 * Checks the menu edits that add two option pages to a GUI data tree. A text description is turned
 * into file bytes, read into a tree, extended in place, and printed back as text, so a test can
 * compare the whole tree including the order of its nodes. Further tests take pieces away from the
 * input: a lost main menu is tolerated, while a lost options menu, template page, cell row or
 * button window makes the edit fail. The last test runs the same path on the sample title's menus.
 */
#include <gtest/gtest.h>

#include "tests/sample/gui_data_writer.h"
#include "tests/sample/sample_menus.h"
#include "title/gui_data.h"
#include "title/options_page.h"
#include "title/tests/gui_tree_text.h"

namespace {

// Two items, one a page: a two-choice one and a seven-choice one.
const OptionItem Items[] = {
    {"XALT_VSYNC", "VSync", 1, "Off", "On", nullptr, nullptr, 0},
    {"XALT_RESSCALE", "Resolution Scale", 6, "50", "400", nullptr, nullptr, 1},
};

// The odd entries are deliberate inputs for name matching. OPTIONS_MAIN in capitals must still be
// found as a page, the second cellrow18 shows that just the first match is changed, and the
// lower-case window must not be taken for the place where the new button goes. The template page
// options_game has an ACCELLERATOR_2 to overwrite but no ACCELLERATOR_1, so one is replaced and
// the other added.
const char Menus[] =
    "ROOT\n"
    "  WINDOW = MainMenu_Real\n"
    "    CELLROW17 = 1 1\n"
    "    CELLROW18 = 2 2\n"
    "    cellrow18 = 3 3\n"
    "  WINDOW = OPTIONS_MAIN\n"
    "    CELLROW7 = 4 5 6\n"
    "    window = lower case\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeButton\n"
    "  WINDOW = options_game\n"
    "    TEXTURE = menu\n"
    "    ACCELLERATOR_2 = old\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n";

// CELLROW18 and the new CELLROW5 and CELLROW19 take their value from CELLROW7 ("4 5 6"). The Xalt
// button goes in before the first child named exactly WINDOW, while the quit button goes at the
// end of its menu. The new pages copy the template's plain entries but not its windows, and the
// template itself stays unchanged. MAX appears for the seven-choice item but not for the
// two-choice one.
const char Extended[] =
    "ROOT\n"
    "  WINDOW = MainMenu_Real\n"
    "    CELLROW17 = 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    "    CELLROW18 = 4 5 6\n"
    "    cellrow18 = 3 3\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeButton\n"
    "      RGN = 1, 17, 18, 1\n"
    "      TEXT = nc, Quit Game\n"
    "      SCRIPT_PRESSED = quit\n"
    "  WINDOW = OPTIONS_MAIN\n"
    "    CELLROW7 = 4 5 6\n"
    "    window = lower case\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeButton\n"
    "      RGN = 1, 4, 18, 1\n"
    "      TEXT = nc, Xalt\n"
    "      SCRIPT_PRESSED = cg_submenu \"options_xalt\"\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeButton\n"
    "    CELLROW5 = 4 5 6\n"
    "  WINDOW = options_game\n"
    "    TEXTURE = menu\n"
    "    ACCELLERATOR_2 = old\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "  WINDOW = options_xalt\n"
    "    TEXTURE = menu\n"
    "    ACCELLERATOR_2 = gui_back,,cg_prevmenu\n"
    "    ACCELLERATOR_1 = gui_cancel,,cg_prevmenu\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 0, 2, 20, 2\n"
    "      TEXT = nc, Xalt\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeOptionButton\n"
    "      RGN = 1, 4, 18, 2\n"
    "      TEXT = nc, VSync\n"
    "      OPTION = XALT_VSYNC\n"
    "      STEPS = 1\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeOptionMeter\n"
    "      RGN = 8, 5, 3, 1\n"
    "      OPTION = XALT_VSYNC\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 5, 5, 3, 1\n"
    "      TEXT = s, Off\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 11, 5, 3, 1\n"
    "      TEXT = s, On\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 0, 16, 20, 1\n"
    "      TEXT = s, Mode:\n"
    "    CELLROW19 = 4 5 6\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeButton\n"
    "      RGN = 1, 18, 18, 1\n"
    "      TEXT = nc, More\n"
    "      SCRIPT_PRESSED = cg_submenu \"options_xalt2\"\n"
    "  WINDOW = options_xalt2\n"
    "    TEXTURE = menu\n"
    "    ACCELLERATOR_2 = gui_back,,cg_prevmenu\n"
    "    ACCELLERATOR_1 = gui_cancel,,cg_prevmenu\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 0, 2, 20, 2\n"
    "      TEXT = nc, Xalt\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeOptionButton\n"
    "      RGN = 1, 5, 18, 2\n"
    "      TEXT = nc, Resolution Scale\n"
    "      OPTION = XALT_RESSCALE\n"
    "      STEPS = 6\n"
    "      MAX = 6\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeOptionMeter\n"
    "      RGN = 6, 6, 7, 1\n"
    "      OPTION = XALT_RESSCALE\n"
    "      MAX = 6\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 3, 6, 3, 1\n"
    "      TEXT = s, 50\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 13, 6, 3, 1\n"
    "      TEXT = s, 400\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 0, 17, 20, 1\n"
    "      TEXT = s, Upscaler: Off, FSR, XeSS\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 0, 18, 20, 1\n"
    "      TEXT = s, Preset: Performance, Balanced,\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n"
    "      RGN = 0, 19, 20, 1\n"
    "      TEXT = s, Quality, Full Size\n";

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed read
// the caller still gets a tree and carries on with it.
XcrNode ReadMenus(const std::string& description) {
  const std::vector<uint8_t> bytes = MakeGuiDataFile(description);
  XcrNode root;
  EXPECT_TRUE(ReadGuiData(bytes.data(), bytes.size(), root));
  return root;
}

}  // namespace

TEST(OptionsPage, AddsTheEntryQuitButtonAndPages) {
  XcrNode root = ReadMenus(Menus);
  ASSERT_TRUE(ExtendMenus(root, Items));
  // The expected positions follow from the item. With last choice 6 the meter is 7 cells wide and
  // starts at (20 - 7) / 2 = 6, one row below its button; the low label sits 3 cells to the left,
  // at 3, and the high label right after the meter, at 6 + 7 = 13. With last choice 1 the meter is
  // 3 wide and starts at 8, with labels at 5 and 11.
  EXPECT_EQ(Describe(root), Extended);

  // The result survives the writer and the reader.
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(WriteGuiData(root, bytes));
  XcrNode again;
  ASSERT_TRUE(ReadGuiData(bytes.data(), bytes.size(), again));
  EXPECT_EQ(Describe(again), Extended);
}

TEST(OptionsPage, WithoutMainMenuStillAddsThePages) {
  std::string menus = Menus;
  // The count 13 is the length of "MainMenu_Real"; it has to change along with that name.
  menus.replace(menus.find("MainMenu_Real"), 13, "MainMenu_Fake");
  XcrNode root = ReadMenus(menus);
  ASSERT_TRUE(ExtendMenus(root, Items));
  const std::string text = Describe(root);
  EXPECT_EQ(text.find("Quit Game"), std::string::npos);
  // The closing quote in the search text matters: without it the link to options_xalt2 would match
  // too.
  EXPECT_NE(text.find("cg_submenu \"options_xalt\""), std::string::npos);
  // Three original pages plus two new ones, appended in page order. This is an ASSERT because the
  // next lines index the children.
  ASSERT_EQ(root.children.size(), 5u);
  EXPECT_EQ(root.children[3].value, "options_xalt");
  EXPECT_EQ(root.children[4].value, "options_xalt2");
}

// Each case spoils one needed piece of an otherwise good description. "options_mains" shows that a
// longer name doesn't count as a match, and "Window" shows that the button's place is found with
// case respected, unlike the page names.
TEST(OptionsPage, MissingPiecesRefuse) {
  const struct {
    const char* what;
    const char* from;
    const char* to;
  } cases[] = {
      {"no options_game", "= options_game", "= options_other"},
      {"no options_main", "= OPTIONS_MAIN", "= options_mains"},
      {"no CELLROW7", "CELLROW7", "CELLROW8"},
      {"no child named exactly WINDOW", "    WINDOW\n      CLASSNAME = CubeButton", "    Window\n      CLASSNAME = CubeButton"},
  };
  for (const auto& c : cases) {
    std::string menus = Menus;
    const size_t at = menus.find(c.from);
    // Stops the test if the description no longer holds the text to spoil; replace would otherwise
    // throw on npos.
    ASSERT_NE(at, std::string::npos) << c.what;
    menus.replace(at, std::string(c.from).size(), c.to);
    XcrNode root = ReadMenus(menus);
    EXPECT_FALSE(ExtendMenus(root, Items)) << c.what;
  }
  XcrNode bare{"ROOT", "", {}};
  EXPECT_FALSE(ExtendMenus(bare, Items));
}

// The sample title's own file: read, extended with both pages of the real
// items' shape, written, and read back to the same tree.
TEST(OptionsPage, TheSampleTitlesFileRoundTripsWithItsPages) {
  const std::vector<uint8_t> bytes = MakeGuiDataFile(SampleMenus);
  XcrNode tree;
  ASSERT_TRUE(ReadGuiData(bytes.data(), bytes.size(), tree));
  // Holds just when the sample text is written exactly as Describe prints it, with two spaces a
  // level and " = " before a value.
  EXPECT_EQ(Describe(tree), SampleMenus);
  ASSERT_TRUE(ExtendMenus(tree, Items));
  std::vector<uint8_t> written;
  ASSERT_TRUE(WriteGuiData(tree, written));
  XcrNode again;
  ASSERT_TRUE(ReadGuiData(written.data(), written.size(), again));
  // There is no fixed expected text for this file, so the tree in memory after the edit serves as
  // the reference for the one read back.
  EXPECT_EQ(Describe(again), Describe(tree));
  size_t pages = 0;
  // The comparison yields a bool that adds 0 or 1, so a page added twice would show up as a count
  // above 2.
  for (const XcrNode& child : again.children) pages += child.value == "options_xalt" || child.value == "options_xalt2";
  EXPECT_EQ(pages, 2u);
}
