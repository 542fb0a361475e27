// Boot of the sample title's images, good and damaged, written by the sample
// XBE writer. The boot is run up to the main thread's start: the sample's
// main routine leaves through the firmware, which would end this process.
// Refused images come first; the one good boot of the process comes last.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/tests/temp_folder.h"
#include "kernel/boot.h"
#include "kernel/data_exports.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "kernel/relaunch.h"
#include "runtime/runtime.h"
#include "tests/sample/xbe_writer.h"
#include "tests/support/log_text.h"

namespace fs = std::filesystem;

namespace {

// The sample is laid out against these fixed guest addresses: SampleDescription puts 0x1000 bytes
// of .text at 0x11000, so kEntry falls inside it, and .rdata at 0x12000, so the import table
// starts that section. Moving a section means moving the matching constant too.
constexpr uint32_t kBase = 0x10000;
constexpr uint32_t kEntry = 0x11800;  // the sample library's X86EntryPoint
constexpr uint32_t kThunk = 0x12000;

fs::path g_temp;

class BootEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. g_temp is empty until here, and the log and the game folder
  // are both made under it, so it is set first. The sample library comes from the game folder
  // beside the executable's own folder; without it there is no recompiled entry to hold an image's
  // entry against.
  void SetUp() override {
    _putenv("XBE_VERBOSE=1");  // the boot's progress lines are verbose ones
    g_temp = ProcessTempFolder();
    fs::create_directories(g_temp / "game");
    OpenLog((g_temp / "logs").string(), "boot", false);
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const fs::path game = fs::path(std::wstring(path, n)).parent_path().parent_path() / "game";
    ASSERT_TRUE(x86_load_game_code((game / "Varnix.dll").wstring()));
  }
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object, so nothing here may delete it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new BootEnvironment);



// The sample title's image as tests/game/default.toml describes it.
sample::XbeDescription SampleDescription() {
  sample::XbeDescription d;
  d.baseAddress = kBase;
  d.entry = kEntry;
  d.kernelThunkAddress = kThunk;
  d.titleId = 0x56580001;
  // The order fixes the slots of the import table: 49 lands at kThunk + 0, 8 at + 4, 156 at + 8
  // and 324 at + 12. The good boot reads them back at those offsets.
  d.kernelImports = {49, 8, 156, 324};
  // .data has 0x1000 raw bytes but a virtual size of 0x8000, so it covers 0x13000 to 0x1AFFF and
  // everything from 0x14000 on has no file data. The tests that add a fourth section put it at
  // 0x1B000, the first free address.
  d.sections = {{".text", std::vector<uint8_t>(0x1000), 0x11000},
                {".rdata", std::vector<uint8_t>(0x1000), 0x12000},
                {".data", std::vector<uint8_t>(0x1000, 0x5A), 0x13000, 0x8000}};
  d.libraries = {{"XAPILIB", 1, 0, 5849}, {"XBOXKRNL", 1, 0, 5849}};
  sample::XbeTlsDescription tls;
  // The TLS template and its index both lie inside the raw part of .data (0x13000 to 0x13FFF).
  tls.rawStart = 0x13F00;
  tls.rawEnd = 0x13F10;
  tls.indexAddress = 0x13F20;
  tls.zeroFillSize = 0x10;
  d.tls = tls;
  return d;
}

sample::XbeFile Written(const sample::XbeDescription& d) {
  sample::XbeFile file;
  std::string error;
  // EXPECT, because GoogleTest's ASSERT macros return without a value and cannot be used in a
  // function that returns one. After a failure the caller still gets the file as it stands.
  EXPECT_TRUE(sample::WriteXbe(d, file, error)) << error;
  return file;
}

// Copies the bytes out, so the offset needs no alignment; the caller must keep offset + 4 within
// the file.
uint32_t FileU32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before a boot looks for the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct RefusedCase {
  const char* name;
  std::function<bool(sample::XbeFile&)> make;  // false: the damage does not apply
  const char* line;                            // the log line's text
};

