/*
 * Walks guest memory of unknown extent by asking Span for no more than the rest of a page at a
 * time, so that a run or a text ends where the guest's memory does instead of failing as a whole.
 * ReadGuestText first measures with GuestTextUnits, then copies that many bytes.
 */
#include "kernel/rtl_guest_access.h"

#include <algorithm>

namespace kernel {

uint32_t ReadableRun(const GuestAccess& guest, uint32_t address, uint32_t max) {
  uint32_t run = 0;
  while (run < max) {
    const uint64_t at = uint64_t(address) + run;
    // The 64-bit sum makes a run that reaches 4 GB end here instead of wrapping to address 0.
    if (at > 0xFFFFFFFFull) break;
    const uint32_t page_rest = kGuestPageSize - uint32_t(at & (kGuestPageSize - 1));
    const uint32_t chunk = std::min(max - run, page_rest);
    if (!guest.Span(uint32_t(at), chunk)) break;
    run += chunk;
  }
  return run;
}

uint32_t GuestTextUnits(const GuestAccess& guest, uint32_t address, uint32_t unit, uint32_t max_units,
                        bool& terminated) {
  terminated = false;
  uint32_t units = 0;
  while (units < max_units) {
    const uint64_t at = uint64_t(address) + uint64_t(units) * unit;
    if (at > 0xFFFFFFFFull) break;
    // Look at the rest of this page (a unit that straddles two pages is read
    // only when both are there).
    const uint32_t page_rest = kGuestPageSize - uint32_t(at & (kGuestPageSize - 1));
    // At least one unit, or the loop would stand still: at 0x1FFF with 2-byte units, page_rest is
    // 1 and 1 / 2 gives 0.
    const uint32_t chunk_units = std::min<uint32_t>(max_units - units, std::max<uint32_t>(page_rest / unit, 1));
    const uint8_t* p = guest.Span(uint32_t(at), chunk_units * unit);
    if (!p) break;
    for (uint32_t i = 0; i < chunk_units; ++i) {
      uint16_t c = p[i * unit];
      if (unit == 2) c = uint16_t(c | (p[i * unit + 1] << 8));
      if (c == 0) {
        terminated = true;
        return units + i;
      }
    }
    units += chunk_units;
  }
  return units;
}

std::string ReadGuestText(const GuestAccess& guest, uint32_t address, uint32_t max) {
  if (address == 0) return {};
  bool terminated;
  const uint32_t n = GuestTextUnits(guest, address, 1, max, terminated);
  if (n == 0) return {};
  return std::string(reinterpret_cast<const char*>(guest.Span(address, n)), n);
}

}  // namespace kernel
