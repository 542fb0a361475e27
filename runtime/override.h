#pragma once
// Declares an override of a game function, exported by the executable under
// its own name so that the game-code library binds its calls to it:
//
//   VARNIX_OVERRIDE(sub_004B85F0) {
//     ... reads arguments at ctx.esp + 4, writes ctx.eax, pops its arguments
//   }
//
// The export is made where the override is defined; no list elsewhere needs
// editing, and the import library is generated from the linked executable.
#include <cstdint>

#include "runtime/x86.h"

#define VARNIX_OVERRIDE(name) \
  extern "C" __declspec(dllexport) void name(X86Context& ctx, uint8_t* base)
