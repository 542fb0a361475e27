// The Xc exports as the game calls them: arguments on a guest stack, buffers
// in guest memory, through the thunks of the export table. Results are the
// published test vectors (FIPS 180, RFC 2202, the RC4 vectors).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/crypto.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "runtime/x86.h"

namespace {

constexpr uint32_t kArena = 0x00200000;  // guest scratch: stack at the top, data below
constexpr uint32_t kArenaSize = 0x10000;
// Comes to 0x0020FFF0. Call pushes downwards from here, so the arguments end 16 bytes below the
// end of the committed range.
constexpr uint32_t kStackTop = kArena + kArenaSize - 16;
constexpr uint32_t kReturnAddress = 0x00012345;

// Guest addresses of the buffers a test uses.
constexpr uint32_t kContext = kArena + 0x100;
// The gaps limit what a test can place: the context has 0x300 bytes before the key begins, the key
// and the inputs have 0x400 each. A longer string would run into the next buffer.
constexpr uint32_t kKey = kArena + 0x400;
constexpr uint32_t kInput1 = kArena + 0x800;
constexpr uint32_t kInput2 = kArena + 0xC00;
constexpr uint32_t kDigest = kArena + 0x1000;
constexpr uint32_t kData = kArena + 0x1400;
constexpr uint32_t kUnmapped = 0x3F000000;  // never committed in this test

// The tests share one committed arena that outlives each of them, so SetUp renews its contents
// instead of allocating again. A test places bytes with Put, runs an export through Call, and
// reads the outcome back with Hex or Bytes, which look straight at the host memory behind
// GuestBase.
class CryptoExports : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The guest space has to be reserved before a
  // range at a fixed guest address can be committed in it.
  static void SetUpTestSuite() {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    uint32_t base = kArena, size = kArenaSize;
    ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  }
  // Covers the arena below 0x0020F000 and leaves out the top 0x1000 bytes, where the stack lies.
  // The non-zero pattern exposes bytes an export should have cleared, and bytes written past the
  // end of an output.
  void SetUp() override { std::memset(kernel::GuestBase + kArena, 0xCC, kArenaSize - 0x1000); }

  // Calls the export with the arguments on the guest stack under a return
  // address and checks what it popped; returns eax.
  uint32_t Call(uint32_t ordinal, uint32_t pop, std::vector<uint32_t> args) {
    X86Context ctx{};
    ctx.esp = kStackTop;
    // A marker, so that an export which leaves eax alone can't pass for one that returned 0 or 1.
    ctx.eax = 0xDEADBEEF;
    // Pushes the last argument first, which leaves args[0] right above the return address.
    // Comparing before the decrement keeps the unsigned index from wrapping into the loop body,
    // also for an empty list.
    for (size_t i = args.size(); i-- > 0;) {
      ctx.esp -= 4;
      kernel::WriteGuest32(ctx.esp, args[i]);
    }
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, kReturnAddress);
    // Taken with the return address already on the stack, so the difference after the call
    // includes it: three arguments give 4 + 3 * 4 = 16.
    const uint32_t entry = ctx.esp;
    const X86Function thunk = kernel::ExportThunk(ordinal);
    EXPECT_NE(thunk, nullptr) << ordinal;
    // The check above records a failure but carries on, so a null thunk has to be stopped here. A
    // fatal gtest assertion can't be used in a function that returns a value.
    if (!thunk) return ~0u;
    thunk(ctx, kernel::GuestBase);
    EXPECT_EQ(ctx.esp - entry, pop) << x86_kernel_export_name(ordinal);
    return ctx.eax;
  }

  // Writes no terminator, so behind a shorter string the tail of an earlier one stays in place.
  // The exports depend on the length passed to them.
  static void Put(uint32_t address, const std::string& bytes) {
    std::memcpy(kernel::GuestBase + address, bytes.data(), bytes.size());
  }
  static std::string Hex(uint32_t address, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
      const uint8_t byte = kernel::GuestBase[address + i];
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
    return out;
  }
  static std::string Bytes(uint32_t address, size_t size) {
    return std::string(reinterpret_cast<const char*>(kernel::GuestBase + address), size);
  }
};

