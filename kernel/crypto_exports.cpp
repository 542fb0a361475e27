// The kernel's Xc exports: SHA-1, HMAC-SHA1 and RC4 run on the game's own
// buffers; the public-key and block-cipher ones are fixed answers.
//
// The port carries no key material of the console: there is nothing to
// verify a signature against and no key to decrypt with. The game checks its
// own data (saves, content) through these exports, and a stricter answer here
// (a failed verification, scrambled "decrypted" data) would make it reject
// its own files. So the signature check always passes and the block cipher
// passes the data through unchanged.
//
// A guest pointer that does not lie on guest memory makes an export skip its
// work (with one warning line) rather than fault the host.
#include "host/log.h"
#include "kernel/crypto.h"
#include "kernel/guest_check.h"
#include "kernel/thunk.h"

namespace kernel {
namespace {

bool CheckRange(const char* export_name, const char* what, uint32_t address, uint64_t size) {
  if (size == 0) return true;
  if (size <= 0xFFFFFFFFull && IsGuestRangeValid(address, uint32_t(size))) return true;
  Log(LogWarning, "crypto: %s: %s 0x%08X (%llu bytes) is not guest memory; nothing done", export_name, what, address,
      static_cast<unsigned long long>(size));
  return false;
}

void XcSHAInit(GuestPtr<Sha1Context> context) {
  if (!CheckRange("XcSHAInit", "context", context.address(), sizeof(Sha1Context))) return;
  Sha1Init(context.get());
}
KERNEL_EXPORT(335, XcSHAInit);

void XcSHAUpdate(GuestPtr<Sha1Context> context, GuestPtr<const uint8_t> input, uint32_t length) {
  if (!CheckRange("XcSHAUpdate", "context", context.address(), sizeof(Sha1Context)) ||
      !CheckRange("XcSHAUpdate", "input", input.address(), length))
    return;
  Sha1Update(context.get(), input.get(), length);
}
KERNEL_EXPORT(336, XcSHAUpdate);

void XcSHAFinal(GuestPtr<Sha1Context> context, GuestPtr<uint8_t> digest) {
  if (!CheckRange("XcSHAFinal", "context", context.address(), sizeof(Sha1Context)) ||
      !CheckRange("XcSHAFinal", "digest", digest.address(), Sha1DigestSize))
    return;
  Sha1Final(context.get(), digest.get());
}
KERNEL_EXPORT(337, XcSHAFinal);

// Note the guest's argument order: the key length comes before the key.
void XcRC4Key(GuestPtr<Rc4State> state, uint32_t key_length, GuestPtr<const uint8_t> key) {
  if (!CheckRange("XcRC4Key", "key structure", state.address(), sizeof(Rc4State)) ||
      !CheckRange("XcRC4Key", "key", key.address(), key_length))
    return;
  Rc4Key(state.get(), key.get(), key_length);
}
KERNEL_EXPORT(338, XcRC4Key);

void XcRC4Crypt(GuestPtr<Rc4State> state, uint32_t length, GuestPtr<uint8_t> data) {
  if (!CheckRange("XcRC4Crypt", "key structure", state.address(), sizeof(Rc4State)) ||
      !CheckRange("XcRC4Crypt", "data", data.address(), length))
    return;
  Rc4Crypt(state.get(), data.get(), length);
}
KERNEL_EXPORT(339, XcRC4Crypt);

// An input at guest address 0 is left out of the message.
void XcHMAC(GuestPtr<const uint8_t> key, uint32_t key_length, GuestPtr<const uint8_t> input1, uint32_t length1,
            GuestPtr<const uint8_t> input2, uint32_t length2, GuestPtr<uint8_t> digest) {
  if (!CheckRange("XcHMAC", "key", key.address(), key_length) ||
      (input1 && !CheckRange("XcHMAC", "input 1", input1.address(), length1)) ||
      (input2 && !CheckRange("XcHMAC", "input 2", input2.address(), length2)) ||
      !CheckRange("XcHMAC", "digest", digest.address(), Sha1DigestSize))
    return;
  HmacSha1(key.get(), key_length, input1.get(), length1, input2.get(), length2, digest.get());
}
KERNEL_EXPORT(340, XcHMAC);

// No key material: every signature counts as valid, whatever the arguments
// (null ones included), so that the game accepts its own signed data.
uint32_t XcVerifyPKCS1Signature(uint32_t signature, uint32_t public_key, uint32_t digest) { return 1; }
KERNEL_EXPORT(344, XcVerifyPKCS1Signature);

void XcModExp(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
KERNEL_EXPORT(345, XcModExp);

void XcDESKeyParity(uint32_t key, uint32_t length) {}
KERNEL_EXPORT(346, XcDESKeyParity);

void XcKeyTable(uint32_t cipher, uint32_t key_table, uint32_t key) {}
KERNEL_EXPORT(347, XcKeyTable);

// No key material: the data passes through unchanged (copied when the output
// is elsewhere), which is what the game's data, written the same way, needs.
void XcBlockCryptCBC(uint32_t cipher, uint32_t length, uint32_t output, uint32_t input, uint32_t key_table,
                     uint32_t operation, uint32_t feedback) {
  if (output == input || length == 0) return;
  if (!CheckRange("XcBlockCryptCBC", "input", input, length) ||
      !CheckRange("XcBlockCryptCBC", "output", output, length))
    return;
  __builtin_memmove(GuestBase + output, GuestBase + input, length);
}
KERNEL_EXPORT(349, XcBlockCryptCBC);

}  // namespace
}  // namespace kernel
