#pragma once
// The draw-state record: a mirror of the NV2A 3D-engine registers plus the
// game's Direct3D render and texture-stage states, bound resources, shaders,
// constants, viewport, targets, transforms, material and lights. Everything
// but the two shader references is a plain value, so records can be compared
// and patched as bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gpu/shader_objects.h"
#include "gpu/surface_ref.h"

namespace gpu {

struct DrawState {
  struct Stream {
    uint32_t header = 0;  // guest address of the vertex-buffer header
    uint32_t stride = 0;  // bytes per vertex
  };
  struct Indices {
    uint32_t header = 0;
    uint32_t data = 0;  // the index buffer's data word; 0 when none
    uint32_t baseVertex = 0;
  };
  struct Viewport {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    float minZ = 0, maxZ = 0;
  };
  struct Scissor {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
  };
  struct ScreenOffset {
    float x = 0, y = 0;
  };

  uint32_t kelvin[2048] = {};        // register words by method offset / 4
  uint32_t renderStates[166] = {};   // by the game's render-state index
  uint32_t stageStates[4][32] = {};  // by stage and texture-stage-state index
  uint32_t textures[4] = {};         // guest texture header per stage; 0 = none
  uint32_t palettes[4] = {};         // guest palette header per stage; 0 = none
  Stream streams[16];
  Indices indices;
  uint32_t vertexShaderHandle = 0;   // bit 0 set: a vertex program; clear: an FVF code
  std::shared_ptr<VertexShader> vertexShader;
  std::shared_ptr<PixelShader> pixelShader;
  float constants[192][4] = {};      // c[58], c[59]: viewport scale and offset
  float pixelConstants[16][4] = {};
  Viewport viewport;
  SurfaceRef target;
  SurfaceRef depthSurface;
  uint32_t scissorCount = 0;
  Scissor scissors[8];
  float transforms[512][16] = {};    // 2 view, 3 projection, 16-19 texture, 256-259 world
  float material[4][4] = {};         // diffuse, ambient, specular, emissive
  float materialPower = 0;
  uint8_t lights[8][104] = {};       // the game's light records, type word first
  uint32_t lightEnableMask = 0;
  ScreenOffset screenOffset;
  float depthScale = 0;              // largest depth value of the bound depth format
};

// The game side's one record; zero-filled at start.
extern DrawState CurrentDrawState;
DrawState* GetCurrentDrawState();

// The marks of what changed, shared by the setters and the recording of a
// call, which may run on two guest threads (setters take no lock): setters
// set their bits with one atomic or, after the bytes they mark; the
// recording takes and clears a word with one atomic exchange, before it
// reads the bytes. A mark set meanwhile stays for the next call.
using MarkWord = std::atomic<uint64_t>;

// One bit per 64-byte block of kelvin: method m is bit ((m >> 6) & 63) of word m >> 12.
extern MarkWord DirtyBlocks[2];
// 0: the render-thread wrapper compares every block; 1: only the marked ones.
extern uint8_t DirtyTracking;

// Stores a register word and marks its block dirty, as every writer of kelvin
// must. Inline: the walker does this for most words it reads.
inline void MarkRegisterWrite(DrawState& state, uint32_t method, uint32_t value) {
  method &= 0x1FFC;
  state.kelvin[method / 4] = value;
  DirtyBlocks[method >> 12].fetch_or(uint64_t{1} << ((method >> 6) & 63), std::memory_order_release);
}

// The rest of the record the same way: one bit per 64-byte block of the
// whole record (bit b of word b / 64 for bytes 64 b .. 64 b + 63).
inline constexpr size_t StateBlockWords = (sizeof(DrawState) / 64 + 63) / 64;
extern MarkWord DirtyStateBlocks[StateBlockWords];
// 0: the wrapper compares every byte of the state regions at every call;
// 1: only the blocks marked with MarkStateWrite. Turned on only once every
// writer of the record's regions marks what it writes.
extern uint8_t StateTracking;

// Marks blocks first..last (inclusive) of a mark array, one atomic or per word.
inline void MarkBlocks(MarkWord* marks, size_t first, size_t last) {
  for (size_t word = first / 64; word <= last / 64; ++word) {
    const size_t low = word == first / 64 ? first % 64 : 0, high = word == last / 64 ? last % 64 : 63;
    marks[word].fetch_or((~uint64_t{0} >> (63 - high)) & (~uint64_t{0} << low), std::memory_order_release);
  }
}

// Marks `size` bytes at `field` (inside `state`) as written; register words
// mark their kelvin blocks.
// Inline: the walker marks every transform-constant word it loads.
inline void MarkStateWrite(const DrawState& state, const void* field, size_t size) {
  const size_t from = size_t(static_cast<const uint8_t*>(field) - reinterpret_cast<const uint8_t*>(&state));
  if (size == 0 || from >= sizeof(DrawState)) return;
  const size_t last = (from + size > sizeof(DrawState) ? sizeof(DrawState) : from + size) - 1;
  // Whole mark words of kelvin: the state marks start at the next word.
  constexpr size_t kelvinBlocks = sizeof(DrawState::kelvin) / 64;
  static_assert(kelvinBlocks % 64 == 0);
  const size_t first = from / 64, lastBlock = last / 64;
  if (first < kelvinBlocks) MarkBlocks(DirtyBlocks, first, lastBlock < kelvinBlocks ? lastBlock : kelvinBlocks - 1);
  if (lastBlock >= kelvinBlocks) MarkBlocks(DirtyStateBlocks, first < kelvinBlocks ? kelvinBlocks : first, lastBlock);
}
template <typename T>
void MarkStateWrite(const DrawState& state, const T& field) {
  MarkStateWrite(state, &field, sizeof field);
}

// Tests: the wrapper also compares every region a tracked call skipped and
// counts each block that changed without being marked (a writer that does
// not mark would lose its write on the render thread). Such a block is still
// sent, so the check changes no output.
extern uint8_t StateWriteCheck;
extern uint64_t UnmarkedStateWrites;

// The register at a method offset (the low two bits are ignored).
inline uint32_t ReadRegister(const DrawState& state, uint32_t method) {
  return state.kelvin[(method & 0x1FFC) / 4];
}

}  // namespace gpu
