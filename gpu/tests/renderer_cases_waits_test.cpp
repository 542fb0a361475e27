// Renderer cases of the waits between the game's processor work and the
// draws the render thread replays after the game's call returned: a lock
// waits for the draws that sample its texture, a fence the game only polls
// passes, a fence and the waits on a resource cover what the game pushed
// before them, and texture memory freed under a draw still to be replayed.
// The game's calls are made through the overrides, with the front end as the
// current renderer.
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "gpu/d3d_device.h"
#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/push_buffer.h"
#include "gpu/pushed_draw.h"
#include "gpu/shaders/tests/vp_builder.h"
#include "gpu/tests/renderer_cases.h"
#include "gpu/threaded.h"
#include "kernel/memory.h"
#include "runtime/x86.h"

extern "C" {
void sub_FFFF0057(X86Context& ctx, uint8_t* base);  // BlockOnResource
void sub_FFFF0023(X86Context& ctx, uint8_t* base);  // D3DDevice_InsertFence
void sub_FFFF0024(X86Context& ctx, uint8_t* base);  // D3DDevice_IsFencePending
void sub_FFFF0011(X86Context& ctx, uint8_t* base);  // D3DDevice_BlockOnFence
void sub_004B6070(X86Context& ctx, uint8_t* base);  // D3DDevice_KickPushBuffer
void sub_004B5D70(X86Context& ctx, uint8_t* base);  // D3D_KickOff
void sub_004B6190(X86Context& ctx, uint8_t* base);  // D3DResource_IsBusy
void sub_FFFF0056(X86Context& ctx, uint8_t* base);  // D3DResource_BlockUntilNotBusy
}

namespace renderercases {
namespace {

using Override = void (*)(X86Context&, uint8_t*);

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t TargetData = 0x00300000;
constexpr uint32_t TextureData = 0x00700000;
constexpr uint32_t PushData = 0x00740000;
constexpr uint32_t PushedVertexData = 0x00750000;
constexpr uint32_t SecondVertexData = 0x00760000;
constexpr uint32_t SecondVertexHeader = Headers + 20 * 32;
constexpr uint32_t StackTop = 0x807F0000;  // the game's stack, in the physical view
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, Black = 0xFF000000;
// Polls of a wait that passes once the render thread has replayed one batch;
// Sleep(1) between two, as a game doing its own work meanwhile.
constexpr int MostPolls = 5000;

// The current renderer of the program, as device creation makes it: the
// front end around the case's renderer, which the overrides and the
// push-buffer walker reach; the device block's push-buffer words in guest
// memory, put where the walk starts, as the console's Direct3D leaves an
// empty push buffer. All of it goes again at the end of the case, which no
// walk ran past what the game pushed.
class Game {
 public:
  explicit Game(CaseRenderer& r) {
    EXPECT_TRUE(kernel::CommitGuestRange(gpu::device::Address & ~0xFFFu, gpu::device::Size + 0x1000));
    std::memset(Guest(gpu::device::Address), 0, gpu::device::Size);
    Reset();
    gpu::CurrentBackend = FrontEnd(r);
    gpu::PushHooks.backend = gpu::CurrentBackend.get();
    put_ = Virtual(PushData);
    gpu::SetWalkPosition(put_);
    PutWord(gpu::device::Address + gpu::device::Put, put_);
  }
  ~Game() {
    const gpu::PushBufferWalker& w = gpu::Walker;
    EXPECT_EQ(w.stopLog.count + w.lostLog.count + w.jumpLog.count, 0u) << "a walk went astray";
    gpu::PushHooks.backend = nullptr;
    gpu::CurrentBackend.reset();
    Reset();
  }
  gpu::Backend* operator->() { return gpu::CurrentBackend.get(); }
  // The render-thread wrapper, for what it has recorded and replayed.
  gpu::Threaded& Front() { return static_cast<gpu::Threaded&>(*gpu::CurrentBackend); }

