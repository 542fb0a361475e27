/*
 * Builds an XBE file in memory from a description and, for negative tests, breaks a finished one
 * in a named way. WriteXbe settles the header layout, then virtual addresses, then table contents,
 * then file offsets, and only then writes bytes, since each stage needs the numbers of the one
 * before. The offsets it found stay in XbeFile::layout, and DamageXbe uses them to hit the right
 * field. XbeDamages lists the names DamageXbe takes.
 */
#include "tests/sample/xbe_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sample {

namespace {

// The XBE format's published masks (written here independently of the
// reader, so that the tests check one against the other).
constexpr uint32_t RetailEntryKey = 0xA8FC57AB;
constexpr uint32_t RetailThunkKey = 0x5B6D40B6;
constexpr uint32_t DebugEntryKey = 0x94859D4B;
constexpr uint32_t DebugThunkKey = 0xEFB1F152;

// The certificate follows the image header directly, so the section table starts at 0x180 + 0x1D0
// = 0x350.
constexpr uint32_t ImageHeaderSize = 0x180;
constexpr uint32_t CertificateSize = 0x1D0;
constexpr uint32_t SectionHeaderSize = 56;
constexpr uint32_t LibraryVersionSize = 16;
constexpr uint32_t TlsDirectorySize = 24;
constexpr uint32_t PageSize = 0x1000;

// 0x1234 becomes 0x2000 for a page, and an exact multiple stays. Taken in 64 bits so that an end
// at 4 GB doesn't wrap.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void PutU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}

void PutU16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, 2);
}

uint32_t GetU32(const std::vector<uint8_t>& bytes, uint64_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

bool Fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", (unsigned long long)value);
  return text;
}

}  // namespace

