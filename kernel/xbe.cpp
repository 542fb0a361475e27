/*
 * Turns the bytes of an XBE file into an XbeImage record, refusing the file when a table or range
 * it depends on does not fit. ParseXbe first moves the bytes into the record and then reads each
 * field from there. The order of its steps matters: the header and image sizes are settled first,
 * because the later address checks measure against them, and the sections come before the TLS
 * directory, which may lie in a section's data.
 */
#include "kernel/xbe.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kernel {

// A borrowed pointer: the record it points at must outlive its readers.
const XbeImage* CurrentXbe = nullptr;

namespace {

// The XBE format's published masks of the entry point and the kernel thunk
// table address; a title is built with either the retail or the debug pair.
constexpr uint32_t RetailEntryKey = 0xA8FC57AB;
constexpr uint32_t RetailThunkKey = 0x5B6D40B6;
constexpr uint32_t DebugEntryKey = 0x94859D4B;
constexpr uint32_t DebugThunkKey = 0xEFB1F152;

// Also covers the fixed header fields: the last one read, at 0x164, ends at 0x168 (360), so once
// the size is checked those reads need no check of their own.
constexpr size_t MinimumFileSize = 384;
constexpr uint64_t SectionHeaderSize = 56;
constexpr uint64_t LibraryVersionSize = 16;
constexpr uint64_t TlsDirectorySize = 24;

// No bounds check here: the caller must have shown that offset + 4 lies within the bytes. The
// value comes out in the host's byte order, and the offset may have any alignment.
uint32_t ReadU32(const std::vector<uint8_t>& bytes, uint64_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

uint16_t ReadU16(const std::vector<uint8_t>& bytes, uint64_t offset) {
  uint16_t value;
  std::memcpy(&value, bytes.data() + offset, 2);
  return value;
}

// The result is always false, which lets a check set the reason and leave ParseXbe in one
// statement. Text beyond 255 characters is cut.
bool Fail(std::string& error, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  error = text;
  return false;
}

// File offset of a table at guest `address` in the header area, or false when
// `count` records of `recordSize` bytes there would not lie inside the headers.
// All sums are 64-bit, so no field value can wrap them.
bool HeaderRange(const XbeImage& image, uint32_t address, uint64_t count, uint64_t recordSize,
                 uint64_t& offset) {
  // Example: with base 0x10000 and 0x1000 bytes of headers, a table at 0x10F00 has 0x100 (256)
  // bytes left. Four section headers (224 bytes) fit there, five (280) do not.
  if (address < image.baseAddress) return false;
  offset = uint64_t(address) - image.baseAddress;
  return offset <= image.headerSize && count * recordSize <= image.headerSize - offset;
}

// The end is exclusive and summed in 64 bits, so an image that ends exactly at 4 GB does not wrap
// to an end of 0.
bool InImage(const XbeImage& image, uint32_t address) {
  return address >= image.baseAddress &&
         uint64_t(address) < uint64_t(image.baseAddress) + image.imageSize;
}

}  // namespace

bool ParseXbe(XbeImage& out, std::vector<uint8_t> bytes, std::string& error) {
  out = XbeImage{};
  out.bytes = std::move(bytes);
  const std::vector<uint8_t>& file = out.bytes;
  if (file.size() < MinimumFileSize || std::memcmp(file.data(), "XBEH", 4) != 0) {
    error = "not an XBE";
    return false;
  }

  out.baseAddress = ReadU32(file, 0x104);
  out.headerSize = ReadU32(file, 0x108);
  out.imageSize = ReadU32(file, 0x10C);
  out.certificateAddress = ReadU32(file, 0x118);
  const uint32_t sectionCount = ReadU32(file, 0x11C);
  const uint32_t sectionTable = ReadU32(file, 0x120);
  out.initFlags = ReadU32(file, 0x124);
  const uint32_t storedEntry = ReadU32(file, 0x128);
  out.tlsAddress = ReadU32(file, 0x12C);
  out.stackCommit = ReadU32(file, 0x130);
  out.heapReserve = ReadU32(file, 0x134);
  out.heapCommit = ReadU32(file, 0x138);
  const uint32_t storedThunk = ReadU32(file, 0x158);
  const uint32_t libraryCount = ReadU32(file, 0x160);
  const uint32_t libraryTable = ReadU32(file, 0x164);

  // Boot copies the headers to the base address and commits the image range,
  // so both must fit: the headers inside the file and inside the image, the
  // image inside the 32-bit guest space.
  if (out.headerSize < MinimumFileSize || out.headerSize > file.size())
    return Fail(error, "damaged XBE: header size 0x%X does not fit the file of 0x%llX bytes",
                out.headerSize, (unsigned long long)file.size());
  if (out.imageSize < out.headerSize)
    return Fail(error, "damaged XBE: image size 0x%X is smaller than the headers (0x%X)",
                out.imageSize, out.headerSize);
  if (uint64_t(out.baseAddress) + out.imageSize > 0x100000000ull)
    return Fail(error, "damaged XBE: image of 0x%X bytes at 0x%08X runs past the 4 GB space",
                out.imageSize, out.baseAddress);

  // XOR undoes the masks, and a pair is accepted when it puts both addresses inside the image.
  // Example: for a 2 MB image at 0x10000, a stored entry of 0xA8FD47AB gives 0x00011000 with the
  // retail mask, which is inside, but 0x3C78DAE0 with the debug mask. Entry and thunk switch
  // together, never one alone.
  uint32_t entry = storedEntry ^ RetailEntryKey;
  uint32_t thunk = storedThunk ^ RetailThunkKey;
  if (!InImage(out, entry) || !InImage(out, thunk)) {
    entry = storedEntry ^ DebugEntryKey;
    thunk = storedThunk ^ DebugThunkKey;
    if (!InImage(out, entry) || !InImage(out, thunk)) {
      error = "entry point key not recognised";
      return false;
    }
    out.debugKeys = true;
  }
  out.entry = entry;
  out.kernelThunk = thunk;

  uint64_t tableOffset = 0;
  if (sectionCount != 0 && !HeaderRange(out, sectionTable, sectionCount, SectionHeaderSize, tableOffset))
    return Fail(error, "damaged XBE: %u section headers at 0x%08X lie outside the headers",
                sectionCount, sectionTable);
  // The range check has bounded the count by the header size, so a damaged count cannot ask for a
  // huge allocation.
  out.sections.reserve(sectionCount);
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const uint64_t at = tableOffset + SectionHeaderSize * i;
    XbeSection section;
    section.flags = ReadU32(file, at + 0);
    section.virtualAddress = ReadU32(file, at + 4);
    section.virtualSize = ReadU32(file, at + 8);
    section.rawAddress = ReadU32(file, at + 12);
    section.rawSize = ReadU32(file, at + 16);
    const uint32_t nameAddress = ReadU32(file, at + 20);

    if (uint64_t(section.rawAddress) + section.rawSize > file.size())
      return Fail(error, "damaged XBE: section %u's data (0x%X bytes at 0x%X) runs past the end of the file",
                  i, section.rawSize, section.rawAddress);
    // Boot and XeLoadSection write the section at its virtual range, which
    // must therefore lie in the image's committed range.
    if (section.virtualAddress < out.baseAddress ||
        uint64_t(section.virtualAddress) + section.virtualSize >
            uint64_t(out.baseAddress) + out.imageSize)
      return Fail(error, "damaged XBE: section %u (0x%X bytes at 0x%08X) lies outside the image",
                  i, section.virtualSize, section.virtualAddress);

    // A name address outside the headers leaves the name empty and the section is still accepted;
    // one that starts inside must also find its zero byte before the headers end.
    if (nameAddress >= out.baseAddress && uint64_t(nameAddress) - out.baseAddress < out.headerSize) {
      const uint64_t nameOffset = uint64_t(nameAddress) - out.baseAddress;
      const void* end = std::memchr(file.data() + nameOffset, 0, out.headerSize - nameOffset);
      if (!end)
        return Fail(error, "damaged XBE: section %u's name runs past the headers", i);
      section.name.assign(reinterpret_cast<const char*>(file.data() + nameOffset),
                          static_cast<const uint8_t*>(end) - (file.data() + nameOffset));
    }
    out.sections.push_back(std::move(section));
  }

