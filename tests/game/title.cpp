// The sample title's use of the title layer, written the way the translator
// writes guest code: it opens an intro video and reads pad 0 shortly after
// (the port holds START then, so the game's own skip would end the video),
// reads its GUI data file and lists the menu pages it finds there, and keeps
// an option registry of its own that the port's menu synchronisation fills;
// it changes one option there and confirms it, as the game's menu does.
//
// It works in a block of its own, 0x4D0000 to 0x4D8000, which it commits
// first (inside the image's range when a later section lies above it). The controller calls use the
// pad page that PadReport committed before it.
#include "input/xapi_overrides.h"
#include "tests/game/guest.h"

// The executable's replacements of the game's menu routines.
extern "C" __declspec(dllimport) void sub_0001A900(X86Context& ctx, uint8_t* base);
extern "C" __declspec(dllimport) void sub_001BC4A0(X86Context& ctx, uint8_t* base);
extern "C" void FsReadPart(X86Context& ctx, uint8_t* base);

namespace {

enum : uint32_t {
  kDbgPrint = 8,
  kKeDelayExecutionThread = 99,
};

constexpr uint32_t kBlockSize = 0x8000;

enum : uint32_t {
  kBlock = 0x004D0000,     // FsReadPart's block: the file's bytes at +0x400, their count at +0x30
  kFileData = kBlock + 0x400,
  kFileLength = kBlock + 0x030,
  kText = 0x004D4800,      // strings, up to 0x400 bytes
  kState = 0x004D4C00,     // XINPUT_STATE
  kInterval = 0x004D4C40,  // LARGE_INTEGER
  kObject = 0x004D5000,    // the menu object: +20 the holder
  kHolder = 0x004D5040,    // the holder: its method table at +0
  kHolderTable = 0x004D5080,
  kRegistry = 0x004D5100,  // the option registry: its method table at +0
  kRegistryTable = 0x004D5200,
  kEntries = 0x004D5400,   // the registry's entries: {key string, value} pairs
  kEntryCount = 0x004D55F8,
  kEvent = 0x004D5600,     // a menu event record
  kGamepad = 0x004E6814,   // the gamepad device type (pad.cpp's page)
};

// The registry's methods, under these guest addresses (tables.cpp).
enum : uint32_t {
  kGetRegistry = 0x00011A00,
  kReadOption = 0x00011A40,
  kWriteOption = 0x00011A80,
};

constexpr uint32_t kReturnAddress = 0x00011FE4;
constexpr KernelCaller<kReturnAddress> Kernel;
constexpr FunctionCaller<kReturnAddress> Call;

struct Printer {
  X86Context& ctx;
  uint8_t* base;
  uint32_t cursor = kText;
  uint32_t Text(const char* text) { return ::Text(base, cursor, text); }
  // DbgPrint is cdecl: the caller takes its arguments off again.
  template <typename... A>
  void operator()(const char* format, A... args) {
    const uint32_t at = Text(format);
    const uint32_t esp = ctx.esp;
    Kernel(ctx, base, kDbgPrint, at, args...);
    ctx.esp = esp;
    cursor = at;  // the format is not needed any more
  }
};

bool SameText(uint8_t* base, uint32_t a, const char* b) {
  uint32_t i = 0;
  for (; b[i]; ++i)
    if (base[a + i] != uint8_t(b[i])) return false;
  return base[a + i] == 0;
}

bool StartsWith(uint8_t* base, uint32_t a, const char* prefix) {
  for (uint32_t i = 0; prefix[i]; ++i)
    if (base[a + i] != uint8_t(prefix[i])) return false;
  return true;
}

// The entry of a key string (the same guest string every time), else 0.
uint32_t Entry(uint8_t* base, uint32_t key) {
  for (uint32_t i = 0, n = Read32(base, kEntryCount); i < n; ++i)
    if (Read32(base, kEntries + 8 * i) == key) return kEntries + 8 * i;
  return 0;
}

template <typename... A>
uint32_t CallXapi(X86Context& ctx, uint8_t* base, void (*function)(X86Context&, uint8_t*), A... args) {
  return Call(ctx, base, function, args...);
}

// Reads pad 0 once: its buttons, or ~0 when it cannot be opened.
uint32_t PadButtons(X86Context& ctx, uint8_t* base) {
  const uint32_t pad = CallXapi(ctx, base, sub_004E7C36, kGamepad, 0, 0, 0);
  if (pad == 0) return ~0u;
  CallXapi(ctx, base, sub_004E7C98, pad, kState);
  CallXapi(ctx, base, sub_004E7C8C, pad);
  return base[kState + 4] | uint32_t(base[kState + 5]) << 8;
}

void MenuUpdate(X86Context& ctx, uint8_t* base) {
  const uint32_t ecx = ctx.ecx;
  ctx.ecx = kObject;
  Call(ctx, base, sub_0001A900);
  ctx.ecx = ecx;
}

}  // namespace

