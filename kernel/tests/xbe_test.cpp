/*
 * Checks the XBE parser against files made in memory by the sample writer. A test describes a
 * title, has the writer turn it into bytes plus a layout of where things landed, and parses those
 * bytes back, comparing the result with the description and the layout. The refusal tests start
 * from the same good title and then damage or cut its bytes. No state is shared between tests, so
 * they can run in any order.
 */
#include "kernel/xbe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/sample/xbe_writer.h"

namespace {

using kernel::ParseXbe;
using kernel::XbeImage;

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// The step of 7 is odd, so the bytes repeat only after 256 and data read from a slightly wrong
// offset does not match. Seed 1 gives 1, 8, 15 and so on; the sum wraps at 8 bits.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7);
  return bytes;
}

// A title shaped like the sample: code, read-only data holding the kernel
// thunk table, data with the TLS template, and one section left for later.
sample::XbeDescription Title() {
  sample::XbeDescription d;
  d.baseAddress = 0x10000;
  d.entry = 0x11010;
  d.titleId = 0x56580001;
  d.stackCommit = 0x20000;
  d.heapReserve = 0x200000;
  d.heapCommit = 0x3000;
  d.initFlags = 5;
  // The virtual sizes are larger than the data given, so a parser that mixes up raw and virtual
  // sizes is caught. "$later" gives no virtual size and ends up with that of its data, 0x10, which
  // puts the end of the image at 0x15010.
  d.sections.push_back({".text", Pattern(0x300, 1), 0x11000, 0x1000, 6});
  d.sections.push_back({".rdata", Pattern(0x80, 2), 0x12000, 0x1000, 2});
  d.sections.push_back({".data", Pattern(0x40, 3), 0x13000, 0x2000, 3});
  d.sections.push_back({"$later", Pattern(0x10, 4), 0x15000, std::nullopt, 0});
  d.kernelImports = {1, 156, 0x7FFFFFFF};
  // This is 0x100 into .rdata, past the 0x80 bytes of pattern but inside its virtual size. The
  // table therefore does not overwrite the pattern, and the section's stored data has to reach
  // further than the pattern does.
  d.kernelThunkAddress = 0x12100;
  d.libraries = {{"XAPILIB", 1, 0, 5849, 0x4001}, {"D3D8LTCG", 1, 0, 5849, 2}, {"XBOXKRNL", 1, 0, 5849, 0}};
  // The template runs from 0x13000 to 0x13011, 17 bytes, so an end rounded to a multiple of 4
  // would show. The last field is the directory's own address; left empty, the writer picks the
  // place and reports it as layout.tlsOffset.
  d.tls = sample::XbeTlsDescription{0x13000, 0x13011, 0x13020, 0x13024, 0x8, 0x55, std::nullopt};
  return d;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed write
// the caller still gets the file as it stands, and the test goes on with a failure recorded.
sample::XbeFile Write(const sample::XbeDescription& d) {
  sample::XbeFile file;
  std::string error;
  EXPECT_TRUE(sample::WriteXbe(d, file, error)) << error;
  return file;
}

TEST(XbeReader, ReadsEveryFieldOfAWrittenTitle) {
  const sample::XbeFile file = Write(Title());
  // The stored words are the published retail masks applied to the values.
  EXPECT_EQ(U32At(file.bytes, 0x128), 0x11010u ^ 0xA8FC57ABu);
  EXPECT_EQ(U32At(file.bytes, 0x158), 0x12100u ^ 0x5B6D40B6u);

  XbeImage image;
  std::string error;
  ASSERT_TRUE(ParseXbe(image, file.bytes, error)) << error;
  // The image keeps the file's bytes unchanged, masked words included; the decoded values live in
  // their own fields.
  EXPECT_EQ(image.bytes, file.bytes);
  EXPECT_EQ(image.baseAddress, 0x10000u);
  EXPECT_EQ(image.headerSize, file.layout.headerSize);
  EXPECT_EQ(image.imageSize, 0x5010u);  // up to the end of $later
  EXPECT_EQ(image.entry, 0x11010u);
  EXPECT_EQ(image.kernelThunk, 0x12100u);
  EXPECT_FALSE(image.debugKeys);
  EXPECT_EQ(image.titleId, 0x56580001u);
  EXPECT_EQ(image.stackCommit, 0x20000u);
  EXPECT_EQ(image.heapReserve, 0x200000u);
  EXPECT_EQ(image.heapCommit, 0x3000u);
  EXPECT_EQ(image.initFlags, 5u);
  // The layout counts from the start of the file and the image gives an address, so the base is
  // added. This works because the headers are mapped at the base address.
  EXPECT_EQ(image.certificateAddress, 0x10000u + file.layout.certificateOffset);

  ASSERT_EQ(image.sections.size(), 4u);
  const char* names[] = {".text", ".rdata", ".data", "$later"};
  const uint32_t flags[] = {6, 2, 3, 0};
  for (size_t i = 0; i < 4; ++i) {
    const kernel::XbeSection& s = image.sections[i];
    EXPECT_EQ(s.name, names[i]);
    EXPECT_EQ(s.flags, flags[i]);
    EXPECT_EQ(s.virtualAddress, file.layout.sections[i].virtualAddress);
    EXPECT_EQ(s.virtualSize, file.layout.sections[i].virtualSize);
    EXPECT_EQ(s.rawAddress, file.layout.sections[i].rawAddress);
    EXPECT_EQ(s.rawSize, file.layout.sections[i].rawSize);
  }
  // The thunk table sits in .rdata's data: ordinal | 0x80000000, then 0.
  const kernel::XbeSection& rdata = image.sections[1];
  // Turns an address into a file offset: the distance into the section, 0x100 here, is added to
  // where the section's data starts in the file.
  const size_t table = rdata.rawAddress + (0x12100 - rdata.virtualAddress);
  EXPECT_EQ(U32At(image.bytes, table + 0), 0x80000001u);
  // 156 is 0x9C. The next import, 0x7FFFFFFF, fills all the lower bits and so becomes 0xFFFFFFFF,
  // which must not be taken for the end of the table.
  EXPECT_EQ(U32At(image.bytes, table + 4), 0x8000009Cu);
  EXPECT_EQ(U32At(image.bytes, table + 8), 0xFFFFFFFFu);
  EXPECT_EQ(U32At(image.bytes, table + 12), 0u);
  EXPECT_EQ(std::memcmp(image.bytes.data() + image.sections[0].rawAddress, Pattern(0x300, 1).data(), 0x300), 0);

  ASSERT_EQ(image.libraries.size(), 3u);
  EXPECT_EQ(image.libraries[0].name, "XAPILIB");
  EXPECT_EQ(image.libraries[0].major, 1);
  EXPECT_EQ(image.libraries[0].minor, 0);
  EXPECT_EQ(image.libraries[0].build, 5849);
  EXPECT_EQ(image.libraries[0].flags, 0x4001);
  EXPECT_EQ(image.libraries[1].name, "D3D8LTCG");  // exactly 8 characters, no NUL
  EXPECT_EQ(image.libraries[2].name, "XBOXKRNL");

  EXPECT_EQ(image.tlsAddress, 0x10000u + file.layout.tlsOffset);
  EXPECT_EQ(image.tls.rawStart, 0x13000u);
  EXPECT_EQ(image.tls.rawEnd, 0x13011u);
  EXPECT_EQ(image.tls.indexAddress, 0x13020u);
  EXPECT_EQ(image.tls.callbacksAddress, 0x13024u);
  EXPECT_EQ(image.tls.zeroFillSize, 8u);
  EXPECT_EQ(image.tls.characteristics, 0x55u);
}

// The parser is not told which pair of masks was used. It has to find that out from the decoded
// addresses and report it in debugKeys.
TEST(XbeReader, DecodesTheDebugKeys) {
  sample::XbeDescription d = Title();
  d.debugKeys = true;
  XbeImage image;
  std::string error;
  ASSERT_TRUE(ParseXbe(image, Write(d).bytes, error)) << error;
  EXPECT_TRUE(image.debugKeys);
  EXPECT_EQ(image.entry, 0x11010u);
  EXPECT_EQ(image.kernelThunk, 0x12100u);
}

TEST(XbeReader, TakesTheDebugPairWhenOnlyTheRetailEntryFits) {
  // A 1 GB image at 0: the retail mask turns the debug-masked entry into
  // another address inside the image, but not the thunk.
  sample::XbeDescription d;
  d.baseAddress = 0;
  d.entry = 0x1000;
  d.kernelThunkAddress = 0x2000;
  d.debugKeys = true;
  d.imageSize = 0x40000000;
  d.sections.push_back({".text", Pattern(0x10, 1), 0x1000, std::nullopt, 2});
  // The two checks keep the constants honest. The entry decodes with the wrong mask to 0x3C79DAE0,
  // below the image's end at 0x40000000; the thunk decodes to 0xB4DC91E4, above it. A parser that
  // judged by the entry alone would settle on the retail pair.
  ASSERT_LT(0x1000u ^ 0x94859D4Bu ^ 0xA8FC57ABu, 0x40000000u);
  ASSERT_GE(0x2000u ^ 0xEFB1F152u ^ 0x5B6D40B6u, 0x40000000u);
  XbeImage image;
  std::string error;
  ASSERT_TRUE(ParseXbe(image, Write(d).bytes, error)) << error;
  EXPECT_TRUE(image.debugKeys);
  EXPECT_EQ(image.entry, 0x1000u);
  EXPECT_EQ(image.kernelThunk, 0x2000u);
}

TEST(XbeReader, FindsATlsDirectoryInsideASection) {
  sample::XbeDescription d = Title();
  // Moves the directory into .data, which starts at 0x13000, so the parser must go through the
  // section's raw address to reach it instead of reading from the headers.
  d.tls->address = 0x13030;
  XbeImage image;
  std::string error;
  ASSERT_TRUE(ParseXbe(image, Write(d).bytes, error)) << error;
  EXPECT_EQ(image.tlsAddress, 0x13030u);
  EXPECT_EQ(image.tls.rawEnd, 0x13011u);
  EXPECT_EQ(image.tls.characteristics, 0x55u);
}

TEST(XbeReader, WithoutTlsAndLibrariesLeavesThemEmpty) {
  sample::XbeDescription d = Title();
  d.tls.reset();
  d.libraries.clear();
  XbeImage image;
  std::string error;
  ASSERT_TRUE(ParseXbe(image, Write(d).bytes, error)) << error;
  // Address 0 stands for a title without a TLS directory, and the directory's fields then stay
  // zero.
  EXPECT_EQ(image.tlsAddress, 0u);
  EXPECT_EQ(image.tls.rawEnd, 0u);
  EXPECT_TRUE(image.libraries.empty());
}

TEST(XbeReader, RefusesSmallFilesAndWrongMagic) {
  std::vector<uint8_t> bytes = Write(Title()).bytes;
  std::string error;
  XbeImage image;
  // The magic is intact in these 383 bytes, so length alone must be the reason for the refusal.
  // The 64 KB buffer below is the reverse: long enough, but with the wrong magic.
  EXPECT_FALSE(ParseXbe(image, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 383), error));
  EXPECT_EQ(error, "not an XBE");
  EXPECT_FALSE(ParseXbe(image, {}, error));
  EXPECT_EQ(error, "not an XBE");
  std::vector<uint8_t> large(1 << 16, 0);
  std::memcpy(large.data(), "XBEX", 4);
  EXPECT_FALSE(ParseXbe(image, large, error));
  EXPECT_EQ(error, "not an XBE");
}

