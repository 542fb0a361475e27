// Guest code that leaves the executable's Direct3D calls by X86Resume, the
// way the game's C++ runtime enters a catch block from inside a callee: the
// game's own bodies of SetLight, LightEnable and LockResource (while a call
// below asks them to), and a pushed callback that always does.
#include "tests/game/guest.h"

#define IMPORTED(name) extern "C" __declspec(dllimport) void name(X86Context& ctx, uint8_t* base)
IMPORTED(sub_FFFF002E);  // D3DDevice_SetLight
IMPORTED(sub_FFFF0025);  // D3DDevice_LightEnable
IMPORTED(sub_FFFF0072);  // D3D_LockResource
IMPORTED(sub_004B6070);  // D3DDevice_KickPushBuffer
#undef IMPORTED

namespace {

constexpr uint32_t kReturnAddress = 0x00011FC0;
constexpr FunctionCaller<kReturnAddress> Call;

bool g_leave_by_resume = false;

// Calls a continuation of the sample title (tests/game/functions.cpp): the
// runtime throws X86Resume towards the nearest catch.
[[noreturn]] void LeaveByResume(X86Context& ctx, uint8_t* base) {
  Push(ctx, base, kReturnAddress);
  x86_icall(ctx, base, 0x00011108);
  __builtin_unreachable();
}

}  // namespace

// The game's own SetLight and LightEnable (index and a light, index and a
// flag), which the executable's run after taking the light, and its
// LockResource: each answers its address. Under names of their own, since
// the plain names are the executable's.
extern "C" void GameSetLight(X86Context& ctx, uint8_t* base) {
  if (g_leave_by_resume) LeaveByResume(ctx, base);
  ctx.eax = 0xFFFF002E;
  ctx.esp += 12;
}
extern "C" void GameLightEnable(X86Context& ctx, uint8_t* base) {
  if (g_leave_by_resume) LeaveByResume(ctx, base);
  ctx.eax = 0xFFFF0025;
  ctx.esp += 12;
}
extern "C" void GameLockResource(X86Context& ctx, uint8_t* base) {
  if (g_leave_by_resume) LeaveByResume(ctx, base);
  ctx.eax = 0xFFFF0072;
  ctx.esp += 4;
}

// A pushed callback (context) that leaves by X86Resume.
SUB(00011140) { LeaveByResume(ctx, base); }

// ULONG __stdcall (which): one graphics call whose guest code leaves by
// X86Resume: 0 SetLight(0, 0), 1 LightEnable(0, 1), 2 LockResource(0, ...),
// 3 KickPushBuffer() (with a pushed callback to sub_00011140 before put).
// Returns 1 when the resume reached this frame's catch.
extern "C" __declspec(dllexport) void D3dCallLeftByResume(X86Context& ctx, uint8_t* base) {
  const uint32_t which = Arg(ctx, base, 0);
  const uint32_t esp = ctx.esp;
  uint32_t caught = 0;
  g_leave_by_resume = true;
  try {
    if (which == 0) Call(ctx, base, sub_FFFF002E, 0, 0);
    if (which == 1) Call(ctx, base, sub_FFFF0025, 0, 1);
    if (which == 2) Call(ctx, base, sub_FFFF0072, 0, 0, 0, 0, 0, 0);
    if (which == 3) Call(ctx, base, sub_004B6070);
  } catch (X86Resume&) {
    caught = 1;
  }
  g_leave_by_resume = false;
  ctx.esp = esp;
  ctx.eax = caught;
  ctx.esp += 8;
}
