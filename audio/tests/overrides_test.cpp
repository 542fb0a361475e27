// The DirectSound overrides called the way the game calls them (stdcall,
// `this` first) on the shared guest world: objects, records and output words
// the guest does not have, sizes no allocator can give, the callbacks a
// flush delivers on the flushing thread before the call returns, a callback
// of the "dsound" worker that raises its level while a game thread is
// raised, and memory the game frees under a playing buffer and a queued
// packet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "audio/guest_allocation.h"
#include "audio/mixer.h"
#include "audio/packets.h"
#include "kernel/dispatch_level.h"
#include "kernel/memory.h"
#include "runtime/runtime.h"
#include "tests/runtime/guest_environment.h"
#include "tests/support/guest_setup.h"

extern "C" {
#define DSOUND_EXPORT(name) void name(X86Context&, uint8_t*);
DSOUND_EXPORT(sub_00499B28)  // DirectSoundCreate
DSOUND_EXPORT(sub_00497F45)  // IDirectSound_GetCaps
DSOUND_EXPORT(sub_FFFF006D)  // IDirectSound_GetSpeakerConfig
DSOUND_EXPORT(sub_00497F88)  // IDirectSound_GetOutputLevels
DSOUND_EXPORT(sub_FFFF006F)  // IDirectSound_SetEffectData
DSOUND_EXPORT(sub_FFFF006C)  // IDirectSound_GetEffectData
DSOUND_EXPORT(sub_00497F61)  // IDirectSound_DownloadEffectsImage
DSOUND_EXPORT(sub_00499B6F)  // DirectSoundCreateBuffer
DSOUND_EXPORT(sub_00499BC6)  // DirectSoundCreateStream
DSOUND_EXPORT(sub_00497065)  // IDirectSoundBuffer_Release
DSOUND_EXPORT(sub_00498070)  // IDirectSoundBuffer_Lock
DSOUND_EXPORT(sub_00498F59)  // IDirectSoundBuffer_SetBufferData
DSOUND_EXPORT(sub_00497FF8)  // IDirectSoundBuffer_Play
DSOUND_EXPORT(sub_00498034)  // IDirectSoundBuffer_GetStatus
DSOUND_EXPORT(sub_00498050)  // IDirectSoundBuffer_GetCurrentPosition
DSOUND_EXPORT(sub_FFFF0065)  // IDirectSoundBuffer_SetPlayRegion
DSOUND_EXPORT(sub_FFFF0062)  // IDirectSoundBuffer_SetLoopRegion
DSOUND_EXPORT(sub_FFFF0061)  // IDirectSoundBuffer_SetFormat
DSOUND_EXPORT(sub_FFFF005D)  // IDirectSoundBuffer_SetAllParameters
DSOUND_EXPORT(sub_FFFF0066)  // IDirectSoundBuffer_SetRolloffCurve
DSOUND_EXPORT(sub_00498910)  // IDirectSoundBuffer_SetMixBins
DSOUND_EXPORT(sub_FFFFFF16)  // IDirectSoundBuffer_GetVoiceProperties
DSOUND_EXPORT(sub_0049785B)  // CDirectSoundStream_Release
DSOUND_EXPORT(sub_004979F9)  // CDirectSoundStream_Process
DSOUND_EXPORT(sub_004978A9)  // CDirectSoundStream_GetInfo
DSOUND_EXPORT(sub_004979A8)  // CDirectSoundStream_GetStatus
DSOUND_EXPORT(sub_0049795D)  // CDirectSoundStream_Flush
DSOUND_EXPORT(sub_00497A70)  // CDirectSoundStream_Pause
DSOUND_EXPORT(sub_FFFFFF1B)  // CDirectSoundStream_GetVoiceProperties
DSOUND_EXPORT(sub_FFFFFF1C)  // CDirectSoundStream_Set3DVoiceData
#undef DSOUND_EXPORT
}

namespace {

// The output thread and the worker stop before main returns and destroys the
// objects they use.
class StopAudioAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override { audio::Stop(); }
};
const auto* const g_stop_audio = ::testing::AddGlobalTestEnvironment(new StopAudioAtTheEnd);

constexpr uint32_t kOk = 0, kEFail = 0x80004005, kInvalidCall = 0x88780032, kInvalidParam = 0x80070057,
                   kOutOfMemory = 0x8007000E;
constexpr uint32_t kUnmapped = 0x7FF00000;  // never reserved in these tests
constexpr uint32_t kReturnAddress = 0x0001102E;

