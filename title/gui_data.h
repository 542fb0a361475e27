#pragma once
// The game's GUI data file ("KVD DATAFILE2.0"): a tree of named text values
// that describes its menus. Read into an XcrNode tree, edited, and written
// back. Platform-free; the file is outside input and every read is checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct XcrNode {
  std::string name;
  std::string value;
  std::vector<XcrNode> children;
};

// Reads a file's bytes into a tree. False when the headers are wrong, the
// tree is deeper than 32 levels below the root, a child index lies beyond the
// file's node records, or the tree holds more nodes than the file has records
// (overlapping child ranges).
bool ReadGuiData(const uint8_t* data, size_t size, XcrNode& root);

// The bytes of a file holding the tree. False when a node has 4096 or more
// children, or the tree has more than 65,535 nodes or distinct strings.
bool WriteGuiData(const XcrNode& root, std::vector<uint8_t>& out);

// Sets the value of the first child whose name equals name ignoring case,
// else appends a child (name, value).
void XcrSetChild(XcrNode& node, const std::string& name, const std::string& value);
// Appends a child and returns it (valid until node's children change).
XcrNode& XcrAddChild(XcrNode& node, const std::string& name, const std::string& value);
// Appends a "WINDOW" child with the children CLASSNAME = window_class and
// RGN = region, and returns it.
XcrNode& XcrAddWindow(XcrNode& node, const std::string& window_class, const std::string& region);

bool EqualsIgnoringCase(const std::string& a, const std::string& b);

// The strings of a file being written: each distinct string once.
struct XcrStringPool {
  std::unordered_map<std::string, uint16_t> indices;
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> data;

  uint16_t Intern(const std::string& s);
};
