// Any source text through the matrix-swizzle rewrite: no crash, and a text
// without a matrix swizzle comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/dxcompiler/matrix_swizzle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  const std::string out = dxcompiler::ExpandMatrixSwizzles(source);
  if (source.find("._") == std::string::npos && out != source) std::abort();
  return 0;
}
