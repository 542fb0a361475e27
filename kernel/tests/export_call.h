#pragma once
// Calls a kernel export the way translated code does: arguments and a return
// address on the guest stack, the thunk from the export table. Shared by the
// exception, hardware and library-fix tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "runtime/x86.h"

namespace test {

// The return address the calls leave on the guest stack (inside the sample
// library's code range, so register dumps show it).
constexpr uint32_t kExportReturn = 0x0001102E;

struct ExportCall {
  uint32_t eax;
  uint32_t entry_esp;  // esp as the export saw it on entry
  uint32_t popped;     // bytes the export removed, return address included
};

// Runs the export on ctx and puts esp back afterwards; ecx/edx as the caller
// set them in ctx.
inline ExportCall CallExport(X86Context& ctx, uint32_t ordinal, std::initializer_list<uint32_t> args) {
  const uint32_t saved_esp = ctx.esp;
  const uint32_t* values = args.begin();
  for (size_t i = args.size(); i-- > 0;) {
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, values[i]);
  }
  ctx.esp -= 4;
  kernel::WriteGuest32(ctx.esp, kExportReturn);
  const uint32_t entry = ctx.esp;
  const X86Function thunk = kernel::ExportThunk(ordinal);
  EXPECT_NE(thunk, nullptr) << "ordinal " << ordinal;
  if (thunk) thunk(ctx, kernel::GuestBase);
  const ExportCall result{ctx.eax, entry, ctx.esp - entry};
  ctx.esp = saved_esp;
  return result;
}

}  // namespace test
