// The setters of render states, texture-stage states, transforms, material,
// lights, viewport, scissors and screen offset whose values the renderers
// need: each stores into the draw state and, where the game's own code reads
// it later, into the game's guest copy too. The light setters then run the
// game's own function, so that its pushing of the light still happens.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "gpu/d3d_calls.h"
#include "gpu/d3d_device.h"
#include "gpu/d3d_shaders.h"
#include "gpu/device_rules.h"
#include "gpu/draw_state.h"
#include "kernel/memory.h"
#include "runtime/delay_imports.h"
#include "runtime/override.h"

namespace gpu {
namespace {

using call::Arg;
using call::CheckRange;
using call::Return;
using Lock = std::lock_guard<GraphicsMutex>;

// The game's guest arrays.
constexpr uint32_t kRenderStates = 0x004C5DB8;   // u32 per render state 0 to 165
constexpr uint32_t kStageStates = 0x004C36F8;    // 4 stages x 32 u32
constexpr uint32_t kTransforms = 0x004C4560;     // 10 matrices of 64 bytes
constexpr uint32_t kStateMethods = 0x004F19D8;   // NV2A method per render state 0 to 91

std::atomic<uint32_t> g_pointer_logs{0};

void SetRenderState(uint32_t k, uint32_t value) {
  CurrentDrawState.renderStates[k] = value;
  MarkStateWrite(CurrentDrawState, CurrentDrawState.renderStates[k]);
  kernel::WriteGuest32(kRenderStates + 4 * k, value);
}

void SetStageState(uint32_t stage, uint32_t k, uint32_t value, bool guestCopy) {
  stage &= 3;
  CurrentDrawState.stageStates[stage][k] = value;
  MarkStateWrite(CurrentDrawState, CurrentDrawState.stageStates[stage][k]);
  if (guestCopy) kernel::WriteGuest32(kStageStates + 128 * stage + 4 * k, value);
}

// The draw state's transform index of the game's transform number.
uint32_t TransformIndex(uint32_t number) {
  if (number <= 1) return number + 2;
  if (number <= 5) return number - 2 + 16;
  return number - 6 + 256;
}

void SetScreenOffsetAndViewport() {
  DrawState& state = CurrentDrawState;
  state.depthScale = DepthScaleOfSurface(state.depthSurface);
  MarkStateWrite(state, state.depthScale);
  PublishViewport();
}

}  // namespace
}  // namespace gpu

using namespace gpu;

// D3DDevice_SetRenderState_Simple(ecx method, edx value).
VARNIX_OVERRIDE(sub_004B7960) {
  MarkRegisterWrite(CurrentDrawState, ctx.ecx & 0x1FFC, ctx.edx);
  Return(ctx, 0, 4);
}

// D3DDevice_SetRenderStateNotInline(state, value).
VARNIX_OVERRIDE(sub_FFFF0032) {
  const uint32_t k = Arg(ctx, 0), value = Arg(ctx, 1);
  if (k <= 91) {
    if (CheckRange(g_pointer_logs, kStateMethods + 4 * k, 4, "render-state method table"))
      MarkRegisterWrite(CurrentDrawState, kernel::ReadGuest32(kStateMethods + 4 * k) & 0x1FFC, value);
    kernel::WriteGuest32(kRenderStates + 4 * k, value);
  } else if (k <= 165) {
    SetRenderState(k, value);
  }
  Return(ctx, 0, 12);
}

// D3DDevice_SetRenderState136 .. 165 (149 has none): one value each.
#define RENDER_STATE_SETTER(name, k) \
  VARNIX_OVERRIDE(name) {            \
    SetRenderState(k, Arg(ctx, 0));  \
    Return(ctx, 0, 8);               \
  }
