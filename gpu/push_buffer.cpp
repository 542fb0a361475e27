#include "gpu/push_buffer.h"

#include <algorithm>
#include <cstring>

#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/immediate.h"
#include "gpu/pushed_draw.h"
#include "host/log.h"

namespace gpu {

PushBufferWalker Walker;
WalkerHooks PushHooks;
uint32_t ProgramSlots[136][4] = {};
uint32_t ProgramSlotGeneration = 0;

void ResetPushBufferWalker() {
  Walker.~PushBufferWalker();
  new (&Walker) PushBufferWalker();
  std::memset(ProgramSlots, 0, sizeof(ProgramSlots));
  ProgramSlotGeneration = 0;
}

namespace {

constexpr uint32_t HeaderBudget = 0x400000;
uint32_t callsMade = 0;  // guest callbacks run so far

uint32_t WordAt(uint32_t address) {
  uint32_t word = 0;
  ReadGuestWord(address, word);
  return word;
}

// Fog colour arrives as A8B8G8R8; the record holds A8R8G8B8.
uint32_t SwapRedBlue(uint32_t value) {
  return (value & 0xFF00FF00u) | ((value & 0xFF) << 16) | ((value >> 16) & 0xFF);
}

void UpdateCullMode(DrawState& state) {
  const uint32_t* s = Walker.shadow;
  const uint32_t face = s[0x3A0 / 4] == 0x901 ? 0x901 : 0x900;
  state.renderStates[147] = s[0x308 / 4] == 0 ? 0 : face ^ (s[0x39C / 4] != 0x404 ? 1u : 0u);
  MarkStateWrite(state, state.renderStates[147]);
}

// A method the record keeps as a render state.
void SetRenderState(DrawState& state, uint32_t index, uint32_t value) {
  state.renderStates[index] = value;
  MarkStateWrite(state, state.renderStates[index]);
}

void LogStop(uint32_t header, uint32_t word, uint32_t end) {
  if (!Walker.stopLog.Take()) return;
  Log(1, "d3d: walk stops at %08X on %08X, %u bytes before the end", header, word, end - header - 4);
  for (int32_t row : {-40, -24, -8, 8}) {
    if (!Walker.dumpLog.Take()) break;
    const uint32_t at = header + uint32_t(row);
    Log(1, "d3d:   %08X: %08X %08X %08X %08X", at, WordAt(at), WordAt(at + 4), WordAt(at + 8), WordAt(at + 12));
  }
}

// The 2D objects: only a one-line copy of at most 64 pixels is done, in guest memory.
void BlitMethod(uint32_t subchannel, uint32_t method, uint32_t value) {
  if (subchannel == 3) {
    if (method == 0x308) Walker.blitSource = value | 0x80000000u;
    if (method == 0x30C) Walker.blitDestination = value | 0x80000000u;
    return;
  }
  if (subchannel != 2) return;
  if (method == 0x300) Walker.blitPointIn = value;
  if (method == 0x304) Walker.blitPointOut = value;
  if (method != 0x308) return;
  const uint32_t width = value & 0xFFFF, height = value >> 16;
  const uint32_t xIn = Walker.blitPointIn & 0xFFFF, xOut = Walker.blitPointOut & 0xFFFF;
  const uint32_t from = Walker.blitSource + 4 * xIn, to = Walker.blitDestination + 4 * xOut;
  const uint8_t* source = GuestSpan(from, 4ull * width);
  uint8_t* destination = GuestWritableSpan(to, 4ull * width);
  if (height == 1 && width <= 64 && (Walker.blitPointIn >> 16) == 0 && (Walker.blitPointOut >> 16) == 0 &&
      source && destination) {
    std::memmove(destination, source, 4ull * width);
    return;
  }
  if (Walker.blitLog.Take())
    Log(1, "d3d: pushed blit not done, %08X+%08X to %08X+%08X, size %08X", Walker.blitSource, Walker.blitPointIn,
        Walker.blitDestination, Walker.blitPointOut, value);
}

void PushedClear(uint32_t flags) {
  DrawState& state = CurrentDrawState;
  UpdatePushedTarget();
  const uint32_t h = Walker.shadow[0x1D98 / 4], v = Walker.shadow[0x1D9C / 4];
  const Rect rect{int32_t(h & 0xFFFF), int32_t(v & 0xFFFF), int32_t((h >> 16) + 1), int32_t((v >> 16) + 1)};
  const uint32_t zs = Walker.shadow[0x1D8C / 4];
  float z;
  uint32_t stencil;
  if (state.depthScale < 70000.0f) {
    z = float(zs & 0xFFFF) / 65535.0f;
    stencil = 0;
  } else {
    z = float(zs >> 8) / 16777215.0f;
    stencil = zs & 0xFF;
  }
  PushHooks.backend->Clear(state, 1, &rect, flags & 0xF3, Walker.shadow[0x1D90 / 4], z, stencil);
}

void EndPrimitive(uint32_t method, uint32_t value) {
  if (Walker.indices.empty() && Walker.ranges.empty()) {
    CollectImmediateVertex(method, value);
    return;
  }
  if (PushHooks.backend && Walker.targetSeen) DrawPushedArrays();
  Walker.indices.clear();
  Walker.ranges.clear();
  Immediate.primitive = 0;
}

// One data word of subchannel 0 of a method the walk's table has no handler
// for: callbacks, clears, program loads, visibility tests and inline arrays.
// `word` is the guest address of the word; `firstOfTwo` tells whether it is
// the first of a header with exactly two words. Out of line: it keeps the
// walk's loop small.
__attribute__((noinline)) void MethodWord(uint32_t m, uint32_t p, uint32_t word, bool firstOfTwo) {
  PushBufferWalker& w = Walker;
  DrawState& state = CurrentDrawState;
  // Guest callback.
  if (m == 0x1D90) w.callbackContext = p;
  if (m == 0x1D8C)
    w.callback = firstOfTwo && PushHooks.hasFunction && PushHooks.hasFunction(p) ? p : 0;
  if (m == 0x0100 && p != 0 && w.callback != 0) {
    const uint32_t address = w.callback;
    w.callback = 0;
    w.position = word + 4;
    ++callsMade;
    if (PushHooks.callGuest) PushHooks.callGuest(address, w.callbackContext);
    return;
  }
  w.counters[m / 4] += 1;
  w.shadow[m / 4] = p;
  // (No method that comes here lies in the ranges whose words defer
  // rebuilds to the next draw: the walk sets those flags itself.)
  if (m == 0x1D94) {
    if (PushHooks.backend && w.targetSeen) PushedClear(p);
    return;
  }
  if (m == 0x1818) {
    if (w.inlineLog.Take()) Log(1, "d3d: pushed inline vertex arrays are not drawn");
    return;
  }
  // Transform program.
  if (m >= 0x0B00 && m <= 0x0B7F) {
    if (w.programLoadSlot <= 135) ProgramSlots[w.programLoadSlot][w.programLoadWord] = p;
    if (++w.programLoadWord == 4) {
      w.programLoadWord = 0;
      ++w.programLoadSlot;
    }
    w.vsValid = false;
    return;
  }
  if (m == 0x1E9C) {
    w.programLoadSlot = p;
    w.programLoadWord = 0;
    return;
  }
  if (m == 0x1EA0) {
    w.vsValid = false;
    return;
  }
  if (m < 0x0B00 || (m >= 0x0C00 && m < 0x1700) || (m >= 0x1D00 && m < 0x1E80) || m == 0x17CC)
    MarkRegisterWrite(state, m, p);
  if (PushHooks.backend && m == 0x17D0) {
    PushHooks.backend->EndVisibilityTest(GuestDataAddress(p & 0xFFFFFF));
  } else if (PushHooks.backend && m == 0x17C8) {
    PushHooks.backend->BeginVisibilityTest();
  }
  CollectImmediateVertex(m, p);
}

// Most words need only the steps every word takes: counter, shadow, the
// deferral flags, the register mirror, the transform-constant upload and the
// immediate-mode collector. A table says per method how the walk handles its
// words: plain words are a few table-driven stores (and runs of words that
// are only mirrored are copied as a block), the methods of every draw and
// render-state change have handlers of their own, and every method with any
// other effect goes through MethodWord.
enum Kind : uint8_t {
  MirroredRun,      // Plain with Mirror only: runs of them are copied as blocks
  ConstantRun,      // Plain with Constant only: runs of them load as one copy
  Plain,            // counter, shadow and the steps in the flags
  RenderState,      // counter, shadow and one render state
  Cull,             // counter, shadow and the cull mode
  ConstantIndex,
  Primitive,        // begin and end of a vertex-array or immediate primitive
  ArrayRange,
  Indices32,
  Indices16,
  Full,  // last: the kinds from Plain up to here count and shadow their words alike
};

enum : uint8_t {
  Mirror = 2,
  Collect = 4,
  Constant = 8,
  TargetFlag = 16,
  VertexFlag = 32,
  StageFlag = 64,
  PixelFlag = 128,
};

// How a render-state method's word becomes the state.
enum : uint8_t { AsIs = 0, Swapped = 1, Boolean = 2 };

struct MethodAction {
  uint8_t kind = Full;
  uint8_t flags = 0;      // Plain: the steps; RenderState: how the word converts
  uint8_t index = 0;      // RenderState: the render-state index
  uint16_t mirrored = 0;  // words from here on that are Plain with only Mirror
};

struct MethodActions {
  MethodAction action[2048];
  MethodActions() {
    struct Known {
      uint32_t method;
      uint8_t kind, flags, index;
    };
    static const Known known[] = {
        {0x2A4, RenderState, AsIs, 92},     {0x2A8, RenderState, Swapped, 138}, {0x30C, RenderState, Boolean, 143},
        {0x32C, RenderState, AsIs, 144},    {0x370, RenderState, AsIs, 145},    {0x38C, RenderState, AsIs, 139},
        {0x3B8, RenderState, AsIs, 103},    {0x308, Cull, 0, 0},                {0x39C, Cull, 0, 0},
        {0x3A0, Cull, 0, 0},                {0x1EA4, ConstantIndex, 0, 0},      {0x17FC, Primitive, 0, 0},
        {0x1810, ArrayRange, 0, 0},         {0x1800, Indices32, 0, 0},          {0x1808, Indices16, 0, 0},
    };
    for (uint32_t i = 0; i < 2048; ++i) {
      const uint32_t m = 4 * i;
      MethodAction& a = action[i];
      const bool full = m == 0x0100 || m == 0x1D8C || m == 0x1D90 || m == 0x1D94 || m == 0x1818 || m == 0x1E9C ||
                        m == 0x1EA0 || m == 0x17C8 || m == 0x17D0 || (m >= 0x0B00 && m <= 0x0B7F);
      if (full) continue;
      a.kind = Plain;
      if (m >= 0x200 && m <= 0x214) a.flags |= TargetFlag;
      if (m >= 0x1720 && m <= 0x179F) a.flags |= VertexFlag;
      if (m >= 0x1B00 && m <= 0x1BFF) a.flags |= StageFlag;
      if ((m >= 0x260 && m <= 0x28F) || (m >= 0xAA0 && m <= 0xADF) || (m >= 0x1E40 && m <= 0x1E7B) || m == 0x17F8)
        a.flags |= PixelFlag;
      if (m < 0x0B00 || (m >= 0x0C00 && m < 0x1700) || (m >= 0x1D00 && m < 0x1E80) || m == 0x17CC) a.flags |= Mirror;
      if (m >= 0x0B80 && m <= 0x0BFF) a.flags |= Constant;
      else if ((m >= 0x1880 && m <= 0x18FF) || (m >= 0x1940 && m <= 0x197F) || (m >= 0x1A00 && m <= 0x1AFF) ||
               (m >= 0x1500 && m <= 0x150B) || (m >= 0x1518 && m <= 0x1527))
        a.flags |= Collect;
    }
    for (const Known& k : known) action[k.method / 4] = {k.kind, k.flags, k.index, 0};
    for (uint32_t i = 2048; i-- > 0;) {
      MethodAction& a = action[i];
      if (a.kind == Plain && a.flags == Constant) a.kind = ConstantRun;
      if (a.kind != Plain || a.flags != Mirror) continue;
      a.kind = MirroredRun;
      a.mirrored = uint16_t(1 + (i + 1 < 2048 ? action[i + 1].mirrored : 0));
    }
  }
};
const MethodActions Actions;

// Words [index, index + n) of an incrementing run, all Plain with only
// Mirror: counters, shadow and registers as blocks, each register block
// marked once.
// The arrays never overlap one another or the words: said with __restrict,
// which spares a short run the overlap tests of a vectorised loop.
void StoreMirroredRun(PushBufferWalker& w, DrawState& state, uint32_t index, const uint8_t* words, uint32_t n) {
  const uint8_t* __restrict from = words;
  uint32_t* __restrict counters = &w.counters[index];
  uint32_t* __restrict shadow = &w.shadow[index];
  uint32_t* __restrict kelvin = &state.kelvin[index];
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t value;
    std::memcpy(&value, from + 4 * k, 4);
    counters[k] += 1;
    shadow[k] = value;
    kelvin[k] = value;
  }
  MarkBlocks(DirtyBlocks, index / 16, (index + n - 1) / 16);
}

}  // namespace

