/*
 * Turns the bytes of a GUI data file into an XcrNode tree and a tree back into bytes. Reading
 * checks section names and table bounds, then follows child ranges from record 0, while XcrReader
 * answers bad offsets with zeros or empty strings. Writing walks the tree breadth-first, pools
 * names and values in an XcrStringPool, and lays out headers, strings, string offsets and node
 * records in that order. Both directions use the same field positions, so a change to one needs
 * the other changed too.
 */
#include "title/gui_data.h"

#include <cstring>
#include <deque>

namespace {

constexpr size_t HeaderSize = 192;
constexpr size_t SectionHeaderSize = 48;
constexpr int MaxDepth = 32;
constexpr const char Magic[] = "KVD DATAFILE2.0";

// Bounds-checked view of the file: a field beyond the end reads as 0.
struct XcrReader {
  const uint8_t* data;
  size_t size;
  uint32_t string_data;
  uint32_t string_offsets;
  uint32_t string_count;
  uint32_t nodes;
  uint32_t node_count;
  uint32_t nodes_read = 0;

  uint32_t U16(uint64_t at) const { return at + 2 <= size ? uint32_t(data[at] | data[at + 1] << 8) : 0; }
  uint32_t U32(uint64_t at) const {
    if (at + 4 > size) return 0;
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
           uint32_t(data[at + 3]) << 24;
  }
  bool Bytes(uint64_t at, const char* text, size_t n) const {
    return at + n <= size && std::memcmp(data + at, text, n) == 0;
  }
  // The + 2 skips the two bytes Intern puts before each text. A bad index or start gives an empty
  // string, and a text without a closing zero ends with the file.
  std::string String(uint32_t index) const {
    if (index >= string_count) return {};
    const uint64_t start = uint64_t(string_data) + U32(uint64_t(string_offsets) + 4ull * index) + 2;
    if (start >= size) return {};
    const uint8_t* begin = data + start;
    const void* nul = std::memchr(begin, 0, size - start);
    const size_t length = nul ? size_t(static_cast<const uint8_t*>(nul) - begin) : size - start;
    return std::string(reinterpret_cast<const char*>(begin), length);
  }
};

bool XcrReadNode(XcrReader& reader, uint32_t index, int depth, XcrNode& node) {
  // Every record counts once per use, so overlapping child ranges cannot make
  // the tree larger than the file says it is.
  if (depth > MaxDepth || index >= reader.node_count || ++reader.nodes_read > reader.node_count) return false;
  const uint64_t at = uint64_t(reader.nodes) + 8ull * index;
  // The upper 12 bits hold the child count: 0x0030 means three children, in records first to first
  // + 2.
  const uint32_t count = reader.U16(at) >> 4;
  node.name = reader.String(reader.U16(at + 2));
  node.value = reader.String(reader.U16(at + 4));
  const uint32_t first = reader.U16(at + 6);
  node.children.clear();
  // The spare room lets four children be appended later without moving those already there.
  node.children.reserve(count + 4);
  for (uint32_t i = 0; i < count; ++i) {
    node.children.emplace_back();
    if (!XcrReadNode(reader, first + i, depth + 1, node.children.back())) return false;
  }
  return true;
}

void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
void PutU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// The name is copied without its zero and bytes 28 to 31 are not written, so the header must be
// zeroed beforehand. A name has 24 bytes before next.
void PutSectionHeader(uint8_t* at, const char* name, uint32_t next, uint32_t offset, uint32_t size,
                      uint32_t count, uint32_t last) {
  std::memcpy(at, name, std::strlen(name));
  PutU32(at + 24, next);
  PutU32(at + 32, offset);
  PutU32(at + 36, size);
  PutU32(at + 40, count);
  PutU32(at + 44, last);
}

}  // namespace

// Only ASCII letters are folded, whatever the locale; bytes from 0x80 up must match exactly.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool ReadGuiData(const uint8_t* data, size_t size, XcrNode& root) {
  if (size < HeaderSize) return false;
  XcrReader reader{data, size};
  if (!reader.Bytes(0, Magic, 15) || !reader.Bytes(48, "XCR_STRDATA", 11) ||
      !reader.Bytes(144, "XCR_REGISTRYNODES", 17))
    return false;
  // A section header keeps its offset at 32 and its count at 40: 80 is 48 + 32, 136 is 96 + 40.
  reader.string_data = reader.U32(80);
  reader.string_offsets = reader.U32(128);
  reader.string_count = reader.U32(136);
  reader.nodes = reader.U32(176);
  reader.node_count = reader.U32(184);
  // Summed in 64 bits, so large 32-bit fields cannot wrap past the check. string_data is left to
  // String, which tests each start.
  if (uint64_t(reader.string_offsets) + 4ull * reader.string_count > size) return false;
  if (reader.node_count == 0 || uint64_t(reader.nodes) + 8ull * reader.node_count > size) return false;
  XcrNode tree;
  if (!XcrReadNode(reader, 0, 0, tree)) return false;
  // Reached only on success, so a failed read leaves the caller's tree as it was.
  root = std::move(tree);
  return true;
}

