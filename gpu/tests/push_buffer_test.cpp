// Command streams written by the test-side push-buffer writer, walked into
// the draw state and the recording renderer over a small guest space.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/immediate.h"
#include "gpu/push_buffer.h"
#include "gpu/pushed_draw.h"
#include "gpu/tests/log_capture.h"
#include "gpu/tests/recording_backend.h"
#include "gpu/texture_formats.h"
#include "tests/sample/push_buffer_writer.h"

namespace gpu {
namespace {

using sample::PushBufferWriter;
using sample::PushRow;

// 40 MB of physical memory at 0x80000000 (push buffer, vertex arrays and the
// staging ring) and a small pool for headers; nothing else is guest memory.
constexpr uint32_t Base = 0x80000000, PhysicalSize = 0x2800000;
constexpr uint32_t Push = 0x80010000, Arrays = 0x80100000, Ring = 0x80400000, UserRing = 0x82400000;
constexpr uint32_t Pool = 0xB0000000, PoolSize = 0x10000;

class WalkGuest final : public kernel::GuestAccess {
 public:
  WalkGuest() : physical_(PhysicalSize), pool_(PoolSize) {}
  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (size == 0) return nullptr;
    if (address >= Base && uint64_t(address - Base) + size <= physical_.size())
      return const_cast<uint8_t*>(physical_.data()) + (address - Base);
    if (address >= Pool && uint64_t(address - Pool) + size <= pool_.size())
      return const_cast<uint8_t*>(pool_.data()) + (address - Pool);
    return nullptr;
  }
  uint32_t AllocatePool(uint32_t size, uint32_t) const override {
    if (poolUsed_ + size > PoolSize) return 0;
    const uint32_t at = Pool + poolUsed_;
    poolUsed_ += (size + 15) & ~15u;
    return at;
  }
  void FreePool(uint32_t) const override {}
  void Reset() {
    std::fill(physical_.begin(), physical_.end(), 0);
    std::fill(pool_.begin(), pool_.end(), 0);
    poolUsed_ = 0;
  }
  void Put32(uint32_t address, uint32_t value) { std::memcpy(Span(address, 4), &value, 4); }
  uint32_t Get32(uint32_t address) const {
    uint32_t v;
    std::memcpy(&v, Span(address, 4), 4);
    return v;
  }

 private:
  std::vector<uint8_t> physical_, pool_;
  mutable uint32_t poolUsed_ = 0;
};

WalkGuest& Guest() {
  static WalkGuest guest;
  return guest;
}

std::vector<std::pair<uint32_t, uint32_t>> guestCalls;
uint32_t callbackWalksTo = 0;  // a callback that walks the push buffer itself, to here; 0: none does
bool HasFunction(uint32_t address) { return address == 0x00012340; }
void CallGuest(uint32_t address, uint32_t context) {
  guestCalls.push_back({address, context});
  const uint32_t end = callbackWalksTo;
  callbackWalksTo = 0;
  if (end != 0) WalkPushBuffer(end);
}
uint32_t StagingMemory(uint32_t size) { return size == UserVertexRingSize ? UserRing : Ring; }

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    Guest().Reset();
    BindGuestMemory(&Guest());
    ResetPushBufferWalker();
    ResetPushedDraw();
    ResetImmediate();
    CurrentDrawState.~DrawState();
    new (&CurrentDrawState) DrawState();
    CurrentDrawState.depthScale = 16777215.0f;
    PushHooks = {};
    PushHooks.backend = &backend;
    PushHooks.hasFunction = HasFunction;
    PushHooks.callGuest = CallGuest;
    AllocateStagingMemory = StagingMemory;
    guestCalls.clear();
    callbackWalksTo = 0;
    logcapture::Lines().clear();
    Walker.position = Push;
  }
  void TearDown() override { BindGuestMemory(nullptr); }

  // Writes the stream at the push-buffer base and walks to its end.
  void RunWords(const PushBufferWriter& writer) {
    uint32_t at = Push;
    for (uint32_t w : writer.Words()) {
      Guest().Put32(at, w);
      at += 4;
    }
    WalkPushBuffer(writer.Here());
  }
  void Run(const std::vector<PushRow>& table) {
    PushBufferWriter writer(Push);
    writer.Write(table);
    RunWords(writer);
  }
  size_t LogsContaining(const std::string& text) {
    size_t n = 0;
    for (auto& line : logcapture::Lines()) n += line.text.find(text) != std::string::npos;
    return n;
  }
  uint32_t ShadowOf(uint32_t method) { return Walker.shadow[method / 4]; }

  test::RecordingBackend backend;
};

