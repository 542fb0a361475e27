#pragma once
// A tree as the test-side writer's description reads it ("NAME = value", two
// spaces of indent a level), so tests compare trees as text.
#include <string>

#include "title/gui_data.h"

inline void DescribeInto(const XcrNode& node, int depth, std::string& out) {
  out += std::string(2 * depth, ' ') + node.name;
  if (!node.value.empty()) out += " = " + node.value;
  out += '\n';
  for (const XcrNode& child : node.children) DescribeInto(child, depth + 1, out);
}

inline std::string Describe(const XcrNode& node) {
  std::string out;
  DescribeInto(node, 0, out);
  return out;
}