uint16_t XcrStringPool::Intern(const std::string& s) {
  // More than 65,535 strings fail the write; the index wraps meanwhile.
  const auto [at, added] = indices.try_emplace(s, uint16_t(offsets.size()));
  if (!added) return at->second;
  offsets.push_back(uint32_t(data.size()));
  data.push_back(0x64);
  data.push_back(s.empty() ? 0x80 : 0x00);
  data.insert(data.end(), s.begin(), s.end());
  data.push_back(0);
  // Padding keeps entries at even offsets: an empty string takes 2 + 0 + 1 + 1 = 4 bytes, "RGN"
  // takes 2 + 3 + 1 = 6.
  if (data.size() % 2) data.push_back(0);
  return at->second;
}

bool WriteGuiData(const XcrNode& root, std::vector<uint8_t>& out) {
  XcrStringPool pool;
  pool.Intern("");
  std::vector<uint8_t> records;
  std::deque<const XcrNode*> pending{&root};
  size_t emitted = 0;  // nodes taken from the front of the breadth-first list
  while (!pending.empty()) {
    const XcrNode& node = *pending.front();
    pending.pop_front();
    // The count is stored times 16 in 16 bits: 4095 gives 65,520, while 4096 would wrap to 0.
    if (node.children.size() >= 4096) return false;
    const uint16_t name = pool.Intern(node.name);
    const uint16_t value = pool.Intern(node.value);
    // A record names only its first child, so siblings must be queued together and this taken
    // before they are. A root with two children gets 0 + 1 + 0 = 1; its first child then gets 1 +
    // 1 + 1 = 3.
    const size_t first = emitted + 1 + pending.size();  // the list's length now
    for (const XcrNode& child : node.children) pending.push_back(&child);
    ++emitted;
    if (first + node.children.size() > 65536 || pool.offsets.size() > 65535) return false;
    PutU16(records, uint32_t(node.children.size()) * 16);
    PutU16(records, name);
    PutU16(records, value);
    PutU16(records, uint32_t(first));
  }
  if (emitted > 65535 || pool.offsets.size() > 65535) return false;

  const uint32_t string_data = HeaderSize;
  const uint32_t string_size = uint32_t(pool.data.size());
  const uint32_t offsets_at = string_data + string_size;
  const uint32_t offsets_size = uint32_t(4 * pool.offsets.size());
  const uint32_t nodes_at = offsets_at + offsets_size;
  // A lone root without name or value gives 4 string bytes at 192, one offset at 196 and one
  // record at 200, 208 bytes in all.
  out.assign(HeaderSize, 0);
  PutSectionHeader(out.data(), Magic, 48, HeaderSize, 0, 0, 0);
  PutSectionHeader(out.data() + 48, "XCR_STRDATA", 96, string_data, string_size, string_size, 256);
  PutSectionHeader(out.data() + 96, "XCR_STROFFSETS", 144, offsets_at, offsets_size,
                   uint32_t(pool.offsets.size()), 256);
  PutSectionHeader(out.data() + 144, "XCR_REGISTRYNODES", 0, nodes_at, uint32_t(records.size()),
                   uint32_t(emitted), 256);
  static_assert(SectionHeaderSize * 4 == HeaderSize);
  out.insert(out.end(), pool.data.begin(), pool.data.end());
  for (uint32_t offset : pool.offsets) {
    out.resize(out.size() + 4);
    PutU32(out.data() + out.size() - 4, offset);
  }
  out.insert(out.end(), records.begin(), records.end());
  return true;
}

// A child that is found keeps its own spelling of the name and its children.
void XcrSetChild(XcrNode& node, const std::string& name, const std::string& value) {
  for (XcrNode& child : node.children) {
    if (EqualsIgnoringCase(child.name, name)) {
      child.value = value;
      return;
    }
  }
  XcrAddChild(node, name, value);
}

XcrNode& XcrAddChild(XcrNode& node, const std::string& name, const std::string& value) {
  // The new node is built before the vector grows, so name and value may refer to strings inside
  // node's children.
  node.children.push_back(XcrNode{name, value, {}});
  return node.children.back();
}

XcrNode& XcrAddWindow(XcrNode& node, const std::string& window_class, const std::string& region) {
  // Adding to window's own children does not move window, so the reference holds for both calls
  // below.
  XcrNode& window = XcrAddChild(node, "WINDOW", "");
  XcrAddChild(window, "CLASSNAME", window_class);
  XcrAddChild(window, "RGN", region);
  return window;
}