void LoadTransformConstants(const void* words, uint32_t count) {
  PushBufferWalker& w = Walker;
  if (w.constantLoadIndex > 191 || count == 0) return;
  // The load position runs through the 192 x 4 words in order and stays at
  // the end once it reaches it.
  constexpr uint32_t last = 192 * 4;
  const uint32_t at = w.constantLoadIndex * 4 + w.constantLoadWord;
  const uint32_t n = std::min(count, last - at);
  float* to = &CurrentDrawState.constants[0][0] + at;
  std::memcpy(to, words, 4ull * n);
  MarkStateWrite(CurrentDrawState, to, 4ull * n);
  w.constantLoadIndex = (at + n) / 4;
  w.constantLoadWord = (at + n) % 4;
}

void LoadTransformConstant(uint32_t value) { LoadTransformConstants(&value, 1); }

void WalkPushBuffer(uint32_t end) {
  PushBufferWalker& w = Walker;
  if (w.position == 0 || w.position == end) return;
  uint32_t position = w.position;
  bool rangeCheck = end > position && end - position < 0x1000000;
  uint32_t budget = HeaderBudget;
  // The stretch up to end, when it is guest memory as a whole: headers and
  // data inside it are read without asking the guest view again.
  const uint8_t* window = rangeCheck ? GuestSpan(position, end - position) : nullptr;
  const uint32_t windowStart = position;
  uint32_t windowSize = window ? end - position : 0;
  while (position != end) {
    // Bytes of the window from the position on; 0 outside it.
    const uint32_t offset = position - windowStart;
    const uint32_t inside = offset < windowSize ? windowSize - offset : 0;
    uint32_t word = 0, count = 0;
    const uint8_t* words = nullptr;
    if (inside >= 4 && budget != 0) std::memcpy(&word, window + offset, 4);
    if (inside >= 4 && budget != 0 && (word & 0xA003E003u) == 0 && 4 * ((word >> 18) & 0x7FF) <= inside - 4) {
      // The common case: a method header of subchannel 0 whose words lie in
      // the window, so before the end and in guest memory.
      --budget;
      count = (word >> 18) & 0x7FF;
      words = window + offset + 4;
    } else {
      bool read = budget-- != 0;
      if (read && inside < 4) read = ReadGuestWord(position, word);
      if (!read) {
        if (w.lostLog.Take())
          Log(1, "d3d: walk lost at %08X, from %08X to %08X", position, w.position, end);
        break;
      }
      count = (word >> 18) & 0x7FF;
      if ((word & 0xA0030003u) != 0) {
        uint32_t target = 0;
        if ((word & 3) == 1) target = (word & 0xFFFFFFFCu) | 0x80000000u;
        else if ((word & 0xE0000003u) == 0x20000000u) target = (word & 0x1FFFFFFCu) | 0x80000000u;
        if (target == 0) {
          // Calls, returns and anything else that is not a method header are not run.
          LogStop(position, word, end);
          break;
        }
        if (w.jumpLog.Take())
          Log(1, "d3d: walk jumps from %08X to %08X: %08X %08X %08X %08X", position, target, WordAt(target),
              WordAt(target + 4), WordAt(target + 8), WordAt(target + 12));
        position = target;
        rangeCheck = false;
        continue;
      }
      if (rangeCheck && count * 4 > end - (position + 4)) {
        LogStop(position, word, end);
        break;
      }
      // The data words must be guest memory as a whole (the range check is
      // off after a jump, and a run may reach past the end of guest memory).
      const uint32_t data = position + 4;
      words = inside >= 4 && inside - 4 >= 4 * count ? window + offset + 4 : GuestSpan(data, 4ull * count);
      if (!words || uint64_t(data) + 4ull * count > 0xFFFFFFFFull) {
        if (w.lostLog.Take())
          Log(1, "d3d: walk lost at %08X, from %08X to %08X", data, w.position, end);
        break;
      }
      const uint32_t subchannel = (word >> 13) & 7;
      if (subchannel != 0) {
        const uint32_t method = word & 0x1FFC;
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t value;
          std::memcpy(&value, words + 4 * i, 4);
          BlitMethod(subchannel, (word & 0x40000000u) ? method : ((method + 4 * i) & 0x1FFC), value);
        }
        position = data + 4 * count;
        continue;
      }
    }
    const uint32_t data = position + 4;
    const bool same = (word & 0x40000000u) != 0;
    // The method index of each word: the header's for a non-incrementing
    // run, else one further per word, wrapping at the end of the methods.
    const uint32_t step = same ? 0 : 1;
    uint32_t index = (word & 0x1FFC) >> 2;
    DrawState& state = CurrentDrawState;
    for (uint32_t i = 0; i < count; ++i, index = (index + step) & 2047) {
      uint32_t value;
      std::memcpy(&value, words + 4 * i, 4);
      const uint32_t m = index << 2;
      const MethodAction& a = Actions.action[index];
      // A word with a handler here is counted and kept in the shadow first.
      if (a.kind >= Plain && a.kind < Full) {
        w.counters[index] += 1;
        w.shadow[index] = value;
      }
      switch (a.kind) {
        case MirroredRun:
          if (same) {
            // Only the last word of a non-incrementing run stays.
            const uint32_t n = count - i;
            std::memcpy(&value, words + 4 * (count - 1), 4);
            w.counters[index] += n;
            w.shadow[index] = value;
            MarkRegisterWrite(state, m, value);
            i = count - 1;
          } else {
            const uint32_t n = std::min<uint32_t>(count - i, a.mirrored);
            StoreMirroredRun(w, state, index, words + 4 * i, n);
            i += n - 1;
            index += n - 1;  // inside the run: no wrap
          }
          continue;
        case ConstantRun: {
          // A run of transform constants goes in as one copy.
          const uint32_t n = same ? count - i : std::min(count - i, (0x0C00 - m) / 4);
          if (same) {
            w.counters[index] += n;
            std::memcpy(&w.shadow[index], words + 4 * (i + n - 1), 4);
          } else {
            for (uint32_t k = 0; k < n; ++k) w.counters[index + k] += 1;
            std::memcpy(&w.shadow[index], words + 4 * i, 4ull * n);
          }
          LoadTransformConstants(words + 4 * i, n);
          i += n - 1;
          index += step * (n - 1);  // inside the run: no wrap
          continue;
        }
        case Plain:
          if (a.flags & (TargetFlag | VertexFlag | StageFlag | PixelFlag)) {
            if (a.flags & TargetFlag) w.targetDirty = w.targetSeen = true;
            if (a.flags & VertexFlag) w.vsValid = false;
            if (a.flags & StageFlag) w.stageDirty[(m - 0x1B00) / 64] = true;
            if (a.flags & PixelFlag) w.psValid = false;
          }
          if (a.flags & Mirror) MarkRegisterWrite(state, m, value);
          if (a.flags & Collect) CollectImmediateVertex(m, value);
          continue;
        case RenderState:
          SetRenderState(state, a.index,
                         a.flags == Swapped ? SwapRedBlue(value) : a.flags == Boolean ? uint32_t(value != 0) : value);
          continue;
        case Cull:
          UpdateCullMode(state);
          continue;
        case ConstantIndex:
          w.constantLoadIndex = value;
          w.constantLoadWord = 0;
          continue;
        case Primitive:
          if (value != 0) {
            w.primitive = value;
            w.indices.clear();
            w.ranges.clear();
            BeginImmediate(value);
          } else {
            EndPrimitive(m, value);
          }
          continue;
        // The vertex-array words of a draw need no more than their store.
        case ArrayRange:
          w.ranges.push_back({value & 0xFFFFFF, (value >> 24) + 1});
          continue;
        case Indices32:
        case Indices16:
          w.indices.push_back(uint16_t(value & 0xFFFF));
          if (a.kind == Indices32) w.indices.push_back(uint16_t(value >> 16));
          continue;
        default:
          break;
      }
      const uint32_t calls = callsMade;
      MethodWord(m, value, data + 4 * i, count == 2 && i == 0);
      if (calls != callsMade) {
        // A callback that walked the push buffer itself went to the put of
        // its time, this walk's end or a later one (or emptied the buffer):
        // nothing is left for this walk, which ends where that one stopped.
        if (w.position != data + 4 * i + 4) return;
        // It may have freed the memory the words are in: read them through
        // the guest view again.
        windowSize = 0;
        words = GuestSpan(data, 4ull * count);
        if (!words) break;
      }
    }
    position = data + 4 * count;
  }
  w.position = end;
}

}  // namespace gpu