  // A call of the game's code: the arguments on its stack, the return
  // address below them, ecx as given; eax afterwards.
  uint32_t Call(Override function, std::initializer_list<uint32_t> args = {}, uint32_t ecx = 0) {
    X86Context ctx{};
    ctx.esp = StackTop;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it) {
      ctx.esp -= 4;
      PutWord(ctx.esp, *it);
    }
    ctx.esp -= 4;
    PutWord(ctx.esp, 0x0001102E);
    const uint32_t entry = ctx.esp;
    ctx.ecx = ecx;
    function(ctx, kernel::GuestBase);
    EXPECT_GT(ctx.esp, entry) << "the call returns";
    return ctx.eax;
  }

  // Methods the game writes straight into the push buffer (subchannel 0),
  // and the device's put word after them.
  void Push(uint32_t method, std::initializer_list<uint32_t> words) {
    PutWord(put_, uint32_t(words.size()) << 18 | method);
    put_ += 4;
    for (uint32_t word : words) {
      PutWord(put_, word);
      put_ += 4;
    }
    PutWord(gpu::device::Address + gpu::device::Put, put_);
  }

 private:
  static void Reset() {
    gpu::ResetPushBufferWalker();
    gpu::ResetPushedDraw();
    gpu::CurrentDrawState = gpu::DrawState{};
  }
  uint32_t put_ = 0;
};

// A 16 x 16 swizzled A8R8G8B8 texture of one colour at TextureData (slot 3).
uint32_t OneColourTexture(uint32_t colour) {
  FillPixels(TextureData, 64, 4, 0, 0, 16, 16, colour);
  return TextureHeader(3, TextureData, 0x06, 4, 4);
}

// The quad of PutQuad in a vertex buffer of its own.
gpu::DrawState WithSecondVertexBuffer(gpu::DrawState state, float x1, float y1, float x2, float y2) {
  const QuadVertex strip[4] = {
      {x1, y1, 0.5f, 1, 0xFFFFFFFF, 0, 0},
      {x2, y1, 0.5f, 1, 0xFFFFFFFF, 1, 0},
      {x1, y2, 0.5f, 1, 0xFFFFFFFF, 0, 1},
      {x2, y2, 0.5f, 1, 0xFFFFFFFF, 1, 1},
  };
  PutWord(SecondVertexHeader, 0x00000001);
  PutWord(SecondVertexHeader + 4, SecondVertexData);
  std::memcpy(Guest(Virtual(SecondVertexData)), strip, sizeof strip);
  state.streams[0] = {SecondVertexHeader, sizeof(QuadVertex)};
  return state;
}

// The left half drawn with a red texture; the texture locked, as the game
// locks it to write it, and its texels made green; the right half drawn with
// it from vertices of their own, and presented: the lock waited for the
// first draw, which sampled red, as the console's lock waits for the GPU.
// (Which colour the right half takes is the renderers' texture check, once a
// frame, and not this case's.)
void LockWaitsForTheDrawsThatSampleItsTexture(CaseRenderer& r) {
  Game game(r);
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const uint32_t texture = OneColourTexture(Red);
  game->Clear(StateFor(front), 0, nullptr, ColourFlags, Black, 0, 0);
  PutQuad(0, 0, 320, 480);
  game->Draw(QuadState(front, texture), 6, 0, 4, nullptr);
  game.Call(sub_FFFF0057, {texture});
  FillPixels(TextureData, 64, 4, 0, 0, 16, 16, Green);
  game->Draw(WithSecondVertexBuffer(QuadState(front, texture), 320, 0, 640, 480), 6, 0, 4, nullptr);
  game->Present(front);
  game->WaitIdle();
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 160, 240, Red);
  ASSERT_EQ(p.width, 640u);
  EXPECT_FALSE(Near(p.At(480, 240), Black)) << "the right half is drawn";
}
RENDERER_CASE(LockWaitsForTheDrawsThatSampleItsTexture);