// A surface of 640 x 480, A8R8G8B8 colour with a 24-bit depth buffer.
const std::vector<PushRow> Surface = {
    {PushRow::Methods, 0x200, {640u << 16, 480u << 16, 0x28 | 0x5, 2560u << 16 | 2560u, 0x01000000, 0x02000000}},
};

TEST_F(Walk, MethodsReachTheRecordAndTheShadow) {
  const float one = 1.0f;
  uint32_t oneBits;
  std::memcpy(&oneBits, &one, 4);
  Run({
      {PushRow::Methods, 0x1D00, {11, 12, 13}},                  // mirrored registers
      {PushRow::Repeat, 0x1D20, {1, 2, 3, 4}},                   // one method, four times
      {PushRow::Methods, 0x17CC, {77}},                          // the single mirrored method in 0x1700..
      {PushRow::Methods, 0x1720, {0x123}},                       // not mirrored
      {PushRow::Methods, 0x2A4, {1, 0x11223344}},                // fog enable, fog colour
      {PushRow::Methods, 0x30C, {5}},                            // depth test
      {PushRow::Methods, 0x308, {1}},                            // cull enable
      {PushRow::Methods, 0x39C, {0x404}},                        // cull face back
      {PushRow::Methods, 0x3A0, {0x901}},                        // front face
      {PushRow::Methods, 0x1EA4, {7}},                           // constant load index
      {PushRow::Methods, 0x0B80, {oneBits, oneBits, 0, oneBits, oneBits}},
      {PushRow::Methods, 0x1E9C, {3}},                           // program load slot
      {PushRow::Methods, 0x0B00, {0xA, 0xB, 0xC, 0xD, 0xE}},
  });
  const DrawState& s = CurrentDrawState;
  EXPECT_EQ(s.kelvin[0x1D00 / 4], 11u);
  EXPECT_EQ(s.kelvin[0x1D08 / 4], 13u);
  EXPECT_EQ(s.kelvin[0x1D20 / 4], 4u);
  EXPECT_EQ(s.kelvin[0x1D24 / 4], 0u);
  EXPECT_EQ(Walker.counters[0x1D20 / 4], 4u);
  EXPECT_EQ(s.kelvin[0x17CC / 4], 77u);
  EXPECT_NE(DirtyBlocks[0x17CC >> 12] & (uint64_t{1} << ((0x17CC >> 6) & 63)), 0u);
  EXPECT_EQ(s.kelvin[0x1720 / 4], 0u);
  EXPECT_EQ(ShadowOf(0x1720), 0x123u);
  EXPECT_EQ(s.renderStates[92], 1u);
  EXPECT_EQ(s.renderStates[138], 0x11443322u);
  EXPECT_EQ(s.kelvin[0x2A8 / 4], 0u);  // turned into a render state only
  EXPECT_EQ(s.renderStates[143], 1u);
  EXPECT_EQ(s.renderStates[147], 0x901u);
  EXPECT_EQ(s.constants[7][0], 1.0f);
  EXPECT_EQ(s.constants[7][3], 1.0f);
  EXPECT_EQ(s.constants[8][0], 1.0f);
  EXPECT_EQ(ProgramSlots[3][0], 0xAu);
  EXPECT_EQ(ProgramSlots[3][3], 0xDu);
  EXPECT_EQ(ProgramSlots[4][0], 0xEu);
  EXPECT_EQ(Walker.position, Push + 4 * 40);
}

// One header's words may cross register blocks and change handling on the
// way: registers only, a cull word, a render state, registers again.
TEST_F(Walk, RunsAcrossBlocksAndKinds) {
  DirtyBlocks[0] = DirtyBlocks[1] = 0;
  Run({
      {PushRow::Methods, 0x1D38, {1, 2, 3}},
      {PushRow::Methods, 0x300, {7, 8, 1, 5, 9, 10}},
      {PushRow::Repeat, 0x1D38, {4, 5}},
  });
  const DrawState& s = CurrentDrawState;
  auto dirty = [](uint32_t m) { return (DirtyBlocks[m >> 12] >> ((m >> 6) & 63)) & 1; };
  EXPECT_EQ(s.kelvin[0x1D38 / 4], 5u);
  EXPECT_EQ(s.kelvin[0x1D3C / 4], 2u);
  EXPECT_EQ(s.kelvin[0x1D40 / 4], 3u);
  EXPECT_EQ(Walker.counters[0x1D38 / 4], 3u);
  EXPECT_EQ(Walker.counters[0x1D40 / 4], 1u);
  EXPECT_EQ(dirty(0x1D38), 1u);
  EXPECT_EQ(dirty(0x1D40), 1u);
  EXPECT_EQ(dirty(0x1D80), 0u);
  EXPECT_EQ(s.kelvin[0x300 / 4], 7u);
  EXPECT_EQ(s.kelvin[0x304 / 4], 8u);
  EXPECT_EQ(s.kelvin[0x308 / 4], 0u);  // cull and depth test are render states only
  EXPECT_EQ(s.kelvin[0x30C / 4], 0u);
  EXPECT_EQ(s.kelvin[0x310 / 4], 9u);
  EXPECT_EQ(s.kelvin[0x314 / 4], 10u);
  EXPECT_EQ(s.renderStates[143], 1u);
  EXPECT_EQ(s.renderStates[147], 0x901u);  // on; not back faces (0x404) so flipped
  EXPECT_EQ(ShadowOf(0x308), 1u);
  EXPECT_EQ(ShadowOf(0x30C), 5u);
  for (uint32_t m = 0x300; m <= 0x314; m += 4) EXPECT_EQ(Walker.counters[m / 4], 1u) << std::hex << m;
}

