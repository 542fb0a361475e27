/*
 * Each Instr packs its fields into four words, and Program appends them in list order to one flat
 * vector. Values are or-ed in without masks, so one too wide for its field corrupts its neighbour.
 */
#pragma once
// Builds NV2A vertex-program instructions field by field for the tests.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vpb {

inline constexpr uint32_t Temp = 1, Input = 2, Const = 3;
inline constexpr uint32_t XYZW = 0x1B;  // selectors x, y, z, w

struct Operand {
  uint32_t kind = Const;
  uint32_t reg = 0;
  uint32_t swizzle = XYZW;
  bool negate = false;
};

struct Instr {
  uint32_t mac = 0, ilu = 0, constant = 0, input = 0;
  Operand a, b, c;
  uint32_t macMask = 0, temp = 0, iluMask = 0;
  uint32_t outMask = 0, outBank = 0, outAddress = 0, outFromIlu = 0;
  uint32_t relative = 0, end = 0;

  void AppendTo(std::vector<uint32_t>& words) const {
    words.push_back(0);
    words.push_back(ilu << 25 | mac << 21 | constant << 13 | input << 9 | uint32_t(a.negate) << 8 |
                    a.swizzle);
    // Operand c's register straddles two words: register 13 (binary 1101) leaves 3 in the low bits
    // here and puts 1 in the top two bits of the next word.
    words.push_back(a.reg << 28 | a.kind << 26 | uint32_t(b.negate) << 25 | b.swizzle << 17 |
                    b.reg << 13 | b.kind << 11 | uint32_t(c.negate) << 10 | c.swizzle << 2 |
                    c.reg >> 2);
    words.push_back((c.reg & 3) << 30 | c.kind << 28 | macMask << 24 | temp << 20 | iluMask << 16 |
                    outMask << 12 | outBank << 11 | outAddress << 3 | outFromIlu << 2 |
                    relative << 1 | end);
  }
};

// The end bit is packed as given, so the caller sets it on the last instruction.
inline std::vector<uint32_t> Program(std::initializer_list<Instr> instructions) {
  std::vector<uint32_t> words;
  for (const Instr& in : instructions) in.AppendTo(words);
  return words;
}

// Selectors packed x, y, z, w from 0..3 each.
inline constexpr uint32_t Swizzle(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  // Swizzle(0, 1, 2, 3) is 0 + 16 + 8 + 3 = 0x1B, the same value as XYZW.
  return x << 6 | y << 4 | z << 2 | w;
}

// MAC and ILU operation codes.
enum : uint32_t { MOV = 1, MUL, ADD, MAD, DP3, DPH, DP4, DST, MIN, MAX, SLT, SGE, ARL };
enum : uint32_t { IMOV = 1, RCP, RCC, RSQ, EXP, LOG, LIT };

}  // namespace vpb