using Override = void (*)(X86Context&, uint8_t*);

struct Result {
  uint32_t eax;
  uint32_t popped;  // bytes removed, return address included
};

Result CallOn(X86Context& ctx, Override function, const std::vector<uint32_t>& args) {
  const support::ExportCall call = support::CallFunction(ctx, function, args.data(), args.size(), kReturnAddress);
  return {call.eax, call.popped};
}

Result Call(Override function, std::initializer_list<uint32_t> args) {
  X86Context ctx = test::FreshContext();
  return CallOn(ctx, function, args);
}

uint32_t Read(uint32_t address) { return kernel::ReadGuest32(address); }
void Write(uint32_t address, uint32_t value) { kernel::WriteGuest32(address, value); }

// A buffer or stream descriptor, a format record of 16-bit mono PCM and an
// output word, in one pool block.
struct Records {
  uint32_t descriptor, format, out;
};
Records MakeRecords() {
  const uint32_t block = support::PoolBlock(128);
  Records r{block, block + 64, block + 96};
  Write(r.format, 1 | 1u << 16);
  Write(r.format + 4, 48000);
  Write(r.format + 12, 2 | 16u << 16);
  return r;
}

uint32_t CreateBuffer(uint32_t size) {
  const Records r = MakeRecords();
  Write(r.descriptor + 8, size);
  Write(r.descriptor + 12, r.format);
  EXPECT_EQ(Call(sub_00499B6F, {r.descriptor, r.out}).eax, kOk);
  return Read(r.out);
}

uint32_t CreateStream(uint32_t callback, uint32_t context) {
  const Records r = MakeRecords();
  Write(r.descriptor + 4, 4);
  Write(r.descriptor + 8, r.format);
  Write(r.descriptor + 12, callback);
  Write(r.descriptor + 16, context);
  EXPECT_EQ(Call(sub_00499BC6, {r.descriptor, r.out}).eax, kOk);
  return Read(r.out);
}