TEST_F(CryptoExports, RegisteredUnderTheConsoleOrdinals) {
  const struct {
    uint32_t ordinal;
    const char* name;
  } registered[] = {{335, "XcSHAInit"},      {336, "XcSHAUpdate"},    {337, "XcSHAFinal"},
                    {338, "XcRC4Key"},       {339, "XcRC4Crypt"},     {340, "XcHMAC"},
                    {344, "XcVerifyPKCS1Signature"}, {345, "XcModExp"}, {346, "XcDESKeyParity"},
                    {347, "XcKeyTable"},     {349, "XcBlockCryptCBC"}};
  for (const auto& entry : registered) {
    EXPECT_NE(kernel::ExportThunk(entry.ordinal), nullptr) << entry.name;
    EXPECT_STREQ(x86_kernel_export_name(entry.ordinal), entry.name);
  }
  // Public-key encryption, the plain block cipher and the crypto service have
  // no implementation.
  for (uint32_t ordinal : {341u, 342u, 343u, 348u, 350u, 351u})
    EXPECT_EQ(kernel::ExportThunk(ordinal), nullptr) << ordinal;
}

TEST_F(CryptoExports, ShaInTheGamesContextBuffer) {
  struct Case {
    const char* name;
    // An empty list makes no update call at all, which gives the digest of the empty message.
    std::vector<std::string> pieces;
    const char* digest;
  } cases[] = {
      {"empty", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc in two updates", {"a", "bc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two blocks", {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context isn't cleared between the cases, so from the second one on this has to reset a
    // record that was already used.
    EXPECT_EQ(Call(335, 8, {kContext}), 0u);
    // The record is the console's layout: chaining values first, the length at 24.
    EXPECT_EQ(kernel::ReadGuest32(kContext), 0x67452301u);
    // 76 bytes are 152 hex digits. Together with the 20 bytes of chaining values they make up the
    // 96-byte record.
    EXPECT_EQ(Hex(kContext + 20, 76), std::string(152, '0'));
    uint64_t total = 0;
    for (const std::string& piece : c.pieces) {
      // Each piece replaces the one before at the same address, so an update must have taken in
      // its input by the time it returns.
      Put(kInput1, piece);
      EXPECT_EQ(Call(336, 16, {kContext, kInput1, uint32_t(piece.size())}), 0u);
      total += piece.size();
    }
    uint64_t length;
    // Read before the final call, because the padding goes through the update too and raises the
    // length.
    std::memcpy(&length, kernel::GuestBase + kContext + 24, 8);
    EXPECT_EQ(length, total);
    EXPECT_EQ(Call(337, 12, {kContext, kDigest}), 0u);
    EXPECT_EQ(Hex(kDigest, 20), c.digest);
  }
}

TEST_F(CryptoExports, HmacOverOneOrTwoInputs) {
  const std::string key1(20, '\x0b');
  struct Case {
    const char* name;
    std::string key, input1, input2;
    bool input1_null, input2_null;
    const char* digest;
  } cases[] = {
      {"RFC 2202 case 1, split over both inputs", key1, "Hi ", "There", false, false,
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"RFC 2202 case 2, second input at address 0", "Jefe", "what do ya want for nothing?", "", false, true,
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"first input at address 0", "Jefe", "", "what do ya want for nothing?", true, false,
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"RFC 2202 case 6, an 80-byte key is hashed first", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First", "", false, true,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kKey, c.key);
    Put(kInput1, c.input1);
    Put(kInput2, c.input2);
    // Seven arguments and the return address make 32 bytes. A null input also has size 0 here; a
    // null with a size is tried in crypto_test.cpp.
    EXPECT_EQ(Call(340, 32,
                   {kKey, uint32_t(c.key.size()), c.input1_null ? 0 : kInput1, uint32_t(c.input1.size()),
                    c.input2_null ? 0 : kInput2, uint32_t(c.input2.size()), kDigest}),
              0u);
    EXPECT_EQ(Hex(kDigest, 20), c.digest);
  }
}

TEST_F(CryptoExports, Rc4KeyThenCryptInPlace) {
  struct Case {
    std::string key, plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Put(kKey, c.key);
    Put(kData, c.plain);
    // The guest passes the key length before the key.
    EXPECT_EQ(Call(338, 16, {kContext, uint32_t(c.key.size()), kKey}), 0u);
    // Split in two calls: the stream continues from the stored indices.
    const uint32_t first = uint32_t(c.plain.size() / 2);
    // "Plaintext" is split into 4 and 5 bytes.
    EXPECT_EQ(Call(339, 16, {kContext, first, kData}), 0u);
    EXPECT_EQ(Call(339, 16, {kContext, uint32_t(c.plain.size()) - first, kData + first}), 0u);
    EXPECT_EQ(Hex(kData, c.plain.size()), c.cipher);
    // A fresh schedule with the same key restores the text.
    Call(338, 16, {kContext, uint32_t(c.key.size()), kKey});
    // Decrypts in one call what was encrypted in two, so the text comes back only if the split has
    // no effect on the stream.
    Call(339, 16, {kContext, uint32_t(c.plain.size()), kData});
    EXPECT_EQ(Bytes(kData, c.plain.size()), c.plain);
  }
}

// No key material in the port: the key-less exports answer with fixed results.
TEST_F(CryptoExports, KeylessExportsGiveFixedAnswers) {
  Put(kInput1, "sixteen byte blk");
  Put(kData, std::string(16, 'z'));
  struct Case {
    const char* name;
    uint32_t ordinal, pop;
    std::vector<uint32_t> args;
    uint32_t eax;
  } cases[] = {
      {"signature check passes", 344, 16, {kInput1, kKey, kDigest}, 1},
      {"signature check passes on null arguments", 344, 16, {0, 0, 0}, 1},
      {"modular exponentiation", 345, 24, {kData, kInput1, kKey, kDigest, 4}, 0},
      {"DES key parity", 346, 12, {kData, 8}, 0},
      {"key table", 347, 16, {0, kData, kKey}, 0},
      {"CBC in place", 349, 32, {0, 16, kInput1, kInput1, kKey, 1, kDigest}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Because of the marker Call puts in eax, both the 1 and the 0 must be set by the export
    // itself.
    EXPECT_EQ(Call(c.ordinal, c.pop, c.args), c.eax);
  }
  // Nothing above wrote to the buffers it was given.
  EXPECT_EQ(Bytes(kInput1, 16), "sixteen byte blk");
  EXPECT_EQ(Bytes(kData, 16), std::string(16, 'z'));
}

TEST_F(CryptoExports, CbcPassesDataThroughUnchanged) {
  Put(kInput1, "0123456789abcdefXYZ");
  EXPECT_EQ(Call(349, 32, {0, 16, kData, kInput1, kKey, 0, kDigest}), 0u);
  // The input has 19 characters but the length given is 16, so "XYZ" stays out and the 17th byte
  // is still SetUp's fill.
  EXPECT_EQ(Bytes(kData, 17), "0123456789abcdef\xCC");
  // Overlapping ranges copy as if through a buffer.
  EXPECT_EQ(Call(349, 32, {0, 16, kInput1 + 3, kInput1, kKey, 0, kDigest}), 0u);
  // The 16 bytes land three places further on, behind the untouched "012". A simple forward byte
  // copy would read back its own output and repeat "012".
  EXPECT_EQ(Bytes(kInput1, 19), "0120123456789abcdef");
}

TEST_F(CryptoExports, PointersOffGuestMemoryDoNothing) {
  Call(335, 8, {kContext});
  // Taken after the init, so the record holds known chaining values that a stray update or final
  // would change.
  const std::string before = Bytes(kContext, 96);
  struct Case {
    const char* name;
    uint32_t ordinal, pop;
    std::vector<uint32_t> args;
  } cases[] = {
      {"SHA input", 336, 16, {kContext, kUnmapped, 64}},
      {"SHA context", 336, 16, {kUnmapped, kInput1, 64}},
      {"SHA digest", 337, 12, {kContext, kUnmapped}},
      {"RC4 data", 339, 16, {kContext, 32, kUnmapped}},
      {"HMAC input", 340, 32, {kKey, 4, kUnmapped, 8, 0, 0, kDigest}},
      {"CBC output", 349, 32, {0, 16, kUnmapped, kInput1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pop count is checked here as well: a rejected pointer must not leave the guest's stack
    // unbalanced.
    EXPECT_EQ(Call(c.ordinal, c.pop, c.args), 0u);
    // The RC4 case passes this same record as its cipher state, so it also shows that no stream
    // position was used up.
    EXPECT_EQ(Bytes(kContext, 96), before);
  }
}

}  // namespace
