/*
 * Turns the combiner words of a pixel-shader key into HLSL text: one braced block per general
 * stage, then the final combiner, which leaves its colour in outc. EmitCombiners calls
 * EmitCombinerStage for rgb and then for alpha. Each call appends its declarations to the context
 * text at once but hands its register writes back, so both halves read the registers as they stood
 * before the stage. EmitCombinerInput builds each operand from the context, whose stage number and
 * final-combiner fields must be set beforehand.
 */
#include "gpu/shaders/combiners.h"

#include "gpu/shader_keys.h"
#include "gpu/shaders/shader_interface.h"

namespace gpu {
namespace {

// Registers that a general stage may write.
bool Writable(uint32_t reg) { return reg == 4 || reg == 5 || (reg >= 8 && reg <= 13); }

// Null marks a register without a plain variable. EmitCombinerInput builds 1, 2, 14 and 15 itself
// and reads the other unnamed ones as zero.
const char* RegisterName(uint32_t reg) {
  static const char* const kNames[16] = {nullptr, nullptr, nullptr, "fogin", "v0", "v1",
                                         nullptr, nullptr, "t0",      "t1",    "t2", "t3",
                                         "r0",    "r1",    nullptr,   nullptr};
  return kNames[reg & 15];
}

// An input byte holds the register in bits 0-3, the channel in bit 4 and the mapping in bits 5-7.
// For example 0x14 in an rgb portion becomes max(v0.aaa, 0).
std::string InputText(const CombinerContext& ctx, uint32_t byte, bool alpha) {
  return EmitCombinerInput(ctx, byte & 15, byte & 0x10, byte & 0xE0, alpha);
}

}  // namespace

std::string EmitCombinerInput(const CombinerContext& ctx, uint32_t reg, uint32_t channel,
                              uint32_t mapping, bool alpha) {
  const bool final = ctx.stage >= 8;
  const uint32_t count = ctx.key ? ctx.key->combinerCount : 0;
  std::string r;
  switch (reg & 15) {
    case 1:
      // Each general stage has its own pair of constants only when the count word's flags say so:
      // with both set, stage 3 reads pc[6] and pc[7]. Otherwise all general stages share pc[0] and
      // pc[1]. The final combiner uses 16 and 17.
      r = FormatString("pc[%u]", final ? 16u : (count & 0x1000) ? 2 * ctx.stage : 0u);
      break;
    case 2:
      r = FormatString("pc[%u]", final ? 17u : (count & 0x10000) ? 2 * ctx.stage + 1 : 1u);
      break;
    case 14:
      // The complements apply to v1 and r0 before they are added, and the optional clamp to the
      // sum.
      r = FormatString("%s(float4(%s.rgb + %s.rgb, 0))", ctx.clampSum ? "saturate" : "",
                       ctx.complementV1 ? "(1 - v1)" : "v1", ctx.complementR0 ? "(1 - r0)" : "r0");
      break;
    case 15:
      // Needs inputE and inputF, which EmitCombiners fills before it builds the other final
      // inputs.
      r = "float4(" + ctx.inputE + " * " + ctx.inputF + ", 0)";
      break;
    default:
      r = RegisterName(reg) ? RegisterName(reg) : "float4(0,0,0,0)";
      break;
  }
  // With the channel bit clear, an alpha portion reads blue; with it set, an rgb portion repeats
  // alpha three times.
  const std::string x = r + (alpha ? (channel ? ".a" : ".b") : (channel ? ".aaa" : ".rgb"));
  switch (mapping & 0xE0) {
    case 0x00: return "max(" + x + ", 0)";
    case 0x20: return "(1 - saturate(" + x + "))";
    case 0x40: return "(2 * max(" + x + ", 0) - 1)";
    case 0x60: return "(-2 * max(" + x + ", 0) + 1)";
    case 0x80: return "(max(" + x + ", 0) - 0.5)";
    case 0xA0: return "(-max(" + x + ", 0) + 0.5)";
    case 0xC0: return x;
    // After the mask only 0xE0 is left for this case.
    default: return "-" + x;
  }
}

// The expression is pasted in without parentheses, so it must already hold together, as a dot call
// or a bracketed term does. Mapping 24 turns 0.75 into 0.5.
std::string EmitCombinerOutputMapping(const std::string& y, uint32_t mapping) {
  switch (mapping) {
    case 8: return "(" + y + " - 0.5)";
    case 16: return "(" + y + " * 2)";
    case 24: return "((" + y + " - 0.5) * 2)";
    case 32: return "(" + y + " * 4)";
    case 48: return "(" + y + " / 2)";
    default: return y;  // identity, and the unassigned 5 and 7
  }
}

std::string EmitCombinerStage(CombinerContext& ctx, uint32_t inputs, uint32_t outputs, bool alpha) {
  const char* type = alpha ? "float" : "float3";
  const char* component = alpha ? "a" : "rgb";
  const char* suffix = alpha ? "a" : "c";
  const std::string a = InputText(ctx, inputs >> 24, alpha);
  const std::string b = InputText(ctx, (inputs >> 16) & 0xFF, alpha);
  const std::string c = InputText(ctx, (inputs >> 8) & 0xFF, alpha);
  const std::string d = InputText(ctx, inputs & 0xFF, alpha);
  const std::string ab = (outputs & (1u << 13)) ? "dot(" + a + ", " + b + ")" : "(" + a + " * " + b + ")";
  const std::string cd = (outputs & (1u << 12)) ? "dot(" + c + ", " + d + ")" : "(" + c + " * " + d + ")";
  const uint32_t mapping = ((outputs >> 15) & 7) * 8;
  // The suffix c or a keeps the rgb and alpha names apart inside one block. The cast spreads a
  // scalar dot product over a float3.
  auto declare = [&](const char* name, const std::string& value) {
    ctx.text += std::string(type) + " " + name + suffix + " = clamp((" + type + ")" +
                EmitCombinerOutputMapping(value, mapping) + ", -1, 1);\n";
  };
  declare("ab", ab);
  declare("cd", cd);
  // Built from the unmapped products, so the output mapping is applied once, to the result: with
  // mapping 16, 0.25 + 0.25 gives 1.
  std::string third;
  if (outputs & (1u << 14)) {
    // Multiplex: cd where the chosen bit of r0.a is 1.
    const char* condition = (ctx.key && (ctx.key->combinerCount & 0x100))
                                ? "r0.a >= 0.5"
                                : "(uint(r0.a * 255) & 1) == 1";
    third = std::string("((") + condition + ") ? (" + type + ")" + cd + " : (" + type + ")" + ab + ")";
  } else {
    third = "(" + ab + " + " + cd + ")";
  }
  declare("ms", third);

  std::string writes;
  // A destination that is not writable, such as 0, drops that result. If two results name the same
  // register, the later write wins, in the order ab, cd, sum.
  const uint32_t abReg = (outputs >> 4) & 15, cdReg = outputs & 15, sumReg = (outputs >> 8) & 15;
  if (Writable(abReg)) {
    writes += FormatString("%s.%s = ab%s;\n", RegisterName(abReg), component, suffix);
    // Copies the blue of the result into the register's alpha, for the rgb portion only.
    if (!alpha && (outputs & (1u << 19))) writes += FormatString("%s.a = abc.b;\n", RegisterName(abReg));
  }
  if (Writable(cdReg)) {
    writes += FormatString("%s.%s = cd%s;\n", RegisterName(cdReg), component, suffix);
    if (!alpha && (outputs & (1u << 18))) writes += FormatString("%s.a = cdc.b;\n", RegisterName(cdReg));
  }
  if (Writable(sumReg)) {
    writes += FormatString("%s.%s = ms%s;\n", RegisterName(sumReg), component, suffix);
  }
  return writes;
}

std::string EmitCombiners(const PixelShaderKey& key) {
  const uint32_t mode0 = key.textureModes & 31;
  // r0.a starts as the alpha of texture 0 when stage 0 has a texture mode, else as 1.
  std::string out = FormatString("float4 r0 = float4(0, 0, 0, %s), r1 = 0;\n", mode0 ? "t0.a" : "1");
  CombinerContext ctx;
  ctx.key = &key;
  uint32_t stages = key.combinerCount & 0xFF;
  // The key holds eight stages, and stage number 8 already means the final combiner.
  if (stages > 8) stages = 8;
  for (uint32_t s = 0; s < stages; ++s) {
    ctx.stage = s;
    ctx.text += "{\n";
    const std::string rgb = EmitCombinerStage(ctx, key.rgbInputs[s], key.rgbOutputs[s], false);
    const std::string alpha = EmitCombinerStage(ctx, key.alphaInputs[s], key.alphaOutputs[s], true);
    ctx.text += rgb;
    // Alpha writes come last, so they override a blue-to-alpha copy into the same register.
    ctx.text += alpha;
    ctx.text += "}\n";
  }
  out += ctx.text;
  // With both final words zero, a default fog blend is used: a fog factor of 1 keeps r0 and 0
  // gives the fog colour.
  if (key.finalInputsABCD == 0 && key.finalInputsEFG == 0) {
    out += "float4 outc = float4(lerp(fogin.rgb, saturate(r0.rgb), fogin.a), saturate(r0.a));\n";
    return out;
  }
  const uint32_t efg = key.finalInputsEFG, abcd = key.finalInputsABCD;
  // The stage number and the three flags must be set before any input text is built, because
  // registers 1, 2 and 14 depend on them.
  ctx.stage = 8;
  ctx.clampSum = (efg >> 7) & 1;
  ctx.complementV1 = (efg >> 6) & 1;
  ctx.complementR0 = (efg >> 5) & 1;
  ctx.inputE = InputText(ctx, efg >> 24, false);
  ctx.inputF = InputText(ctx, (efg >> 16) & 0xFF, false);
  const std::string a = InputText(ctx, abcd >> 24, false);
  const std::string b = InputText(ctx, (abcd >> 16) & 0xFF, false);
  const std::string c = InputText(ctx, (abcd >> 8) & 0xFF, false);
  const std::string d = InputText(ctx, abcd & 0xFF, false);
  const std::string g = InputText(ctx, (efg >> 8) & 0xFF, true);
  out += "float4 outc;\n";
  // Computes D + A * B + (1 - A) * C: with A 0.25, B 1, C 0 and D 0.5 the result is 0.75.
  out += "outc.rgb = " + d + " + lerp(" + c + ", " + b + ", " + a + ");\n";
  out += "outc.a = " + g + ";\n";
  return out;
}

}  // namespace gpu
