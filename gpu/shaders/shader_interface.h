#pragma once
// What every generated shader shares: the VOut record, the VC and DC constant
// buffers, the printf helper of the generators and the text hooks from which
// they take a few pieces of their text.
#include <cstdint>
#include <string>

namespace gpu {

struct TextureStageInfo;

// printf into a 1,024-byte buffer: longer output is cut to 1,023 characters.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text hooks of the generators. The default object is what every shader of
// this title contains; a title may install another through CurrentShaderHooks.
class ShaderHooks {
 public:
  constexpr ShaderHooks() = default;
  virtual ~ShaderHooks();
  // Extra DC fields between wvp and spread; must declare exactly one float4.
  virtual std::string ConstantFields() const;
  // The shadow-compare function of the pixel-shader head.
  virtual std::string ShadowFunction() const;
  // Colour scale of a spreadtap fetch.
  virtual std::string SpreadScale(const TextureStageInfo& info) const;
  // A replacement sampling expression for a cube stage; empty keeps our own.
  virtual std::string FetchExpression(const TextureStageInfo& info, unsigned stage,
                                      const std::string& coordinate) const;
  // Text appended after a pixel-shader stage.
  virtual std::string StageText(const TextureStageInfo& info, unsigned stage) const;
  // The end of the pixel shader's main, before the return.
  virtual std::string PixelEpilogue() const;
};

// Null for the whole run unless a title installs hooks; read at every use.
extern const ShaderHooks* CurrentShaderHooks;
// CurrentShaderHooks, or the default object when that is null.
const ShaderHooks& ActiveShaderHooks();

// Set to 1 by every renderer's Init: the shadow compare then mirrors depth.
extern uint8_t ReversedDepth;

// VOut, VC and DC: the head of every generated shader.
std::string EmitVertexOutputAndConstants();

}  // namespace gpu