TEST_F(Walk, NothingBeforeDeviceCreationOrWithoutWords) {
  Walker.position = 0;
  WalkPushBuffer(Push + 16);
  EXPECT_EQ(Walker.position, 0u);
  Walker.position = Push;
  WalkPushBuffer(Push);
  EXPECT_EQ(Walker.position, Push);
  EXPECT_TRUE(logcapture::Lines().empty());
}

TEST_F(Walk, JumpsOfBothKindsAndTheRangeCheckAfterThem) {
  // base: jump to +0x100; +0x100: old-style jump to +0x200; +0x200: a run of
  // 3 words that passes the end, processed because the range check is off.
  PushBufferWriter first(Push), second(Push + 0x100), third(Push + 0x200);
  first.Jump(Push + 0x100);
  second.OldJump(Push + 0x200);
  third.Methods(0x1D00, {1, 2, 3});
  for (const PushBufferWriter* writer : {&first, &second, &third})
    for (uint32_t i = 0; i < writer->Words().size(); ++i)
      Guest().Put32(writer->Here() - 4 * uint32_t(writer->Words().size() - i), writer->Words()[i]);
  // End: after the first data word, which the walk reaches only by jumping.
  WalkPushBuffer(Push + 0x200 + 16);
  EXPECT_EQ(CurrentDrawState.kelvin[0x1D08 / 4], 3u);
  EXPECT_EQ(Walker.position, Push + 0x210);
  EXPECT_EQ(LogsContaining("d3d: walk jumps from 80010000 to 80010100"), 1u);
}

TEST_F(Walk, BadStreamsEndTheWalkWithCountedLines) {
  struct Case {
    const char* name;
    std::vector<PushRow> table;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"call", {{PushRow::Call, Push + 0x100}}, "d3d: walk stops at 80010000 on 80010102"},
      {"return", {{PushRow::Return}}, "d3d: walk stops at 80010000 on 00020000"},
      {"jump outside guest memory", {{PushRow::Jump, 0x40000000}}, "d3d: walk lost at C0000000"},
      {"jump into a loop", {{PushRow::Jump, Push}}, "d3d: walk lost at 80010000"},
      {"run past put", {{PushRow::Raw, sample::PushHeader(0, 0x1D00, 0x7FF, false)}}, "d3d: walk stops at 80010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walker.~PushBufferWalker();
    new (&Walker) PushBufferWalker();
    Walker.position = Push;
    logcapture::Lines().clear();
    Run(c.table);
    EXPECT_EQ(LogsContaining(c.line), 1u);
    EXPECT_EQ(Walker.position, Push + 4 * uint32_t(c.table.size()));
    EXPECT_EQ(CurrentDrawState.kelvin[0x1D00 / 4], 0u);
  }
  // A run reaching past the end of guest memory after a jump is not read.
  const uint32_t last = Base + PhysicalSize - 8;
  Guest().Put32(last, sample::PushHeader(0, 0x1D00, 0x7FF, false));
  logcapture::Lines().clear();
  Walker.position = Push;
  Run({{PushRow::Jump, last}});
  EXPECT_EQ(LogsContaining("d3d: walk lost at"), 1u);
  // Repeats are counted, not logged every time.
  for (int i = 0; i < 20; ++i) {
    Walker.position = Push;
    Run({{PushRow::Return}});
  }
  EXPECT_EQ(Walker.stopLog.count, 20u + 1u + 0u);
  EXPECT_LE(LogsContaining("d3d: walk stops at"), 16u);
}