TEST(DirectSoundOverrides, BadPointersAndSizes) {
  const uint32_t ds = [] {
    const uint32_t out = support::PoolBlock(4);
    EXPECT_EQ(Call(sub_00499B28, {0, out, 0}).eax, kOk);
    return Read(out);
  }();
  ASSERT_NE(ds, 0u);
  const uint32_t buffer = CreateBuffer(4096);
  ASSERT_NE(buffer, 0u);
  const uint32_t stream = CreateStream(0, 0);
  ASSERT_NE(stream, 0u);
  const Records r = MakeRecords();
  Write(r.descriptor + 8, 0xFFFFFFFF);  // a buffer no allocator can give
  const Records bad_format = MakeRecords();
  Write(bad_format.descriptor + 8, kUnmapped);  // its format record is not there
  const uint32_t edge = support::EdgeOfMemory(2);  // a word that runs off the guest's memory
  const uint32_t word = support::PoolBlock(128);
  const uint32_t packet = support::PoolBlock(20);
  Write(packet, kUnmapped);
  Write(packet + 4, 0xFFFFFFFF);

  struct Case {
    const char* name;
    Override function;
    std::vector<uint32_t> args;
    uint32_t result;
  };
  const Case cases[] = {
      {"CreateBuffer, descriptor not there", sub_00499B6F, {kUnmapped, r.out}, kInvalidParam},
      {"CreateBuffer, descriptor at the edge", sub_00499B6F, {edge, r.out}, kInvalidParam},
      {"CreateBuffer, output not there", sub_00499B6F, {r.descriptor, kUnmapped}, kInvalidParam},
      {"CreateBuffer, 0xFFFFFFFF bytes", sub_00499B6F, {r.descriptor, r.out}, kOutOfMemory},
      {"CreateStream, format not there", sub_00499BC6, {bad_format.descriptor, word}, kInvalidParam},
      {"CreateStream, output at the edge", sub_00499BC6, {r.descriptor, edge}, kInvalidParam},
      {"DirectSoundCreate, output not there", sub_00499B28, {0, kUnmapped, 0}, kInvalidParam},
      {"GetCaps, output not there", sub_00497F45, {ds, kUnmapped}, kInvalidParam},
      {"GetSpeakerConfig, output at the edge", sub_FFFF006D, {ds, edge}, kInvalidParam},
      {"GetOutputLevels, output not there", sub_00497F88, {ds, kUnmapped, 1}, kOk},
      {"SetEffectData, no such effect", sub_FFFF006F, {ds, 99, 0, word, 4, 0}, kInvalidCall},
      {"SetEffectData, 0xFFFFFFFF bytes", sub_FFFF006F, {ds, 0, 0, word, 0xFFFFFFFF, 0}, kInvalidCall},
      {"GetEffectData, offset that wraps", sub_FFFF006C, {ds, 0, 0xFFFFFFFC, word, 8}, kInvalidCall},
      {"DownloadEffectsImage, image not there", sub_00497F61, {ds, kUnmapped, 0xFFFFFFFF, 0, kUnmapped}, kOk},
      {"Release, no such buffer", sub_00497065, {kUnmapped}, kEFail},
      {"Lock, no such buffer", sub_00498070, {kUnmapped, 0, 16, word, word + 4, 0, 0, 0}, kEFail},
      {"Lock, first output not there", sub_00498070, {buffer, 0, 16, kUnmapped, word + 4, 0, 0, 0}, kInvalidParam},
      {"Lock, second output at the edge", sub_00498070, {buffer, 0, 16, word, word + 4, edge, 0, 0}, kInvalidParam},
      {"Lock, 0xFFFFFFFF bytes", sub_00498070, {buffer, 0xFFFFFFFF, 0xFFFFFFFF, word, word + 4, 0, 0, 0}, kOk},
      {"SetBufferData, data not there", sub_00498F59, {buffer, kUnmapped, 16}, kInvalidCall},
      {"SetBufferData, data that runs off", sub_00498F59, {buffer, edge, 16}, kInvalidCall},
      {"SetBufferData, 0xFFFFFFFF bytes", sub_00498F59, {buffer, 0, 0xFFFFFFFF}, kOutOfMemory},
      {"SetBufferData, 0xFFFFF001 bytes", sub_00498F59, {buffer, 0, 0xFFFFF001}, kOutOfMemory},
      {"GetStatus, output not there", sub_00498034, {buffer, kUnmapped}, kInvalidParam},
      {"GetCurrentPosition, output at the edge", sub_00498050, {buffer, edge, 0}, kInvalidParam},
      {"SetPlayRegion, a region that wraps", sub_FFFF0065, {buffer, 0xFFFFFF00, 0x200}, kInvalidCall},
      {"SetLoopRegion, beyond the buffer", sub_FFFF0062, {buffer, 4000, 0x200}, kInvalidCall},
      {"SetFormat, record not there", sub_FFFF0061, {buffer, kUnmapped}, kInvalidParam},
      {"SetAllParameters, block at the edge", sub_FFFF005D, {buffer, edge, 0}, kInvalidParam},
      {"SetRolloffCurve, points not there", sub_FFFF0066, {buffer, kUnmapped, 0xFFFFFFFF, 0}, kInvalidParam},
      {"SetMixBins, block not there", sub_00498910, {buffer, kUnmapped}, kInvalidParam},
      {"GetVoiceProperties, output at the edge", sub_FFFFFF16, {buffer, edge}, kInvalidParam},
      {"Process, no such stream", sub_004979F9, {kUnmapped, packet, 0}, kEFail},
      {"Process, descriptor not there", sub_004979F9, {stream, kUnmapped, 0}, kInvalidParam},
      {"Process, data not there", sub_004979F9, {stream, packet, 0}, kOk},
      {"GetInfo, output at the edge", sub_004978A9, {stream, edge}, kInvalidParam},
      {"GetStatus, output not there", sub_004979A8, {stream, kUnmapped}, kInvalidParam},
      {"Set3DVoiceData, block not there", sub_FFFFFF1C, {stream, kUnmapped}, kInvalidParam},
      {"Flush, no such stream", sub_0049795D, {kUnmapped}, kEFail},
      {"Flush", sub_0049795D, {stream}, kOk},
  };
  for (const Case& c : cases) {
    X86Context ctx = test::FreshContext();
    const Result result = CallOn(ctx, c.function, c.args);
    EXPECT_EQ(result.eax, c.result) << c.name;
    EXPECT_EQ(result.popped, 4 + 4 * c.args.size()) << c.name;
  }
  // Lock never hands out more than the buffer's block.
  ASSERT_EQ(Call(sub_00498070, {buffer, 0, 0, word, word + 4, word + 8, word + 12, 1}).eax, kOk);
  EXPECT_EQ(Read(word + 4) + Read(word + 12), 4096u);
  const uint32_t block = Read(word);
  EXPECT_EQ(Call(sub_00498F59, {buffer, block, 0x100000}).eax, kInvalidCall) << "its own block, made larger";
  EXPECT_EQ(Call(sub_00497065, {buffer}).eax, 0u);
  EXPECT_EQ(Call(sub_0049785B, {stream}).eax, 0u);
}

