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

// One data word of subchannel 0. `word` is the guest address of the word;
// `single` tells whether it is the first of a header with exactly two words.
void MethodWord(uint32_t m, uint32_t p, uint32_t word, bool firstOfTwo) {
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
  // Methods that the record keeps as render states.
  switch (m) {
    case 0x2A4: SetRenderState(state, 92, p); return;
    case 0x2A8: SetRenderState(state, 138, SwapRedBlue(p)); return;
    case 0x30C: SetRenderState(state, 143, p != 0); return;
    case 0x308: case 0x39C: case 0x3A0: UpdateCullMode(state); return;
    case 0x32C: SetRenderState(state, 144, p); return;
    case 0x370: SetRenderState(state, 145, p); return;
    case 0x38C: SetRenderState(state, 139, p); return;
    case 0x3B8: SetRenderState(state, 103, p); return;
    default: break;
  }
  if (m == 0x1D94) {
    if (PushHooks.backend && w.targetSeen) PushedClear(p);
    return;
  }
  // Vertex-array recording.
  switch (m) {
    case 0x17FC:
      if (p != 0) {
        w.primitive = p;
        w.indices.clear();
        w.ranges.clear();
        break;  // on to the constant index and the collector
      }
      EndPrimitive(m, p);
      return;
    case 0x1800:
      w.indices.push_back(uint16_t(p & 0xFFFF));
      w.indices.push_back(uint16_t(p >> 16));
      return;
    case 0x1808: w.indices.push_back(uint16_t(p & 0xFFFF)); return;
    case 0x1810: w.ranges.push_back({p & 0xFFFFFF, (p >> 24) + 1}); return;
    case 0x1818:
      if (w.inlineLog.Take()) Log(1, "d3d: pushed inline vertex arrays are not drawn");
      return;
    default:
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
      break;
  }
  if (m == 0x1EA4) {
    w.constantLoadIndex = p;
    w.constantLoadWord = 0;
    return;
  }
  if (PushHooks.backend && m == 0x17D0) {
    PushHooks.backend->EndVisibilityTest(GuestDataAddress(p & 0xFFFFFF));
  } else if (PushHooks.backend && m == 0x17C8) {
    PushHooks.backend->BeginVisibilityTest();
  } else if (m >= 0x0B80 && m <= 0x0BFF) {
    LoadTransformConstant(p);
    return;
  }
  CollectImmediateVertex(m, p);
}

// Most words need only the steps every word takes: counter, shadow, the
// deferral flags, the register mirror, the transform-constant upload and the
// immediate-mode collector. A table says per method which of them apply, so
// the walk of such a word is a few table-driven stores; every method with
// any other effect is marked Full and goes through MethodWord.
enum : uint8_t {
  Full = 0,
  Common = 1,  // counter and shadow
  Mirror = 2,
  Collect = 4,
  Constant = 8,
  TargetFlag = 16,
  VertexFlag = 32,
  StageFlag = 64,
  PixelFlag = 128,
};

