#pragma once
// Four floats at a time for the mixer's inner loops (GCC and clang vector
// extensions; SSE on x86-64), with unaligned loads and stores; and the same
// loops eight floats at a time where the CPU has AVX.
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

// Loops written once for either width take the vector type V (Float4 or
// Float8) and move it only through these, by reference: an AVX-wide value
// never crosses a call, and a loop inlined into a function compiled for AVX
// (WIDE_LOOP) runs in AVX registers. The same operations in the same order
// at either width: the sums are the same to the bit.
using Float8 = float __attribute__((vector_size(32)));
template <typename V>
constexpr unsigned kLanes = sizeof(V) / sizeof(float);
template <typename V>
[[gnu::always_inline]] inline void LoadV(V& v, const float* p) {
  std::memcpy(&v, p, sizeof(V));
}
template <typename V>
[[gnu::always_inline]] inline void StoreV(float* p, const V& v) {
  std::memcpy(p, &v, sizeof(V));
}
template <typename V>
[[gnu::always_inline]] inline void SplatV(V& v, float x) {
  v = V{} + x;
}

// True while the mixer's loops run eight floats at a time: from the start
// where the CPU and the system keep AVX registers. Tests turn it off to run
// the four-float loops on the same CPU. (GCC does not align the Windows
// stack for spilled AVX values, so the Windows build assembles every
// aligned vector move as an unaligned one.)
bool CpuHasAvx();
extern bool WideLoops;

}  // namespace audio

#if defined(__x86_64__)
#define AUDIO_WIDE_LOOPS 1
// A function that runs a loop eight floats at a time.
#define WIDE_LOOP __attribute__((target("avx")))
#else
#define AUDIO_WIDE_LOOPS 0
#define WIDE_LOOP
#endif
