#pragma once
// Draws that bypass the push buffer: vertex data in the game's own memory
// (user-pointer draws) and immediate-mode vertices collected between Begin
// and End or pushed as vertex-attribute methods. Both copy their vertices once
// into a ring of guest memory that the renderers read like any vertex buffer.
#include <cstdint>
#include <map>
#include <compare>
#include <memory>
#include <vector>

#include "gpu/shader_objects.h"

namespace gpu {

struct ImmediateState {
  uint32_t primitive = 0;  // 0 when no Begin is open
  uint32_t mask = 0;       // attributes written since Begin
  float current[16][4] = {};
  std::vector<float> vertices;  // 64 floats per collected vertex
  std::vector<float> packed;
};
extern ImmediateState Immediate;
// The shaders derived for immediate-mode draws, by what they are made of:
// the bound program's type and words (none for a fixed-function draw) and
// the mask of attributes written. Keyed by content, not by the bound
// shader's address: a released shader's address may come back as another.
struct ImmediateShaderKey {
  uint32_t mask = 0;
  uint32_t programType = 0;
  std::vector<uint32_t> programWords;
  auto operator<=>(const ImmediateShaderKey&) const = default;
};
extern std::map<ImmediateShaderKey, std::shared_ptr<VertexShader>> ImmediateVertexShaders;

struct UserRing {
  uint32_t base = 0, header = 0, position = 0;
  uint32_t fences[2] = {};
};
extern UserRing UserVertexRing;
inline constexpr uint32_t UserVertexRingSize = 0x400000;
// The most one user-pointer draw copies into the ring.
inline constexpr uint32_t UserDrawLimit = 0x200000;

// True when the method was a vertex-attribute or begin/end method.
bool CollectImmediateVertex(uint32_t method, uint32_t value);
void DrawImmediate();
// Starts an immediate-mode primitive (Begin).
void BeginImmediate(uint32_t primitive);
// Draws count vertices of stride bytes from host memory. Never draws more
// vertices than it copied: a list too big for one copy is drawn in pieces,
// anything else too big is skipped with a counted log line.
void DrawUserVertices(uint32_t primitive, uint32_t count, const uint8_t* data, uint32_t stride,
                      const uint16_t* indices);
// Runs a command block the game wrote between BeginPush and EndPush or
// recorded once: method headers only (no jumps, no subchannels), from start
// up to end.
void RunPushedCommands(uint32_t start, uint32_t end);
// Back to the state of a process start (tests).
void ResetImmediate();

}  // namespace gpu
