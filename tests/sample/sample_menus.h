#pragma once
// The sample title's own GUI data file, as the test-side writer's
// description (tests/sample/gui_data_writer.h): the windows the options pages
// are added to, in the shape of the game's menus.
inline constexpr char SampleMenus[] =
    "ROOT\n"
    "  WINDOW = MainMenu_Real\n"
    "    CELLROW17 = 1 1\n"
    "    CELLROW18 = 2 2\n"
    "  WINDOW = options_main\n"
    "    CELLROW7 = 0 1 1 1 0\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeButton\n"
    "      TEXT = nc, Game\n"
    "  WINDOW = options_game\n"
    "    ACCELLERATOR_1 = gui_cancel,,cg_prevmenu\n"
    "    WINDOW\n"
    "      CLASSNAME = CubeText\n";