RENDER_STATE_SETTER(sub_004B7930, 136)
RENDER_STATE_SETTER(sub_FFFF0046, 137)
RENDER_STATE_SETTER(sub_004B7000, 138)
RENDER_STATE_SETTER(sub_FFFF0036, 139)
RENDER_STATE_SETTER(sub_FFFF0033, 140)
RENDER_STATE_SETTER(sub_FFFF0045, 141)
RENDER_STATE_SETTER(sub_FFFF003D, 142)
RENDER_STATE_SETTER(sub_004B7180, 143)
RENDER_STATE_SETTER(sub_004B7220, 144)
RENDER_STATE_SETTER(sub_004B72D0, 145)
RENDER_STATE_SETTER(sub_FFFF0037, 146)
RENDER_STATE_SETTER(sub_004B7060, 147)
RENDER_STATE_SETTER(sub_FFFF0044, 148)
RENDER_STATE_SETTER(sub_FFFF0038, 150)
RENDER_STATE_SETTER(sub_FFFF0035, 151)
RENDER_STATE_SETTER(sub_FFFF0039, 152)
RENDER_STATE_SETTER(sub_FFFF003A, 153)
RENDER_STATE_SETTER(sub_FFFF003B, 154)
RENDER_STATE_SETTER(sub_FFFF003C, 155)
RENDER_STATE_SETTER(sub_FFFF0042, 156)
RENDER_STATE_SETTER(sub_004B73B0, 157)
RENDER_STATE_SETTER(sub_FFFF0041, 158)
RENDER_STATE_SETTER(sub_004B7420, 159)
RENDER_STATE_SETTER(sub_FFFF0047, 160)
RENDER_STATE_SETTER(sub_FFFF003E, 161)
RENDER_STATE_SETTER(sub_FFFF0043, 162)
RENDER_STATE_SETTER(sub_FFFF003F, 163)
RENDER_STATE_SETTER(sub_FFFF0040, 164)
RENDER_STATE_SETTER(sub_FFFF0034, 165)
#undef RENDER_STATE_SETTER

// D3DDevice_SetTextureState_TexCoordIndex(esi stage, value).
VARNIX_OVERRIDE(sub_004B7990) {
  SetStageState(ctx.esi, 28, Arg(ctx, 0), true);
  Return(ctx, 0, 8);
}

// D3DDevice_SetTextureState_BumpEnv(stage, state, value): states 22 to 27.
VARNIX_OVERRIDE(sub_FFFF004E) {
  const uint32_t k = Arg(ctx, 1);
  if (k >= 22 && k <= 27) SetStageState(Arg(ctx, 0), k, Arg(ctx, 2), false);
  Return(ctx, 0, 16);
}

// D3DDevice_SetTextureState_BorderColor(stage, value).
VARNIX_OVERRIDE(sub_FFFF004D) {
  SetStageState(Arg(ctx, 0), 29, Arg(ctx, 1), false);
  Return(ctx, 0, 12);
}

// D3DDevice_SetTextureState_ColorKeyColor(stage, value).
VARNIX_OVERRIDE(sub_FFFF004F) {
  SetStageState(Arg(ctx, 0), 30, Arg(ctx, 1), false);
  Return(ctx, 0, 12);
}

// D3DDevice_SetTextureStageStateNotInline(stage, state, value).
VARNIX_OVERRIDE(sub_FFFF004C) {
  const uint32_t k = Arg(ctx, 1);
  if (k <= 31) SetStageState(Arg(ctx, 0), k, Arg(ctx, 2), true);
  Return(ctx, 0, 16);
}

// D3DDevice_SetTransform(eax transform number, edx matrix).
VARNIX_OVERRIDE(sub_004B4D40) {
  const uint32_t number = ctx.eax, matrix = ctx.edx;
  if (number <= 9 && CheckRange(g_pointer_logs, matrix, 64, "transform matrix")) {
    float m[16];
    std::memcpy(m, kernel::GuestBase + matrix, 64);
    std::memcpy(kernel::GuestBase + kTransforms + 64 * number, m, 64);
    std::memcpy(CurrentDrawState.transforms[TransformIndex(number)], m, 64);
    MarkStateWrite(CurrentDrawState, CurrentDrawState.transforms[TransformIndex(number)]);
  }
  Return(ctx, 0, 4);
}

