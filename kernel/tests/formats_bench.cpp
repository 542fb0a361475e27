// formats_bench: SHA-1 and disc-image read throughput, each beside memcpy of
// the same bytes measured in the same run. Prints "name: value unit" lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/crypto.h"
#include "kernel/xdvdfs.h"
#include "tests/sample/xdvdfs_writer.h"

namespace {

constexpr size_t Size = 16 << 20;
constexpr int Runs = 9;

// Median throughput of `body` over the runs, in MB/s of `bytes`.
template <typename Body>
double Throughput(size_t bytes, Body&& body) {
  std::vector<double> rates;
  for (int run = 0; run < Runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.push_back(double(bytes) / 1e6 / seconds);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

// Keeps the compiler from dropping a copy nobody reads.
volatile uint8_t sink;

}  // namespace

int main() {
  std::vector<uint8_t> data(Size), copy(Size);
  for (size_t i = 0; i < Size; ++i) data[i] = uint8_t(i * 2654435761u >> 13);

  const double sha1 = Throughput(Size, [&] {
    kernel::Sha1Context context;
    uint8_t digest[20];
    kernel::Sha1Init(&context);
    kernel::Sha1Update(&context, data.data(), data.size());
    kernel::Sha1Final(&context, digest);
    sink = digest[0];
  });
  const double memcpyRate = Throughput(Size, [&] {
    std::memcpy(copy.data(), data.data(), Size);
    sink = copy[Size / 2];
  });
  std::printf("sha1: %.1f MB/s\n", sha1);
  std::printf("sha1 reference memcpy: %.1f MB/s\n", memcpyRate);

  // A disc image in memory: reads of 64 KB through the whole reader path
  // (entry bounds, source) against copying the same bytes directly.
  sample::DiscNode root{"", true, {}, {}};
  root.children.push_back({"big.bin", false, data, {}});
  sample::DiscFile disc;
  std::string error;
  if (!sample::WriteDisc(root, disc, error)) {
    std::fprintf(stderr, "formats_bench: %s\n", error.c_str());
    return 1;
  }
  kernel::DiscImage image;
  if (!image.Open(std::make_unique<kernel::MemoryDiscSource>(std::move(disc.bytes)), error)) {
    std::fprintf(stderr, "formats_bench: %s\n", error.c_str());
    return 1;
  }
  const kernel::DiscEntry* entry = image.FindEntry("big.bin");
  constexpr uint32_t Chunk = 64 << 10;
  const double discRead = Throughput(Size, [&] {
    for (uint64_t offset = 0; offset < Size; offset += Chunk) image.ReadEntry(*entry, offset, copy.data() + offset, Chunk);
    sink = copy[Size / 3];
  });
  const double chunkCopy = Throughput(Size, [&] {
    for (size_t offset = 0; offset < Size; offset += Chunk) std::memcpy(copy.data() + offset, data.data() + offset, Chunk);
    sink = copy[Size / 3];
  });
  std::printf("disc image read (64 KB reads, memory source): %.1f MB/s\n", discRead);
  std::printf("disc image read reference memcpy (64 KB copies): %.1f MB/s\n", chunkCopy);
  return 0;
}
