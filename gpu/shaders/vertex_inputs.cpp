/*
 * Writes the vertex shader's input record and the start of main. Without conversions, VIn is fed
 * directly; otherwise VRaw receives the host formats and main first converts them into a local
 * VIn. Either way the body that follows reads i.v<register>. Bit r of attributeMask and nibble r
 * of inputKinds describe the same register.
 */
#include "gpu/shaders/vertex_inputs.h"

#include "gpu/shaders/shader_interface.h"

namespace gpu {
namespace {

// An inputKinds of 0x400 gives register 2 kind 4 and the others kind 0.
uint32_t KindOf(uint64_t inputKinds, int r) { return (inputKinds >> (4 * r)) & 15; }

const char* RawType(uint32_t kind) {
  switch (kind) {
    case 2:
    case 3: return "int4";
    case 4: return "uint";
    default: return "float4";
  }
}

// The type chosen by RawType must suit the conversion here, so a new kind needs both switches
// changed.
std::string Conversion(uint32_t kind, int r) {
  switch (kind) {
    case 1: return FormatString("    i.v%d = float4(ri.v%d.xyz, 1);\n", r, r);
    case 2: return FormatString("    i.v%d = float4(ri.v%d);\n", r, r);
    case 3: return FormatString("    i.v%d = float4(float3(ri.v%d.xyz), 1);\n", r, r);
    case 4: return FormatString("    i.v%d = UnpackNp3(ri.v%d);\n", r, r);
    // The third fed component is really w, so it moves there and z becomes 0.
    case 5: return FormatString("    i.v%d = float4(ri.v%d.xy, 0, ri.v%d.z);\n", r, r, r);
    default: return FormatString("    i.v%d = ri.v%d;\n", r, r);
  }
}

}  // namespace

std::string EmitVertexInputs(uint16_t attributeMask, uint64_t inputKinds) {
  std::string out;
  if (inputKinds == 0) {
    out += "struct VIn {\n";
    for (int r = 0; r < 16; ++r) {
      if (attributeMask & (1u << r)) out += FormatString("    float4 v%d : ATTR%d;\n", r, r);
    }
    if (attributeMask == 0) out += "    uint id : SV_VertexID;\n";  // never an empty record
    out += "};\nVOut main(VIn i) {\n";
    return out;
  }
  bool packed = false;
  out += "struct VRaw {\n";
  for (int r = 0; r < 16; ++r) {
    if (!(attributeMask & (1u << r))) continue;
    const uint32_t kind = KindOf(inputKinds, r);
    packed |= kind == 4;
    out += FormatString("    %s v%d : ATTR%d;\n", RawType(kind), r, r);
  }
  out += "};\nstruct VIn {\n";
  for (int r = 0; r < 16; ++r) {
    if (attributeMask & (1u << r)) out += FormatString("    float4 v%d;\n", r);
  }
  out += "};\n";
  // The helper must precede main, which calls it. The lowest 11-bit value, -1024 / 1023, falls
  // just under -1, which is why the result is clamped.
  if (packed) {
    // Three signed fields of 11, 11 and 10 bits, sign-extended by shifts.
    out +=
        "float4 UnpackNp3(uint u) {\n"
        "    int3 v = int3(int(u << 21) >> 21, int(u << 10) >> 21, int(u) >> 22);\n"
        "    return float4(max(float3(v) / float3(1023, 1023, 511), -1), 1);\n"
        "}\n";
  }
  out += "VOut main(VRaw ri) {\n    VIn i;\n";
  for (int r = 0; r < 16; ++r) {
    if (attributeMask & (1u << r)) out += Conversion(KindOf(inputKinds, r), r);
  }
  return out;
}

}  // namespace gpu