// D3DDevice_SetMaterial(material): four colours and the power.
VARNIX_OVERRIDE(sub_FFFF002F) {
  const uint32_t material = Arg(ctx, 0);
  if (CheckRange(g_pointer_logs, material, 68, "material")) {
    std::memcpy(CurrentDrawState.material, kernel::GuestBase + material, 64);
    CurrentDrawState.materialPower = call::ReadFloat(material + 64);
    MarkStateWrite(CurrentDrawState, CurrentDrawState.material);
    MarkStateWrite(CurrentDrawState, CurrentDrawState.materialPower);
  }
  Return(ctx, 0, 8);
}

// D3DDevice_SetLight(index, light), then the game's own. The game's code
// runs without the lock: an exception it resumes passes this frame without
// running its destructors.
VARNIX_OVERRIDE(sub_FFFF002E) {
  const uint32_t index = Arg(ctx, 0), light = Arg(ctx, 1);
  {
    Lock lock(D3DMutex);
    if (index <= 7 && light != 0 && CheckRange(g_pointer_logs, light, 104, "light")) {
      std::memcpy(CurrentDrawState.lights[index], kernel::GuestBase + light, 104);
      MarkStateWrite(CurrentDrawState, CurrentDrawState.lights[index]);
    }
  }
  __imp__sub_FFFF002E(ctx, base);
}

// D3DDevice_LightEnable(index, enable), then the game's own (without the
// lock, as above).
VARNIX_OVERRIDE(sub_FFFF0025) {
  const uint32_t index = Arg(ctx, 0), enable = Arg(ctx, 1);
  {
    Lock lock(D3DMutex);
    if (index <= 7) {
      if (enable) CurrentDrawState.lightEnableMask |= 1u << index;
      else CurrentDrawState.lightEnableMask &= ~(1u << index);
      MarkStateWrite(CurrentDrawState, CurrentDrawState.lightEnableMask);
    }
  }
  __imp__sub_FFFF0025(ctx, base);
}

// D3DDevice_SetViewport(viewport {X, Y, Width, Height, MinZ, MaxZ}, or 0
// for the current one).
VARNIX_OVERRIDE(sub_004B4E50) {
  const uint32_t viewport = Arg(ctx, 0);
  {
    Lock lock(D3DMutex);
    DrawState& state = CurrentDrawState;
    if (viewport != 0 && CheckRange(g_pointer_logs, viewport, 24, "viewport")) {
      state.viewport = {kernel::ReadGuest32(viewport), kernel::ReadGuest32(viewport + 4),
                        kernel::ReadGuest32(viewport + 8), kernel::ReadGuest32(viewport + 12),
                        call::ReadFloat(viewport + 16), call::ReadFloat(viewport + 20)};
    }
    state.scissorCount = 0;
    MarkStateWrite(state, state.scissorCount);
    SetScreenOffsetAndViewport();
  }
  Return(ctx, 0, 8);
}

// D3DDevice_SetScissors(count, exclusive, rectangles).
VARNIX_OVERRIDE(sub_004B5480) {
  const uint32_t count = std::min<uint32_t>(Arg(ctx, 0), 8), rects = Arg(ctx, 2);
  {
    Lock lock(D3DMutex);
    DrawState& state = CurrentDrawState;
    if (count == 0) {
      state.scissorCount = 0;
    } else if (CheckRange(g_pointer_logs, rects, 16 * count, "scissor rectangles")) {
      state.scissorCount = count;
      std::memcpy(state.scissors, kernel::GuestBase + rects, 16 * count);
      MarkStateWrite(state, state.scissors);
    }
    MarkStateWrite(state, state.scissorCount);
  }
  Return(ctx, 0, 16);
}

// D3DDevice_SetScreenSpaceOffset(x, y).
VARNIX_OVERRIDE(sub_FFFF0049) {
  CurrentDrawState.screenOffset = {call::FloatArg(ctx, 0), call::FloatArg(ctx, 1)};
  MarkStateWrite(CurrentDrawState, CurrentDrawState.screenOffset);
  SetScreenOffsetAndViewport();
  Return(ctx, 0, 12);
}
