#include "kernel/export_table.h"

#include <mutex>

namespace kernel {

ExportEntry g_export_table[kExportTableSize];

namespace {

// Data exports are placed by a bump pointer in the first megabyte of physical
// memory, below the contiguous allocator's range; guest memory there is zero
// until boot writes the values.
constexpr uint32_t kDataAreaStart = 0x80001000;
constinit uint32_t g_data_bump = kDataAreaStart;

// Function-local: data registrations run from static initialisers.
std::mutex& DataMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace
}  // namespace kernel

using kernel::g_export_table;

void x86_register_kernel_function(uint32_t ordinal, const char* name, X86Function thunk) {
  g_export_table[ordinal].name = name;
  g_export_table[ordinal].thunk = thunk;
}

uint32_t x86_register_kernel_data(uint32_t ordinal, const char* name, uint32_t size) {
  std::lock_guard<std::mutex> lock(kernel::DataMutex());
  kernel::ExportEntry& row = g_export_table[ordinal];
  if (row.data == 0) {
    const uint32_t address = (kernel::g_data_bump + 15) & ~15u;
    kernel::g_data_bump = address + ((size + 15) & ~15u);
    row.name = name;
    row.data = address;
  }
  return row.data;
}

const char* x86_kernel_export_name(uint32_t ordinal) {
  if (ordinal < kernel::kExportTableSize && g_export_table[ordinal].name) return g_export_table[ordinal].name;
  if (ordinal >= 1 && ordinal < kernel::kBuiltInExportNameCount) return kernel::kBuiltInExportNames[ordinal];
  return "?";
}

uint32_t x86_kernel_data_address(uint32_t ordinal) {
  return ordinal < kernel::kExportTableSize ? g_export_table[ordinal].data : 0;
}

bool x86_kernel_export_resolved(uint32_t ordinal) {
  if (ordinal >= kernel::kExportTableSize) return false;
  return g_export_table[ordinal].thunk != nullptr || g_export_table[ordinal].data != 0;
}
