#pragma once
// Field access for NV2A vertex-program instructions: four words each, word 0
// unused. Shared by the translation and the scans.
#include <cstdint>

namespace gpu::vp {

enum MacOp : uint32_t {
  MacNone = 0, MacMov, MacMul, MacAdd, MacMad, MacDp3, MacDph, MacDp4,
  MacDst, MacMin, MacMax, MacSlt, MacSge, MacArl,
};
enum IluOp : uint32_t {
  IluNone = 0, IluMov, IluRcp, IluRcc, IluRsq, IluExp, IluLog, IluLit,
};
enum OperandKind : uint32_t { KindTemporary = 1, KindInput = 2, KindConstant = 3 };

// Components of a write mask: x is bit 3, w bit 0.
inline constexpr uint32_t MaskX = 8, MaskY = 4, MaskZ = 2, MaskW = 1;

struct Instruction {
  const uint32_t* w;

  uint32_t Ilu() const { return (w[1] >> 25) & 7; }
  uint32_t Mac() const { return (w[1] >> 21) & 15; }
  uint32_t ConstantIndex() const { return (w[1] >> 13) & 0xFF; }
  uint32_t InputIndex() const { return (w[1] >> 9) & 15; }
  // Operand 0 is A, 1 B, 2 C.
  uint32_t Negate(int n) const {
    return n == 0 ? (w[1] >> 8) & 1 : n == 1 ? (w[2] >> 25) & 1 : (w[2] >> 10) & 1;
  }
  // Selector of component c (0 x .. 3 w) of operand n.
  uint32_t Swizzle(int n, int c) const {
    const uint32_t shift = 6 - 2 * c;
    return n == 0 ? (w[1] >> shift) & 3 : n == 1 ? (w[2] >> (17 + shift)) & 3
                                                 : (w[2] >> (2 + shift)) & 3;
  }
  bool IdentitySwizzle(int n) const {
    return Swizzle(n, 0) == 0 && Swizzle(n, 1) == 1 && Swizzle(n, 2) == 2 && Swizzle(n, 3) == 3;
  }
  uint32_t Register(int n) const {
    return n == 0 ? w[2] >> 28 : n == 1 ? (w[2] >> 13) & 15 : ((w[2] & 3) << 2) | (w[3] >> 30);
  }
  uint32_t Kind(int n) const {
    return n == 0 ? (w[2] >> 26) & 3 : n == 1 ? (w[2] >> 11) & 3 : (w[3] >> 28) & 3;
  }
  uint32_t MacMask() const { return (w[3] >> 24) & 15; }
  uint32_t TempRegister() const { return (w[3] >> 20) & 15; }
  uint32_t IluMask() const { return (w[3] >> 16) & 15; }
  uint32_t OutputMask() const { return (w[3] >> 12) & 15; }
  uint32_t OutputBank() const { return (w[3] >> 11) & 1; }
  // Bits 3-6: the translator reads only these of the output address.
  uint32_t OutputAddress() const { return (w[3] >> 3) & 15; }
  uint32_t OutputFromIlu() const { return (w[3] >> 2) & 1; }
  uint32_t Relative() const { return (w[3] >> 1) & 1; }
  uint32_t End() const { return w[3] & 1; }

  // The MAC temporary mask, which a paired ILU writing R1 takes over.
  uint32_t EffectiveMacMask() const {
    return (Ilu() != IluNone && TempRegister() == 1) ? 0 : MacMask();
  }
  // Components of oPos that the MAC result writes, through register 12 or output 0.
  uint32_t MacPositionMask() const {
    uint32_t m = TempRegister() == 12 ? EffectiveMacMask() : 0;
    if (OutputBank() == 1 && OutputAddress() == 0 && !OutputFromIlu()) m |= OutputMask();
    return m;
  }
};

}  // namespace gpu::vp
