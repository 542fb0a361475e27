// The sample title's main routine, the XBE's entry point: it runs the
// title's threads and its file work, reports through the kernel's debug
// output, and leaves by returning to the firmware. Kernel imports are called
// through the XBE's kernel thunk table, whose entries boot has bound, the way
// translated code does `call [thunk]`.
#include "tests/game/guest.h"

extern "C" void KoMain(X86Context& ctx, uint8_t* base);
extern "C" void KoWorker(X86Context& ctx, uint8_t* base);
extern "C" void KoDpc(X86Context& ctx, uint8_t* base);
extern "C" void FsSaveGame(X86Context& ctx, uint8_t* base);
extern "C" void FsLoadGame(X86Context& ctx, uint8_t* base);
extern "C" void FsListFolder(X86Context& ctx, uint8_t* base);
extern "C" void FsReadPart(X86Context& ctx, uint8_t* base);
extern "C" void PadReport(X86Context& ctx, uint8_t* base);
extern "C" void SoundMain(X86Context& ctx, uint8_t* base);
extern "C" void SoundEffectsMain(X86Context& ctx, uint8_t* base);
extern "C" void RlReportRelaunch(X86Context& ctx, uint8_t* base);
extern "C" void RlRelaunchIfAsked(X86Context& ctx, uint8_t* base);
extern "C" void NetSystemLink(X86Context& ctx, uint8_t* base);
extern "C" void D3dRun(X86Context& ctx, uint8_t* base);
extern "C" void TitleRun(X86Context& ctx, uint8_t* base);
extern "C" void ScRun(X86Context& ctx, uint8_t* base);
extern "C" void SceneChecks(X86Context& ctx, uint8_t* base);

namespace {

// The sample XBE's layout (tests/game/default.toml).
enum : uint32_t {
  kThunkTable = 0x00012000,
  kThreadsBlock = 0x00013000,  // the threads scenario's block (0x200 bytes)
  kText = 0x00013400,          // strings the main routine writes for its calls
  kFilesBlock = 0x00014000,    // the file routines' block (0x5400 bytes)
  kSoundResults = 0x0001B050,  // three words in the sound's block (tests/game/audio.cpp)
  kEffectsResults = 0x0001B900,  // three words of the effects' block (tests/game/audio_effects.cpp)
};

// Slots of the kernel thunk table, in the description's import order.
enum : uint32_t {
  kHalReturnToFirmwareSlot = 0,
  kDbgPrintSlot = 1,
  kKeTickCountSlot = 2,
  kXboxKrnlVersionSlot = 3,
};

// The files block's fields (tests/game/files.cpp).
enum : uint32_t {
  kFileLength = 0x030,
  kFileCount = 0x034,
  kFileStatus = 0x03C,
  kFileData = 0x400,
};

constexpr uint32_t kReturnAddress = 0x00011FF8;
constexpr uint32_t kReturnToDashboard = 1;

uint32_t Import(uint8_t* base, uint32_t slot) { return Read32(base, kThunkTable + 4 * slot); }

// cdecl through the thunk table: the callee pops only its return address.
template <typename... A>
uint32_t CallImport(X86Context& ctx, uint8_t* base, uint32_t slot, bool stdcall, A... args) {
  const uint32_t values[] = {uint32_t(args)..., 0};
  const uint32_t esp = ctx.esp;
  for (int i = int(sizeof...(A)); i-- > 0;) Push(ctx, base, values[i]);
  Push(ctx, base, kReturnAddress);
  x86_icall(ctx, base, Import(base, slot));
  if (!stdcall) ctx.esp = esp;
  return ctx.eax;
}

constexpr FunctionCaller<kReturnAddress> Call;

void Write64(uint8_t* base, uint32_t address, int64_t value) { __builtin_memcpy(base + address, &value, 8); }

}  // namespace

// The threads scenario's worker and DPC under the guest addresses the
// scenario block names.
SUB(00011840) { KoWorker(ctx, base); }
SUB(00011880) { KoDpc(ctx, base); }

