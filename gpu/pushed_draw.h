#pragma once
// What the walker does right before a pushed clear or vertex-array draw: the
// NV2A method shadow says everything in hardware terms (surface offsets and
// pitches, packed texture words, combiner words, program slots, attribute
// arrays); the renderers understand guest resource headers, shader objects
// and vertex streams. The rebuilds are lazy, behind the walker's flags, and
// maps turn repeated combinations into the same headers and shader objects.
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>

#include "gpu/shader_objects.h"

namespace gpu {

// Headers made for pushed resources, by {Common, Data, Format, Size}. Never
// freed, so equal tuples always name the same header address.
extern std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, uint32_t> PushedHeaders;
// A 24-byte guest header {common, data, 0, format, size, 0} for the tuple;
// 0 when the pool has no room.
uint32_t FindOrMakeHeader(uint32_t common, uint32_t data, uint32_t format, uint32_t size);
// The same headers by the guest address of their data (GuestDataAddress of
// the Data word): pushed work names these headers, not the game's own, so a
// wait for one of the game's resources looks up those at its data as well.
extern std::multimap<uint32_t, uint32_t> PushedHeadersByData;

struct PushedTargetSize {
  uint16_t pitch = 0;
  uint32_t right = 0, bottom = 0;
};
extern std::map<uint32_t, PushedTargetSize> PushedTargetSizes;
extern std::map<uint64_t, std::shared_ptr<PixelShader>> PushedPixelShaders;
extern std::map<uint64_t, std::shared_ptr<VertexShader>> ProgramVertexShaders;
extern uint32_t AttributeBuffers[16];
// The one shader of ProgramVertexShaders for a program and layout (keyed by
// the hash of the program words, the 16 elements and the 16 strides).
std::shared_ptr<VertexShader> FindOrMakeProgramShader(VertexShader&& shader);

// The staging ring the pushed vertices are copied into, so that the game may
// overwrite its arrays while the render thread still reads them.
struct StagingRing {
  uint32_t base = 0;  // guest address; 0 until first use
  uint32_t size = 0;
  uint32_t position = 0;
  uint32_t fences[2] = {};
  bool failed = false;  // the allocation failed once: draws use the game's arrays
};
extern StagingRing VertexStagingRing;
inline constexpr uint32_t VertexStagingRingSize = 0x2000000;
// Contiguous guest memory for the ring (set by the program; tests set their own).
extern uint32_t (*AllocateStagingMemory)(uint32_t size);

// Rebuilds the colour and depth targets and the viewport from the surface
// methods when they changed.
void UpdatePushedTarget();
// Draws the recorded vertex-array primitive of the walker.
void DrawPushedArrays();
// Back to the state of a process start (tests).
void ResetPushedDraw();

// Guest addresses of physical memory: the first view at 0x80000000.
uint32_t ToPhysical(uint32_t address);

}  // namespace gpu
