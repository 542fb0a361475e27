// xdvdfswriter: packs a folder into an XDVDFS disc image.
//
//   xdvdfswriter FOLDER OUTPUT.iso [--full-disc]
//
// --full-disc places the game partition at 0x18300000, the layout of an image
// of the whole disc (the bytes before it are left as a hole of zeros).
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/sample/xdvdfs_writer.h"

int main(int argc, char** argv) {
  bool fullDisc = false;
  if (argc == 4 && std::string(argv[3]) == "--full-disc") {
    fullDisc = true;
  } else if (argc != 3) {
    std::fprintf(stderr, "usage: xdvdfswriter FOLDER OUTPUT.iso [--full-disc]\n");
    return 2;
  }
  sample::DiscNode root;
  sample::DiscFile disc;
  std::string error;
  if (!sample::ReadFolder(argv[1], root, error) || !sample::WriteDisc(root, disc, error)) {
    std::fprintf(stderr, "xdvdfswriter: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (fullDisc) out.seekp(0x18300000);
  out.write(reinterpret_cast<const char*>(disc.bytes.data()), std::streamsize(disc.bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "xdvdfswriter: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("xdvdfswriter: %s: %zu entries, %zu bytes%s\n", argv[2], disc.layout.entries.size() - 1,
              disc.bytes.size(), fullDisc ? " at partition 0x18300000" : "");
  return 0;
}
