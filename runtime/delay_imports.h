#pragma once
// The game-code library's own translated bodies of functions that the
// executable overrides. Each binds on its first call (delay-loaded from the
// already loaded Varnix.dll); an override calls it with the same context and
// guest base to fall back to the game's code.
#include "runtime/x86.h"

#define VARNIX_GAME_BODY(address) \
  extern "C" void __imp__sub_##address(X86Context& ctx, uint8_t* base);

VARNIX_GAME_BODY(0001A900)
VARNIX_GAME_BODY(0002C750)
VARNIX_GAME_BODY(00170B30)
VARNIX_GAME_BODY(001BC4A0)
VARNIX_GAME_BODY(001BD740)
VARNIX_GAME_BODY(00241B70)
VARNIX_GAME_BODY(00241C00)
VARNIX_GAME_BODY(00242570)
VARNIX_GAME_BODY(002F3940)
VARNIX_GAME_BODY(0041D3F2)
VARNIX_GAME_BODY(FFFF0000)
VARNIX_GAME_BODY(FFFF0001)
VARNIX_GAME_BODY(FFFF0002)
VARNIX_GAME_BODY(FFFF0025)
VARNIX_GAME_BODY(FFFF002E)
VARNIX_GAME_BODY(FFFF0072)

#undef VARNIX_GAME_BODY
