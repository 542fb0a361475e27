#pragma once
// The kernel export table: one row per ordinal, filled before wWinMain by
// static initialisers (function exports through KERNEL_EXPORT beside their
// code, see kernel/thunk.h; data exports in kernel/data_exports.cpp) and
// read without locks afterwards. A kernel call costs one bounds test and one
// indexed load.
#include <cstdint>

#include "runtime/x86.h"

namespace kernel {

constexpr uint32_t kExportTableSize = 400;
constexpr uint32_t kBuiltInExportNameCount = 367;

struct ExportEntry {
  const char* name;   // set by registration; null for an unregistered ordinal
  X86Function thunk;  // the function export, or null
  uint32_t data;      // guest address of a data export, or 0
};

// Zero-initialised before any static initialiser runs, so registrations from
// any translation unit find it ready.
extern ExportEntry g_export_table[kExportTableSize];

// The console kernel's export names by ordinal (1..366; entry 0 is null).
extern const char* const kBuiltInExportNames[kBuiltInExportNameCount];

// The thunk of an ordinal, or null (also for ordinals beyond the table).
inline X86Function ExportThunk(uint32_t ordinal) {
  return ordinal < kExportTableSize ? g_export_table[ordinal].thunk : nullptr;
}

}  // namespace kernel

// Registration (static initialisers only; ordinals 1..366) and queries.
void x86_register_kernel_function(uint32_t ordinal, const char* name, X86Function thunk);
uint32_t x86_register_kernel_data(uint32_t ordinal, const char* name, uint32_t size);
const char* x86_kernel_export_name(uint32_t ordinal);
uint32_t x86_kernel_data_address(uint32_t ordinal);
bool x86_kernel_export_resolved(uint32_t ordinal);