TEST_F(Walk, ClearsNeedASurfaceAndDecodeDepth) {
  Run({{PushRow::Methods, 0x1D8C, {0x0000FFFF, 0xFF00FF00}}, {PushRow::Methods, 0x1D94, {0xF3}}});
  EXPECT_TRUE(backend.Calls().empty());
  struct Case {
    uint32_t format, zs;
    float z;
    uint32_t stencil;
  };
  // 16-bit depth (kind 1) and 24-bit depth (kind 2).
  for (const Case& c : {Case{0x15, 0x0000FFFF, 1.0f, 0}, Case{0x25, 0xFFFFFF80, 1.0f, 0x80}}) {
    Walker.position = Push;
    auto table = Surface;
    table[0].data[2] = c.format;
    table.push_back({PushRow::Methods, 0x1D8C, {c.zs, 0xFF00FF00}});
    table.push_back({PushRow::Methods, 0x1D98, {(99u << 16) | 10, (49u << 16) | 20}});
    table.push_back({PushRow::Methods, 0x1D94, {0xFF}});
    Run(table);
  }
  const auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].op, "Clear");
    EXPECT_EQ(calls[i].b, 0xF3u);
    EXPECT_EQ(calls[i].c, 0xFF00FF00u);
    EXPECT_EQ(calls[i].e, 1.0f);
    Rect rect;
    std::memcpy(&rect, calls[i].data.data(), sizeof(rect));
    EXPECT_EQ(rect.x1, 10);
    EXPECT_EQ(rect.y1, 20);
    EXPECT_EQ(rect.x2, 100);
    EXPECT_EQ(rect.y2, 50);
  }
  EXPECT_EQ(calls[0].d, 0u);
  EXPECT_EQ(calls[1].d, 0x80u);
}

TEST_F(Walk, SmallBlitsAreCopiedInGuestMemory) {
  for (uint32_t i = 0; i < 80; ++i) Guest().Put32(Arrays + 4 * i, 0x1000 + i);
  const uint32_t to = Arrays + 0x1000;
  Run({
      {PushRow::Methods, 0x308, {Arrays - Base, to - Base}, 3},
      {PushRow::Methods, 0x300, {2, 1, (1u << 16) | 64}, 2},  // 64 x 1 from x 2 to x 1
      {PushRow::Methods, 0x308, {(1u << 16) | 65}, 2},         // too wide
      {PushRow::Methods, 0x308, {(2u << 16) | 4}, 2},          // two lines
  });
  EXPECT_EQ(Guest().Get32(to), 0u);
  EXPECT_EQ(Guest().Get32(to + 4), 0x1002u);
  EXPECT_EQ(Guest().Get32(to + 4 * 64), 0x1041u);
  EXPECT_EQ(Guest().Get32(to + 4 * 65), 0u);
  EXPECT_EQ(LogsContaining("d3d: pushed blit not done"), 2u);
  EXPECT_EQ(CurrentDrawState.kelvin[0x308 / 4], 0u);  // other subchannels never reach the record
}

TEST_F(Walk, GuestCallbacks) {
  Run({
      {PushRow::Methods, 0x1D8C, {0x00012340, 0xC0}},  // callback address and context
      {PushRow::Methods, 0x0100, {0}},                 // value 0: no call
      {PushRow::Methods, 0x0100, {1}},                 // the call
      {PushRow::Methods, 0x0100, {1}},                 // cleared: no second call
      {PushRow::Methods, 0x1D8C, {0x00012340, 0xC1, 0}},  // three words: ignored
      {PushRow::Methods, 0x0100, {1}},
      {PushRow::Methods, 0x1D8C, {0x00055550, 0xC2}},  // no function there
      {PushRow::Methods, 0x0100, {1}},
  });
  ASSERT_EQ(guestCalls.size(), 1u);
  EXPECT_EQ(guestCalls[0].first, 0x00012340u);
  EXPECT_EQ(guestCalls[0].second, 0xC0u);
  EXPECT_EQ(Walker.counters[0x100 / 4], 4u);  // the calling word is not counted
}