// How the game learns that the GPU has passed its draw: polling while it
// does its own work, after a fence and a kick-off or without the kick-off,
// or polling the resource after a kick-off or without it. Each passes
// within the polls, as on the console, whose GPU runs the push buffer while
// the game writes it.
void PolledWaitsPass(CaseRenderer& r) {
  enum Poll { Fence, Resource };
  struct Row {
    const char* name;
    Override kick;  // null: none
    Poll poll;
  };
  const Row rows[] = {
      {"fence after KickPushBuffer", sub_004B6070, Fence},
      {"fence without a kick-off", nullptr, Fence},
      {"IsBusy after D3D_KickOff", sub_004B5D70, Resource},
      {"IsBusy without a kick-off", nullptr, Resource},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Game game(r);
    const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
    const uint32_t texture = OneColourTexture(Red);
    PutQuad(0, 0, 640, 480);
    game->Draw(QuadState(front, texture), 6, 0, 4, nullptr);
    const uint32_t fence = row.poll == Fence ? game.Call(sub_FFFF0023) : 0;
    if (row.kick) game.Call(row.kick, {0});
    int polls = 0;
    while (polls < MostPolls && (row.poll == Fence ? game.Call(sub_FFFF0024, {fence})
                                                   : game.Call(sub_004B6190, {}, texture)) != 0) {
      Sleep(1);
      ++polls;
    }
    EXPECT_LT(polls, MostPolls) << "still pending after " << polls << " polls";
  }
}
RENDERER_CASE(PolledWaitsPass);

// A 64 x 64 target of the game, blue in guest memory, whose surface methods
// and a red clear the game writes straight into the push buffer.
gpu::SurfaceRef PushRedClearOfBlueTarget(Game& game) {
  const gpu::SurfaceRef target = Surface(1, TargetData, 64, 64);
  FillPixels(TargetData, 256, 4, 0, 0, 64, 64, Blue);
  game.Push(0x200, {64u << 16, 64u << 16, 0x08, 256, TargetData, 0});  // A8R8G8B8, no depth
  game.Push(0x1D90, {Red});
  game.Push(0x1D98, {63u << 16, 63u << 16});
  game.Push(0x1D94, {0xF0});
  return target;
}
bool TargetIsRed() { return Near(Word(Virtual(TargetData) + 31 * 256 + 31 * 4), Red); }

// The game inserts a fence after the pushed clear, waits for it and locks
// the target to read it: the clear was before the fence, so the GPU has
// drawn it and the lock reads it back.
void FenceCoversWhatTheGamePushedBeforeIt(CaseRenderer& r) {
  Game game(r);
  const gpu::SurfaceRef target = PushRedClearOfBlueTarget(game);
  const uint32_t fence = game.Call(sub_FFFF0023);
  game.Call(sub_FFFF0011, {fence});
  game.Call(sub_FFFF0057, {target.header});
  EXPECT_TRUE(TargetIsRed());
}
RENDERER_CASE(FenceCoversWhatTheGamePushedBeforeIt);

// After the pushed clear, with no fence, the game asks about its target
// itself: the console's GPU runs the push buffer as the game writes it, so
// each answer covers the clear. IsBusy says busy (unless the GPU has drawn
// the clear already), BlockUntilNotBusy returns once it is drawn, and the
// lock reads it.
void ResourceWaitsCoverWhatTheGamePushed(CaseRenderer& r) {
  enum Wait { IsBusy, BlockUntilNotBusy, Lock };
  const struct {
    const char* name;
    Wait wait;
  } rows[] = {{"D3DResource_IsBusy", IsBusy}, {"D3DResource_BlockUntilNotBusy", BlockUntilNotBusy}, {"the lock", Lock}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Game game(r);
    const gpu::SurfaceRef target = PushRedClearOfBlueTarget(game);
    const uint64_t clearBatch = game.Front().CurrentBatchNumber();
    switch (row.wait) {
      case IsBusy: {
        const uint32_t busy = game.Call(sub_004B6190, {}, target.header);
        EXPECT_TRUE(busy == 1 || game.Front().LastReplayed() >= clearBatch) << "not busy, and the clear not drawn";
        break;
      }
      case BlockUntilNotBusy:
        game.Call(sub_FFFF0056, {target.header});
        EXPECT_GE(game.Front().LastReplayed(), clearBatch) << "the clear is drawn";
        break;
      case Lock:
        game.Call(sub_FFFF0057, {target.header});
        EXPECT_TRUE(TargetIsRed());
        break;
    }
  }
}
RENDERER_CASE(ResourceWaitsCoverWhatTheGamePushed);