// Another guest thread decommits and commits again the page of the output
// words while the game asks for them, for each call that writes words there:
// each word is written or the call says invalid-parameter, never a host
// fault between the check and the write. A queued packet's size and status
// words are written when it is queued and when a flush completes it.
TEST(DirectSoundOverrides, OutputWordsFreedByAnotherThreadMeanwhile) {
  const uint32_t ds = [] {
    const uint32_t out = support::PoolBlock(4);
    EXPECT_EQ(Call(sub_00499B28, {0, out, 0}).eax, kOk);
    return Read(out);
  }();
  const uint32_t buffer = CreateBuffer(4096);
  ASSERT_NE(buffer, 0u);
  const uint32_t stream = CreateStream(0, 0);
  ASSERT_NE(stream, 0u);
  uint32_t page = 0, size = kernel::kPageSize;
  ASSERT_EQ(kernel::AllocateVirtual(page, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  // An empty packet whose descriptor stays; only its two words are on the page.
  const uint32_t packet = support::PoolBlock(20);
  Write(packet, support::PoolBlock(16));
  Write(packet + 8, page + 8);
  Write(packet + 12, page + 12);
  struct Case {
    const char* name;
    int calls;
    std::function<uint32_t()> call;
  };
  const Case cases[] = {
      {"buffer GetStatus", 200000, [&] { return Call(sub_00498034, {buffer, page}).eax; }},
      {"Lock", 200000, [&] { return Call(sub_00498070, {buffer, 0, 16, page, page + 4, page + 8, page + 12, 0}).eax; }},
      {"GetCurrentPosition", 200000, [&] { return Call(sub_00498050, {buffer, page + 4, page + 8}).eax; }},
      {"GetCaps", 200000, [&] { return Call(sub_00497F45, {ds, page}).eax; }},
      {"GetInfo", 200000, [&] { return Call(sub_004978A9, {stream, page}).eax; }},
      // Whole records: 92 bytes of voice properties, 64 bytes of levels.
      {"buffer GetVoiceProperties", 200000, [&] { return Call(sub_FFFFFF16, {buffer, page}).eax; }},
      {"stream GetVoiceProperties", 200000, [&] { return Call(sub_FFFFFF1B, {stream, page}).eax; }},
      {"GetOutputLevels", 200000, [&] { return Call(sub_00497F88, {ds, page, 0}).eax; }},
      {"Process, then Flush", 400000, [&] {
         const uint32_t queued = Call(sub_004979F9, {stream, packet, 0}).eax;
         return queued == kOk ? Call(sub_0049795D, {stream}).eax : queued;
       }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> done{false};
    std::atomic<uint32_t> answered{0};
    std::thread freer([&] {
      for (uint32_t cycle = 0; !done.load(); ++cycle) {
        uint32_t at = page, length = kernel::kPageSize;
        kernel::FreeVirtual(at, length, kernel::kMemDecommit);
        at = page;
        length = kernel::kPageSize;
        kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4);
        // Now and then the page stays until a whole call has run on it, so
        // that some calls write: taking the memory lock again at once, this
        // thread can otherwise keep the page away from every call.
        if (cycle % 16 == 0) {
          const uint32_t seen = answered.load();
          while (!done.load() && answered.load() < seen + 2) {
          }
        }
      }
    });
    uint32_t written = 0;
    for (int i = 0; i < c.calls; ++i) {
      const uint32_t result = c.call();
      answered.fetch_add(1);
      ASSERT_TRUE(result == kOk || result == kInvalidParam) << c.name << std::hex << ": " << result;
      written += result == kOk;
    }
    done = true;
    freer.join();
    EXPECT_GT(written, 0u) << c.name;
  }
  size = 0;
  EXPECT_EQ(kernel::FreeVirtual(page, size, kernel::kMemRelease), 0u);
  EXPECT_EQ(Call(sub_00497065, {buffer}).eax, 0u);
  EXPECT_EQ(Call(sub_0049785B, {stream}).eax, 0u);
}

// The packets a stream callback saw, and on which thread.
struct Seen {
  uint32_t stream_context, packet_context, status;
  std::thread::id thread;
};
std::vector<Seen>& SeenCallbacks() {
  static std::vector<Seen> seen;
  return seen;
}

// VOID CALLBACK (stream context, packet context, status), stdcall.
void StreamCallback(X86Context& ctx, uint8_t*) {
  SeenCallbacks().push_back({Read(ctx.esp + 4), Read(ctx.esp + 8), Read(ctx.esp + 12), std::this_thread::get_id()});
  ctx.esp += 16;
}

TEST(DirectSoundOverrides, AFlushCallsItsCallbacksBeforeItReturns) {
  const uint32_t callback = x86_register_callback(StreamCallback);
  const uint32_t stream = CreateStream(callback, 0x5EED);
  ASSERT_NE(stream, 0u);
  // Paused, so that the output's mixer completes none of them first.
  ASSERT_EQ(Call(sub_00497A70, {stream, 1}).eax, kOk);
  const uint32_t packets = support::PoolBlock(3 * 64);
  const uint32_t data = support::PoolBlock(4096);
  support::OnKernelThread("flush test", [&](X86Context& ctx) {
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t p = packets + 64 * i;
      Write(p, data);
      Write(p + 4, 4096);
      Write(p + 8, p + 32);
      Write(p + 12, p + 36);
      Write(p + 16, 100 + i);
      ASSERT_EQ(CallOn(ctx, sub_004979F9, {stream, p, 0}).eax, kOk);
    }
    SeenCallbacks().clear();
    const Result flushed = CallOn(ctx, sub_0049795D, {stream});
    EXPECT_EQ(flushed.eax, kOk);
    EXPECT_EQ(flushed.popped, 8u);
    ASSERT_EQ(SeenCallbacks().size(), 3u) << "delivered before Flush returned";
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(SeenCallbacks()[i].stream_context, 0x5EEDu);
      EXPECT_EQ(SeenCallbacks()[i].packet_context, 100 + i) << "oldest packet first";
      EXPECT_EQ(SeenCallbacks()[i].status, 0x80004004u);
      EXPECT_EQ(SeenCallbacks()[i].thread, std::this_thread::get_id());
      EXPECT_EQ(Read(packets + 64 * i + 36), 0x80004004u);
    }
    // Released with a packet queued: its callback comes after the object is gone.
    Write(packets + 16, 200);
    ASSERT_EQ(CallOn(ctx, sub_004979F9, {stream, packets, 0}).eax, kOk);
    SeenCallbacks().clear();
    EXPECT_EQ(CallOn(ctx, sub_0049785B, {stream}).eax, 0u);
    ASSERT_EQ(SeenCallbacks().size(), 1u);
    EXPECT_EQ(SeenCallbacks()[0].packet_context, 200u);
    EXPECT_EQ(CallOn(ctx, sub_0049795D, {stream}).eax, kEFail) << "the stream is gone";
  });
}

