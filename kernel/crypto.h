// SHA-1, HMAC-SHA1 and RC4 over host memory.
//
// The state records are the guest's own layouts: the Xc kernel exports run
// these functions directly on buffers the game hands them, so the records are
// byte-packed (a guest buffer need not be aligned) and the functions take
// plain pointers to them. Host code (the release check, build stamps) uses the
// same functions on records of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kernel {

#pragma pack(push, 1)
struct Sha1Context {
  uint32_t h[5];          // chaining values, host byte order
  uint8_t reserved[4];    // zero after init
  uint64_t length;        // message bytes so far
  uint8_t block[64];      // the partly filled block
};

struct Rc4State {
  uint8_t s[256];
  uint8_t i;
  uint8_t j;
};
#pragma pack(pop)

static_assert(sizeof(Sha1Context) == 96 && offsetof(Sha1Context, length) == 24 &&
              offsetof(Sha1Context, block) == 32);
static_assert(sizeof(Rc4State) == 258 && offsetof(Rc4State, i) == 256);

inline constexpr size_t Sha1DigestSize = 20;

void Sha1Init(Sha1Context* context);
void Sha1Update(Sha1Context* context, const void* data, uint64_t length);
// Pads through Sha1Update, so the context keeps its padded state afterwards.
void Sha1Final(Sha1Context* context, uint8_t digest[Sha1DigestSize]);
// SHA-1 of a byte range as 40 lower-case hexadecimal characters.
std::string Sha1Hex(const void* data, uint64_t size);

// HMAC-SHA1 of data1 followed by data2; a null data pointer leaves that part
// out.
void HmacSha1(const void* key, uint32_t keyLength, const void* data1, uint64_t length1,
              const void* data2, uint64_t length2, uint8_t digest[Sha1DigestSize]);

// Key schedule. An empty key schedules as the one-byte key 0x00 (there is no
// key byte to take; the console never asks for it).
void Rc4Key(Rc4State* state, const void* key, uint32_t keyLength);
// XORs the keystream into data in place; split calls continue the stream.
void Rc4Crypt(Rc4State* state, void* data, uint64_t length);

}  // namespace kernel
