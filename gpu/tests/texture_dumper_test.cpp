// Texture dumps and replacement packs as a renderer uses them: dump names and
// headers, the dumped set, pack pick-up after the folder settles, loads and
// refusals of damaged pack files. The dumper is one process-wide state, so
// the tests run in this order and each sets the settings it needs.
#include <windows.h>
#include <objbase.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "gpu/tests/fake_guest.h"
#include "gpu/tests/recording_backend.h"
#include "gpu/texture_dumper.h"
#include "gpu/texture_images.h"
#include "gpu/texture_level.h"
#include "gpu/texture_pack_key.h"
#include "gpu/threaded.h"
#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/tests/temp_folder.h"
#include "tests/support/log_text.h"

namespace {

namespace td = gpu::texturedumper;
using Clock = std::chrono::steady_clock;

// Allocations of a gigabyte and more fail in this process, as they may on a
// player's machine.
constexpr size_t kRefusedBytes = size_t(1) << 30;

}  // namespace

void* operator new(std::size_t size) {
  void* block = size < kRefusedBytes ? std::malloc(size ? size : 1) : nullptr;
  if (!block) throw std::bad_alloc();
  return block;
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

std::filesystem::path g_folder;

class DumperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The test thread writes and reads images through WIC as the worker does.
    (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_folder = ProcessTempFolder() / "data";
    std::filesystem::create_directories(g_folder / "logs");
    SetEnvironmentVariableW(L"TOVRIGAN_DATA", g_folder.wstring().c_str());
    InitDataFolder();
    OpenLog(g_folder / "logs", "dumper", false);
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DumperEnvironment);

std::filesystem::path Dumps() { return GetDataFolder() / "textures" / "dumps"; }
std::filesystem::path Pack() { return GetDataFolder() / "textures" / "replacement"; }

// Sets the three settings, which the front end takes in when a renderer
// starts and before every present.
void Set(bool pack, bool dump, uint32_t format) {
  GetSettings().custom_textures = pack;
  GetSettings().dump_textures = dump;
  GetSettings().texture_dump_format = format;
}

// The same, taken in at once.
bool Use(bool pack, bool dump, uint32_t format) {
  Set(pack, dump, format);
  return td::RefreshFolders();
}

gpu::texturedumper::TextureDesc Desc(uint32_t code, uint32_t w, uint32_t h, uint32_t levels = 1) {
  gpu::texturedumper::TextureDesc desc;
  desc.format = code;
  desc.width = w;
  desc.height = h;
  desc.depth = 1;
  desc.levels = levels;
  const gpu::TextureFormat& row = gpu::FindTextureFormat(code);
  desc.linear = !row.swizzled && !row.compressed;
  desc.pitch = (w * row.bits) >> 3;
  return desc;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + seed);
  return bytes;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

TEST(TextureDumper, HashesOnlyTexturesThatCanBeDumpedOrReplaced) {
  Use(false, false, 1);
  const std::vector<uint8_t> bytes = Pattern(256 * 256, 1);
  const gpu::TextureFormat& dxt1 = gpu::FindTextureFormat(0x0C);
  EXPECT_EQ(td::HashContents(Desc(0x0C, 256, 256), dxt1, bytes.data(), nullptr), 0u) << "dumps and pack off";

  Use(false, true, 1);
  const uint64_t plain = td::HashContents(Desc(0x0C, 256, 256), dxt1, bytes.data(), nullptr);
  EXPECT_NE(plain, 0u);
  std::vector<uint32_t> palette(256, 0x11223344);
  EXPECT_NE(td::HashContents(Desc(0x0C, 256, 256), dxt1, bytes.data(), palette.data()), plain);
  EXPECT_NE(td::HashContents(Desc(0x0C, 128, 512), dxt1, bytes.data(), nullptr), plain);

  struct Case {
    const char* what;
    gpu::texturedumper::TextureDesc desc;
  } cases[] = {
      {"cube map", [] { auto d = Desc(0x06, 16, 16); d.cube = 1; return d; }()},
      {"volume", [] { auto d = Desc(0x06, 16, 16); d.depth = 2; return d; }()},
      {"linear", Desc(0x12, 16, 16)},
      {"YUY2", Desc(0x24, 16, 16)},
      {"depth", Desc(0x2A, 16, 16)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(td::HashContents(c.desc, gpu::FindTextureFormat(c.desc.format), bytes.data(), nullptr), 0u) << c.what;
}

TEST(TextureDumper, DumpsAreNamedAndHeadedAndWrittenOnce) {
  Use(false, true, 1);
  const std::vector<uint8_t> dxt = Pattern(32768 + 8192 + 2048, 3);
  td::Dump(1, Desc(0x0C, 256, 256, 3), dxt.data(), nullptr);
  td::WaitForJobs();
  const std::filesystem::path file = Dumps() / "256x256_0000000000000001_DXT1.dds";
  const std::vector<uint8_t> bytes = ReadFile(file);
  ASSERT_EQ(bytes.size(), 128u + dxt.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "DDS ");
  EXPECT_EQ(std::string(bytes.begin() + 84, bytes.begin() + 88), "DXT1");
  EXPECT_EQ(U32(bytes, 8), 0xA1007u);
  EXPECT_EQ(U32(bytes, 20), 32768u);
  EXPECT_EQ(U32(bytes, 28), 3u);
  EXPECT_EQ(U32(bytes, 108), 0x401008u);
  EXPECT_TRUE(std::equal(dxt.begin(), dxt.end(), bytes.begin() + 128)) << "the blocks as stored, level 0 first";

  // Dumped once until a setting changes.
  std::filesystem::remove(file);
  td::Dump(1, Desc(0x0C, 256, 256, 3), dxt.data(), nullptr);
  td::WaitForJobs();
  EXPECT_FALSE(std::filesystem::exists(file));
  Use(false, true, 0);
  Use(false, true, 1);
  td::Dump(1, Desc(0x0C, 256, 256, 3), dxt.data(), nullptr);
  td::WaitForJobs();
  EXPECT_TRUE(std::filesystem::exists(file));

  // An existing file is never overwritten.
  const std::filesystem::path kept = Dumps() / "256x256_0000000000000002_DXT1.dds";
  WriteFile(kept, {'k', 'e', 'e', 'p'});
  td::Dump(2, Desc(0x0C, 256, 256, 3), dxt.data(), nullptr);
  td::WaitForJobs();
  EXPECT_EQ(ReadFile(kept).size(), 4u);
}

TEST(TextureDumper, PngDumpsHoldLevelZeroAsTheRendererSeesIt) {
  Use(false, true, 0);
  const gpu::texturedumper::TextureDesc desc = Desc(0x06, 16, 8, 2);
  const std::vector<uint8_t> texels = Pattern(16 * 8 * 4 + 8 * 4 * 4, 5);
  td::Dump(3, desc, texels.data(), nullptr);
  td::WaitForJobs();
  td::Image read;
  ASSERT_TRUE(td::ReadImageFile(Dumps() / "16x8_0000000000000003_A8R8G8B8.png", read));
  std::vector<uint8_t> expected;
  uint32_t pitch = 0;
  gpu::CopyTextureLevel(desc, 0, 0, texels.data(), texels.size(), nullptr, expected, pitch);
  EXPECT_EQ(read.width, 16u);
  EXPECT_EQ(read.height, 8u);
  EXPECT_EQ(read.levels[0].bytes, expected);

  // Blocks go through WIC's DDS decoder: a solid white DXT1 block stays white.
  std::vector<uint8_t> blocks;
  for (int i = 0; i < 4; ++i) blocks.insert(blocks.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  td::Dump(4, Desc(0x0C, 8, 8), blocks.data(), nullptr);
  td::WaitForJobs();
  ASSERT_TRUE(td::ReadImageFile(Dumps() / "8x8_0000000000000004_DXT1.png", read));
  EXPECT_EQ(read.width, 8u);
  EXPECT_EQ(read.levels[0].bytes, std::vector<uint8_t>(8 * 8 * 4, 0xFF));
}

TEST(TextureDumper, DumpsHoldOnlyTheLevelsTheSizeHas) {
  Use(false, true, 1);
  // A 4 x 4 header that claims ten levels: 4 x 4, 2 x 2 and 1 x 1 exist.
  const gpu::texturedumper::TextureDesc desc = Desc(0x06, 4, 4, 10);
  const std::vector<uint8_t> texels = Pattern(gpu::TextureSize(desc), 6);
  td::Dump(0x51, desc, texels.data(), nullptr);
  td::WaitForJobs();
  const std::vector<uint8_t> bytes = ReadFile(Dumps() / "4x4_0000000000000051_A8R8G8B8.dds");
  ASSERT_EQ(bytes.size(), 128u + (16 + 4 + 1) * 4);
  EXPECT_EQ(U32(bytes, 28), 3u);
  td::Image image;
  ASSERT_TRUE(td::ReadDds(bytes.data(), bytes.size(), image)) << "the reader takes the dump back";
  EXPECT_EQ(image.levels.size(), 3u);
}

TEST(TextureDumper, AFailedWriteLeavesNoFileAndIsTriedAgain) {
  const std::vector<uint8_t> texels = Pattern(8 * 8 * 4, 7);
  for (uint32_t format : {0u, 1u}) {
    Use(false, true, format);
    const uint64_t hash = 0x61 + format;
    const std::filesystem::path file = Dumps() / gpu::texturedumper::DumpFileName(8, 8, hash, "A8R8G8B8", format == 1);
    // The dump folder is gone and a file stands in its place: nothing can be written.
    std::filesystem::remove_all(Dumps());
    WriteFile(Dumps(), {'x'});
    td::Dump(hash, Desc(0x06, 8, 8), texels.data(), nullptr);
    td::WaitForJobs();
    EXPECT_NE(LogText().find(file.filename().string() + " not written"), std::string::npos) << format;

    // The folder is back: the texture's next dump writes it, and only it.
    std::filesystem::remove(Dumps());
    std::filesystem::create_directories(Dumps());
    td::Dump(hash, Desc(0x06, 8, 8), texels.data(), nullptr);
    td::WaitForJobs();
    EXPECT_TRUE(std::filesystem::exists(file)) << "a failed write does not keep the texture from its dump";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dumps())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{file.filename().string()}) << "no temporary file is left";
  }
}

// A job that cannot have its memory is skipped with a line, and the worker
// runs the next one: a PNG dump of a 16384 x 16384 DXT1 texture asks for a
// gigabyte of pixels on the worker (see operator new above). Without the
// worker's guard the process ends, so this test runs on its own.
TEST(TextureDumper, AJobThatRunsOutOfMemoryIsSkippedAndTheWorkerGoesOn) {
  Use(false, true, 0);
  const std::string before = LogText();
  {
    const std::vector<uint8_t> blocks(size_t(16384) * 16384 / 2, 0x55);
    td::Dump(0x71, Desc(0x0C, 16384, 16384), blocks.data(), nullptr);
    td::WaitForJobs();
  }
  EXPECT_NE(LogText().find("texture dumper: a job was skipped", before.size()), std::string::npos);
  const std::vector<uint8_t> texels = Pattern(8 * 8 * 4, 3);
  td::Dump(0x72, Desc(0x06, 8, 8), texels.data(), nullptr);
  td::WaitForJobs();
  EXPECT_TRUE(std::filesystem::exists(Dumps() / td::DumpFileName(8, 8, 0x72, "A8R8G8B8", false)));
  Use(false, false, 0);
}

// The one look every renderer takes at a texture: a changed texture, or one
// last looked at under another generation, is hashed and dumped and gets its
// pack key (0 while packs are off); an unchanged one of this generation is
// not looked at again; one whose data lies outside guest memory is looked at
// without a hash, a dump or a key.
TEST(TextureDumper, OneLookDecidesATexturesDumpAndPackKey) {
  using namespace gpu::test;
  Use(false, true, 0);
  FakeGuest guest;
  const std::vector<uint8_t> texels = Pattern(8 * 8 * 4, 9);
  std::memcpy(guest.At(Physical), texels.data(), texels.size());
  td::TextureDesc desc = Desc(0x06, 8, 8);
  desc.data = Physical;
  const gpu::TextureFormat& row = gpu::FindTextureFormat(0x06);
  const uint64_t hash = td::HashContents(desc, row, texels.data(), nullptr);
  ASSERT_NE(hash, 0u);
  uint32_t generation = gpu::LookAgain;
  uint64_t key = 5;
  EXPECT_TRUE(gpu::LookAtTexture(desc, row, nullptr, false, generation, key));
  EXPECT_EQ(generation, td::Generation());
  EXPECT_EQ(key, 0u) << "packs are off";
  td::WaitForJobs();
  const std::filesystem::path file = Dumps() / td::DumpFileName(8, 8, hash, "A8R8G8B8", false);
  EXPECT_TRUE(std::filesystem::exists(file));

  key = 5;
  EXPECT_FALSE(gpu::LookAtTexture(desc, row, nullptr, false, generation, key));
  EXPECT_EQ(key, 5u) << "left as it was";

  const size_t dumped = size_t(std::distance(std::filesystem::directory_iterator(Dumps()), {}));
  desc.data = 0x60000000;
  EXPECT_TRUE(gpu::LookAtTexture(desc, row, nullptr, true, generation, key));
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(generation, td::Generation());
  td::WaitForJobs();
  EXPECT_EQ(size_t(std::distance(std::filesystem::directory_iterator(Dumps()), {})), dumped);
  std::filesystem::remove(file);  // the later tests look for their own 8 x 8 dumps
  Use(false, false, 0);
}

std::vector<uint8_t> DdsFile(uint32_t format, uint32_t w, uint32_t h, uint32_t announced, size_t dataBytes,
                             bool alpha = true) {
  const gpu::texturedumper::LevelGeometry g = td::DdsRowPitch(format, w, h);
  std::vector<uint8_t> file = td::DdsHeader(format, w, h, g.rowPitch, g.rowPitch * g.rows, announced);
  if (!alpha) file[80] &= uint8_t(~1);
  const std::vector<uint8_t> data = Pattern(dataBytes, 9);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// Calls RefreshFolders as presents would until it re-indexes; the time it took.
double SecondsUntilIndexed() {
  const auto start = Clock::now();
  while (!td::RefreshFolders()) {
    if (Clock::now() - start > std::chrono::seconds(10)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(TexturePack, LoadsWhatFitsAndRefusesTheRestWithOneLine) {
  td::Image png;
  png.format = td::FormatB8G8R8A8;
  png.width = 300;
  png.height = 200;
  png.levels.push_back({Pattern(300 * 200 * 4, 1), 1200});
  std::filesystem::create_directories(Pack() / "sub");
  ASSERT_EQ(td::WritePng(Pack() / "300x200_00000000000000a1_A8R8G8B8.png", png), 0);
  WriteFile(Pack() / "00000000000000a2.dds", DdsFile(td::FormatBC3, 30, 30, 1, 64 * 16));
  WriteFile(Pack() / "sub" / "00000000000000a3.DDS", DdsFile(td::FormatBC3, 32, 32, 6, 1024 + 256 + 10));
  WriteFile(Pack() / "00000000000000a4.dds", DdsFile(td::FormatB8G8R8A8, 4, 4, 1, 64, false));
  std::vector<uint8_t> truncated = DdsFile(td::FormatBC1, 8, 8, 1, 32);
  truncated.resize(50);
  WriteFile(Pack() / "00000000000000a5.dds", truncated);
  WriteFile(Pack() / "00000000000000a6.png", Pattern(300, 2));
  WriteFile(Pack() / "notahash.png", Pattern(300, 2));
  const uint32_t generation = td::Generation();
  ASSERT_TRUE(Use(true, false, 0)) << "the pack is indexed as soon as its watch opens";
  EXPECT_EQ(td::Generation(), generation + 1) << "once for the settings and the index together";
  EXPECT_TRUE(td::PackActive());
  EXPECT_NE(LogText().find("texture pack: 6 images in "), std::string::npos);

  struct Case {
    uint64_t hash;
    bool loads;
    uint32_t format, width, height;
    size_t levels;
  } cases[] = {
      {0xa1, true, td::FormatB8G8R8A8, 300, 200, 9},  // 300x200 .. 1x1
      {0xa2, false},                                   // block format, 30 x 30
      {0xa3, true, td::FormatBC3, 32, 32, 2},          // six levels announced, two held
      {0xa4, true, td::FormatB8G8R8A8, 4, 4, 3},       // no alpha flag: alpha 255
      {0xa5, false},                                   // cut inside its header
      {0xa6, false},                                   // not an image
  };
  for (const Case& c : cases) {
    td::Image image;
    EXPECT_EQ(td::Take(c.hash, image), td::LookupPending) << std::hex << c.hash;
    td::WaitForJobs();
    EXPECT_EQ(td::Take(c.hash, image), c.loads ? td::LookupReady : td::LookupNone) << std::hex << c.hash;
    if (!c.loads) {
      EXPECT_EQ(td::Take(c.hash, image), td::LookupNone) << "a failed load is remembered";
      continue;
    }
    EXPECT_EQ(image.format, c.format);
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.levels.size(), c.levels) << std::hex << c.hash;
    EXPECT_EQ(td::Take(c.hash, image), td::LookupPending) << "handed out once; asking again loads again";
    td::WaitForJobs();
  }
  td::Image image;
  EXPECT_EQ(td::Take(0xa7, image), td::LookupNone) << "no such file";
  ASSERT_EQ(td::Take(0xa4, image), td::LookupReady);
  for (size_t i = 3; i < image.levels[0].bytes.size(); i += 4) ASSERT_EQ(image.levels[0].bytes[i], 255);
  ASSERT_EQ(td::Take(0xa1, image), td::LookupReady);
  EXPECT_EQ(image.levels[1].rowPitch, 150u * 4);
  EXPECT_EQ(image.levels[6].bytes.size(), 4u * 3 * 4) << "37 x 25 -> 18 x 12 -> 9 x 6 -> 4 x 3";
  EXPECT_EQ(image.levels[7].bytes.size(), 2u * 1 * 4);

  const std::string log = LogText();
  for (const char* name : {"00000000000000a2.dds", "00000000000000a5.dds", "00000000000000a6.png"})
    EXPECT_EQ(Count(log, std::string(name) + " did not load"), 1u) << name;

  // A replaced texture is not dumped.
  Use(true, true, 1);
  const std::vector<uint8_t> texels = Pattern(300 * 200 * 4, 1);
  td::Dump(0xa1, Desc(0x06, 256, 256), texels.data(), nullptr);
  td::WaitForJobs();
  EXPECT_FALSE(std::filesystem::exists(Dumps() / "256x256_00000000000000a1_A8R8G8B8.png"));
}

TEST(TexturePack, NewFilesArePickedUpHalfASecondAfterTheLastChange) {
  Use(true, false, 0);
  // Let earlier changes settle first.
  const auto quiet = Clock::now();
  while (Clock::now() - quiet < std::chrono::milliseconds(700)) {
    td::RefreshFolders();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const uint32_t generation = td::Generation();
  WriteFile(Pack() / "00000000000000b1.dds", DdsFile(td::FormatBC1, 8, 8, 1, 32));
  const double seconds = SecondsUntilIndexed();
  EXPECT_GE(seconds, 0.45) << "indexed only after the folder was quiet for half a second";
  EXPECT_LT(seconds, 5.0);
  EXPECT_GT(td::Generation(), generation);
  td::Image image;
  EXPECT_EQ(td::Take(0xb1, image), td::LookupPending);
  td::WaitForJobs();
  EXPECT_EQ(td::Take(0xb1, image), td::LookupReady);

  // Packs off: nothing is replaced, the index stays for later, and the
  // folder is no longer watched (a watch holds it open).
  Use(false, false, 0);
  EXPECT_FALSE(td::PackActive());
  EXPECT_EQ(td::Take(0xb1, image), td::LookupNone);

  // On again: the folder is indexed at once, as at the start.
  EXPECT_TRUE(Use(true, false, 0));
  EXPECT_TRUE(td::PackActive());
  Use(false, false, 0);
}

TEST(TexturePack, AnImageTooLargeForMemoryIsLoggedAndSkipped) {
  Use(true, false, 0);
  // A DDS file of a gigabyte: reading it asks for more than this process may
  // have (see operator new above). The worker logs it and carries on.
  const std::filesystem::path large = Pack() / "00000000000000c1.dds";
  WriteFile(large, DdsFile(td::FormatB8G8R8A8, 16384, 16384, 1, 64));
  std::filesystem::resize_file(large, kRefusedBytes + 4096);
  WriteFile(Pack() / "00000000000000c2.dds", DdsFile(td::FormatBC1, 8, 8, 1, 32));
  ASSERT_GE(SecondsUntilIndexed(), 0);
  td::Image image;
  EXPECT_EQ(td::Take(0xc1, image), td::LookupPending);
  td::WaitForJobs();
  EXPECT_EQ(td::Take(0xc1, image), td::LookupNone) << "the failed load counts as no replacement";
  EXPECT_NE(LogText().find("00000000000000c1.dds did not load"), std::string::npos);
  EXPECT_EQ(td::Take(0xc2, image), td::LookupPending);
  td::WaitForJobs();
  EXPECT_EQ(td::Take(0xc2, image), td::LookupReady) << "the worker goes on with the next job";
  std::filesystem::remove(large);
  Use(false, false, 0);
}

// What a renderer does for the textures of a draw, on the render thread:
// hash, offer for dumping, and with a pack ask for the replacement.
struct ReplacingRenderer {
  std::map<uint32_t, td::Image> replaced;  // by texture header
  void Textures(const gpu::DrawState& state) {
    for (uint32_t header : state.textures) {
      gpu::texturedumper::TextureDesc desc;
      if (!gpu::DescribeGuestTexture(header, desc) || replaced.count(header)) continue;
      const uint8_t* data = gpu::GuestSpan(desc.data, gpu::TextureSize(desc));
      if (!data) continue;
      const uint64_t hash = td::HashContents(desc, gpu::FindTextureFormat(desc.format), data, nullptr);
      td::Dump(hash, desc, data, nullptr);
      td::Image image;
      if (td::PackActive() && td::Take(hash, image) == td::LookupReady) replaced[header] = std::move(image);
    }
  }
};

// The sample scene's two textures, dumped by the front end, then replaced by
// a pack made from a PNG and a DDS file; the renderer receives the images.
// Nothing but the front end takes the settings and the pack folder in: at
// the renderer's start and before each present.
TEST(TexturePack, TheSceneTexturesAreReplacedThroughTheFrontEnd) {
  using gpu::test::FakeGuest;
  using gpu::test::FormatWord;
  FakeGuest guest;
  constexpr uint32_t Swizzled = gpu::test::Virtual, Compressed = gpu::test::Virtual + 0x20;
  constexpr uint32_t Data = gpu::test::Physical - 0x80000000;
  guest.Header(Swizzled, gpu::test::TextureCommon, Data, FormatWord(0x06, 3, 3, 1), 0);  // 8 x 8 A8R8G8B8
  for (uint32_t i = 0; i < 64; ++i) guest.Put32(gpu::test::Physical + 4 * i, 0xFF000000u | i);
  guest.Header(Compressed, gpu::test::TextureCommon, Data + 0x1000, FormatWord(0x0C, 3, 3, 1), 0);  // 8 x 8 DXT1
  for (uint32_t i = 0; i < 32; ++i) *guest.At(gpu::test::Physical + 0x1000 + i) = uint8_t(0x40 + i);

  ReplacingRenderer renderer;
  auto* inner = new gpu::test::RecordingBackend(false);
  inner->inspect = [&](const gpu::DrawState& s) { renderer.Textures(s); };
  std::filesystem::remove_all(Pack());
  Set(false, true, 0);
  auto threaded = gpu::MakeThreadedNoFallback(std::unique_ptr<gpu::Backend>(inner));
  ASSERT_TRUE(threaded->Init(640, 480));
  gpu::DrawState state;
  gpu::InitialDrawState(state);
  state.textures[0] = Swizzled;
  state.textures[1] = Compressed;

  // Dumps on: the draw's textures land in the dump folder.
  threaded->Draw(state, 5, 0, 3, nullptr);
  threaded->Flush();
  td::WaitForJobs();
  std::filesystem::path png, dds;
  for (const auto& entry : std::filesystem::directory_iterator(Dumps())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("8x8_", 0) != 0) continue;
    if (name.find("_A8R8G8B8.png") != std::string::npos) png = name;
    if (name.find("_DXT1.png") != std::string::npos) dds = std::filesystem::path(name).replace_extension(".dds");
  }
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(dds.empty());

  // The pack: a PNG under the dump's own name, a DDS under the other's.
  td::Image red;
  red.format = td::FormatB8G8R8A8;
  red.width = red.height = 16;
  red.levels.push_back({std::vector<uint8_t>(16 * 16 * 4, 0), 64});
  for (size_t i = 0; i < red.levels[0].bytes.size(); i += 4) red.levels[0].bytes[i + 2] = red.levels[0].bytes[i + 3] = 255;
  std::filesystem::create_directories(Pack());
  ASSERT_EQ(td::WritePng(Pack() / png, red), 0);
  WriteFile(Pack() / dds, DdsFile(td::FormatBC1, 8, 8, 1, 32));
  Set(true, false, 0);
  // Presents until both replacements arrived: the folder's quiet half second,
  // then the worker's loads, however long a busy machine takes for them.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (renderer.replaced.size() < 2 && Clock::now() < deadline) {
    threaded->Draw(state, 5, 0, 3, nullptr);
    threaded->Present(state.target);
    threaded->Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(renderer.replaced.size(), 2u);
  EXPECT_EQ(renderer.replaced[Swizzled].width, 16u);
  EXPECT_EQ(renderer.replaced[Swizzled].levels.size(), 5u) << "16 x 16 down to 1 x 1";
  EXPECT_EQ(renderer.replaced[Swizzled].levels[0].bytes, red.levels[0].bytes);
  EXPECT_EQ(renderer.replaced[Compressed].format, td::FormatBC1);
  EXPECT_EQ(renderer.replaced[Compressed].levels[0].bytes, Pattern(32, 9));
  Use(false, false, 0);
}

}  // namespace