// Every damaged variant the writer knows: refused with its one-line reason,
// or (where the format leaves room) accepted with the stated fallback.
TEST(XbeReader, DamagedVariants) {
  struct Case {
    const char* damage;
    // Compared as a prefix, so a row may stop before the numbers that depend on the writer's
    // layout.
    const char* error;  // nullptr: accepted, then `check`
    std::function<void(const XbeImage&)> check;
  };
  // Some rows aim at 32-bit wraparound. Section data of 0x2000 bytes at 0xFFFFF000 ends at
  // 0x100001000, which would wrap to the harmless-looking 0x1000. Likewise 268435456 library
  // entries of 16 bytes take exactly 4 GB, which would wrap to 0. Sums and products like these
  // need more than 32 bits.
  const Case cases[] = {
      {"short", "not an XBE", {}},
      {"bad-magic", "not an XBE", {}},
      {"header-size-zero", "damaged XBE: header size 0x0 does not fit the file", {}},
      {"header-size-past-end", "damaged XBE: header size", {}},
      {"image-size-small", "damaged XBE: image size", {}},
      {"image-past-4gb", "damaged XBE: image of 0xFFFFFFFF bytes at 0x00010000 runs past the 4 GB space", {}},
      {"unknown-key", "entry point key not recognised", {}},
      {"section-table-outside", "damaged XBE: 5 section headers at", {}},
      {"section-count-huge", "damaged XBE: 4294967295 section headers", {}},
      {"section-data-past-end", "damaged XBE: section 4's data", {}},
      {"section-data-wraps", "damaged XBE: section 0's data (0x2000 bytes at 0xFFFFF000)", {}},
      {"section-outside-image", "damaged XBE: section 0 (0x1000 bytes at 0x00016010) lies outside the image", {}},
      {"section-name-unterminated", "damaged XBE: section 4's name runs past the headers", {}},
      {"section-name-outside", nullptr, [](const XbeImage& i) { EXPECT_EQ(i.sections[0].name, ""); }},
      {"library-table-outside", "damaged XBE: 268435456 library versions", {}},
      {"certificate-past-end", nullptr, [](const XbeImage& i) { EXPECT_EQ(i.titleId, 0u); }},
      {"tls-outside", nullptr, [](const XbeImage& i) {
         // The address is kept as the header gives it, although nothing can be read there; the
         // directory's fields stay zero.
         EXPECT_EQ(i.tlsAddress, 0xFFFFFFF0u);
         EXPECT_EQ(i.tls.rawStart, 0u);
         EXPECT_EQ(i.tls.zeroFillSize, 0u);
       }},
      {"tls-past-headers", "damaged XBE: the TLS directory at", {}},
      {"tls-reversed", "damaged XBE: the TLS data ends (0x00013000) before it starts (0x00013011)", {}},
      {"truncated", "damaged XBE: section 4's data", {}},
  };
  // A damage added to the writer without a row here fails at this point instead of going untested.
  ASSERT_EQ(std::size(cases), sample::XbeDamages().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    sample::XbeDescription d = Title();
    d.kernelThunkAddress.reset();  // a fifth section of its own, ".kthunk"
    sample::XbeFile file = Write(d);
    ASSERT_TRUE(sample::DamageXbe(file, c.damage));
    XbeImage image;
    std::string error;
    const bool parsed = ParseXbe(image, file.bytes, error);
    if (c.error) {
      EXPECT_FALSE(parsed);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
    } else {
      ASSERT_TRUE(parsed) << error;
      c.check(image);
    }
  }
}

// Cut anywhere before the end of its last section's data, the file is refused
// and nothing beyond the cut is read; the sanitizers watch the reads.
TEST(XbeReader, EveryTruncationIsRefused) {
  const sample::XbeFile file = Write(Title());
  const std::vector<uint8_t>& bytes = file.bytes;
  const uint32_t headers = file.layout.headerSize;
  // Bytes after the last section's data belong to no section, so a cut there may lose nothing; the
  // loop stops before them.
  const size_t dataEnd = file.layout.sections.back().rawAddress + file.layout.sections.back().rawSize;
  // Tries each length through the headers and 64 bytes beyond, where the parser reads its fields,
  // then steps by 61 to keep the run short. An odd step makes the later cuts fall at varied
  // alignments.
  for (size_t size = 0; size < dataEnd; size += size < headers + 64 ? 1 : 61) {
    XbeImage image;
    std::string error;
    // The copy holds exactly the bytes before the cut, so a read past it leaves the allocation and
    // the sanitizer reports it. Passing the full buffer with a shorter length would hide that.
    EXPECT_FALSE(ParseXbe(image, std::vector<uint8_t>(bytes.begin(), bytes.begin() + size), error)) << size;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
