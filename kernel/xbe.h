// Reader of XBE images, the console's executable format.
//
// Platform-free: boot, XeLoadSection, the DirectSound layer and the game-code
// preparation all read the title through this record. The reader checks every
// table and range against the file before it reads it, so that a damaged file
// is refused with one line of text and nothing outside the bytes is touched.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kernel {

struct XbeSection {
  std::string name;
  uint32_t flags = 0;           // bit 1 (value 2): loaded at boot
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawAddress = 0;      // file offset of the section's data
  uint32_t rawSize = 0;
};

// Flag bit of a section that boot copies into the guest space at start.
inline constexpr uint32_t XbeSectionPreload = 2;

struct XbeLibrary {
  std::string name;             // at most 8 characters
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t flags = 0;
};

// The six words of the TLS directory, in file order.
struct XbeTls {
  uint32_t rawStart = 0;
  uint32_t rawEnd = 0;
  uint32_t indexAddress = 0;
  uint32_t callbacksAddress = 0;
  uint32_t zeroFillSize = 0;
  uint32_t characteristics = 0;
};

struct XbeImage {
  std::vector<uint8_t> bytes;   // the whole file
  uint32_t baseAddress = 0;
  uint32_t headerSize = 0;
  uint32_t imageSize = 0;
  uint32_t entry = 0;           // decoded
  uint32_t kernelThunk = 0;     // decoded guest address of the kernel thunk table
  uint32_t tlsAddress = 0;
  uint32_t stackCommit = 0;
  uint32_t heapReserve = 0;
  uint32_t heapCommit = 0;
  uint32_t certificateAddress = 0;
  uint32_t titleId = 0;
  uint32_t initFlags = 0;
  bool debugKeys = false;       // the debug masks decoded entry and thunk
  std::vector<XbeSection> sections;
  std::vector<XbeLibrary> libraries;
  XbeTls tls;
};

// Takes the bytes of a whole XBE file. On failure returns false with a
// one-line reason in `error` ("not an XBE", "entry point key not recognised",
// or "damaged XBE: ..." naming the table that does not fit); `out` is then not
// to be used.
bool ParseXbe(XbeImage& out, std::vector<uint8_t> bytes, std::string& error);

// The title's parsed image, published by boot after a successful parse before
// any guest thread exists; null before.
extern const XbeImage* CurrentXbe;

}  // namespace kernel
