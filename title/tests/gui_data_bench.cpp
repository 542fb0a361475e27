// gui_data_bench: reading and patching a GUI data file of 10,000 nodes,
// beside reading the same file's bytes from disk. Prints "name: value unit".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/tests/temp_folder.h"
#include "tests/sample/gui_data_writer.h"
#include "title/gui_data.h"
#include "title/options_page.h"

namespace {

// An odd count leaves one middle sample: index 15 / 2 = 7 has seven sorted times on either side,
// so a few slow runs don't move the result.
constexpr int Runs = 15;

template <typename Body>
double MedianMilliseconds(Body&& body) {
  std::vector<double> times;
  for (int run = 0; run < Runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A write to a volatile can't be dropped, so each body stores a size here to keep its work from
// being optimised away.
volatile size_t sink;

const OptionItem Items[] = {
    {"XALT_VSYNC", "VSync", 1, "Off", "On", nullptr, nullptr, 0},
    {"XALT_RESSCALE", "Resolution Scale", 6, "50", "400", nullptr, nullptr, 1},
};

}  // namespace

int main() {
  // 3 + 1 + 6 + 999 windows of 10 nodes: 10,000 nodes with the menus the edits need.
  std::string menus =
      "ROOT\n  WINDOW = options_main\n    CELLROW7 = 1 2 3\n    WINDOW\n      CLASSNAME = CubeButton\n"
      "  WINDOW = options_game\n    TEXTURE = menu\n";
  // The nine key names repeat in every window and the values cycle through 50 texts ("value 0" to
  // "value 49"), while the 999 window names all differ.
  for (int w = 0; w < 999; ++w) {
    menus += "  WINDOW = window" + std::to_string(w) + "\n";
    for (int c = 0; c < 9; ++c) menus += "    KEY" + std::to_string(c) + " = value " + std::to_string(w % 50) + "\n";
  }
  const std::vector<uint8_t> file = MakeGuiDataFile(menus);
  const TempFolder folder("gui-data-bench");
  const std::filesystem::path path = folder.path() / "CubeWnd.xcr";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first timed read opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

  const double bytes = MedianMilliseconds([&] {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sink = read.size();
  });
  const double reading = MedianMilliseconds([&] {
    // The tree is local to the body, so the time to free it counts in each run as well.
    XcrNode root;
    ReadGuiData(file.data(), file.size(), root);
    sink = root.children.size();
  });
  const double patching = MedianMilliseconds([&] {
    XcrNode root;
    std::vector<uint8_t> out;
    ReadGuiData(file.data(), file.size(), root);
    // The edit changes the tree in place, so every run has to read a fresh one first. The printed
    // figure therefore includes the read; subtract the reading median to estimate extending and
    // writing alone.
    ExtendMenus(root, Items);
    WriteGuiData(root, out);
    sink = out.size();
  });
  std::printf("gui_data_read_10000_nodes: %.3f ms\n", reading);
  std::printf("gui_data_read_extend_write_10000_nodes: %.3f ms\n", patching);
  std::printf("gui_data_reference_read_file_bytes: %.3f ms\n", bytes);
  return 0;
}
