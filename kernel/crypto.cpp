#include "kernel/crypto.h"

#include <cstring>

namespace kernel {

namespace {

inline uint32_t Rotl(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBe32(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

// The FIPS 180 compression function on one 64-byte block, with the message
// schedule kept as a rolling window of 16 words.
void Compress(uint32_t h[5], const uint8_t* block) {
  uint32_t w[16];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe32(block + 4 * t);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  auto word = [&w](int t) -> uint32_t {
    if (t < 16) return w[t];
    const uint32_t value = Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    w[t & 15] = value;
    return value;
  };
#define VARNIX_SHA1_ROUND(f, k)                                  \
  {                                                              \
    const uint32_t temp = Rotl(a, 5) + (f) + e + (k) + word(t); \
    e = d;                                                       \
    d = c;                                                       \
    c = Rotl(b, 30);                                             \
    b = a;                                                       \
    a = temp;                                                    \
  }
  for (int t = 0; t < 20; ++t) VARNIX_SHA1_ROUND(d ^ (b & (c ^ d)), 0x5A827999)
  for (int t = 20; t < 40; ++t) VARNIX_SHA1_ROUND(b ^ c ^ d, 0x6ED9EBA1)
  for (int t = 40; t < 60; ++t) VARNIX_SHA1_ROUND((b & c) | (d & (b | c)), 0x8F1BBCDC)
  for (int t = 60; t < 80; ++t) VARNIX_SHA1_ROUND(b ^ c ^ d, 0xCA62C1D6)
#undef VARNIX_SHA1_ROUND
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void Sha1Init(Sha1Context* context) {
  static const uint32_t initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::memcpy(context->h, initial, sizeof(initial));
  std::memset(context->reserved, 0, sizeof(Sha1Context) - offsetof(Sha1Context, reserved));
}

// The record may sit unaligned in guest memory, so the chaining values and the
// length are worked on in locals and stored back once.
void Sha1Update(Sha1Context* context, const void* data, uint64_t length) {
  if (length == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint32_t h[5];
  uint64_t total;
  std::memcpy(h, context->h, sizeof(h));
  std::memcpy(&total, &context->length, sizeof(total));

  size_t used = size_t(total % 64);
  total += length;
  if (used != 0) {
    const uint64_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(context->block + used, in, size_t(take));
    in += take;
    length -= take;
    used += size_t(take);
    if (used == 64) {
      Compress(h, context->block);
      used = 0;
    }
  }
  for (; length >= 64; in += 64, length -= 64) Compress(h, in);
  if (length != 0) std::memcpy(context->block + used, in, size_t(length));

  std::memcpy(context->h, h, sizeof(h));
  std::memcpy(&context->length, &total, sizeof(total));
}

void Sha1Final(Sha1Context* context, uint8_t digest[Sha1DigestSize]) {
  uint64_t total;
  std::memcpy(&total, &context->length, sizeof(total));
  const uint64_t bits = total * 8;
  uint8_t padding[64 + 8] = {0x80};
  const size_t used = size_t(total % 64);
  const size_t zeros = used < 56 ? 55 - used : 119 - used;
  for (int i = 0; i < 8; ++i) padding[1 + zeros + i] = uint8_t(bits >> (56 - 8 * i));
  Sha1Update(context, padding, 1 + zeros + 8);

  uint32_t h[5];
  std::memcpy(h, context->h, sizeof(h));
  for (int i = 0; i < 5; ++i) StoreBe32(digest + 4 * i, h[i]);
}

void HmacSha1(const void* key, uint32_t keyLength, const void* data1, uint64_t length1,
              const void* data2, uint64_t length2, uint8_t digest[Sha1DigestSize]) {
  uint8_t k[64] = {};
  Sha1Context context;
  if (keyLength > 64) {
    Sha1Init(&context);
    Sha1Update(&context, key, keyLength);
    Sha1Final(&context, k);
  } else if (keyLength != 0) {
    std::memcpy(k, key, keyLength);
  }

  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  uint8_t inner[Sha1DigestSize];
  Sha1Init(&context);
  Sha1Update(&context, pad, 64);
  if (data1) Sha1Update(&context, data1, length1);
  if (data2) Sha1Update(&context, data2, length2);
  Sha1Final(&context, inner);

  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5C;
  Sha1Init(&context);
  Sha1Update(&context, pad, 64);
  Sha1Update(&context, inner, sizeof(inner));
  Sha1Final(&context, digest);
}

void Rc4Key(Rc4State* state, const void* key, uint32_t keyLength) {
  static const uint8_t zeroKey = 0;
  const uint8_t* k = keyLength ? static_cast<const uint8_t*>(key) : &zeroKey;
  if (keyLength == 0) keyLength = 1;
  for (int n = 0; n < 256; ++n) state->s[n] = uint8_t(n);
  uint8_t j = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    j = uint8_t(j + state->s[i] + k[i % keyLength]);
    const uint8_t t = state->s[i];
    state->s[i] = state->s[j];
    state->s[j] = t;
  }
  state->i = 0;
  state->j = 0;
}

void Rc4Crypt(Rc4State* state, void* data, uint64_t length) {
  uint8_t* p = static_cast<uint8_t*>(data);
  uint8_t* s = state->s;
  uint8_t i = state->i, j = state->j;
  for (uint64_t n = 0; n < length; ++n) {
    i = uint8_t(i + 1);
    j = uint8_t(j + s[i]);
    const uint8_t t = s[i];
    s[i] = s[j];
    s[j] = t;
    p[n] ^= s[uint8_t(s[i] + s[j])];
  }
  state->i = i;
  state->j = j;
}

std::string Sha1Hex(const void* data, uint64_t size) {
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, data, size);
  uint8_t digest[Sha1DigestSize];
  Sha1Final(&context, digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * Sha1DigestSize);
  for (uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

}  // namespace kernel
