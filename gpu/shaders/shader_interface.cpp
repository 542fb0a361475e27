/*
 * Assembles the declarations at the head of the generated shaders and holds the default text of
 * the hooks. The constant-buffer text is split in two so that the active hooks' fields land
 * between the halves. Generators reach the hooks through ActiveShaderHooks, which looks at the
 * global pointer on each call, so a change affects only text generated afterwards.
 */
#include "gpu/shaders/shader_interface.h"

#include <cstdarg>
#include <cstdio>

namespace gpu {

const ShaderHooks* CurrentShaderHooks = nullptr;
uint8_t ReversedDepth = 0;

namespace {

// Constant-initialised and never destroyed, so it is valid at any time of the
// process, also from static destructors.
union DefaultHooks {
  constexpr DefaultHooks() : hooks() {}
  // The empty destructor leaves the member alive at exit; a plain ShaderHooks object would have
  // its virtual destructor run.
  ~DefaultHooks() {}
  ShaderHooks hooks;
};
constinit const DefaultHooks g_default_hooks;

constexpr char kHead[] =
    "\nstruct VOut {\n"
    "    float4 pos : SV_Position;\n"
    "    float4 d0 : COLOR0;\n"
    "    float4 d1 : COLOR1;\n"
    "    float4 b0 : COLOR2;\n"
    "    float4 b1 : COLOR3;\n"
    "    float4 tc0 : TEXCOORD0;\n"
    "    float4 tc1 : TEXCOORD1;\n"
    "    float4 tc2 : TEXCOORD2;\n"
    "    float4 tc3 : TEXCOORD3;\n"
    "    float fogamt : TEXCOORD4;\n"
    "};\n"
    "cbuffer VC : register(b0) { float4 c[192]; };\n"
    "cbuffer DC : register(b1) {\n"
    "    float4 surf;\n"
    "    float4 fogp;\n"
    "    float4 fogcolor;\n"
    "    float4 misc;\n"
    "    float4 pc[18];\n"
    "    float4 tfactor;\n"
    "    float4 texsize[4];\n"
    "    float4 bumpmat[4];\n"
    "    float4 bumplum[4];\n"
    "    float4x4 wvp;\n";

// These fields follow the hook's text, so their buffer offsets depend on its size: one float4
// moves them by 16 bytes.
constexpr char kTail[] =
    "    float4 spread[4];\n"
    "    float4x4 wv;\n"
    "    float4x4 wvn;\n"
    "    float4x4 tm[4];\n"
    "    float4 mat[5];\n"
    "    float4 amb;\n"
    "    float4 lt[56];\n"
    "    float4 rtshift;\n"
    "    float4 zparams;\n"
    "};\n";

static_assert(sizeof(kHead) - 1 == 558);
static_assert(sizeof(kTail) - 1 == 174);

}  // namespace

std::string FormatString(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf ends cut output with a zero too, so the string built below stops inside the buffer.
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return std::string(buffer);
}

ShaderHooks::~ShaderHooks() = default;

std::string ShaderHooks::ConstantFields() const { return "    float4 ext;\n"; }

std::string ShaderHooks::ShadowFunction() const {
  std::string text =
      "// the sampler compares, a linear filter blends the four results like the console does\n"
      "float4 shadow(Texture2D<float> t, SamplerComparisonState s, float2 uv, float z, int fmt, "
      "float2 px, float2 size) {\n"
      "    float mx = fmt == 2 ? 65535.0 : 16777215.0;\n"
      "    return t.SampleCmpLevelZero(s, uv, ";
  // Mirrored depth maps the far end to 0: with fmt 2, z = 65535 gives 1 - 1 = 0 and z = 0 gives 1.
  // The choice is baked into the text, not read by the shader.
  text += ReversedDepth ? "1 - clamp(z, 0, mx) / mx" : "clamp(z, 0, mx) / mx";
  text += ").xxxx;\n}\n";
  return text;
}

std::string ShaderHooks::SpreadScale(const TextureStageInfo&) const { return "1"; }

std::string ShaderHooks::FetchExpression(const TextureStageInfo&, unsigned,
                                         const std::string&) const {
  return {};
}

std::string ShaderHooks::StageText(const TextureStageInfo&, unsigned) const { return {}; }

std::string ShaderHooks::PixelEpilogue() const { return "outc.rgb = saturate(outc.rgb);\n"; }

const ShaderHooks& ActiveShaderHooks() {
  const ShaderHooks* hooks = CurrentShaderHooks;
  return hooks ? *hooks : g_default_hooks.hooks;
}

std::string EmitVertexOutputAndConstants() {
  const std::string fields = ActiveShaderHooks().ConstantFields();
  std::string text;
  text.reserve(sizeof(kHead) + fields.size() + sizeof(kTail));
  // The length leaves out the array's closing zero, which would otherwise end up inside the shader
  // text.
  text.append(kHead, sizeof(kHead) - 1);
  text += fields;
  text.append(kTail, sizeof(kTail) - 1);
  return text;
}

}  // namespace gpu
