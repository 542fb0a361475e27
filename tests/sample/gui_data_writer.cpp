/*
 * Builds the file in passes: the text becomes a tree of lines, the tree gets record numbers, and
 * names and values go into a string pool while the records are filled. Four 48-byte headers come
 * first, then strings, string offsets and records, so the positions can be worked out once the
 * pool is complete. A description without a root, or with two, throws std::invalid_argument.
 */
#include "tests/sample/gui_data_writer.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// children holds indices into the vector of lines, which stay good while that vector grows.
struct Line {
  std::string name, value;
  std::vector<size_t> children;
};

// Little-endian, low byte first. It doesn't grow out, so the caller makes room beforehand.
void Put(std::vector<uint8_t>& out, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> MakeGuiDataFile(const std::string& description) {
  std::vector<Line> lines;
  std::vector<std::pair<size_t, size_t>> open;  // (indent, line index) of the current ancestors
  std::istringstream in(description);
  std::string text;
  while (std::getline(in, text)) {
    const size_t indent = text.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    Line line;
    // The first separator splits the line: "A = b = c" has the value "b = c".
    const size_t eq = text.find(" = ", indent);
    line.name = text.substr(indent, eq == std::string::npos ? std::string::npos : eq - indent);
    if (eq != std::string::npos) line.value = text.substr(eq + 3);
    while (!open.empty() && open.back().first >= indent) open.pop_back();
    if (open.empty() && !lines.empty()) throw std::invalid_argument("a second root: " + text);
    if (!open.empty()) lines[open.back().second].children.push_back(lines.size());
    open.emplace_back(indent, lines.size());
    lines.push_back(line);
  }
  if (lines.empty()) throw std::invalid_argument("no root");

  // Records depth-first: a node's children get their block when it is visited.
  std::vector<uint32_t> record_of(lines.size());
  std::vector<uint32_t> first_child(lines.size());
  uint32_t next = 1;
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    const size_t n = stack.back();
    stack.pop_back();
    // A block of children is numbered in one go, since a record stores just its first child and
    // the count. For a root with A and B, and C under A: A is 1, B is 2, C is 3.
    first_child[n] = next;
    for (size_t c : lines[n].children) record_of[c] = next++;
    for (auto c = lines[n].children.rbegin(); c != lines[n].children.rend(); ++c) stack.push_back(*c);
  }

  std::vector<uint8_t> strings;
  std::vector<uint32_t> offsets;
  // Returns the string's index in offsets. Padding keeps each start even: "ROOT" takes 2 + 4 + 1 =
  // 7 bytes and is padded to 8.
  auto add_string = [&](const std::string& s) {
    offsets.push_back(uint32_t(strings.size()));
    strings.push_back(0x64);
    strings.push_back(s.empty() ? 0x80 : 0);
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    if (strings.size() % 2) strings.push_back(0);
    return uint16_t(offsets.size() - 1);
  };
  std::vector<uint8_t> records(8 * lines.size());
  for (size_t n = 0; n < lines.size(); ++n) {
    const size_t at = 8 * record_of[n];
    // The count sits above four zero bits, so 3 children give 48; 16 bits hold at most 4095
    // children.
    Put(records, at, uint32_t(lines[n].children.size() * 16), 2);
    Put(records, at + 2, add_string(lines[n].name), 2);
    Put(records, at + 4, add_string(lines[n].value), 2);
    // 0 can mark a leaf because record 0 is the root, which is nobody's child.
    Put(records, at + 6, lines[n].children.empty() ? 0 : first_child[n], 2);
  }

  std::vector<uint8_t> out(192);
  const uint32_t offsets_at = 192 + uint32_t(strings.size());
  const uint32_t records_at = offsets_at + 4 * uint32_t(offsets.size());
  const struct {
    const char* name;
    uint32_t next, at, size, count, last;
  } headers[] = {
      {"KVD DATAFILE2.0", 48, 192, 0, 0, 0},
      {"XCR_STRDATA", 96, 192, uint32_t(strings.size()), uint32_t(strings.size()), 256},
      {"XCR_STROFFSETS", 144, offsets_at, 4 * uint32_t(offsets.size()), uint32_t(offsets.size()), 256},
      {"XCR_REGISTRYNODES", 0, records_at, uint32_t(records.size()), uint32_t(lines.size()), 256},
  };
  for (int i = 0; i < 4; ++i) {
    std::memcpy(out.data() + 48 * i, headers[i].name, std::strlen(headers[i].name));
    Put(out, 48 * i + 24, headers[i].next, 4);
    Put(out, 48 * i + 32, headers[i].at, 4);
    Put(out, 48 * i + 36, headers[i].size, 4);
    Put(out, 48 * i + 40, headers[i].count, 4);
    Put(out, 48 * i + 44, headers[i].last, 4);
  }
  out.insert(out.end(), strings.begin(), strings.end());
  for (uint32_t o : offsets) {
    out.resize(out.size() + 4);
    Put(out, out.size() - 4, o, 4);
  }
  out.insert(out.end(), records.begin(), records.end());
  return out;
}
