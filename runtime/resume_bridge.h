#pragma once
// Throws X86Resume in the Microsoft C++ form, so that the game-code library's
// `catch (X86Resume&)` receives it.
//
// Two limits of this bridge shape every caller:
//  1. Destructors of GCC-compiled frames between the throw and the library's
//     catch do not run: no executable frame may hold a live RAII object (a lock
//     guard, a std::string, a vector) at a point from which this can be thrown.
//  2. A GCC `catch (...)` never sees this exception; it ends the process with
//     0xE06D7363. Nothing in the executable may try to catch it.
#include "runtime/x86.h"

[[noreturn]] void ThrowX86Resume(const X86Resume& resume);
