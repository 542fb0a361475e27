#pragma once
// Reads back what the tests check in a SPIR-V module: entry points, binding
// decorations and the count of an instruction.
#include <cstdint>
#include <string>
#include <vector>

namespace spirv {

struct Binding {
  uint32_t set = ~0u, binding = ~0u;
};

struct Module {
  uint32_t version = 0;
  std::vector<std::string> entryPoints;
  std::vector<Binding> bindings;  // variables with a binding, by id order
  std::vector<uint32_t> opcodes;  // of every instruction
};

inline Module Read(const uint32_t* words, size_t count) {
  Module m;
  if (count < 5 || words[0] != 0x07230203) return m;
  m.version = words[1];
  std::vector<Binding> byId(words[3]);
  std::vector<bool> hasBinding(words[3]);
  for (size_t at = 5; at < count;) {
    const uint32_t opcode = words[at] & 0xFFFF, length = words[at] >> 16;
    if (length == 0 || at + length > count) break;
    m.opcodes.push_back(opcode);
    if (opcode == 15 && length > 3) {  // OpEntryPoint model id "name"
      m.entryPoints.emplace_back(reinterpret_cast<const char*>(&words[at + 3]));
    }
    if (opcode == 71 && length == 4 && words[at + 1] < byId.size()) {  // OpDecorate id decoration value
      if (words[at + 2] == 33) {
        byId[words[at + 1]].binding = words[at + 3];
        hasBinding[words[at + 1]] = true;
      }
      if (words[at + 2] == 34) byId[words[at + 1]].set = words[at + 3];
    }
    at += length;
  }
  for (size_t id = 0; id < byId.size(); ++id) {
    if (hasBinding[id]) m.bindings.push_back(byId[id]);
  }
  return m;
}

inline size_t CountOf(const Module& m, uint32_t opcode) {
  size_t n = 0;
  for (uint32_t op : m.opcodes) n += op == opcode;
  return n;
}

constexpr uint32_t kOpFDiv = 136;

}  // namespace spirv
