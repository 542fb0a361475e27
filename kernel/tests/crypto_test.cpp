/*
 * Checks SHA-1, HMAC-SHA1 and RC4 directly on host buffers, without guest memory or thunks. Small
 * helpers turn byte vectors into digests, hex text or cipher output, and the tests compare these
 * with fixed vectors, with the same work done in pieces, and with what sha1sum and openssl
 * produce. Random inputs come from fixed seeds, so a failure can be repeated. The tool comparisons
 * write their input to a scratch file first and are skipped when no tool runs.
 */
#include "kernel/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/tests/temp_folder.h"

#ifdef _WIN32
// The Microsoft C runtime provides these two under names with a leading underscore.
#define popen _popen
#define pclose _pclose
#endif

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

// Takes two digits at a time; an odd digit at the end is dropped.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// Each byte is the low 8 bits of one draw.
Bytes Random(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = uint8_t(generator());
  return bytes;
}

std::string Sha1Hex(const Bytes& data) {
  kernel::Sha1Context context;
  kernel::Sha1Init(&context);
  kernel::Sha1Update(&context, data.data(), data.size());
  uint8_t digest[20];
  kernel::Sha1Final(&context, digest);
  return Hex(digest, 20);
}

// Passes null as the second input, so the result covers data alone.
std::string HmacHex(const Bytes& key, const Bytes& data) {
  uint8_t digest[20];
  kernel::HmacSha1(key.data(), uint32_t(key.size()), data.data(), data.size(), nullptr, 0, digest);
  return Hex(digest, 20);
}

// Output of a command-line tool, or nothing when it is missing or fails
// (under Wine, say).
std::optional<std::string> RunTool(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  // A shell that can't find the command exits with a non-zero status, so a missing tool usually
  // ends here and not at the null pipe above. Output of a failed command is thrown away, even if
  // some was read.
  if (pclose(pipe) != 0) return std::nullopt;
  return output;
}

