// Seeds for the fuzz targets, made by the writers: good XBEs of a few shapes
// with their damaged variants, and disc partitions from the volume descriptor
// on (the form the disc target takes), one of them with two folders named
// alike.
//
//   formats_fuzz_corpus XBE_FOLDER DISC_FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/sample/xbe_writer.h"
#include "tests/sample/xdvdfs_writer.h"

namespace {

bool Save(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, size_t from = 0) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data() + from), std::streamsize(bytes.size() - from));
  return bool(out);
}

std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: formats_fuzz_corpus XBE_FOLDER DISC_FOLDER\n");
    return 2;
  }
  const std::filesystem::path xbeFolder = argv[1], discFolder = argv[2];
  std::filesystem::create_directories(xbeFolder);
  std::filesystem::create_directories(discFolder);

  std::vector<sample::XbeDescription> titles(3);
  titles[0].entry = 0x11000;
  titles[0].sections.push_back({".text", Bytes(0x40, 1), 0x11000, std::nullopt, 6});
  titles[0].kernelImports = {1, 156};
  titles[1] = titles[0];
  titles[1].debugKeys = true;
  titles[1].libraries = {{"XAPILIB", 1, 0, 5849, 0}, {"D3D8LTCG", 1, 0, 5849, 0}};
  titles[1].tls = sample::XbeTlsDescription{0x12000, 0x12010, 0x12020, 0, 4, 0, std::nullopt};
  titles[2] = titles[1];
  titles[2].sections.push_back({".data", Bytes(0x30, 2), 0x12000, 0x1000, 3});
  titles[2].tls->address = 0x12020;
  int written = 0;
  for (size_t t = 0; t < titles.size(); ++t) {
    sample::XbeFile file;
    std::string error;
    if (!sample::WriteXbe(titles[t], file, error)) {
      std::fprintf(stderr, "formats_fuzz_corpus: %s\n", error.c_str());
      return 1;
    }
    Save(xbeFolder / ("title" + std::to_string(t) + ".xbe"), file.bytes);
    ++written;
    if (t != 2) continue;
    for (const sample::XbeDamage& damage : sample::XbeDamages()) {
      sample::XbeFile damaged = file;
      if (sample::DamageXbe(damaged, damage.name) &&
          Save(xbeFolder / (std::string(damage.name) + ".xbe"), damaged.bytes))
        ++written;
    }
  }

  sample::DiscNode root{"", true, {}, {}};
  root.children.push_back({"default.xbe", false, Bytes(300, 3), {}});
  root.children.push_back({"Media", true, {}, {{"a", false, Bytes(5, 4), {}}, {"B", false, {}, {}}}});
  sample::DiscNode nested{"", true, {}, {}};
  nested.children.push_back({"x", true, {}, {{"y", true, {}, {{"z", false, Bytes(3, 5), {}}}}}});
  // Two folders named alike, each with a file of its own: a lookup finds the
  // first, so what lies under the second has no path. The writer refuses a
  // name twice; the second folder is written as NUM and renamed in place.
  sample::DiscNode twins{"", true, {}, {}};
  twins.children.push_back({"NUL", true, {}, {{"a", false, Bytes(4, 6), {}}}});
  twins.children.push_back({"NUM", true, {}, {{"b", false, Bytes(4, 7), {}}}});
  const sample::DiscNode* trees[] = {&root, &nested, &twins};
  for (size_t t = 0; t < std::size(trees); ++t) {
    sample::DiscFile disc;
    std::string error;
    if (!sample::WriteDisc(*trees[t], disc, error)) {
      std::fprintf(stderr, "formats_fuzz_corpus: %s\n", error.c_str());
      return 1;
    }
    if (trees[t] == &twins) {
      const sample::DiscLayout::Entry* second = disc.layout.Find("\\NUM");
      if (!second) {
        std::fprintf(stderr, "formats_fuzz_corpus: no folder NUM in the image of two folders named alike\n");
        return 1;
      }
      disc.bytes[second->recordOffset + 14 + 2] = 'L';
    }
    Save(discFolder / ("disc" + std::to_string(t) + ".bin"), disc.bytes, 0x10000);
    ++written;
  }
  std::printf("formats_fuzz_corpus: %d seeds\n", written);
  return 0;
}
