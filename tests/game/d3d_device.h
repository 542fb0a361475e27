#pragma once
// The sample title's Direct3D library as its routines share it: the
// executable's overrides it calls, its device block at the title's
// addresses, and the call of an override under a recognisable return address.
#include "tests/game/guest.h"

#define IMPORTED(name) extern "C" __declspec(dllimport) void name(X86Context& ctx, uint8_t* base)
IMPORTED(sub_004B85F0);  // Direct3D_CreateDevice
IMPORTED(sub_004B9740);  // D3DDevice_Swap
IMPORTED(sub_FFFF0029);  // D3DDevice_PersistDisplay
IMPORTED(sub_FFFF002C);  // D3DDevice_SetGammaRamp
IMPORTED(sub_FFFF0020);  // D3DDevice_GetRenderTarget2
IMPORTED(sub_FFFF005A);  // D3DDevice_BlockUntilIdle
#undef IMPORTED

namespace d3dsample {

enum : uint32_t {
  kDevice = 0x004C3900,
  kPut = kDevice + 0x0000,
  kVblankEvent = kDevice + 0x1DBC,
  kVblankCount = kDevice + 0x1DE8,
  kParameters = 0x004C6100,
  kDeviceOut = 0x004C6180,
  kRamp = 0x004C6200,
  kKeWaitForSingleObject = 159,
};

// The presentation parameters the sample's devices are made with: 640 x 480
// X8R8G8B8, one back buffer, an automatic D24S8 depth-stencil surface.
inline void WritePresentationParameters(uint8_t* base) {
  for (uint32_t i = 0; i < 64; i += 4) Write32(base, kParameters + i, 0);
  Write32(base, kParameters + 0, 640);
  Write32(base, kParameters + 4, 480);
  Write32(base, kParameters + 8, 0x07);   // X8R8G8B8
  Write32(base, kParameters + 12, 1);     // one back buffer
  Write32(base, kParameters + 32, 1);     // auto depth-stencil
  Write32(base, kParameters + 36, 0x2A);  // D24S8
}

// stdcall arguments pushed right to left, then the return address; the
// override pops its arguments: `constexpr OverrideCaller<0x00011FE0> CallOverride;`.
template <uint32_t ReturnAddress>
struct OverrideCaller {
  template <typename... A>
  void operator()(X86Context& ctx, uint8_t* base, void (*function)(X86Context&, uint8_t*), A... args) const {
    const uint32_t values[] = {uint32_t(args)..., 0};
    for (int i = int(sizeof...(A)); i-- > 0;) Push(ctx, base, values[i]);
    Push(ctx, base, ReturnAddress);
    function(ctx, base);
  }
};

}  // namespace d3dsample