struct MethodActions {
  uint8_t action[2048];
  MethodActions() {
    for (uint32_t i = 0; i < 2048; ++i) {
      const uint32_t m = 4 * i;
      const bool full = m == 0x0100 || m == 0x1D8C || m == 0x1D90 || m == 0x1D94 || m == 0x2A4 || m == 0x2A8 ||
                        m == 0x30C || m == 0x308 || m == 0x39C || m == 0x3A0 || m == 0x32C || m == 0x370 ||
                        m == 0x38C || m == 0x3B8 || m == 0x17FC || m == 0x1800 || m == 0x1808 || m == 0x1810 ||
                        m == 0x1818 || m == 0x1E9C || m == 0x1EA0 || m == 0x1EA4 || m == 0x17C8 || m == 0x17D0 ||
                        (m >= 0x0B00 && m <= 0x0B7F);
      if (full) {
        action[i] = Full;
        continue;
      }
      uint8_t a = Common;
      if (m >= 0x200 && m <= 0x214) a |= TargetFlag;
      if (m >= 0x1720 && m <= 0x179F) a |= VertexFlag;
      if (m >= 0x1B00 && m <= 0x1BFF) a |= StageFlag;
      if ((m >= 0x260 && m <= 0x28F) || (m >= 0xAA0 && m <= 0xADF) || (m >= 0x1E40 && m <= 0x1E7B) || m == 0x17F8)
        a |= PixelFlag;
      if (m < 0x0B00 || (m >= 0x0C00 && m < 0x1700) || (m >= 0x1D00 && m < 0x1E80) || m == 0x17CC) a |= Mirror;
      if (m >= 0x0B80 && m <= 0x0BFF) a |= Constant;
      else if ((m >= 0x1880 && m <= 0x18FF) || (m >= 0x1940 && m <= 0x197F) || (m >= 0x1A00 && m <= 0x1AFF) ||
               (m >= 0x1500 && m <= 0x150B) || (m >= 0x1518 && m <= 0x1527))
        a |= Collect;
      action[i] = a;
    }
  }
};
const MethodActions Actions;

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
  const uint64_t windowEnd = window ? end : 0;
  auto inWindow = [&](uint32_t address, uint64_t size) {
    return window && address >= windowStart && address + size <= windowEnd;
  };
  while (position != end) {
    uint32_t word = 0;
    bool read = budget-- != 0;
    if (read && inWindow(position, 4)) std::memcpy(&word, window + (position - windowStart), 4);
    else if (read) read = ReadGuestWord(position, word);
    if (!read) {
      if (w.lostLog.Take())
        Log(1, "d3d: walk lost at %08X, from %08X to %08X", position, w.position, end);
      break;
    }
    uint32_t target = 0;
    if ((word & 3) == 1) target = (word & 0xFFFFFFFCu) | 0x80000000u;
    else if ((word & 0xE0000003u) == 0x20000000u) target = (word & 0x1FFFFFFCu) | 0x80000000u;
    if (target != 0) {
      if (w.jumpLog.Take())
        Log(1, "d3d: walk jumps from %08X to %08X: %08X %08X %08X %08X", position, target, WordAt(target),
            WordAt(target + 4), WordAt(target + 8), WordAt(target + 12));
      position = target;
      rangeCheck = false;
      continue;
    }
    // Calls, returns and anything else that is not a method header are not run.
    const uint32_t count = (word >> 18) & 0x7FF;
    if ((word & 0xA0030003u) != 0 || (rangeCheck && count * 4 > end - (position + 4))) {
      LogStop(position, word, end);
      break;
    }
    // The data words must be guest memory as a whole (the range check is
    // off after a jump, and a run may reach past the end of guest memory).
    const uint32_t data = position + 4;
    const uint8_t* words = inWindow(data, 4ull * count) ? window + (data - windowStart) : GuestSpan(data, 4ull * count);
    if (!words || uint64_t(data) + 4ull * count > 0xFFFFFFFFull) {
      if (w.lostLog.Take())
        Log(1, "d3d: walk lost at %08X, from %08X to %08X", data, w.position, end);
      break;
    }
    const uint32_t method = word & 0x1FFC, subchannel = (word >> 13) & 7;
    const bool same = (word & 0x40000000u) != 0;
    if (subchannel != 0) {
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t value;
        std::memcpy(&value, words + 4 * i, 4);
        BlitMethod(subchannel, same ? method : ((method + 4 * i) & 0x1FFC), value);
      }
      position = data + 4 * count;
      continue;
    }
    DrawState& state = CurrentDrawState;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t value;
      std::memcpy(&value, words + 4 * i, 4);
      const uint32_t m = same ? method : ((method + 4 * i) & 0x1FFC);
      const uint8_t a = Actions.action[m >> 2];
      if (a == (Common | Constant)) {
        // A run of transform constants goes in as one copy.
        const uint32_t n = same ? count - i : std::min(count - i, (0x0C00 - m) / 4);
        if (same) {
          w.counters[m >> 2] += n;
          std::memcpy(&w.shadow[m >> 2], words + 4 * (i + n - 1), 4);
        } else {
          for (uint32_t k = 0; k < n; ++k) w.counters[(m >> 2) + k] += 1;
          std::memcpy(&w.shadow[m >> 2], words + 4 * i, 4ull * n);
        }
        LoadTransformConstants(words + 4 * i, n);
        i += n - 1;
        continue;
      }
      if (a == Full) {
        // The vertex-array words of a draw need no more than their store.
        if (m == 0x1810 || m == 0x1800 || m == 0x1808) {
          w.counters[m >> 2] += 1;
          w.shadow[m >> 2] = value;
          if (m == 0x1810) {
            w.ranges.push_back({value & 0xFFFFFF, (value >> 24) + 1});
          } else {
            w.indices.push_back(uint16_t(value & 0xFFFF));
            if (m == 0x1800) w.indices.push_back(uint16_t(value >> 16));
          }
          continue;
        }
        const uint32_t calls = callsMade;
        MethodWord(m, value, data + 4 * i, count == 2 && i == 0);
        // A guest callback may have freed the memory the words are in: after
        // one, read them through the guest view again.
        if (calls != callsMade) {
          window = nullptr;
          words = GuestSpan(data, 4ull * count);
          if (!words) break;
        }
        continue;
      }
      w.counters[m >> 2] += 1;
      w.shadow[m >> 2] = value;
      if (a & (TargetFlag | VertexFlag | StageFlag | PixelFlag)) {
        if (a & TargetFlag) w.targetDirty = w.targetSeen = true;
        if (a & VertexFlag) w.vsValid = false;
        if (a & StageFlag) w.stageDirty[(m - 0x1B00) / 64] = true;
        if (a & PixelFlag) w.psValid = false;
      }
      if (a & Mirror) MarkRegisterWrite(state, m, value);
      if (a & Constant) LoadTransformConstant(value);
      if (a & Collect) CollectImmediateVertex(m, value);
    }
    position = data + 4 * count;
  }
  w.position = end;
}

}  // namespace gpu
