/*
 * Translates vertex-program microcode, four words to an instruction, into the text of an HLSL
 * shader. TranslateVertexProgram joins the declarations, the helper functions, the inputs and the
 * emulated registers, then adds one block per instruction and closes with the epilogue. The pieces
 * share state only through the HLSL names they declare and use, so their order matters and a
 * renamed register must be changed in every text. FindViewportTail runs over the whole program
 * first and decides whether the blocks also record the vectors and rows behind position z and w.
 */
#include "gpu/shaders/vertex_program.h"

#include <cstddef>

#include "gpu/shaders/shader_interface.h"
#include "gpu/shaders/vertex_inputs.h"
#include "gpu/shaders/vertex_microcode.h"
#include "gpu/shaders/vertex_operations.h"

namespace gpu {
namespace {

using vp::Instruction;

// Indexed by the output address, which must be below 16. A null entry has no HLSL variable, and
// writes to it are dropped.
const char* const kOutputNames[16] = {
    "oPos", nullptr, nullptr, "oD0", "oD1", "oFog", "oPts", "oB0",
    "oB1",  "oT0",   "oT1",   "oT2", "oT3", nullptr, nullptr, nullptr,
};

// Letters come out in xyzw order, so y and w give "yw", which serves on both sides of an
// assignment. An empty mask gives an empty string, which is no valid swizzle; callers test the
// mask first.
std::string MaskLetters(uint32_t mask) {
  std::string s;
  if (mask & vp::MaskX) s += 'x';
  if (mask & vp::MaskY) s += 'y';
  if (mask & vp::MaskZ) s += 'z';
  if (mask & vp::MaskW) s += 'w';
  return s;
}

// Register 12 is the position output under another name. FormatVertexOperand maps reads the same
// way, so a value written through either name is seen by both.
std::string TempName(uint32_t reg) { return reg == 12 ? std::string("oPos") : FormatString("R%u", reg); }

// An instruction has one constant index for all its operands, so it is enough that some operand is
// a constant and that the index is 58 or 59. A relative index is refused because a0 is known only
// at run time.
bool DirectViewportRead(const Instruction& in) {
  auto viewport = [&] {
    return !in.Relative() && (in.ConstantIndex() == 58 || in.ConstantIndex() == 59);
  };
  if (in.Kind(0) == vp::KindConstant || in.Kind(1) == vp::KindConstant) return viewport();
  return in.Kind(2) == vp::KindConstant && viewport();
}

}  // namespace

namespace vp {

// Helper functions called by the generated expressions. mac_mul makes zero times anything zero,
// where plain multiplication of 0 and infinity gives NaN. mac_arl adds 1e-3 before flooring, so
// 2.9995 becomes 3 rather than 2. For ilu_log, -12 gives exponent 3, mantissa 12 / 8 = 1.5 and
// log2 about 3.585. fogfactor reads fogp, so this text must follow its declaration.
const std::string& Prelude() {
  static const std::string text =
      "\n"
      "float4 mac_mul(float4 a, float4 b) { return (a == 0 || b == 0) ? (float4)0 : a * b; }\n"
      "int mac_arl(float v) { return (int)floor(v + 1e-3); }\n"
      "// magnitude clamped between 1 / 2^64 and 2^64, sign kept\n"
      "float magclamp(float v) { float m = clamp(abs(v), 5.42101e-20, 1.84467e+19); return v < 0 ? -m : m; }\n"
      "float4 ilu_rcp(float v) { return (1.0 / v).xxxx; }\n"
      "float4 ilu_rcc(float v) { return magclamp(1.0 / v).xxxx; }\n"
      "float4 ilu_rsq(float v) { return v == 0 ? (1.#INF).xxxx : (rsqrt(abs(v))).xxxx; }\n"
      "// 2^floor(v), fraction, 2^v\n"
      "float4 ilu_exp(float v) {\n"
      "    float whole = floor(v);\n"
      "    return float4(exp2(whole), v - whole, exp2(v), 1);\n"
      "}\n"
      "// exponent, mantissa, log2 of |v|; zero logs to negative infinity\n"
      "float4 ilu_log(float v) {\n"
      "    float mag = abs(v), l2 = log2(mag), ex = floor(l2);\n"
      "    return mag == 0 ? float4(-1.#INF, 1, -1.#INF, 1) : float4(ex, mag / exp2(ex), l2, 1);\n"
      "}\n"
      "// power clamped to 128 less 1/256\n"
      "float4 ilu_lit(float4 s) {\n"
      "    const float cap = 127.99609375;\n"
      "    float diffuse = max(s.x, 0);\n"
      "    float spec = exp2(clamp(s.w, -cap, cap) * log2(max(s.y, 0)));\n"
      "    return float4(1, diffuse, diffuse > 0 ? spec : 0, 1);\n"
      "}\n"
      "float fogfactor(float d) {\n"
      "    if (fogp.w == 3) return (fogp.y - d) / (fogp.y - fogp.x);\n"
      "    if (fogp.w == 1) return exp(-d * fogp.z);\n"
      "    if (fogp.w == 2) return exp(-(d * fogp.z) * (d * fogp.z));\n"
      "    return 1;\n"
      "}\n";
  return text;
}

// Declares the locals that the instruction blocks assign, so it must come before them. Registers a
// program never writes keep these defaults. clip_zv and clip_wv start out different on purpose:
// the epilogue's equality test on them then fails unless the blocks have recorded vectors for
// them.
const std::string& RegisterPreamble() {
  static const std::string text =
      "\n"
      "    int a0 = 0;\n"
      "    // precise: EQUAL depth passes need bit exact positions\n"
      "    precise float4 R0 = 0, R1 = 0, R2 = 0, R3 = 0, R4 = 0, R5 = 0, R6 = 0, R7 = 0, R8 = 0, "
      "R9 = 0, R10 = 0, R11 = 0;\n"
      "    precise float4 oPos = 0;\n"
      "    precise float4 clip_zv = 0, clip_zr = 0, clip_wv = 1, clip_wr = 0;  // the vector and "
      "row of each dp4\n"
      "    float4 oD0 = float4(0, 0, 0, 1), oD1 = 0, oB0 = float4(0, 0, 0, 1), oB1 = 0, oFog = 0, "
      "oPts = 1;\n"
      "    float4 oT0 = float4(0, 0, 0, 1), oT1 = float4(0, 0, 0, 1), oT2 = float4(0, 0, 0, 1), "
      "oT3 = float4(0, 0, 0, 1);\n";
  return text;
}

// Turns pixel positions into clip space. With surf.x 640, x 160 maps to -0.5; multiplying by w,
// say 2, gives -1, which the hardware's divide by w undoes. A w of 0 becomes 1 first, so the
// divide stays defined. With ext.x at 1.25 the squeeze moves x 640 to 320 + 320 / 1.25 = 576. The
// edge snap comes after squeeze and jitter, and tests the moved position.
const std::string& ScreenSpaceEpilogue() {
  static const std::string text =
      "\n"
      "    VOut o;\n"
      "    precise float4 p = oPos;\n"
      "    // w 0 is screen space; clamped to 2^-64 its clip coordinates near 1e-20 lose draws on "
      "AMD, w 1 draws the same\n"
      "    // taken over from our other port: squeeze the 2D layer of a frame shown wider than drawn\n"
      "    if (ext.x > 1) {\n"
      "        bool flat = oPos.w == 0 || oPos.w == 1;\n"
      "        // an edge vertex is within a pixel of the side: the console viewport offset puts x 0 "
      "at 0.53\n"
      "        bool inside = p.x > 1 && p.x < surf.x - 1;\n"
      "        if (ext.y == 2 || (flat && (ext.y == 1 || inside))) p.x = surf.x * 0.5 + (p.x - "
      "surf.x * 0.5) / ext.x;\n"
      "    }\n"
      "    // ours: the temporal upscaler's sub-pixel jitter in console pixels, 3D scene only\n"
      "    if (oPos.w != 0 && oPos.w != 1) p.xy += float2(ext.w, zparams.w);\n"
      "    p.w = p.w == 0 ? 1 : magclamp(p.w);\n"
      "    precise float4 q;\n"
      "    // full screen passes drawn half a pixel up-left for the console's integer pixel centers "
      "stop half a pixel short\n"
      "    // of the far edges on D3D12's, which upscaled leaves the last host columns and rows "
      "undrawn\n"
      "    // surf.w set: a point, which stays put since pulled out it would leave the target\n"
      "    if (surf.w == 0 && abs(p.x - (surf.x - 0.5)) < 1e-3) p.x = surf.x;\n"
      "    if (surf.w == 0 && abs(p.y - (surf.y - 0.5)) < 1e-3) p.y = surf.y;\n"
      "    q.x = p.x * 2 / surf.x - 1;\n"
      "    q.y = 1 - p.y * 2 / surf.y;\n"
      "    q.z = p.z * surf.z;\n"
      "    q.xyz *= p.w;\n"
      "    q.w = p.w;\n"
      "    // w - z of one vector's dp4s as one dot keeps the near plane's offset; then the "
      "viewport's z scale and offset\n"
      "    precise float wz = q.w - q.z;\n"
      "    if (all(clip_zv == clip_wv)) {\n"
      "        float scale = c[58].z * surf.z;\n"
      "        wz = scale * dot(clip_wv, clip_wr - clip_zr) + q.w * (1 - scale - c[59].z * "
      "surf.z);\n"
      "    }\n"
      "    o.pos = q;\n"
      "    o.d0 = saturate(oD0);\n"
      "    o.d1 = saturate(oD1);\n"
      "    o.b0 = saturate(oB0);\n"
      "    o.b1 = saturate(oB1);\n"
      "    o.tc0 = oT0;\n"
      "    o.tc1 = oT1;\n"
      "    o.tc2 = oT2;\n"
      "    o.tc3 = oT3;\n"
      "    o.fogamt = fogfactor(oFog.x);\n"
      "    return o;\n"
      "}\n";
  return text;
}

}  // namespace vp

// Sorts each instruction's position writes into dot products and everything else. A z dot with
// c[2], a w dot with c[3], then a MUL by c[58] and a MAD with c[59] on xyz count one z and one w,
// giving true. An empty program gives false.
bool FindViewportTail(const std::vector<uint32_t>& words) {
  int zWrites = 0, wWrites = 0;
  for (size_t n = 0; n + 4 <= words.size(); n += 4) {
    const Instruction in{words.data() + n};
    const uint32_t mac = in.Mac(), ilu = in.Ilu();
    uint32_t dpMask = 0, otherMask = 0;
    if (mac == vp::MacDp4 || mac == vp::MacDph) {
      dpMask = in.MacPositionMask();
    } else if (mac != vp::MacNone && mac != vp::MacArl) {
      otherMask = in.MacPositionMask();
    }
    if (ilu != vp::IluNone) {
      // An ILU operation paired with a MAC writes its temporary result to R1, so only an unpaired
      // one can reach register 12.
      if (mac == vp::MacNone && in.TempRegister() == 12) otherMask |= in.IluMask();
      if (in.OutputBank() == 1 && in.OutputAddress() == 0 && in.OutputFromIlu()) {
        otherMask |= in.OutputMask();
      }
    }
    // One dot product writing both z and w is refused; the translator records a vector for just
    // one of them per instruction.
    if ((dpMask & (vp::MaskZ | vp::MaskW)) == (vp::MaskZ | vp::MaskW)) return false;
    if (otherMask & vp::MaskW) return false;
    // A later z write is accepted only as the viewport scale or offset, recognised by its direct
    // use of c[58] or c[59].
    if ((otherMask & vp::MaskZ) && !DirectViewportRead(in)) return false;
    if (dpMask & vp::MaskZ) ++zWrites;
    if (dpMask & vp::MaskW) ++wWrites;
    if (in.End()) break;
  }
  return zWrites == 1 && wWrites == 1;
}

std::string TranslateVertexProgram(const std::vector<uint32_t>& words, uint16_t attributeMask,
                                   uint64_t inputKinds) {
  std::string out = EmitVertexOutputAndConstants();
  out += vp::Prelude();
  out += EmitVertexInputs(attributeMask, inputKinds);
  out += vp::RegisterPreamble();

  // Must be known before the first block is written, since a later instruction can rule the tail
  // out.
  const bool tail = FindViewportTail(words);
  for (size_t n = 0; n + 4 <= words.size(); n += 4) {
    const Instruction in{words.data() + n};
    const uint32_t mac = in.Mac(), ilu = in.Ilu();
    if (mac != vp::MacNone || ilu != vp::IluNone) {
      const std::string a = FormatVertexOperand(in.w, 0, attributeMask);
      const std::string b = FormatVertexOperand(in.w, 1, attributeMask);
      const std::string c = FormatVertexOperand(in.w, 2, attributeMask);
      out += "    {\n";
      // Both results go into the block's locals mr and ir before any register changes. A paired
      // MAC and ILU therefore both read the old values, even when one overwrites the other's
      // source.
      if (mac != vp::MacNone) {
        out += "        precise float4 mr = " + FormatVertexInstruction(mac, a, b, c) + ";\n";
      }
      // Recorded before the register writes below, because A may name a register that this same
      // instruction overwrites.
      if (tail && (mac == vp::MacDp4 || mac == vp::MacDph)) {
        const uint32_t m = in.MacPositionMask();
        const std::string v = mac == vp::MacDph ? "float4(" + a + ".xyz, 1)" : a;
        if (m & vp::MaskZ) {
          out += "        clip_zv = " + v + ";\n";
          out += "        clip_zr = " + b + ";\n";
        } else if (m & vp::MaskW) {
          out += "        clip_wv = " + v + ";\n";
          out += "        clip_wr = " + b + ";\n";
        }
      }
      if (ilu != vp::IluNone) {
        out += "        precise float4 ir = " + FormatVertexIlu(ilu, c) + ";\n";
      }
      // ARL changes a0 alone. Doing it after ir is computed keeps a relative operand C on the old
      // a0.
      if (mac == vp::MacArl) {
        out += "        a0 = mac_arl(mr.x);\n";
      } else if (mac != vp::MacNone) {
        const uint32_t mask = in.EffectiveMacMask();
        const uint32_t reg = in.TempRegister();
        // Only R0 to R11 and oPos are declared, so a write to a higher register is left out.
        if (mask != 0 && reg <= 12) {
          const std::string l = MaskLetters(mask);
          out += FormatString("        %s.%s = mr.%s;\n", TempName(reg).c_str(), l.c_str(),
                              l.c_str());
        }
      }
      // Written after the MAC result, so where both write R1.x the ILU value remains.
      if (ilu != vp::IluNone) {
        const uint32_t reg = mac != vp::MacNone ? 1 : in.TempRegister();
        const uint32_t mask = in.IluMask();
        if (mask != 0 && reg <= 12) {
          const std::string l = MaskLetters(mask);
          out += FormatString("        %s.%s = ir.%s;\n", TempName(reg).c_str(), l.c_str(),
                              l.c_str());
        }
      }
      const uint32_t outMask = in.OutputMask();
      if (outMask != 0 && in.OutputBank() == 1) {
        const bool fromIlu = in.OutputFromIlu();
        // mr and ir exist only if their operation is present, so an output naming an absent one
        // must not be emitted. ARL's value goes to a0 and is no output source.
        const bool haveSource =
            fromIlu ? ilu != vp::IluNone : (mac != vp::MacNone && mac != vp::MacArl);
        const char* name = kOutputNames[in.OutputAddress()];
        if (haveSource && name) {
          // For fog, a mask of w alone becomes x, giving oFog.x = mr.x; the epilogue reads only
          // oFog.x.
          std::string l = MaskLetters(outMask);
          // The fog output is a scalar: it takes its components from x on.
          if (in.OutputAddress() == 5) l = std::string("xyzw").substr(0, l.size());
          out += FormatString("        %s.%s = %s.%s;\n", name, l.c_str(), fromIlu ? "ir" : "mr",
                              l.c_str());
        }
      }
      out += "    }\n";
    }
    // Tested after the block is emitted, since the instruction carrying the end flag is itself
    // executed.
    if (in.End()) break;
  }
  // Must come last: it reads the final register values, returns the output and closes the function
  // body.
  out += vp::ScreenSpaceEpilogue();
  return out;
}

}  // namespace gpu
