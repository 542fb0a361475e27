// Writes XBE images from a description: the sample title's default.xbe and
// the good and damaged fixtures of the reader's tests and fuzzers.
//
// Layout of what is written: the image header (0x180 bytes), the certificate,
// the section headers, the library versions, the TLS directory (unless placed
// in a section), the section names last; then each section's data at a
// 4 KB-aligned file offset. Section addresses default to consecutive pages
// after the headers. The kernel thunk table (ordinal | 0x80000000 per import,
// then 0) goes into the section that holds its address, or into a section
// ".kthunk" of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sample {

struct XbeSectionDescription {
  std::string name;
  std::vector<uint8_t> data;               // the raw data
  std::optional<uint32_t> address;         // default: next free page
  std::optional<uint32_t> virtualSize;     // default: the data size
  uint32_t flags = 2;                      // 2 = loaded at boot
};

struct XbeLibraryDescription {
  std::string name;                        // at most 8 characters
  uint16_t major = 1, minor = 0, build = 0, flags = 0;
};

struct XbeTlsDescription {
  uint32_t rawStart = 0, rawEnd = 0, indexAddress = 0, callbacksAddress = 0, zeroFillSize = 0,
           characteristics = 0;
  std::optional<uint32_t> address;         // inside a section's data; default: in the headers
};

struct XbeDescription {
  uint32_t baseAddress = 0x10000;
  uint32_t entry = 0;                      // guest address, must lie in the image
  std::vector<uint32_t> kernelImports;     // kernel ordinals, in table order
  std::optional<uint32_t> kernelThunkAddress;
  uint32_t titleId = 0;
  uint32_t stackCommit = 0x10000;
  uint32_t heapReserve = 0x100000;
  uint32_t heapCommit = 0x1000;
  uint32_t initFlags = 0;
  bool debugKeys = false;                  // mask with the debug keys instead of retail
  std::optional<uint32_t> imageSize;       // default: up to the end of the last section
  std::vector<XbeSectionDescription> sections;
  std::vector<XbeLibraryDescription> libraries;
  std::optional<XbeTlsDescription> tls;
};

// Where things went, for patching damaged variants and for the CLI's report.
struct XbeLayout {
  struct Section {
    std::string name;
    uint32_t virtualAddress, virtualSize, rawAddress, rawSize;
  };
  uint32_t headerSize = 0;
  uint32_t imageSize = 0;
  uint32_t certificateOffset = 0;
  uint32_t sectionTableOffset = 0;
  uint32_t libraryTableOffset = 0;
  uint32_t tlsOffset = 0;                  // file offset of the TLS directory, 0 = none
  uint32_t namesOffset = 0;                // the section names, the last bytes of the headers
  uint32_t kernelThunkAddress = 0;
  std::vector<Section> sections;
};

struct XbeFile {
  std::vector<uint8_t> bytes;
  XbeLayout layout;
};

// False with a one-line reason when the description cannot be laid out.
bool WriteXbe(const XbeDescription& description, XbeFile& out, std::string& error);

// Damaged variants of a written file, each showing one fault to the reader.
struct XbeDamage {
  const char* name;
  const char* what;
};
const std::vector<XbeDamage>& XbeDamages();
// False when the kind is unknown or does not apply to this file (no TLS...).
bool DamageXbe(XbeFile& file, std::string_view kind);

}  // namespace sample
