// Loading a 2048 x 2048 replacement image with its mips on the dumper's
// worker (a PNG through WIC, a 32-bit DDS through our reader, the mips made
// for both), beside reading the same file's bytes from disk, in one run.
// Prints "name: value unit" lines.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/texture_dumper.h"
#include "gpu/texture_images.h"
#include "host/folders.h"
#include "host/settings.h"
#include "host/tests/temp_folder.h"

namespace {

namespace td = gpu::texturedumper;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kSide = 2048;
constexpr int kRounds = 5;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Take until the image is handed over: the load of one replacement.
double Load(uint64_t hash) {
  td::Image image;
  const auto start = Clock::now();
  while (td::Take(hash, image) != td::LookupReady) td::WaitForJobs();
  const double ms = Milliseconds(Clock::now() - start);
  return image.levels.size() == 12 ? ms : -1;  // 2048 x 2048 down to 1 x 1
}

double ReadBytes(const std::filesystem::path& path) {
  const auto start = Clock::now();
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return -1;
  std::vector<uint8_t> bytes(std::filesystem::file_size(path));
  const size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  return read == bytes.size() ? Milliseconds(Clock::now() - start) : -1;
}

}  // namespace

int main() {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::filesystem::path data = ProcessTempFolder() / "data";
  SetEnvironmentVariableW(L"TOVRIGAN_DATA", data.wstring().c_str());
  InitDataFolder();
  const std::filesystem::path pack = data / "textures" / "replacement";
  std::filesystem::create_directories(pack);

  // A picture with some structure, so that the PNG is not trivially small.
  td::Image image;
  image.format = td::FormatB8G8R8A8;
  image.width = image.height = kSide;
  image.levels.push_back({std::vector<uint8_t>(size_t(kSide) * kSide * 4), kSide * 4});
  for (size_t i = 0; i < image.levels[0].bytes.size(); ++i) image.levels[0].bytes[i] = uint8_t((i * 2654435761u) >> 13);
  const std::filesystem::path png = pack / "0000000000000a01.png", dds = pack / "0000000000000a02.dds";
  if (td::WritePng(png, image) != 0) return 1;
  std::vector<uint8_t> file = td::DdsHeader(image.format, kSide, kSide, kSide * 4, 0, 1);
  file.insert(file.end(), image.levels[0].bytes.begin(), image.levels[0].bytes.end());
  if (std::FILE* f = _wfopen(dds.c_str(), L"wb")) {
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }

  GetSettings().custom_textures = true;
  GetSettings().dump_textures = false;
  for (int i = 0; i < 1000 && !td::RefreshFolders(); ++i) Sleep(10);

  std::vector<double> pngLoad, pngRead, ddsLoad, ddsRead;
  for (int round = 0; round < kRounds; ++round) {
    pngRead.push_back(ReadBytes(png));
    pngLoad.push_back(Load(0xa01));
    ddsRead.push_back(ReadBytes(dds));
    ddsLoad.push_back(Load(0xa02));
  }
  std::printf("texture_pack_read_png_2048_bytes: %.3f ms\n", Median(pngRead));
  std::printf("texture_pack_load_png_2048_with_mips: %.3f ms\n", Median(pngLoad));
  std::printf("texture_pack_read_dds_2048_bytes: %.3f ms\n", Median(ddsRead));
  std::printf("texture_pack_load_dds_2048_with_mips: %.3f ms\n", Median(ddsLoad));
  std::fflush(stdout);
  // Packs off closes the pack folder's watch; the quick exit skips the
  // removal at the end of the process.
  GetSettings().custom_textures = false;
  td::RefreshFolders();
  RemoveTempTree(ProcessTempFolder());
  std::_Exit(0);
}
