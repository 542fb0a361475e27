/*
 * Recognises, from microcode alone, how a vertex program uses its viewport and matrix constants.
 * ScanVertexProgramUsage walks the instructions once, tracking which constant row produced each
 * register component. The first MUL that writes the position picks the register whose rows matter,
 * a following MAD supplies the offset, and the rows are looked up at the end. Position code of
 * another shape makes it return false.
 */
#include "gpu/shaders/vertex_program_scans.h"

#include <cstddef>

#include "gpu/shaders/vertex_microcode.h"

namespace gpu {

using vp::Instruction;

bool ReadsViewportOffset(const std::vector<uint32_t>& words) {
  for (size_t n = 0; n + 4 <= words.size(); n += 4) {
    const Instruction in{words.data() + n};
    // With relative addressing the constant reached depends on a0, so the index alone does not
    // name c[59].
    if (in.Relative() || in.ConstantIndex() != 59) continue;
    for (int op = 0; op < 3; ++op) {
      if (in.Kind(op) == vp::KindConstant) return true;
    }
  }
  return false;
}

bool ScanVertexProgramUsage(const std::vector<uint32_t>& words, VertexProgramUsage* usage) {
  // Registers 0 to 11 plus 12, the position; -1 means the component is not a known dot product.
  int32_t rows[13][4];
  for (auto& reg : rows) reg[0] = reg[1] = reg[2] = reg[3] = -1;
  // Component c of a mask is bit 3 - c.
  auto forget = [&](uint32_t reg, uint32_t mask) {
    if (reg > 12) return;
    for (int c = 0; c < 4; ++c) {
      // A mask of 10 has bits 8 and 2 set, so it clears x and z.
      if (mask & (8u >> c)) rows[reg][c] = -1;
    }
  };
  auto store = [&](uint32_t reg, uint32_t mask, int32_t row) {
    if (reg > 12) return;
    for (int c = 0; c < 4; ++c) {
      if (mask & (8u >> c)) rows[reg][c] = row;
    }
  };
  auto plain = [](const Instruction& in, int op) { return !in.Negate(op) && in.IdentitySwizzle(op); };

  bool haveMul = false, haveMad = false;
  uint32_t scaled = 0;
  for (size_t n = 0; n + 4 <= words.size(); n += 4) {
    const Instruction in{words.data() + n};
    const uint32_t mac = in.Mac(), ilu = in.Ilu();
    if (ilu != vp::IluNone) {
      forget(mac != vp::MacNone ? 1 : in.TempRegister(), in.IluMask());
      if (in.OutputFromIlu() && in.OutputBank() == 1 && in.OutputAddress() == 0 &&
          in.OutputMask() != 0) {
        return false;
      }
    }
    if (mac != vp::MacNone && mac != vp::MacArl) {
      const uint32_t tempMask = in.EffectiveMacMask();
      const uint32_t reg = in.TempRegister();
      const uint32_t outMask = (in.OutputBank() == 1 && in.OutputAddress() == 0 &&
                                !in.OutputFromIlu())
                                   ? in.OutputMask()
                                   : 0;
      // The position can be written through the output or as register 12, so both masks count.
      const uint32_t position = outMask | (reg == 12 ? tempMask : 0);
      if (mac == vp::MacDp4 || mac == vp::MacDph) {
        int32_t row = -1;
        const bool aConst = in.Kind(0) == vp::KindConstant;
        const bool bConst = in.Kind(1) == vp::KindConstant;
        // DPH takes A's w as 1, so a constant row in A would lose its w; only B is accepted there.
        if (!in.Relative() && plain(in, 0) && plain(in, 1) && aConst != bConst &&
            (bConst || mac == vp::MacDp4)) {
          row = static_cast<int32_t>(in.ConstantIndex());
        }
        store(reg, tempMask, row);
        store(12, outMask, row);
      } else if (mac == vp::MacMul && position != 0 && !haveMul) {
        const bool aConst = in.Kind(0) == vp::KindConstant;
        const bool bConst = in.Kind(1) == vp::KindConstant;
        const bool aTemp = in.Kind(0) == vp::KindTemporary;
        const bool bTemp = in.Kind(1) == vp::KindTemporary;
        if (in.Relative() || !plain(in, 0) || !plain(in, 1) ||
            !((aConst && bTemp) || (bConst && aTemp))) {
          return false;
        }
        haveMul = true;
        usage->scale = static_cast<int32_t>(in.ConstantIndex());
        usage->scaleWritesW = (position & vp::MaskW) ? 1 : 0;
        scaled = aTemp ? in.Register(0) : in.Register(1);
        // The position now holds scaled values, not plain dots. If register 12 was itself the
        // source, its rows are kept because they describe the vector before scaling.
        if (scaled != 12) forget(12, position);
      } else if (mac == vp::MacMad && position != 0 && haveMul && !haveMad) {
        // C's w selector is left unchecked; only xyz must be in order.
        if (in.Kind(2) != vp::KindConstant || in.Negate(2) || in.Relative() ||
            in.Swizzle(2, 0) != 0 || in.Swizzle(2, 1) != 1 || in.Swizzle(2, 2) != 2) {
          return false;
        }
        haveMad = true;
        usage->offset = static_cast<int32_t>(in.ConstantIndex());
      } else {
        forget(reg, tempMask);
        // A second MUL or MAD on the position also ends here.
        if (position != 0) return false;
      }
    }
    if (in.End()) break;
  }
  if (!haveMul || !haveMad || scaled > 12) return false;
  for (int c = 0; c < 4; ++c) {
    // Dots with c[0] to c[3] give rows 0, 1, 2, 3; one unknown component rejects the program.
    usage->rows[c] = rows[scaled][c];
    if (rows[scaled][c] < 0) return false;
  }
  return true;
}

}  // namespace gpu