// A guest callback that walks the push buffer itself (to the put of its
// time: this walk's end or a later one) leaves nothing behind the call for
// the walk that ran it: every word runs once, and the next walk starts where
// the nested one stopped.
TEST_F(Walk, ACallbackThatWalksThePushBufferLeavesTheRestRunOnce) {
  PushBufferWriter writer(Push);
  writer.Write({
      {PushRow::Methods, 0x1D8C, {0x00012340, 0xC0}},
      {PushRow::Methods, 0x0100, {1}},  // the call
      {PushRow::Methods, 0x1E24, {5}},
  });
  const uint32_t end = writer.Here();
  writer.Write({{PushRow::Methods, 0x1E28, {6}}});  // pushed by the callback
  const uint32_t later = writer.Here();
  uint32_t at = Push;
  for (uint32_t w : writer.Words()) {
    Guest().Put32(at, w);
    at += 4;
  }
  for (const uint32_t nestedEnd : {end, later}) {
    SCOPED_TRACE(nestedEnd == end ? "to the same end" : "to a later end");
    ResetPushBufferWalker();
    Walker.position = Push;
    callbackWalksTo = nestedEnd;
    WalkPushBuffer(end);
    EXPECT_EQ(guestCalls.size(), 1u);
    guestCalls.clear();
    EXPECT_EQ(Walker.counters[0x1E24 / 4], 1u);
    EXPECT_EQ(Walker.counters[0x1E28 / 4], nestedEnd == later ? 1u : 0u);
    EXPECT_EQ(Walker.position, nestedEnd);
    WalkPushBuffer(later);
    EXPECT_EQ(Walker.counters[0x1E24 / 4], 1u);
    EXPECT_EQ(Walker.counters[0x1E28 / 4], 1u);
  }
}

TEST_F(Walk, PushedTargets) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> clips;  // width, height
    uint32_t format;
    uint32_t pitch;
    uint32_t width, height;      // viewport
    bool colour;
    uint32_t depthFormat;
  };
  const std::vector<Case> cases = {
      {"anti-aliased", {{640, 480}}, 0x2028, 2560u << 16 | 2560, 1280, 960, true, 0x12E29},
      {"grows with the clips", {{320, 240}, {640, 480}}, 0x0028, 2560u << 16 | 2560, 640, 480, true, 0x12E29},
      {"depth only", {{640, 480}}, 0x0010, 1280u << 16, 640, 480, false, 0x13029},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [w, h] : c.clips) {
      Walker.position = Push;
      Run({{PushRow::Methods, 0x200, {w << 16, h << 16, c.format, c.pitch, 0x01000000, 0x02000000}}});
      UpdatePushedTarget();
    }
    const DrawState& s = CurrentDrawState;
    EXPECT_EQ(s.viewport.width, c.width);
    EXPECT_EQ(s.viewport.height, c.height);
    EXPECT_EQ(s.target.header != 0, c.colour);
    ASSERT_NE(s.depthSurface.header, 0u);
    EXPECT_EQ(s.depthSurface.format, c.depthFormat);
    EXPECT_EQ(s.depthScale, c.depthFormat == 0x13029 ? 65535.0f : 16777215.0f);
    const SurfaceRef& key = c.colour ? s.target : s.depthSurface;
    EXPECT_EQ(key.size & 0xFFF, c.width - 1);
    EXPECT_EQ((key.size >> 12) & 0xFFF, c.height - 1);
    ResetPushedDraw();
  }
  // A swizzled surface (type 2, sides 256 x 256 in the format register, as a
  // shadow map's colour and depth levels are set) drawn through a smaller
  // clip: its headers describe the swizzled levels at their sides, as a
  // texture header of that memory does, whatever the clip.
  Walker.position = Push;
  const uint32_t swizzled = 8u << 24 | 8u << 16 | 0x0228;
  Run({{PushRow::Methods, 0x200, {128u << 16, 128u << 16, swizzled, 1024u << 16 | 1024, 0x01000000, 0x02000000}}});
  UpdatePushedTarget();
  const DrawState& s = CurrentDrawState;
  EXPECT_EQ(s.viewport.width, 128u);
  ASSERT_NE(s.target.header, 0u);
  ASSERT_NE(s.depthSurface.header, 0u);
  for (const SurfaceRef* surface : {&s.target, &s.depthSurface}) {
    const SurfaceSize size = GuestSurfaceSize(*surface);
    EXPECT_EQ(size.width, 256u);
    EXPECT_EQ(size.height, 256u);
    EXPECT_EQ(surface->size, 0u);
  }
  EXPECT_EQ((s.target.format >> 8) & 0xFF, 0x06u);        // A8R8G8B8, swizzled
  EXPECT_EQ((s.depthSurface.format >> 8) & 0xFF, 0x2Au);  // D24S8, swizzled
  EXPECT_EQ(s.depthScale, 16777215.0f);
  ResetPushedDraw();
  // The same tuple always names the same header.
  EXPECT_EQ(FindOrMakeHeader(1, 2, 3, 4), FindOrMakeHeader(1, 2, 3, 4));
  EXPECT_NE(FindOrMakeHeader(1, 2, 3, 4), FindOrMakeHeader(1, 2, 3, 5));
}