enum : uint32_t {
  kKeInitializeEvent = 108,
  kKeRaiseIrqlToDpcLevel = 129,
  kKeSetEvent = 145,
  kKeWaitForSingleObject = 159,
  kKfLowerIrql = 161,
};

uint32_t Export(X86Context& ctx, uint32_t ordinal, const std::vector<uint32_t>& args) {
  return support::CallThunk(ctx, ordinal, args.data(), args.size(), kReturnAddress).eax;
}

// What the raising callback below did, and the guest event it sets at its end.
struct RaisingCallbackRun {
  std::atomic<bool> about_to_raise{false};
  std::atomic<bool> lowered{false};
  std::thread::id thread;
  uint32_t event = 0;
};
RaisingCallbackRun g_raising_run;

// A stream callback that raises its level and lowers it again, as the game's
// may, then sets the event.
void RaisingStreamCallback(X86Context& ctx, uint8_t*) {
  g_raising_run.about_to_raise = true;
  const uint32_t previous = Export(ctx, kKeRaiseIrqlToDpcLevel, {});
  g_raising_run.thread = std::this_thread::get_id();
  ctx.ecx = previous;
  Export(ctx, kKfLowerIrql, {});
  g_raising_run.lowered = true;
  Export(ctx, kKeSetEvent, {g_raising_run.event, 0, 0});
  ctx.esp += 16;
}

