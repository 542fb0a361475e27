#pragma once
// The kernel export table: one row per kernel ordinal, filled by static
// initialisers before wWinMain and read-only afterwards.
#include <cstdint>

#include "runtime/x86.h"

namespace kernel {

constexpr uint32_t kExportCount = 400;

struct ExportEntry {
  const char* name;       // built-in name of the ordinal, or null
  X86Function thunk;      // the function export, or null
  uint32_t data_address;  // guest address of a data export, or 0
};

// The row of an ordinal; ordinals beyond the table answer an empty row.
const ExportEntry& GetExport(uint32_t ordinal);
// The ordinal's name, or "?" when it has none.
const char* ExportName(uint32_t ordinal);
// Registration used by the export families' static initialisers.
void RegisterExportThunk(uint32_t ordinal, X86Function thunk);

}  // namespace kernel
