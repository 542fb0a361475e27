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
#include "tests/support/guest_setup.h"

namespace test {

// The return address the calls leave on the guest stack (inside the sample
// library's code range, so register dumps show it).
constexpr uint32_t kExportReturn = 0x0001102E;

using support::ExportCall;

// Runs the export on ctx and puts esp back afterwards; ecx/edx as the caller
// set them in ctx.
inline ExportCall CallExport(X86Context& ctx, uint32_t ordinal, std::initializer_list<uint32_t> args) {
  return support::CallThunk(ctx, ordinal, args.begin(), args.size(), kExportReturn);
}

}  // namespace test