bool WriteXbe(const XbeDescription& description, XbeFile& out, std::string& error) {
  out = XbeFile{};
  XbeLayout& layout = out.layout;
  const uint64_t base = description.baseAddress;
  // A working copy: addresses get filled in, the thunk section is appended and tables are written
  // into section data.
  std::vector<XbeSectionDescription> sections = description.sections;

  // The name field is 8 bytes and a full one has no NUL.
  for (const XbeLibraryDescription& library : description.libraries)
    if (library.name.size() > 8) return Fail(error, "library name '" + library.name + "' is longer than 8 characters");
  // Names are stored NUL-terminated, so an inner NUL would cut one short for a reader.
  for (const XbeSectionDescription& section : sections)
    if (section.name.find('\0') != std::string::npos) return Fail(error, "a section name holds a NUL");

  // Headers first: their size decides where the sections may start.
  layout.certificateOffset = ImageHeaderSize;
  layout.sectionTableOffset = layout.certificateOffset + CertificateSize;
  // True when the thunk table needs a section of its own: no address was given, or it falls in
  // none of the sections whose address is given. Sections still waiting for an address can't be
  // matched here, as theirs depends on the header size, which depends on this answer.
  const bool thunkSectionOwn = [&] {
    if (!description.kernelThunkAddress) return true;
    for (const XbeSectionDescription& section : sections)
      if (section.address && *description.kernelThunkAddress >= *section.address &&
          *description.kernelThunkAddress < uint64_t(*section.address) +
                                                 std::max<uint64_t>(section.data.size(), section.virtualSize.value_or(0)))
        return false;
    return true;
  }();
  // Worked through for sections .text and .data, one library, TLS without an address and an own
  // thunk section: libraries at 0x350 + 3 * 56 = 0x3F8, TLS at 0x408, names at 0x420, header size
  // 0x420 + 6 + 6 + 8 = 0x434.
  const size_t sectionCount = sections.size() + (thunkSectionOwn ? 1 : 0);
  layout.libraryTableOffset = layout.sectionTableOffset + uint32_t(SectionHeaderSize * sectionCount);
  uint32_t at = layout.libraryTableOffset + uint32_t(LibraryVersionSize * description.libraries.size());
  const bool tlsInHeaders = description.tls && !description.tls->address;
  if (tlsInHeaders) {
    layout.tlsOffset = at;
    at += TlsDirectorySize;
  }
  layout.namesOffset = at;
  std::vector<uint32_t> nameOffsets;
  for (const XbeSectionDescription& section : sections) {
    nameOffsets.push_back(at);
    at += uint32_t(section.name.size() + 1);
  }
  if (thunkSectionOwn) {
    nameOffsets.push_back(at);
    at += uint32_t(sizeof(".kthunk"));
  }
  layout.headerSize = at;

  // Thunk table contents.
  std::vector<uint8_t> thunkTable(4 * (description.kernelImports.size() + 1), 0);
  // Bit 31 marks an import by ordinal. The one extra entry stays zero and ends the table.
  for (size_t i = 0; i < description.kernelImports.size(); ++i)
    PutU32(thunkTable, 4 * i, description.kernelImports[i] | 0x80000000u);
  if (thunkSectionOwn) {
    XbeSectionDescription own;
    own.name = ".kthunk";
    own.data = thunkTable;
    own.address = description.kernelThunkAddress;
    sections.push_back(std::move(own));
  }

  // Virtual addresses: given ones stay, the others take the next free page.
  uint64_t next = AlignUp(base + layout.headerSize, PageSize);
  for (XbeSectionDescription& section : sections) {
    const uint64_t virtualSize = section.virtualSize.value_or(uint32_t(section.data.size()));
    if (!section.address) section.address = uint32_t(next);
    const uint64_t start = *section.address, end = start + virtualSize;
    // An alignment of 1 changes nothing, so a given address may start right where the headers end,
    // off a page boundary. end may equal 4 GB exactly.
    if (start < AlignUp(base + layout.headerSize, 1) || end > 0x100000000ull)
      return Fail(error, "section '" + section.name + "' at " + Hex(start) + " overlaps the headers or leaves the 4 GB space");
    if (section.data.size() > virtualSize && section.virtualSize)
      return Fail(error, "section '" + section.name + "' has more data than its virtual size");
    // max keeps next from moving back when a given address lies lower than one already placed.
    next = std::max(next, AlignUp(end, PageSize));
  }
  // Ranges are half open, so 0x11000..0x12000 and 0x12000..0x12020 may touch. Needed even for
  // automatic addresses, because a later section can name an address that an earlier one was
  // handed.
  for (size_t i = 0; i < sections.size(); ++i)
    for (size_t k = i + 1; k < sections.size(); ++k) {
      const uint64_t a0 = *sections[i].address, a1 = a0 + sections[i].virtualSize.value_or(uint32_t(sections[i].data.size()));
      const uint64_t b0 = *sections[k].address, b1 = b0 + sections[k].virtualSize.value_or(uint32_t(sections[k].data.size()));
      if (a0 < b1 && b0 < a1)
        return Fail(error, "sections '" + sections[i].name + "' and '" + sections[k].name + "' overlap");
    }

  // Tables placed inside sections' data.
  auto placeInSection = [&](uint32_t address, const std::vector<uint8_t>& table, const char* what) {
    for (XbeSectionDescription& section : sections) {
      const uint64_t start = *section.address;
      const uint64_t virtualSize = section.virtualSize.value_or(uint32_t(section.data.size()));
      if (address < start || address >= start + std::max<uint64_t>(virtualSize, section.data.size())) continue;
      const uint64_t inside = address - start;
      if (inside + table.size() > std::max<uint64_t>(virtualSize, section.data.size()) && section.virtualSize)
        return Fail(error, std::string(what) + " does not fit section '" + section.name + "'");
      // Data may be shorter than the virtual size, so it is filled with zeros up to the table's
      // end before the copy, which needs the room.
      if (section.data.size() < inside + table.size()) section.data.resize(size_t(inside + table.size()), 0);
      std::copy(table.begin(), table.end(), section.data.begin() + inside);
      return true;
    }
    return Fail(error, std::string(what) + " at " + Hex(address) + " lies in no section");
  };
  // Done before the file is laid out, because it can lengthen a section's data and so move the
  // offsets after it.
  if (!thunkSectionOwn && !placeInSection(*description.kernelThunkAddress, thunkTable, "the kernel thunk table"))
    return false;
  std::vector<uint8_t> tlsBytes(TlsDirectorySize);
  if (description.tls) {
    const XbeTlsDescription& tls = *description.tls;
    // The order is that of the directory in the file; DamageXbe relies on start and end being its
    // first two words.
    const uint32_t words[6] = {tls.rawStart, tls.rawEnd, tls.indexAddress, tls.callbacksAddress,
                               tls.zeroFillSize, tls.characteristics};
    std::memcpy(tlsBytes.data(), words, sizeof(words));
    if (tls.address && !placeInSection(*tls.address, tlsBytes, "the TLS directory")) return false;
  }

  // Image size and entry.
  uint64_t imageEnd = base + layout.headerSize;
  for (const XbeSectionDescription& section : sections)
    imageEnd = std::max<uint64_t>(imageEnd, *section.address + section.virtualSize.value_or(uint32_t(section.data.size())));
  // A stated image size wins over the computed one, and the entry is checked against whichever is
  // used.
  layout.imageSize = description.imageSize.value_or(uint32_t(imageEnd - base));
  layout.kernelThunkAddress = thunkSectionOwn ? *sections.back().address : *description.kernelThunkAddress;
  const auto inImage = [&](uint32_t address) { return address >= base && address < base + layout.imageSize; };
  if (!inImage(description.entry))
    return Fail(error, "the entry point " + Hex(description.entry) + " lies outside the image");

  // File: headers, then each section's data page-aligned.
  uint64_t fileSize = AlignUp(layout.headerSize, PageSize);
  for (const XbeSectionDescription& section : sections) {
    // A section without data takes no room in the file: its raw size is 0 and the next one gets
    // the same raw address.
    XbeLayout::Section placed{section.name, *section.address,
                              section.virtualSize.value_or(uint32_t(section.data.size())),
                              uint32_t(fileSize), uint32_t(section.data.size())};
    layout.sections.push_back(placed);
    fileSize = AlignUp(fileSize + section.data.size(), PageSize);
  }
  std::vector<uint8_t>& bytes = out.bytes;
  // Sized once and zeroed, so fields not written below read as 0 and the writes stay in range.
  bytes.assign(size_t(fileSize), 0);

  std::memcpy(bytes.data(), "XBEH", 4);
  PutU32(bytes, 0x104, uint32_t(base));
  PutU32(bytes, 0x108, layout.headerSize);
  PutU32(bytes, 0x10C, layout.imageSize);
  PutU32(bytes, 0x110, ImageHeaderSize);
  PutU32(bytes, 0x118, uint32_t(base + layout.certificateOffset));
  PutU32(bytes, 0x11C, uint32_t(sections.size()));
  PutU32(bytes, 0x120, uint32_t(base + layout.sectionTableOffset));
  PutU32(bytes, 0x124, description.initFlags);
  // With the retail mask, 0x00011000 is stored as 0xA8FD47AB.
  PutU32(bytes, 0x128, description.entry ^ (description.debugKeys ? DebugEntryKey : RetailEntryKey));
  if (description.tls) {
    const uint32_t tlsAddress = description.tls->address ? *description.tls->address : uint32_t(base + layout.tlsOffset);
    PutU32(bytes, 0x12C, tlsAddress);
  }
  PutU32(bytes, 0x130, description.stackCommit);
  PutU32(bytes, 0x134, description.heapReserve);
  PutU32(bytes, 0x138, description.heapCommit);
  PutU32(bytes, 0x158, layout.kernelThunkAddress ^ (description.debugKeys ? DebugThunkKey : RetailThunkKey));
  PutU32(bytes, 0x160, uint32_t(description.libraries.size()));
  // 0 stands for no table; DamageXbe tests this field for it.
  PutU32(bytes, 0x164, description.libraries.empty() ? 0 : uint32_t(base + layout.libraryTableOffset));
  for (size_t i = 0; i < description.libraries.size(); ++i) {
    const uint64_t address = base + layout.libraryTableOffset + LibraryVersionSize * i;
    if (description.libraries[i].name == "XBOXKRNL") PutU32(bytes, 0x168, uint32_t(address));
    if (description.libraries[i].name == "XAPILIB") PutU32(bytes, 0x16C, uint32_t(address));
  }

  PutU32(bytes, layout.certificateOffset + 0, CertificateSize);
  PutU32(bytes, layout.certificateOffset + 8, description.titleId);

  for (size_t i = 0; i < sections.size(); ++i) {
    const uint64_t at = layout.sectionTableOffset + SectionHeaderSize * i;
    const XbeLayout::Section& placed = layout.sections[i];
    PutU32(bytes, at + 0, sections[i].flags);
    PutU32(bytes, at + 4, placed.virtualAddress);
    PutU32(bytes, at + 8, placed.virtualSize);
    PutU32(bytes, at + 12, placed.rawAddress);
    PutU32(bytes, at + 16, placed.rawSize);
    // Name fields hold addresses in the loaded image, not file offsets; the two differ by base in
    // the headers.
    PutU32(bytes, at + 20, uint32_t(base + nameOffsets[i]));
    std::memcpy(bytes.data() + nameOffsets[i], sections[i].name.c_str(), sections[i].name.size() + 1);
    if (!sections[i].data.empty())
      std::memcpy(bytes.data() + placed.rawAddress, sections[i].data.data(), sections[i].data.size());
  }
  for (size_t i = 0; i < description.libraries.size(); ++i) {
    const XbeLibraryDescription& library = description.libraries[i];
    const uint64_t at = layout.libraryTableOffset + LibraryVersionSize * i;
    std::memcpy(bytes.data() + at, library.name.data(), library.name.size());
    PutU16(bytes, at + 8, library.major);
    PutU16(bytes, at + 10, library.minor);
    PutU16(bytes, at + 12, library.build);
    PutU16(bytes, at + 14, library.flags);
  }
  if (tlsInHeaders) std::memcpy(bytes.data() + layout.tlsOffset, tlsBytes.data(), TlsDirectorySize);
  return true;
}