// Two attributes of stride 24 interleaved at 0x100000 and 0x10000C, a third
// array of stride 8 at 0x108000; indices 5, 6, 7.
std::vector<PushRow> IndexedDraw() {
  std::vector<PushRow> table = Surface;
  std::vector<uint32_t> formats(16, 0x02);  // no components
  formats[0] = 24u << 8 | 0x32;
  formats[1] = 24u << 8 | 0x22;
  formats[2] = 8u << 8 | 0x22;
  std::vector<uint32_t> offsets(16, 0);
  offsets[0] = 0x100000;
  offsets[1] = 0x10000C;
  offsets[2] = 0x108000;
  table.push_back({PushRow::Methods, 0x1720, offsets});
  table.push_back({PushRow::Methods, 0x1760, formats});
  table.push_back({PushRow::Methods, 0x17FC, {5}});
  table.push_back({PushRow::Methods, 0x1800, {(6u << 16) | 5}});
  table.push_back({PushRow::Methods, 0x1808, {0x00010007}});  // the high half is dropped
  table.push_back({PushRow::Methods, 0x17FC, {0}});
  return table;
}

TEST_F(Walk, VertexArrayDrawsCopyTheUsedVertices) {
  for (uint32_t i = 0; i < 16 * 6; ++i) Guest().Put32(Arrays + 4 * i, 0xA000 + i);
  for (uint32_t i = 0; i < 16 * 2; ++i) Guest().Put32(Arrays + 0x8000 + 4 * i, 0xB000 + i);
  Run(IndexedDraw());
  const auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "Draw");
  EXPECT_EQ(calls[0].a, 5u);
  EXPECT_EQ(calls[0].c, 3u);
  const std::vector<uint16_t> expected = {0, 1, 2};
  std::vector<uint16_t> drawn(3);
  std::memcpy(drawn.data(), calls[0].data.data(), 6);
  EXPECT_EQ(drawn, expected);
  const DrawState& s = CurrentDrawState;
  ASSERT_TRUE(s.vertexShader);
  EXPECT_EQ(s.vertexShaderHandle, 1u);
  EXPECT_EQ(s.vertexShader->elements[0].type, 0x32u);
  EXPECT_EQ(s.vertexShader->elements[3].stream, -1);
  EXPECT_EQ(s.streams[0].stride, 24u);
  // Attributes 0 and 1 share one copy; 2 has its own.
  const uint32_t data0 = Guest().Get32(s.streams[0].header + 4), data1 = Guest().Get32(s.streams[1].header + 4);
  const uint32_t data2 = Guest().Get32(s.streams[2].header + 4);
  EXPECT_EQ(data1, data0 + 12);
  EXPECT_EQ(data0, Ring - Base);
  EXPECT_GE(data2, data0 + 3 * 24 + 12 + 16);
  EXPECT_EQ(Guest().Get32(Base + data0), 0xA000u + 5 * 6);  // vertex 5 first
  EXPECT_EQ(Guest().Get32(Base + data2), 0xB000u + 5 * 2);
}

// A later draw whose arrays moved apart or changed stride copies them
// apart, though the draw before grouped them.
TEST_F(Walk, ArraysThatMoveBetweenDrawsAreRegrouped) {
  for (uint32_t i = 0; i < 0x3000; ++i) Guest().Put32(Arrays + 4 * i, 0xA000 + i);
  Run(IndexedDraw());
  const DrawState& s = CurrentDrawState;
  const uint32_t first0 = Guest().Get32(s.streams[0].header + 4), first1 = Guest().Get32(s.streams[1].header + 4);
  EXPECT_EQ(first1, first0 + 12);
  for (const std::vector<PushRow>& change : std::vector<std::vector<PushRow>>{
           {{PushRow::Methods, 0x1724, {0x108100}}},            // attribute 1 moves away
           {{PushRow::Methods, 0x1764, {12u << 8 | 0x22}}},     // and now has a stride of its own
       }) {
    Walker.position = Push;
    auto table = IndexedDraw();
    table.insert(table.end() - 4, change.begin(), change.end());
    Run(table);
    const uint32_t data0 = Guest().Get32(s.streams[0].header + 4), data1 = Guest().Get32(s.streams[1].header + 4);
    const uint32_t stride1 = s.streams[1].stride, offset1 = ShadowOf(0x1724) & 0x7FFFFFFF;
    EXPECT_NE(data1, data0 + 12);
    // Each copy starts with vertex 5 of its own array.
    EXPECT_EQ(Guest().Get32(Base + data0), 0xA000u + 5 * 6);
    EXPECT_EQ(Guest().Get32(Base + data1), 0xA000u + (offset1 - 0x100000 + 5 * stride1) / 4);
  }
}