// The game's own bodies of the two menu routines the executable replaces;
// each answers its address. They carry names of their own, since this file
// calls the replacements under the routines' names.
extern "C" void GameMenuUpdate(X86Context& ctx, uint8_t*) {
  ctx.eax = 0x0001A900;
  ctx.esp += 4;
}
extern "C" void GameMenuEvent(X86Context& ctx, uint8_t*) {
  ctx.eax = 0x001BC4A0;
  ctx.esp += 4;
}

// The holder's method: the registry (one argument, popped).
SUB(00011A00) {
  ctx.eax = kRegistry;
  ctx.esp += 8;
}

// The registry's read (key, default, 1): the stored value, else the default.
SUB(00011A40) {
  const uint32_t entry = Entry(base, Arg(ctx, base, 0));
  ctx.eax = entry ? Read32(base, entry + 4) : Arg(ctx, base, 1);
  ctx.esp += 16;
}

// The registry's write (key, value).
SUB(00011A80) {
  const uint32_t key = Arg(ctx, base, 0);
  uint32_t entry = Entry(base, key);
  const uint32_t n = Read32(base, kEntryCount);
  if (!entry && n < 32) {
    entry = kEntries + 8 * n;
    Write32(base, entry, key);
    Write32(base, kEntryCount, n + 1);
  }
  if (entry) Write32(base, entry + 4, Arg(ctx, base, 1));
  ctx.esp += 12;
}

// VOID NTAPI TitleRun(void).
extern "C" __declspec(dllexport) void TitleRun(X86Context& ctx, uint8_t* base) {
  if (CommitBlock<kReturnAddress>(ctx, base, kBlock, kBlockSize) != 0) {
    ctx.esp += 4;
    return;
  }
  Printer print{ctx, base};

  // An intro video, and pad 0 read every 20 ms for a second after it opened:
  // the port holds START for a while (from 250 to 499 ms) when intro videos
  // are skipped.
  if (Call(ctx, base, FsReadPart, kBlock, print.Text("D:\\Content\\Videos\\qmt.xmv"), 0, 4) == 0) {
    Write32(base, kInterval, uint32_t(-20 * 10000));
    Write32(base, kInterval + 4, ~0u);
    const bool at_once = (PadButtons(ctx, base) & 0x10) != 0;
    bool held = false, let_go = false;
    for (int i = 0; i < 50 && !let_go; ++i) {
      Kernel(ctx, base, kKeDelayExecutionThread, 1, 0, kInterval);
      const bool start = (PadButtons(ctx, base) & 0x10) != 0;
      held |= start;
      let_go = held && !start;
    }
    const char* seen = at_once ? "held at once" : !held ? "never held" : let_go ? "held a while, then let go" : "held";
    const uint32_t text = print.Text(seen);
    print("sample: after the intro video opened START was %s\n", text);
  } else {
    print("sample: no intro video\n");
  }

  // The menus: the pages of the GUI data file (strings stored once each).
  print.cursor = kText;
  if (Call(ctx, base, FsReadPart, kBlock, print.Text("D:\\Content\\GUI\\CubeWnd.xcr"), 0, 0x4000) == 0) {
    const uint32_t length = Read32(base, kFileLength);
    print("sample: GUI data file of %u bytes\n", length);
    for (uint32_t at = kFileData; at + 8 < kFileData + length; ++at)
      if (base[at - 1] == 0 || base[at - 1] > 0x7F) {
        if (StartsWith(base, at, "options_")) print("sample: menu page %s\n", at);
      }
  } else {
    print("sample: no GUI data file\n");
  }

  // The option registry behind the menus.
  Write32(base, kObject + 20, kHolder);
  Write32(base, kHolder, kHolderTable);
  Write32(base, kHolderTable + 0x6C, kGetRegistry);
  Write32(base, kRegistry, kRegistryTable);
  Write32(base, kRegistryTable + 0x18C, kReadOption);
  Write32(base, kRegistryTable + 0x134, kWriteOption);
  Write32(base, kEntryCount, 0);
  MenuUpdate(ctx, base);
  const uint32_t keys = Read32(base, kEntryCount);
  uint32_t fov = 0;
  for (uint32_t i = 0; i < keys; ++i)
    if (SameText(base, Read32(base, kEntries + 8 * i), "XALT_FOV")) fov = kEntries + 8 * i;
  print("sample: options registry holds %u keys\n", keys);
  if (fov) {
    // The player moves the field of view to its last step and confirms.
    Write32(base, fov + 4, 10);
    Write32(base, kEvent, 3);
    Write32(base, kEvent + 8, 0xE2);
    Call(ctx, base, sub_001BC4A0, kEvent);
    MenuUpdate(ctx, base);
    print("sample: field of view option now %u\n", Read32(base, fov + 4));
  }
  ctx.esp += 4;
}