  if (libraryCount != 0 && libraryTable != 0) {
    if (!HeaderRange(out, libraryTable, libraryCount, LibraryVersionSize, tableOffset))
      return Fail(error, "damaged XBE: %u library versions at 0x%08X lie outside the headers",
                  libraryCount, libraryTable);
    out.libraries.reserve(libraryCount);
    for (uint32_t i = 0; i < libraryCount; ++i) {
      const uint64_t at = tableOffset + LibraryVersionSize * i;
      XbeLibrary library;
      const char* name = reinterpret_cast<const char*>(file.data() + at);
      const void* nul = std::memchr(name, 0, 8);
      // The name field is 8 bytes and carries no zero when all 8 are used, so the length falls
      // back to 8.
      library.name.assign(name, nul ? static_cast<const char*>(nul) - name : 8);
      library.major = ReadU16(file, at + 8);
      library.minor = ReadU16(file, at + 10);
      library.build = ReadU16(file, at + 12);
      library.flags = ReadU16(file, at + 14);
      out.libraries.push_back(std::move(library));
    }
  }

  // A certificate out of reach only costs the title id; nothing else is read
  // from it.
  if (out.certificateAddress >= out.baseAddress) {
    const uint64_t offset = uint64_t(out.certificateAddress) - out.baseAddress;
    // The title id fills bytes 8 to 11 of the certificate, so 12 bytes must be in the file;
    // otherwise titleId stays 0.
    if (offset + 12 <= file.size()) out.titleId = ReadU32(file, offset + 8);
  }