TEST_F(Walk, RangesAndDrawsThatCannotBeCopied) {
  auto table = Surface;
  table.push_back({PushRow::Methods, 0x1720, {0x7FFFFF00}});  // outside guest memory
  table.push_back({PushRow::Methods, 0x1760, {16u << 8 | 0x22}});
  table.push_back({PushRow::Methods, 0x17FC, {6}});
  table.push_back({PushRow::Repeat, 0x1810, {0xFF000010, 0x02000000}});
  table.push_back({PushRow::Methods, 0x17FC, {0}});
  Run(table);
  const auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].b, 0x10u);  // drawn from the game's own array, not rebased
  EXPECT_EQ(calls[0].c, 256u);
  EXPECT_EQ(calls[1].b, 0u);
  EXPECT_EQ(calls[1].c, 3u);
  EXPECT_EQ(Guest().Get32(CurrentDrawState.streams[0].header + 4), 0x7FFFFF00u);
}

TEST_F(Walk, TheSameCombinerSetupGivesTheSameShader) {
  auto table = IndexedDraw();
  table.insert(table.begin() + 1, {PushRow::Methods, 0x260, {1, 2, 3, 4}});
  Run(table);
  const auto first = CurrentDrawState.pixelShader;
  Walker.position = Push;
  Run(table);
  ASSERT_TRUE(first);
  EXPECT_EQ(CurrentDrawState.pixelShader, first);
  EXPECT_EQ(first->handle, 0x50000001u);
  uint32_t word;
  std::memcpy(&word, first->definition + 4, 4);
  EXPECT_EQ(word, 2u);
}

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST_F(Walk, ImmediateModeVerticesFromPushedAttributes) {
  // Three positions of x, y, z; a colour after the first position belongs
  // to the second vertex.
  Run({
      {PushRow::Methods, 0x17FC, {5}},
      {PushRow::Methods, 0x1500, {Bits(1), Bits(2), Bits(3)}},
      {PushRow::Methods, 0x194C, {0xFF0000FF}},
      {PushRow::Methods, 0x1500, {Bits(4), Bits(5), Bits(6)}},
      {PushRow::Methods, 0x1500, {Bits(7), Bits(8), Bits(9)}},
      {PushRow::Methods, 0x17FC, {0}},
  });
  const auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, 5u);
  EXPECT_EQ(calls[0].c, 3u);
  ASSERT_EQ(ImmediateVertexShaders.size(), 1u);
  const VertexShader& shader = *ImmediateVertexShaders.begin()->second;
  EXPECT_EQ(shader.elements[0].type, 0x42u);
  EXPECT_EQ(shader.elements[3].offset, 16u);
  EXPECT_EQ(shader.streamStrides[0], 32u);
  const uint32_t data = Guest().Get32(UserVertexRing.header + 4) + Base;
  auto at = [&](uint32_t vertex, uint32_t word) {
    uint32_t u = Guest().Get32(data + 32 * vertex + 4 * word);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  };
  EXPECT_EQ(at(0, 3), 1.0f);   // w of a three-component position
  EXPECT_EQ(at(0, 4), 0.0f);   // no colour yet
  EXPECT_EQ(at(1, 4), 1.0f);   // the colour's first byte
  EXPECT_EQ(at(2, 0), 7.0f);
  EXPECT_FALSE(CurrentDrawState.vertexShader);  // restored
}

// A derived immediate-mode shader belongs to the program it was made from:
// a shader made where a released one lived draws with its own program.
TEST_F(Walk, ImmediateModeShadersFollowTheProgramNotItsAddress) {
  alignas(VertexShader) static unsigned char storage[sizeof(VertexShader)];
  std::vector<uint32_t> drawnPrograms;
  backend.inspect = [&](const DrawState& s) {
    drawnPrograms.push_back(s.vertexShader && !s.vertexShader->programWords.empty() ? s.vertexShader->programWords[0]
                                                                                    : 0);
  };
  for (uint32_t program : {0xAAAAu, 0xBBBBu}) {
    auto* shader = new (storage) VertexShader();
    shader->programWords = {program, 0, 0, 0};
    CurrentDrawState.vertexShader.reset(shader, [](VertexShader* s) { s->~VertexShader(); });
    CurrentDrawState.vertexShaderHandle = 0x80000001;
    Walker.position = Push;
    Run({
        {PushRow::Methods, 0x17FC, {5}},
        {PushRow::Methods, 0x1500, {Bits(1), Bits(2), Bits(3)}},
        {PushRow::Methods, 0x1500, {Bits(4), Bits(5), Bits(6)}},
        {PushRow::Methods, 0x1500, {Bits(7), Bits(8), Bits(9)}},
        {PushRow::Methods, 0x17FC, {0}},
    });
    CurrentDrawState.vertexShader.reset();  // released: the next one is made in its place
  }
  EXPECT_EQ(drawnPrograms, (std::vector<uint32_t>{0xAAAA, 0xBBBB}));
}