// The game's texture sampled by a vertex-array draw that the game writes
// straight into the push buffer (target, vertex program, attribute array,
// texture stage, then the primitive), and then locked: the lock waits until
// the GPU has passed that draw, as it does for the game's own draws.
void LockWaitsForPushedDrawsThatSampleItsTexture(CaseRenderer& r) {
  Game game(r);
  const uint32_t texture = OneColourTexture(Red);
  Surface(1, TargetData, 64, 64);
  const float strip[4][4] = {{0, 0, 0.5f, 1}, {64, 0, 0.5f, 1}, {0, 64, 0.5f, 1}, {64, 64, 0.5f, 1}};
  std::memcpy(Guest(Virtual(PushedVertexData)), strip, sizeof strip);
  game.Push(0x200, {64u << 16, 64u << 16, 0x08, 256, TargetData, 0});
  // oPos = v0 (the screen position), oD0 = c[0].
  const std::vector<uint32_t> program = vpb::Program(
      {{.mac = vpb::MOV, .a = {vpb::Input, 0}, .outMask = 15, .outBank = 1, .outAddress = 0},
       {.mac = vpb::MOV, .constant = 0, .a = {vpb::Const, 0}, .outMask = 15, .outBank = 1, .outAddress = 3, .end = 1}});
  game.Push(0x1E9C, {0});
  game.Push(0x0B00, {program[0], program[1], program[2], program[3], program[4], program[5], program[6], program[7]});
  game.Push(0x1EA0, {0});
  game.Push(0x1720, {PushedVertexData});
  game.Push(0x1760, {0x1042, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // float4, 16 bytes a vertex
                     0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02});
  // Offset, format, wrap, enabled, pitch 0, point filtered, 0, no rectangle.
  game.Push(0x1B00, {TextureData, Word(texture + 12), 0x00010101, 0x40000000, 0, 0x01010000, 0, 0});
  game.Push(0x17FC, {6});             // triangle strip
  game.Push(0x1810, {3u << 24});      // vertices 0 to 3
  game.Push(0x17FC, {0});
  const uint64_t drawBatch = game.Front().CurrentBatchNumber();
  game.Call(sub_FFFF0057, {texture});
  EXPECT_GE(game.Front().LastReplayed(), drawBatch) << "the lock waited for the pushed draw";
}
RENDERER_CASE(LockWaitsForPushedDrawsThatSampleItsTexture);

// --- Texture memory the game frees (a shard of its own: before their mends
// these ended the process) ----------------------------------------------------

constexpr uint32_t FreedTextureBase = 0x10000000, FreedTextureSide = 512;
constexpr uint32_t FreedTextureBytes = FreedTextureSide * FreedTextureSide * 4;
const char* const AbsentTextureLine = "lies outside guest memory";