// Built on first use and alive to the end of the program, so the reference may be kept. A new
// entry needs a branch of the same name in DamageXbe.
const std::vector<XbeDamage>& XbeDamages() {
  static const std::vector<XbeDamage> damages = {
      {"short", "the file is cut to 383 bytes"},
      {"bad-magic", "the magic is not XBEH"},
      {"header-size-zero", "the header size is 0"},
      {"header-size-past-end", "the header size is one byte more than the file"},
      {"image-size-small", "the image size is smaller than the headers"},
      {"image-past-4gb", "the image runs past the 4 GB space"},
      {"unknown-key", "the entry point decodes with neither key"},
      {"section-table-outside", "the section headers run past the headers"},
      {"section-count-huge", "the section count is 0xFFFFFFFF"},
      {"section-data-past-end", "the last section's data runs past the end of the file"},
      {"section-data-wraps", "a section's raw address plus size wraps 32 bits"},
      {"section-outside-image", "a section lies past the image"},
      {"section-name-unterminated", "the last section name has no NUL inside the headers"},
      {"section-name-outside", "a section name address lies past the headers (empty name, accepted)"},
      {"library-table-outside", "the library version count runs past the headers"},
      {"certificate-past-end", "the title id lies past the end of the file (title id 0, accepted)"},
      {"tls-outside", "the TLS address lies in no headers or section (zero TLS, accepted)"},
      {"tls-past-headers", "the TLS directory runs past the headers"},
      {"tls-reversed", "the TLS data ends before it starts"},
      {"truncated", "the file is cut inside the last section's data"},
  };
  return damages;
}