// A scratch file in a folder that removes itself.
struct TempFile {
  TempFolder folder{"crypto"};
  // Initialised from folder, so it has to stay declared after it.
  std::filesystem::path path = folder.path() / "data.bin";
  explicit TempFile(const Bytes& bytes) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

TEST(Sha1, KnownAnswers) {
  EXPECT_EQ(Sha1Hex({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex(Text("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex(Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes are exactly 15625 blocks of 64, so the padding needs a block of its own.
  EXPECT_EQ(Sha1Hex(Bytes(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The padding goes through the update, so the final length shows how many
// blocks the message padded into.
TEST(Sha1, PadsIntoOneOrTwoBlocks) {
  struct Case {
    size_t size;
    uint64_t paddedLength;
    const char* digest;
  };
  // Padding takes at least 9 bytes, one marker and an 8-byte length. 55 + 9 just fills 64, 56 + 9
  // = 65 spills into a second block, and a full block of 64 needs another one for the padding
  // alone.
  const Case cases[] = {
      {55, 64, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {56, 128, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {64, 128, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const Case& c : cases) {
    kernel::Sha1Context context;
    kernel::Sha1Init(&context);
    const Bytes data(c.size, 'a');
    kernel::Sha1Update(&context, data.data(), data.size());
    uint8_t digest[20];
    kernel::Sha1Final(&context, digest);
    EXPECT_EQ(context.length, c.paddedLength) << c.size;
    EXPECT_EQ(Hex(digest, 20), c.digest) << c.size;
  }
}

TEST(Sha1, PiecesEqualOneUpdateAndTheRecordMayBeUnaligned) {
  const Bytes data = Random(1000, 1);
  // The game's buffer need not be aligned: run the record at an odd address.
  alignas(8) uint8_t storage[sizeof(kernel::Sha1Context) + 1];
  // The array is aligned to 8, so one byte in is certain to be an odd address; the extra byte of
  // storage makes up for the shift.
  auto* context = reinterpret_cast<kernel::Sha1Context*>(storage + 1);
  kernel::Sha1Init(context);
  // One byte starts a block, the next 63 complete it exactly, and the last 936 are 14 whole blocks
  // with 40 bytes left for the final call.
  kernel::Sha1Update(context, data.data(), 1);
  kernel::Sha1Update(context, data.data() + 1, 63);
  kernel::Sha1Update(context, data.data() + 64, 936);
  uint8_t digest[20];
  kernel::Sha1Final(context, digest);
  EXPECT_EQ(Hex(digest, 20), Sha1Hex(data));
}

TEST(Sha1, InitLeavesTheDocumentedRecord) {
  kernel::Sha1Context context;
  // Without the fill, zero bytes that happened to be on the stack could hide a field the init
  // doesn't set.
  std::memset(&context, 0xCC, sizeof(context));
  kernel::Sha1Init(&context);
  const uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  EXPECT_EQ(std::memcmp(context.h, h, 20), 0);
  const uint8_t* rest = reinterpret_cast<const uint8_t*>(&context) + 20;
  for (int i = 0; i < 76; ++i) EXPECT_EQ(rest[i], 0) << i;
}

TEST(Sha1, AgreesWithSha1sumAndOpenssl) {
  // Sizes on both sides of the 64-byte block edge, then larger ones. The size doubles as the seed,
  // so each case has its own data.
  for (size_t size : {1u, 63u, 64u, 65u, 4097u, 100000u}) {
    const Bytes data = Random(size, uint32_t(size));
    TempFile file(data);
    const auto sum = RunTool("sha1sum '" + file.path.string() + "'");
    const auto openssl = RunTool("openssl dgst -sha1 -r '" + file.path.string() + "'");
    if (!sum && !openssl) GTEST_SKIP() << "neither sha1sum nor openssl runs here";
    if (sum) {
      // The 20-byte digest comes first as 40 hex digits; the file name behind it is cut off.
      EXPECT_EQ(sum->substr(0, 40), Sha1Hex(data)) << size;
    }
    if (openssl) {
      EXPECT_EQ(openssl->substr(0, 40), Sha1Hex(data)) << size;
    }
  }
}

TEST(HmacSha1, Rfc2202) {
  struct Case {
    Bytes key, data;
    const char* digest;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Text("Jefe"), Text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(20, 0x0c), Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : cases) EXPECT_EQ(HmacHex(c.key, c.data), c.digest);
}

TEST(HmacSha1, KeysOver64BytesAreHashedFirst) {
  const Bytes data = Random(100, 2);
  const Bytes key65 = Random(65, 3);
  uint8_t hashed[20];
  kernel::Sha1Context context;
  kernel::Sha1Init(&context);
  kernel::Sha1Update(&context, key65.data(), key65.size());
  kernel::Sha1Final(&context, hashed);
  // HMAC replaces a key longer than the 64-byte block by its SHA-1, so passing that 20-byte digest
  // as the key must give the same result.
  EXPECT_EQ(HmacHex(key65, data), HmacHex(Bytes(hashed, hashed + 20), data));

  // Exactly 64 bytes are the block itself: differs from hashing it.
  const Bytes key64 = Random(64, 4);
  // The context was finished above and has to be initialised again before it can take another
  // message.
  kernel::Sha1Init(&context);
  kernel::Sha1Update(&context, key64.data(), key64.size());
  kernel::Sha1Final(&context, hashed);
  EXPECT_NE(HmacHex(key64, data), HmacHex(Bytes(hashed, hashed + 20), data));
}

TEST(HmacSha1, TwoInputsAreConcatenatedAndNullIsLeftOut) {
  const Bytes key = Random(16, 5), one = Random(70, 6), two = Random(33, 7);
  Bytes both = one;
  both.insert(both.end(), two.begin(), two.end());
  uint8_t digest[20];
  kernel::HmacSha1(key.data(), uint32_t(key.size()), one.data(), one.size(), two.data(), two.size(), digest);
  EXPECT_EQ(Hex(digest, 20), HmacHex(key, both));
  // The size of 99 next to a null pointer shows that the pointer decides: the input is skipped and
  // the size ignored.
  kernel::HmacSha1(key.data(), uint32_t(key.size()), one.data(), one.size(), nullptr, 99, digest);
  EXPECT_EQ(Hex(digest, 20), HmacHex(key, one));
  kernel::HmacSha1(key.data(), uint32_t(key.size()), nullptr, 99, two.data(), two.size(), digest);
  EXPECT_EQ(Hex(digest, 20), HmacHex(key, two));
}

TEST(HmacSha1, AgreesWithOpenssl) {
  for (size_t keySize : {1u, 20u, 64u, 65u, 200u}) {
    const Bytes key = Random(keySize, uint32_t(keySize) + 10), data = Random(3000 + keySize, uint32_t(keySize));
    TempFile file(data);
    // The key travels as hex, so arbitrary bytes survive the command line.
    const auto openssl =
        RunTool("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + Hex(key.data(), key.size()) + " -r '" +
            file.path.string() + "'");
    if (!openssl) GTEST_SKIP() << "openssl does not run here";
    EXPECT_EQ(openssl->substr(0, 40), HmacHex(key, data)) << keySize;
  }
}

// Takes the text by value and encrypts that copy in place, so the caller's bytes stay as they
// were. The state is scheduled afresh on each call, which starts the stream at its beginning;
// since RC4 is an XOR with the stream, the same call also decrypts.
Bytes Rc4(const Bytes& key, Bytes data) {
  kernel::Rc4State state;
  kernel::Rc4Key(&state, key.data(), uint32_t(key.size()));
  kernel::Rc4Crypt(&state, data.data(), data.size());
  return data;
}

TEST(Rc4, KnownAnswers) {
  EXPECT_EQ(Hex(Rc4(Text("Key"), Text("Plaintext")).data(), 9), "bbf316e8d940af0ad3");
  EXPECT_EQ(Hex(Rc4(Text("Wiki"), Text("pedia")).data(), 5), "1021bf0420");
  EXPECT_EQ(Hex(Rc4(Text("Secret"), Text("Attack at dawn")).data(), 14), "4543cb48deea40ac797757fb1333");
}

TEST(Rc4, SplitCallsContinueTheStreamAndTwiceRestores) {
  const Bytes key = Random(13, 8), text = Random(777, 9);
  kernel::Rc4State state;
  kernel::Rc4Key(&state, key.data(), uint32_t(key.size()));
  Bytes split = text;
  // The three pieces of 1, 300 and 476 bytes add up to the 777 of the text; each goes on where the
  // state left off.
  kernel::Rc4Crypt(&state, split.data(), 1);
  kernel::Rc4Crypt(&state, split.data() + 1, 300);
  kernel::Rc4Crypt(&state, split.data() + 301, 476);
  EXPECT_EQ(split, Rc4(key, text));
  // The index moves once per byte and wraps at 256: 777 - 3 * 256 = 9.
  EXPECT_EQ(state.i, uint8_t(777));
  EXPECT_EQ(Rc4(key, split), text);
}

TEST(Rc4, AnEmptyKeyIsTheKeyZero) {
  const Bytes text = Random(40, 10);
  kernel::Rc4State state;
  kernel::Rc4Key(&state, nullptr, 0);
  Bytes data = text;
  kernel::Rc4Crypt(&state, data.data(), data.size());
  // The comparison key is a single byte of value 0, not an empty vector.
  EXPECT_EQ(data, Rc4(Bytes{0}, text));
}

TEST(Rc4, AgreesWithOpenssl) {
  const Bytes key = Random(16, 11), text = Random(5000, 12);
  TempFile file(text);
  const std::string out = file.path.string() + ".rc4";
  // OpenSSL 3 keeps RC4 in its legacy provider, which has to be named. With -K the key is used as
  // given, without deriving it from a password, and 16 bytes is the length this cipher takes.
  const auto openssl = RunTool("openssl enc -rc4 -provider legacy -provider default -nosalt -K " +
                           Hex(key.data(), key.size()) + " -in '" + file.path.string() + "' -out '" + out + "'");
  if (!openssl) GTEST_SKIP() << "openssl with rc4 does not run here";
  std::ifstream in(out, std::ios::binary);
  const Bytes expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  EXPECT_EQ(expected, Rc4(key, text));
}

}  // namespace