// 100 frames, each with a 512 x 512 texture in fresh virtual memory (four
// pieces of the render thread's copy, so that a free can land between two),
// drawn over the whole front buffer and freed: after a lock (the game's wait
// for the draws that sample it) or right after the present, with no wait at
// all (the game's bug: the console shows garbage for it). The process lives;
// after a lock the draws saw every texel, and without one an absent
// texture is said in a counted line, not once a frame. The rounds are a
// fixed number, each as much work on any machine: on a busy one the case
// took 271-300 s with 2 x 200 rounds of 4 MB textures, each filled a word at
// a time and then hashed, copied, unswizzled and uploaded by the renderer.
void FreedMemoryUnderTexturesStillToBeDrawn(CaseRenderer& r) {
  constexpr uint32_t Rounds = 100;
  for (const bool lock : {true, false}) {
    SCOPED_TRACE(lock ? "freed after a lock" : "freed after the present, with no wait");
    Game game(r);
    const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
    const size_t absentBefore = CountInLog(AbsentTextureLine);
    PutQuad(0, 0, 640, 480);
    uint32_t colour = 0;
    std::vector<uint32_t> texels(FreedTextureBytes / 4);
    for (uint32_t frame = 0; frame < Rounds; ++frame) {
      // Above 64 MB: lower data addresses in a header are physical ones.
      uint32_t base = FreedTextureBase, size = FreedTextureBytes;
      ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
      // A colour of its own each frame, so that no renderer takes the
      // texture for one it has already made.
      colour = 0xFF000000 | (frame * 0x010203u & 0x00FFFFFF) | 0x80;
      std::fill(texels.begin(), texels.end(), colour);
      std::memcpy(Guest(base), texels.data(), FreedTextureBytes);
      const uint32_t texture = TextureHeader(4, base, 0x06, 9, 9);
      game->Draw(QuadState(front, texture), 6, 0, 4, nullptr);
      uint32_t freed = 0;
      if (lock) {
        game.Call(sub_FFFF0057, {texture});
        ASSERT_EQ(kernel::FreeVirtual(base, freed, kernel::kMemRelease), 0u);
      }
      game->Present(front);
      if (!lock) {
        ASSERT_EQ(kernel::FreeVirtual(base, freed, kernel::kMemRelease), 0u);
      }
    }
    game->WaitIdle();
    if (lock) {
      EXPECT_EQ(CountInLog(AbsentTextureLine), absentBefore);
      EXPECT_PIXEL(r.Presented(), 320, 240, colour);
    } else {
      EXPECT_LE(CountInLog(AbsentTextureLine), size_t(gpu::CountedLog::Limit));
    }
  }
}
RENDERER_CASE(FreedMemoryUnderTexturesStillToBeDrawn);

// A target in virtual memory whose pages another thread decommits and
// commits again, over and over, while the game reads it back. A read-back
// writes the pixels after its wait for the GPU, long after it looked at the
// memory: each one writes them or leaves them, saying so after its hold
// (with nothing allocated under it either), and the process lives. Left
// alone, the target reads back whole.
void FreedMemoryUnderReadBacks(CaseRenderer& r) {
  constexpr uint32_t Bytes = 640 * 480 * 4;
  const uint64_t allocations = AllocationsUnderGuestHold(), underHold = gpu::WorkUnderGuestHold();
  uint32_t base = FreedTextureBase, size = Bytes;
  ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  const gpu::SurfaceRef target = Surface(1, base, 640, 480);
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load()) {
      uint32_t at = base, length = Bytes;
      kernel::FreeVirtual(at, length, kernel::kMemDecommit);
      at = base;
      length = Bytes;
      kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4);
    }
  });
  for (uint32_t frame = 0; frame < 200; ++frame) {
    r->Clear(StateFor(target), 0, nullptr, ColourFlags, frame % 2 ? Green : Blue, 0, 0);
    r->ReadBack(base, Bytes);
  }
  done = true;
  other.join();
  EXPECT_EQ(AllocationsUnderGuestHold() - allocations, 0u) << "allocations under a hold";
  EXPECT_EQ(gpu::WorkUnderGuestHold() - underHold, 0u) << "lines or GPU waits under a hold";
  r->Clear(StateFor(target), 0, nullptr, ColourFlags, Red, 0, 0);
  r->ReadBack(base, Bytes);
  EXPECT_TRUE(Near(Word(base + 240 * 640 * 4 + 320 * 4), Red));
  size = 0;
  EXPECT_EQ(kernel::FreeVirtual(base, size, kernel::kMemRelease), 0u);
}
RENDERER_CASE(FreedMemoryUnderReadBacks);

}  // namespace
}  // namespace renderercases
