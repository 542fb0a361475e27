#include "kernel/export_table.h"

namespace kernel {
namespace {

// Function-local so that registration from any translation unit's static
// initialiser finds the table constructed.
ExportEntry* Table() {
  static ExportEntry table[kExportCount] = {};
  return table;
}

}  // namespace

const ExportEntry& GetExport(uint32_t ordinal) {
  static const ExportEntry empty = {};
  return ordinal < kExportCount ? Table()[ordinal] : empty;
}

const char* ExportName(uint32_t ordinal) {
  const char* name = GetExport(ordinal).name;
  return name ? name : "?";
}

void RegisterExportThunk(uint32_t ordinal, X86Function thunk) {
  if (ordinal < kExportCount) Table()[ordinal].thunk = thunk;
}

}  // namespace kernel