  if (out.tlsAddress != 0) {
    bool found = false;
    uint64_t offset = 0;
    if (out.tlsAddress >= out.baseAddress &&
        uint64_t(out.tlsAddress) - out.baseAddress < out.headerSize) {
      offset = uint64_t(out.tlsAddress) - out.baseAddress;
      if (offset + TlsDirectorySize > out.headerSize)
        return Fail(error, "damaged XBE: the TLS directory at 0x%08X runs past the headers",
                    out.tlsAddress);
      found = true;
    } else {
      // Only bytes present in the file can hold the directory, hence rawSize rather than
      // virtualSize. Example: for a section at 0x20000 with 0x100 bytes of data at file offset
      // 0x3000, a directory at 0x20010 is read from 0x3010, while one at 0x200F0 has 16 bytes left
      // for its 24 and is refused.
      for (size_t i = 0; i < out.sections.size(); ++i) {
        const XbeSection& section = out.sections[i];
        if (out.tlsAddress < section.virtualAddress ||
            uint64_t(out.tlsAddress) >= uint64_t(section.virtualAddress) + section.rawSize)
          continue;
        const uint64_t inside = uint64_t(out.tlsAddress) - section.virtualAddress;
        if (inside + TlsDirectorySize > section.rawSize)
          return Fail(error, "damaged XBE: the TLS directory at 0x%08X runs past section %u's data",
                      out.tlsAddress, unsigned(i));
        offset = section.rawAddress + inside;  // inside the file: checked above
        found = true;
        break;
      }
    }
    // An address in neither the headers nor a section's data is no error: tls keeps its zeros
    // while tlsAddress stays set, so a non-zero tlsAddress alone does not prove that a directory
    // was read.
    if (found) {
      out.tls.rawStart = ReadU32(file, offset + 0);
      out.tls.rawEnd = ReadU32(file, offset + 4);
      out.tls.indexAddress = ReadU32(file, offset + 8);
      out.tls.callbacksAddress = ReadU32(file, offset + 12);
      out.tls.zeroFillSize = ReadU32(file, offset + 16);
      out.tls.characteristics = ReadU32(file, offset + 20);
      // Boot sizes the threads' TLS from end - start; a reversed pair would
      // wrap that to nearly 4 GB.
      if (out.tls.rawEnd < out.tls.rawStart)
        return Fail(error, "damaged XBE: the TLS data ends (0x%08X) before it starts (0x%08X)",
                    out.tls.rawEnd, out.tls.rawStart);
    }
  }
  return true;
}

}  // namespace kernel