TEST(Boot, RefusesDamagedAndForeignImagesWithoutLayingThemOut) {
  const RefusedCase cases[] = {
      {"entry off by one byte",
       [](sample::XbeFile& f) {
         sample::XbeDescription d = SampleDescription();
         d.entry = kEntry + 1;
         f = Written(d);
         return true;
       },
       "error: boot: default.xbe entry 00011801 does not match the recompiled entry 00011800, wrong executable\r\n"},
      {"overlapping sections",
       [](sample::XbeFile& f) {
         // The writer lays sections out apart; the fourth is moved into the third.
         sample::XbeDescription d = SampleDescription();
         d.sections.push_back({".bss", std::vector<uint8_t>(0x100), 0x1B000});
         f = Written(d);
         // 0x13800 is inside .data. Section headers are 56 bytes and hold the virtual address at +
         // 4, so the write below reaches header 3 and leaves the rest of the image intact.
         const uint32_t moved = 0x13800;
         std::memcpy(f.bytes.data() + f.layout.sectionTableOffset + 56 * 3 + 4, &moved, 4);
         return true;
       },
       "error: boot: default.xbe: damaged XBE: sections 2 and 3 overlap\r\n"},
      {"section past the image",
       [](sample::XbeFile& f) {
         f = Written(SampleDescription());
         return sample::DamageXbe(f, "section-outside-image");
       },
       "lies outside the image\r\n"},
      {"section data past the file",
       [](sample::XbeFile& f) {
         f = Written(SampleDescription());
         return sample::DamageXbe(f, "truncated");
       },
       "runs past the end of the file\r\n"},
      {"no XBE at all",
       [](sample::XbeFile& f) {
         f = Written(SampleDescription());
         return sample::DamageXbe(f, "bad-magic");
       },
       "error: boot: default.xbe: not an XBE\r\n"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    sample::XbeFile file;
    // A damage that could not be applied would leave a good image, and loading that would spoil
    // the checks on an unbooted process, so the test stops here.
    ASSERT_TRUE(c.make(file));
    // The log keeps growing through the process; the size taken here cuts off what earlier cases
    // wrote.
    const size_t before = LogText().size();
    EXPECT_FALSE(kernel::LoadTitle(std::move(file.bytes), "default.xbe", (g_temp / "game").string(),
                                   (g_temp / "hdd").string()));
    const std::string log = LogText().substr(before);
    EXPECT_EQ(Count(log, c.line), 1u) << log;
    // Some cases name only the tail of their line, so this second count shows that the refusal
    // logged a single error.
    EXPECT_EQ(Count(log, "error: "), 1u) << log;
    // Holds only while no title has been loaded in this process, so a successful load must not
    // come before this test.
    EXPECT_EQ(kernel::CurrentXbe, nullptr);
    EXPECT_FALSE(kernel::IsGuestAddressValid(kBase)) << "nothing of the image is laid out";
  }
}

TEST(Boot, MainThreadSizesFollowTheStackCommitAndTheTlsData) {
  struct Case {
    uint32_t stack_commit, tls_address, raw_start, raw_end, zero_fill;
    uint32_t stack, tls;
  };
  // Stack: the commit size is kept unrounded (0x10001 stays 0x10001), and 0 becomes 0x10000. TLS:
  // raw size plus zero fill, rounded up to 16, plus 4; 0x11 raw bytes give 0x20 + 4 = 0x24, and an
  // empty template still gives 4.
  const Case cases[] = {
      {0x10000, 0, 0, 0, 0, 0x10000, 0},
      {0x10001, 0, 0, 0, 0, 0x10001, 0},
      {0, 0, 0, 0, 0, 0x10000, 0},
      {0x40000, 0, 0x13000, 0x13010, 0, 0x40000, 0},  // a directory without its address counts for nothing
      {0x10000, 0x13F40, 0x13000, 0x13011, 0, 0x10000, 0x24},
      {0x10000, 0x13F40, 0x13000, 0x13000, 0, 0x10000, 4},
      {0x10000, 0x13F40, 0x13000, 0x13010, 0x10, 0x10000, 0x24},
  };
  for (const Case& c : cases) {
    kernel::XbeImage image;
    image.stackCommit = c.stack_commit;
    image.tlsAddress = c.tls_address;
    image.tls.rawStart = c.raw_start;
    image.tls.rawEnd = c.raw_end;
    image.tls.zeroFillSize = c.zero_fill;
    const kernel::MainThreadSizes sizes = kernel::MainThreadSizesOf(image);
    EXPECT_EQ(sizes.stack_size, c.stack) << std::hex << c.stack_commit;
    EXPECT_EQ(sizes.tls_size, c.tls) << std::hex << c.raw_end - c.raw_start;
  }
}

// Two ordinals of the console's kernel that have no implementation here.
std::vector<uint32_t> UnimplementedOrdinals() {
  // Searched at run time, so the test does not depend on which exports are implemented. Fewer than
  // two may come back, which the caller must check before indexing.
  std::vector<uint32_t> found;
  for (uint32_t ordinal = 1; ordinal < kernel::kBuiltInExportNameCount && found.size() < 2; ++ordinal)
    if (!x86_kernel_export_resolved(ordinal)) found.push_back(ordinal);
  return found;
}

TEST(Boot, LaysOutTheTitleBindsItsImportsAndTakesOverAPreviousRun) {
  const std::vector<uint32_t> missing = UnimplementedOrdinals();
  ASSERT_EQ(missing.size(), 2u);
  sample::XbeDescription d = SampleDescription();
  // Appended behind the sample's four imports, so they take the slots at kThunk + 16 and + 20.
  d.kernelImports.insert(d.kernelImports.end(), missing.begin(), missing.end());
  // Loaded later by XeLoadSection, not at boot.
  d.sections.push_back({".later", std::vector<uint8_t>(0x100, 0xAB), 0x1B000, std::nullopt, 0});
  sample::XbeFile file = Written(d);
  // Copied because LoadTitle is handed the original by move; the header and section table checks
  // below need the file's bytes.
  const std::vector<uint8_t> bytes = file.bytes;

  // What a run that relaunched into this one leaves at the hard disk's top.
  const fs::path hdd = g_temp / "hdd";
  fs::create_directories(hdd);
  std::vector<uint8_t> page(0x80, 0);
  page[0] = 2;  // launch data type
  // 15 bytes are the 14 characters of the path and its terminator.
  std::memcpy(page.data() + 8, "D:\\default.xbe", 15);
  WriteFile(hdd / "launch.bin", page);
  std::vector<uint8_t> display(28 + 16 + 4);
  // Seven 32-bit words, 28 bytes. Word 4 is the size of the data that follows (16), word 5 the
  // mark and word 6 the length of the note (4), which puts the note at 28 + 16 = 44.
  const uint32_t header[7] = {0x50535044, 0x12345678, 0x55, 0x66, 16, 1, 4};
  std::memcpy(display.data(), header, sizeof header);
  for (int i = 0; i < 16; ++i) display[28 + i] = uint8_t(i);
  std::memcpy(display.data() + 44, "kept", 4);
  WriteFile(hdd / "display.bin", display);

  const size_t before = LogText().size();
  ASSERT_TRUE(kernel::LoadTitle(std::move(file.bytes), "default.xbe", (g_temp / "game").string(), hdd.string()));
  const std::string log = LogText().substr(before);
  ASSERT_NE(kernel::CurrentXbe, nullptr);
  EXPECT_EQ(kernel::CurrentXbe->entry, kEntry);

  EXPECT_EQ(Count(log, "] boot: title 56580001, entry 00011800, 4 sections\r\n"), 1u) << log;
  // Library names are padded to eight columns, hence two spaces after the seven letters of
  // XAPILIB.
  EXPECT_EQ(Count(log, "] boot: library XAPILIB  1.0.5849\r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "] boot: library XBOXKRNL 1.0.5849\r\n"), 1u) << log;
  for (uint32_t ordinal : missing)
    EXPECT_EQ(Count(log, "] boot: kernel import " + std::to_string(ordinal) + " (" +
                             x86_kernel_export_name(ordinal) + ") has no implementation\r\n"),
              1u)
        << log;
  EXPECT_EQ(Count(log, "] boot: kernel imports resolved, 2 missing\r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "error: "), 0u) << log;

  // Headers and preloaded sections in place; the later section still zero.
  EXPECT_EQ(std::memcmp(kernel::GuestBase + kBase, bytes.data(), 0x100), 0);
  EXPECT_EQ(kernel::GuestBase[0x13000], 0x5A);
  EXPECT_EQ(kernel::GuestBase[0x13FFF], 0x5A);
  EXPECT_EQ(kernel::GuestBase[0x14000], 0) << "past the raw data the section stays zero";
  EXPECT_EQ(kernel::GuestBase[0x1B000], 0);
  // The header word at 0x120 is the section table's guest address, so the table is read from guest
  // memory. Each 56-byte header has its reference count at + 24: 1 for the three preloaded
  // sections, 0 for .later.
  const uint32_t table = FileU32(bytes, 0x120);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(kernel::ReadGuest32(table + 56 * i + 24), i < 3 ? 1u : 0u) << "reference count of section " << i;

  // Every import bound, the unimplemented ones too.
  EXPECT_EQ(kernel::ReadGuest32(kThunk + 0), 0xFE000000u + 4 * 49);
  EXPECT_EQ(kernel::ReadGuest32(kThunk + 4), 0xFE000000u + 4 * 8);
  EXPECT_EQ(kernel::ReadGuest32(kThunk + 8), x86_kernel_data_address(156));
  EXPECT_EQ(kernel::ReadGuest32(kThunk + 12), x86_kernel_data_address(324));
  EXPECT_EQ(kernel::ReadGuest32(kThunk + 16), 0xFE000000u + 4 * missing[0]);
  EXPECT_EQ(kernel::ReadGuest32(kThunk + 20), 0xFE000000u + 4 * missing[1]);
  EXPECT_EQ(kernel::ReadGuest32(kThunk + 24), 0u);

  // The launch page and the kept display, both files used up.
  const uint32_t launch = kernel::ReadGuest32(kernel::LaunchDataPageAddress());
  ASSERT_NE(launch, 0u);
  EXPECT_EQ(kernel::ReadGuest32(launch), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(kernel::GuestBase + launch + 8), "D:\\default.xbe");
  EXPECT_EQ(kernel::GuestBase[launch + 4095], 0) << "the short file leaves the rest of the page zero";
  EXPECT_EQ(Count(log, "] boot: launch data from the previous run, type 2\r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "] boot: display kept from the previous run, 16 bytes, marked\r\n"), 1u) << log;
  EXPECT_FALSE(fs::exists(hdd / "launch.bin"));
  EXPECT_FALSE(fs::exists(hdd / "display.bin"));
  EXPECT_EQ(kernel::LaunchFilePath(), hdd.string() + "/launch.bin");
  EXPECT_EQ(kernel::DisplayFilePath(), hdd.string() + "/display.bin");

  const uint32_t block = kernel::SavedDataAddress();
  ASSERT_NE(block, 0u);
  // The file's word 1, 0x12345678, keeps its upper half and has its lower half replaced by 1.
  // Words 2 and 3 go to + 12 and + 16, and the data starts at + 64, with its physical address at +
  // 4.
  EXPECT_EQ(kernel::ReadGuest32(block + 0), 0x12340001u);
  EXPECT_EQ(kernel::ReadGuest32(block + 4), kernel::VirtualToPhysical(block + 64));
  EXPECT_EQ(kernel::ReadGuest32(block + 8), 0u);
  EXPECT_EQ(kernel::ReadGuest32(block + 12), 0x55u);
  EXPECT_EQ(kernel::ReadGuest32(block + 16), 0x66u);
  EXPECT_EQ(kernel::GuestBase[block + 64 + 15], 15);
  EXPECT_TRUE(kernel::IsDisplayMarked());
  EXPECT_EQ(kernel::DisplayNote(), "kept");
}

}  // namespace
