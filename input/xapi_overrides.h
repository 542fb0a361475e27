#pragma once
// The XAPI overrides under the names the game-code library binds to, for
// the code that calls them directly as translated code does (the sample
// title, tests). Each is stdcall on the guest stack (input/xapi_call.h).
#include "runtime/x86.h"

extern "C" {
void sub_004E6A4C(X86Context& ctx, uint8_t* base);  // XInitDevices
void sub_004E7C36(X86Context& ctx, uint8_t* base);  // XInputOpen
void sub_004E7C8C(X86Context& ctx, uint8_t* base);  // XInputClose
void sub_004E7C98(X86Context& ctx, uint8_t* base);  // XInputGetState
void sub_FFFFFC00(X86Context& ctx, uint8_t* base);  // XInputGetCapabilities
void sub_004E7D0B(X86Context& ctx, uint8_t* base);  // XInputSetState
void sub_0041F8B7(X86Context& ctx, uint8_t* base);  // XMountUtilityDrive
void sub_0041D3F2(X86Context& ctx, uint8_t* base);  // XLaunchNewImage
}
