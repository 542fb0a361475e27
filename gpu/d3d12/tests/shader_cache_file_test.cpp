// The disk cache's keys, names and files: what is written is read back,
// damaged or foreign files are told apart from whole containers, and a
// writer leaves no temporary file behind.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "gpu/d3d12/shader_cache_file.h"
#include "gpu/hash64.h"
#include "host/tests/temp_folder.h"

using namespace gpu;

namespace {

void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// A container of two chunks of 8 and 0 payload bytes.
std::vector<uint8_t> Container() {
  std::vector<uint8_t> bytes(32 + 8 + 16 + 8, 0);
  std::memcpy(bytes.data(), "DXBC", 4);
  PutU32(bytes, 20, 1);
  PutU32(bytes, 24, uint32_t(bytes.size()));
  PutU32(bytes, 28, 2);
  PutU32(bytes, 32, 40);
  PutU32(bytes, 36, 56);
  std::memcpy(&bytes[40], "SHEX", 4);
  PutU32(bytes, 44, 8);
  std::memcpy(&bytes[56], "STAT", 4);
  return bytes;
}

void WriteRaw(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

TEST(ShaderCacheFile, TheKeyNamesTextEntryAndProfileTogether) {
  const std::string text = "float4 main() : SV_Target { return 1; }\n";
  const uint64_t key = ShaderCompileKey(text, "main", "ps_5_0");
  const uint64_t expected = Hash64(text.data(), text.size(), Hash64("main", 4, Hash64("ps_5_0", 6, HashSeed)));
  EXPECT_EQ(key, expected);
  EXPECT_EQ(ShaderCompileKey(std::string(text), "main", "ps_5_0"), key);
  EXPECT_NE(ShaderCompileKey(text, "main", "vs_5_0"), key);
  EXPECT_NE(ShaderCompileKey(text, "psmain", "ps_5_0"), key);
  EXPECT_NE(ShaderCompileKey(text + " ", "main", "ps_5_0"), key);
}

TEST(ShaderCacheFile, FileNamesAreTheTaggedKeyInUpperCaseHex) {
  EXPECT_EQ(ShaderCacheFileName(0), "435358494E524156.cso");
  EXPECT_EQ(ShaderCacheFileName(ShaderCacheTag ^ 0x00000000000000ABull), "00000000000000AB.cso");
  EXPECT_EQ(ShaderCachePathIn("cache", 0).filename(), "435358494E524156.cso");
  EXPECT_EQ(ShaderCachePathIn("cache", 0).parent_path().filename(), "shadercache");
}

TEST(ShaderCacheFile, ContainerValidationTable) {
  const std::vector<uint8_t> whole = Container();
  EXPECT_TRUE(ValidShaderContainer(whole.data(), whole.size()));
  struct Damage {
    const char* what;
    size_t at;  // byte to change, or the length to cut to
    uint32_t value;
    bool cut;
  } damages[] = {
      {"magic", 0, 0x43425844 ^ 1, false},
      {"total size larger", 24, 65, false},
      {"total size smaller", 24, 63, false},
      {"no chunks", 28, 0, false},
      {"more chunks than the table holds", 28, 100, false},
      {"chunk inside the header", 32, 8, false},
      {"chunk header past the end", 36, 60, false},
      {"chunk payload past the end", 44, 17, false},
      {"huge chunk size", 44, 0xFFFFFFF8u, false},
      {"cut to 4 bytes", 4, 0, true},
      {"cut before the table", 31, 0, true},
      {"cut inside a chunk", 50, 0, true},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> bytes = whole;
    if (d.cut) {
      bytes.resize(d.at);
    } else {
      PutU32(bytes, d.at, d.value);
    }
    EXPECT_FALSE(ValidShaderContainer(bytes.data(), bytes.size())) << d.what;
  }
  EXPECT_FALSE(ValidShaderContainer(nullptr, 0));
}

TEST(ShaderCacheFile, WrittenFilesReadBackAndDamagedOnesAreSeen) {
  TempFolder temp("shadercache");
  const std::filesystem::path path = ShaderCachePathIn(temp.path() / "new" / "cache", 42);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(ReadShaderCacheFile(path, bytes), CacheRead::Missing);
  const std::vector<uint8_t> whole = Container();
  ASSERT_TRUE(WriteShaderCacheFile(path, whole.data(), whole.size()));  // folders made on the way
  EXPECT_EQ(ReadShaderCacheFile(path, bytes), CacheRead::Valid);
  EXPECT_EQ(bytes, whole);
  // Only the final file is left: no temporary name survives a write.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    ++files;
    EXPECT_EQ(entry.path().extension(), ".cso");
  }
  EXPECT_EQ(files, 1u);

  for (const std::vector<uint8_t>& damaged :
       {std::vector<uint8_t>{'D', 'X', 'B', 'C'}, std::vector<uint8_t>{}, std::vector<uint8_t>(whole.begin(), whole.end() - 1),
        std::vector<uint8_t>(64, 'x')}) {
    WriteRaw(path, damaged);
    EXPECT_EQ(ReadShaderCacheFile(path, bytes), CacheRead::Damaged) << damaged.size();
    EXPECT_TRUE(bytes.empty());
  }
  // A new write replaces a damaged file; removal takes it away.
  ASSERT_TRUE(WriteShaderCacheFile(path, whole.data(), whole.size()));
  EXPECT_EQ(ReadShaderCacheFile(path, bytes), CacheRead::Valid);
  EXPECT_TRUE(RemoveShaderCacheFile(path));
  EXPECT_EQ(ReadShaderCacheFile(path, bytes), CacheRead::Missing);
  EXPECT_TRUE(RemoveShaderCacheFile(path));  // a missing file is no failure
  // A name that cannot be removed (here a folder with a file in it) is told.
  std::filesystem::create_directories(path / "inside");
  EXPECT_FALSE(RemoveShaderCacheFile(path));
}

TEST(ShaderCacheFile, AFolderThatCannotBeWrittenFailsTheWriteCleanly) {
  TempFolder temp("shadercache");
  // The cache folder's place is taken by a file: nothing can be made below it.
  std::ofstream(temp.path() / "blocked") << "x";
  const std::filesystem::path path = ShaderCachePathIn(temp.path() / "blocked", 7);
  const std::vector<uint8_t> whole = Container();
  EXPECT_FALSE(WriteShaderCacheFile(path, whole.data(), whole.size()));
  std::vector<uint8_t> bytes;
  EXPECT_EQ(ReadShaderCacheFile(path, bytes), CacheRead::Missing);
}