// A game thread raises its level and queues a packet that the output plays;
// the "dsound" worker delivers its callback, which raises too and so waits
// in line while the game thread, still raised, makes its DirectSound calls
// (none of which waits for the worker); then the game thread waits for the
// callback's event, which lets the level go, and everything completes.
TEST(DirectSoundOverrides, AWorkerCallbackRaisesWhileAGameThreadIsRaised) {
  // The game has not called DirectSoundDoWork: the worker delivers at once.
  audio::LastDoWorkMs.store(0);
  g_raising_run.about_to_raise = false;
  g_raising_run.lowered = false;
  g_raising_run.thread = {};
  g_raising_run.event = support::PoolBlock(16);
  const uint32_t stream = CreateStream(x86_register_callback(RaisingStreamCallback), 0x5EED);
  ASSERT_NE(stream, 0u);
  const uint32_t packet = support::PoolBlock(64), data = support::PoolBlock(256), words = support::PoolBlock(32);
  Write(packet, data);
  Write(packet + 4, 256);
  Write(packet + 8, packet + 32);
  Write(packet + 12, packet + 36);
  const uint32_t timeout = support::PoolBlock(8);
  const int64_t relative = -200'000'000;  // 20 s, far above anything here; only a hang reaches it
  Write(timeout, uint32_t(relative));
  Write(timeout + 4, uint32_t(uint64_t(relative) >> 32));
  bool in_line = false;
  Result status{}, info{};
  uint32_t waited = ~0u;
  std::thread::id game_thread;
  support::OnKernelThread("raised game thread", [&](X86Context& ctx) {
    game_thread = std::this_thread::get_id();
    Export(ctx, kKeInitializeEvent, {g_raising_run.event, 0, 0});
    const uint32_t previous = Export(ctx, kKeRaiseIrqlToDpcLevel, {});
    ASSERT_EQ(CallOn(ctx, sub_004979F9, {stream, packet, 0}).eax, kOk);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(g_raising_run.about_to_raise && kernel::DispatchLevelWaiters() >= 1) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    in_line = g_raising_run.about_to_raise && !g_raising_run.lowered;
    status = CallOn(ctx, sub_004979A8, {stream, words});
    info = CallOn(ctx, sub_004978A9, {stream, words + 8});
    waited = Export(ctx, kKeWaitForSingleObject, {g_raising_run.event, 0, 0, 0, timeout});
    ctx.ecx = previous;
    Export(ctx, kKfLowerIrql, {});
  });
  EXPECT_TRUE(in_line) << "the callback waited for the level while the game thread held it";
  EXPECT_EQ(status.eax, kOk);
  EXPECT_EQ(info.eax, kOk);
  EXPECT_EQ(waited, 0u) << "the callback's event was set";
  EXPECT_TRUE(g_raising_run.lowered);
  EXPECT_NE(g_raising_run.thread, std::thread::id());
  EXPECT_NE(g_raising_run.thread, game_thread) << "delivered by the worker";
  EXPECT_EQ(Call(sub_0049785B, {stream}).eax, 0u);
}

// The game commits 64 KB, plays a buffer over the first half looping and
// queues a stream packet over the second, then frees it all (or decommits it,
// keeping the range reserved): the mix passes after it read none of it (a
// read would fault the mixing thread), the buffer stops and the packet fails
// with its status.
TEST(DirectSoundOverrides, MemoryFreedUnderAPlayingBufferAndAQueuedPacketIsNotRead) {
  for (const uint32_t free_type : {0x8000u, 0x4000u}) {  // MEM_RELEASE, MEM_DECOMMIT
    uint32_t base = 0, size = 0x10000;
    ASSERT_EQ(kernel::AllocateVirtual(base, size, 0x3000, 4), 0u);  // MEM_COMMIT | MEM_RESERVE, read-write
    for (uint32_t i = 0; i < size; i += 4) Write(base + i, i * 2654435761u);
    const uint32_t buffer = CreateBuffer(0);
    ASSERT_NE(buffer, 0u);
    ASSERT_EQ(Call(sub_00498F59, {buffer, base, 0x8000}).eax, kOk);
    ASSERT_EQ(Call(sub_00497FF8, {buffer, 0, 0, 1}).eax, kOk);  // looping
    const uint32_t stream = CreateStream(0, 0);
    ASSERT_NE(stream, 0u);
    const uint32_t packet = support::PoolBlock(64);
    Write(packet, base + 0x8000);
    Write(packet + 4, 0x8000);
    Write(packet + 8, packet + 32);
    Write(packet + 12, packet + 36);
    ASSERT_EQ(Call(sub_004979F9, {stream, packet, 0}).eax, kOk);
    std::vector<float> out(6 * 480);
    audio::Mix(out.data(), 480);
    uint32_t freed = base, freed_size = free_type == 0x8000u ? 0 : size;
    ASSERT_EQ(kernel::FreeVirtual(freed, freed_size, free_type), 0u) << free_type;
    for (int pass = 0; pass < 3; ++pass) audio::Mix(out.data(), 480);
    const uint32_t word = support::PoolBlock(4);
    ASSERT_EQ(Call(sub_00498034, {buffer, word}).eax, kOk);
    EXPECT_EQ(Read(word), 0u) << free_type << ": the buffer stopped";
    EXPECT_EQ(Read(packet + 36), kEFail) << free_type;
    EXPECT_EQ(Call(sub_00497065, {buffer}).eax, 0u);
    EXPECT_EQ(Call(sub_0049785B, {stream}).eax, 0u);
    if (free_type == 0x4000u) {
      freed = base;
      freed_size = 0;
      EXPECT_EQ(kernel::FreeVirtual(freed, freed_size, 0x8000), 0u);
    }
  }
}

