// Writes a small GUI data file, shaped like the game's menus, as a fuzz seed.
#include <cstdio>

#include "tests/sample/gui_data_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::vector<uint8_t> bytes = MakeGuiDataFile(
      "ROOT\n"
      "  WINDOW = MainMenu_Real\n"
      "    CELLROW17 = 1 1\n"
      "  WINDOW = options_main\n"
      "    CELLROW7 = 4 5 6\n"
      "    WINDOW\n"
      "      CLASSNAME = CubeButton\n"
      "      RGN = 1, 4, 18, 1\n"
      "  WINDOW = options_game\n"
      "    ACCELLERATOR_1 = gui_cancel,,cg_prevmenu\n");
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) return 1;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok ? 0 : 1;
}