// Patches a file that WriteXbe has finished. False means the name is unknown or this file has
// nothing to damage that way, and the bytes are then unchanged. layout isn't updated, so start
// each damage from a fresh file.
bool DamageXbe(XbeFile& file, std::string_view kind) {
  std::vector<uint8_t>& bytes = file.bytes;
  const XbeLayout& layout = file.layout;
  if (bytes.size() < 0x180) return false;
  const uint32_t base = GetU32(bytes, 0x104);
  const uint32_t table = layout.sectionTableOffset;
  // There is at least one section after WriteXbe: without any in the description the thunk table
  // gets its own.
  const size_t last = layout.sections.size() - 1;
  if (kind == "short") {
    bytes.resize(383);
  } else if (kind == "bad-magic") {
    bytes[3] = 'X';
  } else if (kind == "header-size-zero") {
    PutU32(bytes, 0x108, 0);
  } else if (kind == "header-size-past-end") {
    PutU32(bytes, 0x108, uint32_t(bytes.size() + 1));
  } else if (kind == "image-size-small") {
    PutU32(bytes, 0x10C, layout.headerSize - 1);
  } else if (kind == "image-past-4gb") {
    PutU32(bytes, 0x10C, 0xFFFFFFFF);
  } else if (kind == "unknown-key") {
    // A stored 0 decodes to the masks themselves, 0xA8FC57AB or 0x94859D4B, which lie outside an
    // ordinary image.
    PutU32(bytes, 0x128, 0);
  } else if (kind == "section-table-outside") {
    PutU32(bytes, 0x120, base + layout.headerSize - 8);
  } else if (kind == "section-count-huge") {
    PutU32(bytes, 0x11C, 0xFFFFFFFF);
  } else if (kind == "section-data-past-end") {
    // The raw address isn't 0, so a raw size as large as the file ends past it.
    PutU32(bytes, table + SectionHeaderSize * last + 16, uint32_t(bytes.size()));
  } else if (kind == "section-data-wraps") {
    // 0xFFFFF000 + 0x2000 is 0x1000 in 32 bits, which looks in range unless the sum is taken
    // wider.
    PutU32(bytes, table + 12, 0xFFFFF000);
    PutU32(bytes, table + 16, 0x2000);
  } else if (kind == "section-outside-image") {
    PutU32(bytes, table + 4, base + layout.imageSize);
    PutU32(bytes, table + 8, 0x1000);
  } else if (kind == "section-name-unterminated") {
    // Names come last in the headers, so this byte is the NUL of the last one.
    bytes[layout.headerSize - 1] = 'X';
  } else if (kind == "section-name-outside") {
    PutU32(bytes, table + 20, base + layout.headerSize + 0x10);
  } else if (kind == "library-table-outside") {
    if (GetU32(bytes, 0x164) == 0) return false;
    // 0x10000000 entries of 16 bytes come to 2^32, which is 0 in 32 bits.
    PutU32(bytes, 0x160, 0x10000000);
  } else if (kind == "certificate-past-end") {
    // The title id is at offset 8 of the certificate, so it begins exactly at the end of the file.
    PutU32(bytes, 0x118, base + uint32_t(bytes.size()) - 8);
  } else if (kind == "tls-outside") {
    PutU32(bytes, 0x12C, 0xFFFFFFF0);
  } else if (kind == "tls-past-headers") {
    PutU32(bytes, 0x12C, base + layout.headerSize - 8);
  } else if (kind == "tls-reversed") {
    if (layout.tlsOffset == 0) return false;
    const uint32_t start = GetU32(bytes, layout.tlsOffset), end = GetU32(bytes, layout.tlsOffset + 4);
    if (start == end) return false;
    PutU32(bytes, layout.tlsOffset, end);
    PutU32(bytes, layout.tlsOffset + 4, start);
  } else if (kind == "truncated") {
    const XbeLayout::Section& section = layout.sections[last];
    // Half of at least 2 bytes keeps one and loses one.
    if (section.rawSize < 2) return false;
    bytes.resize(section.rawAddress + section.rawSize / 2);
  } else {
    return false;
  }
  return true;
}

}  // namespace sample