TEST_F(Walk, UserPointerDrawsNeverDrawMoreThanWasCopied) {
  std::vector<uint8_t> vertices(0x300000, 0x5A);
  const uint16_t indices[] = {0, 9, 3};
  DrawUserVertices(5, 3, vertices.data(), 0, nullptr);  // stride 0: nothing
  EXPECT_TRUE(backend.Calls().empty());
  DrawUserVertices(5, 3, vertices.data(), 20, indices);
  EXPECT_EQ(UserVertexRing.position, 256u);  // 10 vertices of 20 bytes, in 64-byte blocks
  // A triangle list of 3 MB is drawn in pieces of whole triangles that fit.
  const uint32_t stride = 32, count = 0x300000 / stride / 3 * 3;
  DrawUserVertices(5, count, vertices.data(), stride, nullptr);
  auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 3u);
  uint32_t drawn = 0;
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].c % 3, 0u);
    EXPECT_LE(calls[i].c * stride, UserDrawLimit);
    drawn += calls[i].c;
  }
  EXPECT_EQ(drawn, count);
  // A strip or an indexed draw that does not fit is skipped with one line.
  const uint16_t far[] = {0, 0xFFFF};
  DrawUserVertices(6, count, vertices.data(), stride, nullptr);
  DrawUserVertices(5, 2, vertices.data(), 64, far);
  EXPECT_EQ(backend.Calls().size(), 3u);
  EXPECT_EQ(LogsContaining("d3d: user-pointer draw of"), 2u);
}

TEST_F(Walk, PushedBlocks) {
  PushBufferWriter block(Push);
  block.Write({
      {PushRow::Methods, 0x1720, {0x1000}},            // vertex arrays: logged, not run
      {PushRow::Methods, 0x1D00, {42}},                // a register
      {PushRow::Methods, 0x17FC, {5}},
      {PushRow::Repeat, 0x1810, {0x02000000, 0x02000003, 0x01000010}},  // {0,3} and {3,3} join; {16,2}
      {PushRow::Methods, 0x17FC, {0}},
      {PushRow::Methods, 0x17FC, {6}},
      {PushRow::Repeat, 0x1800, {(1u << 16) | 0, (3u << 16) | 2}},
      {PushRow::Methods, 0x17FC, {0}},
      {PushRow::Methods, 0x17FC, {5}},
      {PushRow::Repeat, 0x1818, {Bits(1), Bits(2), Bits(3)}},  // one position of an xyz FVF
      {PushRow::Methods, 0x17FC, {0}},
      {PushRow::Raw, 0x00000002},  // not a header: the decoding stops here
      {PushRow::Methods, 0x1D04, {43}},
  });
  for (uint32_t i = 0; i < block.Words().size(); ++i) Guest().Put32(Push + 4 * i, block.Words()[i]);
  CurrentDrawState.vertexShaderHandle = 0x002;  // position x, y, z
  RunPushedCommands(Push, block.Here());
  EXPECT_EQ(CurrentDrawState.kelvin[0x1D00 / 4], 42u);
  EXPECT_EQ(CurrentDrawState.kelvin[0x1D04 / 4], 0u);
  EXPECT_EQ(LogsContaining("d3d: pushed commands draw from vertex arrays (method 1720)"), 1u);
  EXPECT_EQ(LogsContaining("d3d: pushed commands stop at 00000002"), 1u);
  const auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].b, 0u);
  EXPECT_EQ(calls[0].c, 6u);
  EXPECT_EQ(calls[1].b, 16u);
  EXPECT_EQ(calls[1].c, 2u);
  EXPECT_EQ(calls[2].a, 6u);
  EXPECT_EQ(calls[2].c, 4u);
  EXPECT_EQ(calls[2].d, 1u);
  EXPECT_EQ(calls[3].c, 1u);  // the inline vertex, through the user-pointer ring
  // A block that claims more words than it has runs nothing.
  Guest().Put32(Push, sample::PushHeader(0, 0x1D00, 4, false));
  RunPushedCommands(Push, Push + 8);
  EXPECT_EQ(LogsContaining("d3d: pushed commands stop at"), 2u);
}

}  // namespace
}  // namespace gpu
