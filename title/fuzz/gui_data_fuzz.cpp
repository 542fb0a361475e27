// Any bytes as a GUI data file: the reader must not crash, and whatever it
// reads must come back unchanged through the writer.
#include <cstdlib>

#include "title/gui_data.h"

namespace {

bool SameTree(const XcrNode& a, const XcrNode& b) {
  if (a.name != b.name || a.value != b.value || a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!SameTree(a.children[i], b.children[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XcrNode tree;
  if (!ReadGuiData(data, size, tree)) return 0;
  std::vector<uint8_t> written;
  if (!WriteGuiData(tree, written)) return 0;
  XcrNode again;
  if (!ReadGuiData(written.data(), written.size(), again) || !SameTree(tree, again)) std::abort();
  return 0;
}
