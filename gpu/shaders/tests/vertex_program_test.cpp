/*
 * Tests the translation of encoded vertex programs to HLSL, from single operands and operations up
 * to whole programs. An instruction may drive two units, the MAC and the ILU; the translator
 * writes one block per instruction, which computes the results first and then stores them by mask.
 * When FindViewportTail recognises the standard position code, the translation also records the z
 * and w rows in clip_ variables. The last tests compare a complete program with its golden and, if
 * the oracle is there, compile the text with and without the finishing passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/shaders/tests/goldens.h"
#include "gpu/shaders/tests/hlsl_oracle.h"
#include "gpu/shaders/tests/text_count.h"
#include "gpu/shaders/tests/vp_builder.h"
#include "gpu/shaders/vertex_finishing.h"
#include "gpu/shaders/vertex_operations.h"
#include "gpu/shaders/vertex_program.h"

namespace gpu {
namespace {

using namespace vpb;

// The text between the register preamble and the epilogue: the instruction blocks.
std::string Blocks(const std::string& text) {
  // The last line of the register preamble. Both it and the VOut line must be in the text, as the
  // positions found are used unchecked.
  const std::string start =
      "oT3 = float4(0, 0, 0, 1);\n";
  const size_t from = text.find(start) + start.size();
  // The search text begins with a newline, so the blank line before VOut is left out, and a
  // program without blocks gives an empty string.
  const size_t to = text.find("\n    VOut o;\n");
  return text.substr(from, to - from);
}

// By default every input counts as fed, so operands appear as i.vN and not as substitute values.
std::string Translate(std::initializer_list<Instr> program, uint16_t mask = 0xFFFF) {
  return Blocks(TranslateVertexProgram(Program(program), mask, 0));
}

struct OperandCase {
  const char* name;
  Instr instr;
  // 0, 1 and 2 stand for A, B and C.
  int operand;
  uint16_t mask;
  const char* text;
};

TEST(VertexOperand, Table) {
  // A keeps its default kind, 0, which reads a constant. The relative index is clamped to 0 to
  // 191, the bounds of the c[192] array.
  Instr relative{.constant = 10, .relative = 1};
  // With both units in use, a scalar ILU operation spreads the first component of C's swizzle: (1,
  // 2, 3, 0) becomes yyyy. LIT needs several components and keeps the swizzle.
  Instr paired{.mac = MAD, .ilu = RSQ};
  paired.c = {Temp, 5, Swizzle(1, 2, 3, 0)};
  Instr pairedLit{.mac = MAD, .ilu = LIT};
  pairedLit.c = {Temp, 5, Swizzle(1, 2, 3, 0)};
  // An input missing from the mask is replaced by a constant: white for input 3 and (0, 0, 0, 1)
  // for input 9. Negation applies before the swizzle, and register 12 is another name for oPos.
  const OperandCase cases[] = {
      {"temporary", {.a = {Temp, 1}}, 0, 0, "((R1).xyzw)"},
      {"position alias", {.b = {Temp, 12}}, 1, 0, "((oPos).xyzw)"},
      {"undeclared temporary", {.a = {Temp, 14}}, 0, 0, "((R14).xyzw)"},
      {"negated constant", {.constant = 12, .a = {Const, 0, Swizzle(3, 3, 3, 3), true}}, 0, 0,
       "(-(c[12]).wwww)"},
      {"kind 0 reads a constant", {.constant = 200, .a = {0, 0}}, 0, 0, "((c[200]).xyzw)"},
      {"relative constant", relative, 0, 0, "((c[clamp(a0 + 10, 0, 191)]).xyzw)"},
      {"fed input", {.input = 7, .a = {Input, 0}}, 0, 0x80, "((i.v7).xyzw)"},
      {"missing diffuse", {.input = 3, .a = {Input, 0}}, 0, 0, "((float4(1,1,1,1)).xyzw)"},
      {"missing input", {.input = 9, .a = {Input, 0}}, 0, 0x0001, "((float4(0,0,0,1)).xyzw)"},
      {"C register across words", {.c = {Temp, 11}}, 2, 0, "((R11).xyzw)"},
      {"C replicated for a scalar ILU", paired, 2, 0, "((R5).yyyy)"},
      {"C keeps its swizzle for LIT", pairedLit, 2, 0, "((R5).yzwx)"},
      {"A not replicated", {.ilu = RCP, .a = {Temp, 2, Swizzle(1, 2, 3, 0)}}, 0, 0,
       "((R2).yzwx)"},
  };
  for (const OperandCase& c : cases) {
    std::vector<uint32_t> words;
    // The operand is read back from the encoded words, so the table also checks where the fields
    // lie. C's register number is split over two words, which the value 11 covers.
    c.instr.AppendTo(words);
    EXPECT_EQ(c.text, FormatVertexOperand(words.data(), c.operand, c.mask)) << c.name;
  }
}

TEST(VertexInstruction, MacTable) {
  // ADD takes A and C and ignores B. DPH treats A's w as 1. ARL passes A on like MOV, since the
  // conversion for a0 is done when the result is stored. Codes without an operation give zero.
  const struct {
    unsigned mac;
    const char* text;
  } cases[] = {
      {MOV, "A"},
      {MUL, "mac_mul(A, B)"},
      {ADD, "(A + C)"},
      {MAD, "(mac_mul(A, B) + C)"},
      {DP3, "dot(A.xyz, B.xyz).xxxx"},
      {DPH, "dot(float4(A.xyz, 1), B).xxxx"},
      {DP4, "dot(A, B).xxxx"},
      {DST, "float4(1, A.y * B.y, A.z, B.w)"},
      {MIN, "min(A, B)"},
      {MAX, "max(A, B)"},
      {SLT, "(float4)(A < B)"},
      {SGE, "(float4)(A >= B)"},
      {ARL, "A"},
      {0, "(float4)0"},
      {14, "(float4)0"},
      {15, "(float4)0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, FormatVertexInstruction(c.mac, "A", "B", "C")) << c.mac;
}

TEST(VertexInstruction, IluTable) {
  // The index is the operation code. Code 0 is no operation, 1 passes C on, 2 to 6 read just C.x
  // and 7 needs the whole vector.
  const char* expected[] = {"", "C", "ilu_rcp(C.x)", "ilu_rcc(C.x)", "ilu_rsq(C.x)",
                            "ilu_exp(C.x)", "ilu_log(C.x)", "ilu_lit(C)"};
  for (unsigned ilu = 0; ilu < 8; ++ilu) EXPECT_EQ(expected[ilu], FormatVertexIlu(ilu, "C")) << ilu;
}

TEST(VertexProgram, EmptyAndNopProgramsHaveNoBlocks) {
  EXPECT_EQ("", Blocks(TranslateVertexProgram({}, 1, 0)));
  // An instruction with neither a MAC nor an ILU operation makes no block, although its end bit
  // still counts.
  EXPECT_EQ("", Translate({{.end = 1}}));
  // A trailing partial instruction is ignored.
  std::vector<uint32_t> words = Program({{.mac = MOV, .macMask = 15}});
  words.pop_back();
  EXPECT_EQ("", Blocks(TranslateVertexProgram(words, 1, 0)));
}

// mr and ir are both computed before anything is stored, so the ILU reads registers as they were
// before the MAC's result of the same instruction. Storing mr earlier would change what a paired
// ILU sees whenever C names the MAC's target.
TEST(VertexProgram, Blocks) {
  // In the masks 8 is x, 4 is y, 2 is z and 1 is w, so 12 writes xy and 3 writes zw. A paired ILU
  // stores to R1 whatever the temp field says, and if the MAC targets R1 too, the MAC's store is
  // dropped entirely, even for components outside the ILU's mask. A lone ILU uses the temp field.
  // Fog is written as x from x even with mask 1.
  const struct {
    const char* name;
    Instr instr;
    const char* text;
  } cases[] = {
      {"MUL of an input by a constant",
       {.mac = MUL, .constant = 5, .input = 0, .a = {Input, 0}, .b = {Const, 0}, .macMask = 15},
       "    {\n        precise float4 mr = mac_mul(((i.v0).xyzw), ((c[5]).xyzw));\n"
       "        R0.xyzw = mr.xyzw;\n    }\n"},
      {"paired ILU writing R1 takes over the MAC's R1",
       {.mac = MAD, .ilu = RSQ, .a = {Temp, 2}, .b = {Temp, 3}, .c = {Temp, 4},
        .macMask = 15, .temp = 1, .iluMask = 8},
       "    {\n        precise float4 mr = (mac_mul(((R2).xyzw), ((R3).xyzw)) + ((R4).xxxx));\n"
       "        precise float4 ir = ilu_rsq(((R4).xxxx).x);\n        R1.x = ir.x;\n    }\n"},
      {"paired MAD writing R2: MAC first, then the ILU's R1",
       {.mac = MAD, .ilu = RCP, .macMask = 12, .temp = 2, .iluMask = 1},
       "    {\n        precise float4 mr = (mac_mul(((c[0]).xyzw), ((c[0]).xyzw)) + ((c[0]).xxxx));\n"
       "        precise float4 ir = ilu_rcp(((c[0]).xxxx).x);\n        R2.xy = mr.xy;\n"
       "        R1.w = ir.w;\n    }\n"},
      {"lone ILU writes the temporary register field",
       {.ilu = LOG, .temp = 7, .iluMask = 15},
       "    {\n        precise float4 ir = ilu_log(((c[0]).xxxx).x);\n        R7.xyzw = ir.xyzw;\n    }\n"},
      {"ARL", {.mac = ARL, .macMask = 15},
       "    {\n        precise float4 mr = ((c[0]).xyzw);\n        a0 = mac_arl(mr.x);\n    }\n"},
      {"temporary 12 is oPos; output to oD0",
       {.mac = MOV, .macMask = 3, .temp = 12, .outMask = 8, .outBank = 1, .outAddress = 3},
       "    {\n        precise float4 mr = ((c[0]).xyzw);\n        oPos.zw = mr.zw;\n"
       "        oD0.x = mr.x;\n    }\n"},
      {"fog takes its components from x",
       {.mac = MOV, .outMask = 1, .outBank = 1, .outAddress = 5},
       "    {\n        precise float4 mr = ((c[0]).xyzw);\n        oFog.x = mr.x;\n    }\n"},
      {"output from the ILU",
       {.mac = MOV, .ilu = IMOV, .outMask = 15, .outBank = 1, .outAddress = 12, .outFromIlu = 1},
       "    {\n        precise float4 mr = ((c[0]).xyzw);\n        precise float4 ir = ((c[0]).xyzw);\n"
       "        oT3.xyzw = ir.xyzw;\n    }\n"},
      {"constant bank, unnamed output and temporaries 13-15 are dropped",
       {.mac = MOV, .macMask = 15, .temp = 13, .outMask = 15, .outBank = 0, .outAddress = 3},
       "    {\n        precise float4 mr = ((c[0]).xyzw);\n    }\n"},
      {"output address 2 names no register",
       {.mac = MOV, .outMask = 15, .outBank = 1, .outAddress = 2},
       "    {\n        precise float4 mr = ((c[0]).xyzw);\n    }\n"},
      {"ILU output without an ILU is not written",
       {.mac = MOV, .outMask = 15, .outBank = 1, .outAddress = 4, .outFromIlu = 1},
       "    {\n        precise float4 mr = ((c[0]).xyzw);\n    }\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, Translate({c.instr})) << c.name;
}

TEST(VertexProgram, StopsAtTheEndBit) {
  // The second instruction writes R3, so any trace of R3 would mean that translation ran past the
  // end bit.
  const std::string blocks = Translate({{.mac = MOV, .macMask = 15, .end = 1},
                                        {.mac = MOV, .macMask = 15, .temp = 3}});
  EXPECT_EQ(1u, Count(blocks, "    {\n"));
  EXPECT_EQ(std::string::npos, blocks.find("R3"));
}

// Four DP4s of one vector into oPos, then the viewport scale and offset.
std::vector<Instr> StandardPosition() {
  std::vector<Instr> p;
  for (uint32_t k = 0; k < 4; ++k) {
    // Row k multiplies input 0 by constant 4 + k and writes one component of register 12, which is
    // oPos: k = 2 takes c[6] and writes z.
    p.push_back({.mac = DP4, .constant = 4 + k, .input = 0, .a = {Input, 0}, .b = {Const, 0},
                 .macMask = 8u >> k, .temp = 12});
  }
  // Mask 14 leaves w as the fourth dot product made it; the clip tracking depends on that.
  p.push_back({.mac = MUL, .constant = 58, .a = {Temp, 12}, .b = {Const, 0}, .macMask = 14,
               .temp = 12});
  // The end bit sits on this last instruction, so a test that appends more must clear it first.
  p.push_back({.mac = MAD, .constant = 59, .a = {Temp, 12}, .b = {Temp, 12}, .c = {Const, 0},
               .macMask = 14, .temp = 12, .end = 1});
  return p;
}

// Encodes the instructions as they are, including where their end bits stand.
std::vector<uint32_t> Words(const std::vector<Instr>& program) {
  std::vector<uint32_t> words;
  for (const Instr& in : program) in.AppendTo(words);
  return words;
}

TEST(ViewportTail, StandardPositionCodeTracksZAndW) {
  const std::vector<uint32_t> words = Words(StandardPosition());
  EXPECT_TRUE(FindViewportTail(words));
  const std::string text = TranslateVertexProgram(words, 1, 0);
  // For z the vector and its row, c[6], are kept, and for w the same with c[7]. Their dot products
  // give z and w as they were before the scale and offset changed oPos.
  EXPECT_NE(std::string::npos,
            text.find("        clip_zv = ((i.v0).xyzw);\n        clip_zr = ((c[6]).xyzw);\n"));
  EXPECT_NE(std::string::npos,
            text.find("        clip_wv = ((i.v0).xyzw);\n        clip_wr = ((c[7]).xyzw);\n"));
  // Two lines each for z and w; the x and y rows are not recorded.
  EXPECT_EQ(4u, Count(text, "        clip_"));
}

TEST(ViewportTail, Rejections) {
  std::vector<Instr> movW = StandardPosition();
  // Position 4 lies between the rows and the scale. Mask 1 overwrites w, which is then no longer
  // the result of its dot product.
  movW.insert(movW.begin() + 4, Instr{.mac = MOV, .macMask = 1, .temp = 12});
  std::vector<Instr> plainZ = StandardPosition();
  // A plain product overwrites z, so the recorded row would no longer describe it.
  plainZ.insert(plainZ.begin() + 4, Instr{.mac = MUL, .constant = 20, .macMask = 2, .temp = 12});
  std::vector<Instr> zAndW = StandardPosition();
  // Mask 3 lets one row write z and w together.
  zAndW[2].macMask = 3;
  std::vector<Instr> twoZ = StandardPosition();
  // A copy of the z row at the front makes two instructions write z.
  twoZ.insert(twoZ.begin(), twoZ[2]);
  std::vector<Instr> iluW = StandardPosition();
  // This one writes w through the position output and from the ILU, so both routes into oPos must
  // be watched.
  iluW.insert(iluW.begin() + 4, Instr{.ilu = RCP, .outMask = 1, .outBank = 1, .outAddress = 0,
                                      .outFromIlu = 1});
  EXPECT_FALSE(FindViewportTail(Words(movW)));
  EXPECT_FALSE(FindViewportTail(Words(plainZ)));
  EXPECT_FALSE(FindViewportTail(Words(zAndW)));
  EXPECT_FALSE(FindViewportTail(Words(twoZ)));
  EXPECT_FALSE(FindViewportTail(Words(iluW)));
  EXPECT_FALSE(FindViewportTail({}));
  // Without a recognised tail the program is still translated, just without the clip_ lines.
  EXPECT_EQ(std::string::npos, TranslateVertexProgram(Words(movW), 1, 0).find("        clip_"));
  // Through output address 0 and with DPH as well.
  std::vector<Instr> viaOutput = StandardPosition();
  for (int k = 0; k < 4; ++k) {
    viaOutput[k].mac = DPH;
    // Moves the write from temporary 12 to the position output; the cleared macMask keeps the
    // temporary from being written as well.
    viaOutput[k].outMask = viaOutput[k].macMask;
    viaOutput[k].outBank = 1;
    viaOutput[k].macMask = 0;
  }
  EXPECT_TRUE(FindViewportTail(Words(viaOutput)));
  // DPH takes A's w as 1, so the recorded vector has 1 there and its dot product with the row
  // matches what the instruction computes.
  EXPECT_NE(std::string::npos, TranslateVertexProgram(Words(viaOutput), 1, 0)
                                   .find("        clip_zv = float4(((i.v0).xyzw).xyz, 1);\n"));
}

TEST(VertexProgram, AnchorLinesOccurOnce) {
  const std::string text = TranslateVertexProgram(Words(StandardPosition()), 0x19, 0);
  // Text edits such as those in the vertex finishing tests change the first match, so a line used
  // as an anchor must be there and be unique. Mask 0x19 feeds inputs 0, 3 and 4.
  for (const char* line :
       {"    o.tc3 = oT3;\n", "    o.pos = q;\n", "cbuffer VC : register(b0) { float4 c[192]; };\n",
        "\n    int a0 = 0;\n", "\n    VOut o;\n", "    return o;\n",
        "    if (oPos.w != 0 && oPos.w != 1) p.xy += float2(ext.w, zparams.w);\n",
        "    if (surf.w == 0 && abs(p.x - (surf.x - 0.5)) < 1e-3) p.x = surf.x;\n",
        "    if (surf.w == 0 && abs(p.y - (surf.y - 0.5)) < 1e-3) p.y = surf.y;\n",
        "    float fogamt : TEXCOORD4;\n", "VOut main("}) {
    EXPECT_EQ(1u, Count(text, line)) << line;
  }
}

TEST(VertexProgram, Golden) {
  std::vector<Instr> program = StandardPosition();
  // Translation stops at the end bit, so it is cleared here and set again on the last instruction
  // added.
  program.back().end = 0;
  // The MOV stores to R2 and to an output, while the paired RCC stores to R1, which the last
  // instruction reads as C.
  program.push_back({.mac = MOV, .ilu = RCC, .input = 3, .a = {Input, 0}, .c = {Temp, 12},
                     .macMask = 15, .temp = 2, .iluMask = 15, .outMask = 15, .outBank = 1,
                     .outAddress = 3});
  // Sets a0 for the relative constant of the next instruction, c[a0 + 3] with the index clamped.
  program.push_back({.mac = ARL, .constant = 30, .a = {Const, 0, Swizzle(2, 2, 2, 2)}});
  program.push_back({.mac = MAD, .ilu = EXP, .constant = 3, .input = 9, .a = {Input, 0},
                     .b = {Const, 0}, .c = {Temp, 1, Swizzle(3, 2, 1, 0)}, .macMask = 15,
                     .iluMask = 8, .outMask = 3, .outBank = 1, .outAddress = 9, .relative = 1,
                     .end = 1});
  // Mask 0x0209 feeds inputs 0, 3 and 9, the ones this program reads.
  const std::string text = TranslateVertexProgram(Words(program), 0x0209, 0);
  // The golden comes before the skip, so the text is compared even where no compiler is available.
  golden::Expect("vertex_program", text);
  SKIP_WITHOUT_ORACLE();
  EXPECT_HLSL_COMPILES(ApplyReversedClip(text), oracle::Stage::Vertex);
}

// Every operation, operand kind and output compiles.
TEST(VertexProgram, OperationsCompile) {
  SKIP_WITHOUT_ORACLE();
  std::vector<Instr> program;
  // The remainders keep the fields in range while mixing them: the ILU code runs over 0 to 7,
  // temporaries over 0 to 12 and output addresses wrap at 13. Codes 14 and 15 have no operation
  // and must still give HLSL that compiles.
  for (uint32_t mac = 1; mac <= 15; ++mac) {
    program.push_back({.mac = mac, .ilu = (mac % 8), .constant = 100 + mac, .input = mac & 15,
                       .a = {Input, 0}, .b = {Temp, mac % 12}, .c = {Const, 0, Swizzle(3, 1, 2, 0), true},
                       .macMask = 15, .temp = mac % 13, .iluMask = 5, .outMask = 15 - (mac % 4),
                       .outBank = 1, .outAddress = (mac + 2) % 13, .outFromIlu = mac & 1,
                       .relative = mac == 7});
  }
  // Mask 0x7FFF leaves input 15 unfed, so the last instruction compiles with a substitute value.
  const std::string text = TranslateVertexProgram(Words(program), 0x7FFF, 0);
  EXPECT_HLSL_COMPILES(text, oracle::Stage::Vertex);
  // Both passes edit the code around the position output, so they are also compiled one on top of
  // the other.
  EXPECT_HLSL_COMPILES(AddScreenEdgeOutputs(ApplyReversedClip(text)), oracle::Stage::Vertex);
}

}  // namespace
}  // namespace gpu
