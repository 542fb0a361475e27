#pragma once
// Four floats at a time for the mixer's inner loops (GCC and clang vector
// extensions; SSE on x86-64), with unaligned loads and stores.
#include <cstring>

namespace audio {

using Float4 = float __attribute__((vector_size(16)));

inline Float4 Load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void Store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof(v)); }
inline Float4 Splat4(float x) { return Float4{x, x, x, x}; }

}  // namespace audio
