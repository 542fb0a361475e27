// The disc image over a host file: overlapped reads from several threads.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/tests/temp_folder.h"
#include "kernel/xdvdfs.h"
#include "tests/sample/xdvdfs_writer.h"

namespace {

TEST(DiscImageFile, OpensAndReadsAHostFileFromManyThreads) {
  sample::DiscNode root{"", true, {}, {}};
  std::vector<uint8_t> data(300000);
  // i * 7 alone repeats every 256 bytes. Adding i >> 11 changes the pattern every 2048 bytes, so
  // data read from a wrong sector doesn't match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 11));
  root.children.push_back({"default.xbe", false, data, {}});
  sample::DiscFile disc;
  std::string error;
  ASSERT_TRUE(sample::WriteDisc(root, disc, error)) << error;
  const TempFolder folder("disc-file");
  const std::filesystem::path path = folder.path() / "disc.iso";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(disc.bytes.data()), disc.bytes.size());

  {
    kernel::DiscImage image;
    ASSERT_TRUE(image.Open(path.wstring(), error)) << error;
    EXPECT_EQ(image.Path(), path.wstring());
    const kernel::DiscEntry* entry = image.FindEntry("default.xbe");
    ASSERT_NE(entry, nullptr);
    std::vector<std::thread> threads;
    // One counter per thread, so the threads share no element and need no lock; they are compared
    // after the join.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        std::vector<uint8_t> buffer(4096);
        // The last round of each thread reads past the end of the entry: thread 0 gets to 296000
        // and must receive 4000 bytes, thread 3 gets to 299000 and must receive 1000.
        for (uint64_t offset = uint64_t(t) * 1000; offset < data.size(); offset += 37000) {
          const uint32_t n = image.ReadEntry(*entry, offset, buffer.data(), 4096);
          if (n != std::min<uint64_t>(4096, data.size() - offset) ||
              std::memcmp(buffer.data(), data.data() + offset, n) != 0)
            ++bad[t];
        }
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
    std::vector<uint8_t> out;
    // The entry was written in lower case, so this also shows that the lookup ignores case.
    EXPECT_TRUE(image.ReadFile("DEFAULT.XBE", out));
    EXPECT_EQ(out, data);
  }
  // Stands after the inner block, so the image is destroyed before its file is removed.
  std::filesystem::remove(path);

  kernel::DiscImage missing;
  EXPECT_FALSE(missing.Open(path.wstring(), error));
  EXPECT_EQ(error, "cannot open the file");
}

}  // namespace
