// The sample title's controller routine, written the way the translator
// writes guest code: it finds the controllers through the XAPI overrides,
// reads port 0 and prints what it sees, rumbles it briefly and closes it.
// The overrides are the executable's exports, called directly with stdcall
// arguments on the guest stack; printing goes through DbgPrint by ordinal.
//
// It works in the page of the game's data that holds the controller
// records (0x4E6000 to 0x4E7000), which it commits first: the sample XBE
// has no section there.
#include "input/xapi_overrides.h"
#include "tests/game/guest.h"

namespace {

enum : uint32_t {
  kDbgPrint = 8,
};

// The page and what the routine keeps in it.
enum : uint32_t {
  kPage = 0x004E6000,
  kState = 0x004E6000,         // XINPUT_STATE, 22 bytes
  kCapabilities = 0x004E6020,  // XINPUT_CAPABILITIES, 25 bytes
  kFeedback = 0x004E6040,      // XINPUT_FEEDBACK, 70 bytes
  kText = 0x004E6100,          // format strings, up to 0x600 bytes
  kGamepad = 0x004E6814,       // the gamepad device-type record
};

constexpr uint32_t kReturnAddress = 0x00011FE8;
constexpr KernelCaller<kReturnAddress> Kernel;

void Write16(uint8_t* base, uint32_t address, uint16_t v) { __builtin_memcpy(base + address, &v, 2); }
int32_t ReadS16(uint8_t* base, uint32_t address) {
  int16_t v;
  __builtin_memcpy(&v, base + address, 2);
  return v;
}

// stdcall: the override pops its arguments.
template <typename... A>
uint32_t CallXapi(X86Context& ctx, uint8_t* base, void (*function)(X86Context&, uint8_t*), A... args) {
  const uint32_t values[] = {uint32_t(args)..., 0};
  for (int i = int(sizeof...(A)); i-- > 0;) Push(ctx, base, values[i]);
  Push(ctx, base, kReturnAddress);
  function(ctx, base);
  return ctx.eax;
}

struct Printer {
  X86Context& ctx;
  uint8_t* base;
  uint32_t cursor = kText;
  // DbgPrint is cdecl: the caller takes its arguments off again.
  template <typename... A>
  void operator()(const char* format, A... args) {
    const uint32_t at = cursor;
    uint32_t n = 0;
    for (; format[n]; ++n) base[at + n] = uint8_t(format[n]);
    base[at + n] = 0;
    cursor += (n + 4) & ~3u;
    const uint32_t esp = ctx.esp;
    Kernel(ctx, base, kDbgPrint, at, args...);
    ctx.esp = esp;
  }
};

}  // namespace

// VOID NTAPI PadReport(void).
extern "C" __declspec(dllexport) void PadReport(X86Context& ctx, uint8_t* base) {
  if (CommitBlock<kReturnAddress>(ctx, base, kPage, 0x1000) != 0) {
    ctx.esp += 4;
    return;
  }
  Printer print{ctx, base};

  CallXapi(ctx, base, sub_004E6A4C, 0, 0);
  print("sample: controllers in ports %X\n", Read32(base, kGamepad));
  const uint32_t pad = CallXapi(ctx, base, sub_004E7C36, kGamepad, 0, 0, 0);
  if (pad == 0) {
    print("sample: no controller in port 0\n");
    ctx.esp += 4;
    return;
  }
  if (CallXapi(ctx, base, sub_FFFFFC00, pad, kCapabilities) == 0)
    print("sample: port 0 holds a controller of sub-type %u\n", uint32_t(base[kCapabilities]));
  const uint32_t result = CallXapi(ctx, base, sub_004E7C98, pad, kState);
  print("sample: port 0 read %u, packet %u, buttons %X, A %u B %u X %u Y %u, triggers %u %u\n", result,
        Read32(base, kState), uint32_t(base[kState + 4]), uint32_t(base[kState + 6]), uint32_t(base[kState + 7]),
        uint32_t(base[kState + 8]), uint32_t(base[kState + 9]), uint32_t(base[kState + 12]),
        uint32_t(base[kState + 13]));
  print("sample: port 0 sticks %d %d, %d %d\n", ReadS16(base, kState + 14), ReadS16(base, kState + 16),
        ReadS16(base, kState + 18), ReadS16(base, kState + 20));

  // A short rumble on both motors, then still again.
  Write32(base, kFeedback + 4, 0);
  Write16(base, kFeedback + 66, 0x8000);
  Write16(base, kFeedback + 68, 0x4000);
  const uint32_t rumble = CallXapi(ctx, base, sub_004E7D0B, pad, kFeedback);
  print("sample: rumble answered %u, status %u\n", rumble, Read32(base, kFeedback));
  Write16(base, kFeedback + 66, 0);
  Write16(base, kFeedback + 68, 0);
  CallXapi(ctx, base, sub_004E7D0B, pad, kFeedback);
  CallXapi(ctx, base, sub_004E7C8C, pad);
  print("sample: port 0 closed\n");
  ctx.esp += 4;
}