// VOID NTAPI main(context): never returns.
SUB(00011800) {
  uint32_t cursor = kText;
  auto print = [&](const char* format, auto... args) {
    CallImport(ctx, base, kDbgPrintSlot, false, Text(base, cursor, format), args...);
  };
  const uint32_t version = Import(base, kXboxKrnlVersionSlot);
  print("sample: started on kernel %u.%u.%u\n", Read32(base, version) & 0xFFFF, Read32(base, version) >> 16,
        Read32(base, version + 4) & 0xFFFF);
  Call(ctx, base, RlReportRelaunch);  // a rebooted run leaves here

  // Threads: four workers, a mutant, a critical section, a periodic timer.
  Write32(base, kThreadsBlock + 0x0DC, 0x00011840);
  Write32(base, kThreadsBlock + 0x0E0, 0x00011880);
  Write64(base, kThreadsBlock + 0x110, -10 * 10000);     // 10 ms
  Write64(base, kThreadsBlock + 0x118, -30000 * 10000);  // 30 s
  const uint32_t threads = Call(ctx, base, KoMain, kThreadsBlock);
  if (threads == 0)
    print("sample: threads met on kernel objects\n");
  else
    print("sample: threads failed at step %u\n", threads);

  // Files: the save game of an earlier run, else a new one; then the disc.
  if (Call(ctx, base, FsLoadGame, kFilesBlock) == 0) {
    const uint32_t length = Read32(base, kFilesBlock + kFileLength);
    print("sample: save game loaded, %u bytes: %s\n", length, kFilesBlock + kFileData);
  } else {
    const char* save = "the sample title's save game";
    uint32_t n = 0;
    for (; save[n]; ++n) base[kFilesBlock + kFileData + n] = uint8_t(save[n]);
    base[kFilesBlock + kFileData + n] = 0;
    Write32(base, kFilesBlock + kFileLength, n + 1);
    const uint32_t step = Call(ctx, base, FsSaveGame, kFilesBlock);
    if (step == 0)
      print("sample: save game written\n");
    else
      print("sample: saving failed at step %u (status %08X)\n", step, Read32(base, kFilesBlock + kFileStatus));
  }
  uint32_t step = Call(ctx, base, FsListFolder, kFilesBlock, Text(base, cursor, "D:\\"));
  if (step == 0)
    print("sample: D: holds %u names\n", Read32(base, kFilesBlock + kFileCount));
  else
    print("sample: listing D: failed at step %u (status %08X)\n", step, Read32(base, kFilesBlock + kFileStatus));
  step = Call(ctx, base, FsReadPart, kFilesBlock, Text(base, cursor, "D:\\default.xbe"), 0, 4);
  if (step == 0) {
    base[kFilesBlock + kFileData + 4] = 0;
    print("sample: D:\\default.xbe starts with %s\n", kFilesBlock + kFileData);
  } else {
    print("sample: reading D: failed at step %u (status %08X)\n", step, Read32(base, kFilesBlock + kFileStatus));
  }

  Call(ctx, base, PadReport);
  Call(ctx, base, TitleRun);  // after PadReport, whose pad page it uses
  // Sound: its results are in its block (tests/game/audio.cpp).
  if (const uint32_t part = Call(ctx, base, SoundMain); part == 0)
    print("sample: sound played, %u stream callbacks, last packet %u bytes, %u events set\n", Read32(base, kSoundResults),
          Read32(base, kSoundResults + 4), Read32(base, kSoundResults + 8));
  else
    print("sample: sound failed at part %u\n", part);
  if (const uint32_t step = Call(ctx, base, SoundEffectsMain); step == 0)
    print("sample: effects image of %u effects (filter %06X, %u free voices), reverb tail played\n",
          Read32(base, kEffectsResults), Read32(base, kEffectsResults + 4), Read32(base, kEffectsResults + 8));
  else
    print("sample: effects failed at step %u\n", step);
  // System link, when the disc asks for it: D:\systemlink.txt starts with
  // the mode (tests/game/net.cpp).
  if (Call(ctx, base, FsReadPart, kFilesBlock, Text(base, cursor, "D:\\systemlink.txt"), 0, 1) == 0)
    Call(ctx, base, NetSystemLink, base[kFilesBlock + kFileData]);

  // Direct3D: three clears and presents (tests/game/d3d.cpp); three frames
  // of the scene when the disc holds D:\scene.txt (tests/game/scene.cpp); the
  // renderer's checks when it holds D:\checks.txt (tests/game/scene_checks.cpp).
  if (Call(ctx, base, FsReadPart, kFilesBlock, Text(base, cursor, "D:\\scene.txt"), 0, 1) == 0)
    print("sample: scene presented %u frames\n", Call(ctx, base, ScRun, 3));
  else if (Call(ctx, base, FsReadPart, kFilesBlock, Text(base, cursor, "D:\\checks.txt"), 0, 1) == 0)
    Call(ctx, base, SceneChecks);
  else if (Call(ctx, base, FsReadPart, kFilesBlock, Text(base, cursor, "E:\\stay.txt"), 0, 1) == 0) {
    // E:\stay.txt: it presents until the window is closed, the end a player
    // makes by closing the window mid-game.
    print("sample: presenting until the window is closed\n");
    Call(ctx, base, D3dRun, 0xFFFFFFFFu);
  } else
    print("sample: presented %u frames\n", Call(ctx, base, D3dRun, 3));
  // A data export through its import: the tick count since the clock started.
  print("sample: leaving at tick %u\n", Read32(base, Import(base, kKeTickCountSlot)));
  Call(ctx, base, RlRelaunchIfAsked, kFilesBlock);
  CallImport(ctx, base, kHalReturnToFirmwareSlot, true, kReturnToDashboard);
  // Not reached: the firmware return ends the process.
  ctx.esp += 8;
}