// While the output thread mixes on, the game commits 64 KB, plays it, and 1
// to 7 ms later frees it, decommits it or decommits it and commits it again
// at once; 1 to 7 ms after that the range goes for good: 300 times each. A
// mix pass that read a page freed after the pass checked it would fault the
// output thread and end the process.
enum class Player { kLoopingBuffer, kQueuedPacket };

void FreeWhileTheOutputMixes(Player player) {
  const uint32_t buffer = CreateBuffer(0);
  ASSERT_NE(buffer, 0u);
  const uint32_t stream = CreateStream(0, 0);
  ASSERT_NE(stream, 0u);
  const uint32_t packet = support::PoolBlock(64);
  struct Way {
    const char* name;
    uint32_t free_type;
    bool commit_again;
  };
  const Way ways[] = {{"released", kernel::kMemRelease, false},
                      {"decommitted", kernel::kMemDecommit, false},
                      {"decommitted and committed again", kernel::kMemDecommit, true}};
  for (const Way& way : ways) {
    for (int trial = 0; trial < 300; ++trial) {
      const auto wait = std::chrono::milliseconds(1 + trial % 7);
      uint32_t base = 0, size = 0x10000;
      ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
      for (uint32_t i = 0; i < size; i += 4) Write(base + i, i * 2654435761u);
      if (player == Player::kLoopingBuffer) {
        ASSERT_EQ(Call(sub_00498F59, {buffer, base, size}).eax, kOk);
        ASSERT_EQ(Call(sub_00497FF8, {buffer, 0, 0, 1}).eax, kOk);
      } else {
        ASSERT_EQ(Call(sub_0049795D, {stream}).eax, kOk);  // the last trial's packet, if it still plays
        Write(packet, base);
        Write(packet + 4, size);
        Write(packet + 8, packet + 32);
        Write(packet + 12, packet + 36);
        ASSERT_EQ(Call(sub_004979F9, {stream, packet, 0}).eax, kOk);
      }
      std::this_thread::sleep_for(wait);
      uint32_t at = base, length = way.free_type == kernel::kMemRelease ? 0 : size;
      ASSERT_EQ(kernel::FreeVirtual(at, length, way.free_type), 0u) << way.name;
      if (way.commit_again) {
        at = base;
        length = size;
        ASSERT_EQ(kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4), 0u) << way.name;
      }
      if (way.free_type == kernel::kMemRelease) continue;
      std::this_thread::sleep_for(wait);
      at = base;
      length = 0;
      ASSERT_EQ(kernel::FreeVirtual(at, length, kernel::kMemRelease), 0u) << way.name;
    }
  }
  EXPECT_EQ(Call(sub_00497065, {buffer}).eax, 0u);
  EXPECT_EQ(Call(sub_0049785B, {stream}).eax, 0u);
}

TEST(DirectSoundOverrides, PlayingBufferFreedWhileTheOutputMixes) { FreeWhileTheOutputMixes(Player::kLoopingBuffer); }
TEST(DirectSoundOverrides, QueuedPacketFreedWhileTheOutputMixes) { FreeWhileTheOutputMixes(Player::kQueuedPacket); }

}  // namespace
