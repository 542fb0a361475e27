/*
 * Encodes and decodes PNG pictures in memory without a compression library. Writing gathers the
 * rows into one unfiltered byte run, stores it in a zlib stream and frames that in checksummed
 * chunks. Reading goes the other way: it joins the image data from the chunks, inflates it and
 * undoes the row filters from the top down, since a row may depend on the one above. While
 * inflating, the block loop and the Huffman tables share one bit reader, so bits must be taken
 * strictly in stream order.
 */
#include "tests/scene/png_codec.h"

#include <algorithm>
#include <cstring>

namespace scenetest {

namespace {

// An earlier result passed as `crc` continues that checksum, because the inversion on entry undoes
// the one on return. `0u - (crc & 1)` is all ones or zero, which applies the polynomial without a
// branch.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void PutBig32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

uint32_t Big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The length counts the data alone but the checksum also covers the type, so `start` is taken
// after the length is written.
void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  PutBig32(out, uint32_t(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBig32(out, Crc32(out.data() + start, out.size() - start));
}

// Deflate decoding (RFC 1951).
struct BitReader {
  const std::vector<uint8_t>& data;
  size_t position = 0;
  uint32_t bit = 0;
  bool overrun = false;
  // Takes bits from the low end of each byte, the first one becoming bit 0 of the value: from
  // 0x0D, Bits(1) gives 1 and then Bits(2) gives 2. Past the end it returns 0 and sets `overrun`,
  // which stays set.
  uint32_t Bits(uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (position >= data.size()) {
        overrun = true;
        return 0;
      }
      value |= uint32_t((data[position] >> bit) & 1) << i;
      if (++bit == 8) bit = 0, ++position;
    }
    return value;
  }
};

struct Huffman {
  uint16_t counts[16] = {};
  uint16_t symbols[320] = {};
  // Sorts the symbols by code length and then by value, the order in which canonical codes are
  // assigned. The counts add up from zero, so each table needs a fresh object.
  bool Build(const uint8_t* lengths, uint32_t n) {
    uint16_t offsets[16] = {};
    for (uint32_t i = 0; i < n; ++i) ++counts[lengths[i]];
    // Length 0 marks an unused symbol; counting those would shift every offset below.
    counts[0] = 0;
    for (int i = 1; i < 16; ++i) offsets[i] = uint16_t(offsets[i - 1] + counts[i - 1]);
    for (uint32_t i = 0; i < n; ++i)
      if (lengths[i]) symbols[offsets[lengths[i]]++] = uint16_t(i);
    return true;
  }
  // `first` is the lowest code of the current length and `index` the position of its symbol. With
  // lengths {1, 2, 2}, the bits 1, 0 miss at length 1, then code 2 equals `first` 2 and gives
  // symbols[1], which is symbol 1.
  int Decode(BitReader& in) const {
    int code = 0, first = 0, index = 0;
    for (int length = 1; length < 16; ++length) {
      code |= int(in.Bits(1));
      const int count = counts[length];
      if (code - count < first) return symbols[index + (code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
      if (in.overrun) return -1;
    }
    return -1;
  }
};

bool Inflate(const std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
  static const uint16_t lengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static const uint16_t distanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static const uint8_t distanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  BitReader in{data, 2};  // past the zlib header
  for (bool last = false; !last;) {
    last = in.Bits(1);
    const uint32_t type = in.Bits(2);
    if (type == 0) {
      // A stored block starts on a byte boundary, so the rest of a partly read byte is dropped.
      if (in.bit) in.bit = 0, ++in.position;
      if (in.position + 4 > data.size()) return false;
      const uint32_t length = data[in.position] | data[in.position + 1] << 8;
      in.position += 4;
      if (in.position + length > data.size()) return false;
      out.insert(out.end(), data.begin() + long(in.position), data.begin() + long(in.position + length));
      in.position += length;
      continue;
    }
    if (type == 3) return false;
    Huffman literals, distances;
    uint8_t lengths[320] = {};
    if (type == 1) {
      for (int i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      for (int i = 0; i < 30; ++i) lengths[288 + i] = 5;
      literals.Build(lengths, 288);
      distances.Build(lengths + 288, 30);
    } else {
      // The largest counts are 288 and 32, which together just fill the 320 entries of `lengths`.
      const uint32_t nlen = in.Bits(5) + 257, ndist = in.Bits(5) + 1, ncode = in.Bits(4) + 4;
      static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
      uint8_t codeLengths[19] = {};
      for (uint32_t i = 0; i < ncode; ++i) codeLengths[order[i]] = uint8_t(in.Bits(3));
      Huffman codes;
      codes.Build(codeLengths, 19);
      // Both tables' lengths form one list, so a repeat may run from the literal lengths into the
      // distance lengths.
      for (uint32_t i = 0; i < nlen + ndist;) {
        const int symbol = codes.Decode(in);
        if (symbol < 0) return false;
        if (symbol < 16) {
          lengths[i++] = uint8_t(symbol);
          continue;
        }
        uint32_t repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
          if (i == 0) return false;
          value = lengths[i - 1];
          repeat = 3 + in.Bits(2);
        } else {
          repeat = symbol == 17 ? 3 + in.Bits(3) : 11 + in.Bits(7);
        }
        // Keeps the repeat inside the announced lengths, and so inside the array.
        if (i + repeat > nlen + ndist) return false;
        while (repeat--) lengths[i++] = value;
      }
      literals.Build(lengths, nlen);
      distances.Build(lengths + nlen, ndist);
    }
    for (;;) {
      const int symbol = literals.Decode(in);
      // Decode can match a code out of the zeros supplied past the end, so a valid symbol alone
      // does not prove that the input was there.
      if (symbol < 0 || in.overrun) return false;
      if (symbol < 256) {
        out.push_back(uint8_t(symbol));
        continue;
      }
      if (symbol == 256) break;
      if (symbol > 285) return false;
      // Symbol 266 has base 13 and one extra bit, so it means a length of 13 or 14.
      const uint32_t length = lengthBase[symbol - 257] + in.Bits(lengthExtra[symbol - 257]);
      const int d = distances.Decode(in);
      // A dynamic block can define 32 distance codes, but the tables stop at 29.
      if (d < 0 || d > 29) return false;
      const uint32_t distance = distanceBase[d] + in.Bits(distanceExtra[d]);
      if (distance > out.size()) return false;
      // Copies byte by byte because the source may overlap what is being written: distance 1 and
      // length 5 repeat the last byte five times.
      for (uint32_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
    }
    if (in.overrun) return false;
  }
  return true;
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 12 the estimate is 18, so b is chosen. The order of ties matters, as the encoder must have made
// the same choice.
uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

}  // namespace

// `picture.bytes` must hold at least width * height * 4 bytes; the rows are copied by that
// arithmetic.
std::vector<uint8_t> EncodePng(const Rgba& picture) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBig32(header, picture.width);
  PutBig32(header, picture.height);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  Chunk(out, "IHDR", header);
  std::vector<uint8_t> raw;
  const size_t row = size_t(picture.width) * 4;
  for (uint32_t y = 0; y < picture.height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), picture.bytes.begin() + long(y * row), picture.bytes.begin() + long((y + 1) * row));
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  // A stored block's 16-bit length allows 65535 bytes at most. A 200 x 120 picture has 120 rows of
  // 801 bytes, 96120 in all, and becomes blocks of 65535 and 30585. The `at == 0` case still
  // writes a final block when there are no rows.
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n >= raw.size() ? 1 : 0);
    z.insert(z.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
    if (raw.empty()) break;
  }
  // The Adler-32 checksum that ends a zlib stream, taken over the uncompressed bytes.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) a = (a + byte) % 65521, b = (b + a) % 65521;
  PutBig32(z, b << 16 | a);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", {});
  return out;
}

// On failure `out` may already hold the header's width and height, so callers should use it only
// after true.
bool DecodePng(const std::vector<uint8_t>& file, Rgba& out, std::string& error) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) return error = "not a PNG file", false;
  std::vector<uint8_t> z;
  uint32_t channels = 0;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = Big32(&file[at]);
    // The sum is made in 64 bits so that a huge length cannot wrap around and pass.
    if (at + 12 + uint64_t(length) > file.size()) return error = "a chunk runs past the end", false;
    const uint8_t* type = &file[at + 4];
    const uint8_t* data = &file[at + 8];
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13) {
      out.width = Big32(data);
      out.height = Big32(data + 4);
      if (data[8] != 8 || (data[9] != 2 && data[9] != 6) || data[12] != 0) return error = "not 8-bit RGB(A)", false;
      channels = data[9] == 6 ? 4 : 3;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // The compressed stream may be split between chunks at any byte, so it is joined before
      // inflating.
      z.insert(z.end(), data, data + length);
    }
    at += 12 + length;
  }
  // `channels` is still 0 if no header chunk was seen. The size limit also bounds the output at
  // 8192 * 8192 * 4 bytes, 256 MiB.
  if (!channels || !out.width || !out.height || out.width > 8192 || out.height > 8192) return error = "no picture", false;
  std::vector<uint8_t> raw;
  if (z.size() < 2 || !Inflate(z, raw)) return error = "the image data does not inflate", false;
  const size_t stride = size_t(out.width) * channels;
  // Each row has one filter byte before its pixels.
  if (raw.size() < (stride + 1) * out.height) return error = "the image data is short", false;
  // The row above the first one counts as zeros.
  std::vector<uint8_t> previous(stride, 0), current(stride);
  // RGB rows write only three bytes per pixel, so this fill makes them opaque.
  out.bytes.assign(size_t(out.width) * out.height * 4, 0xFF);
  for (uint32_t y = 0; y < out.height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* line = &raw[y * (stride + 1) + 1];
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= channels ? current[x - channels] : 0, b = previous[x], c = x >= channels ? previous[x - channels] : 0;
      uint8_t predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = uint8_t(a); break;
        case 2: predicted = uint8_t(b); break;
        case 3: predicted = uint8_t((a + b) / 2); break;
        case 4: predicted = Paeth(a, b, c); break;
        default: return error = "an unknown row filter", false;
      }
      current[x] = uint8_t(line[x] + predicted);
    }
    for (uint32_t x = 0; x < out.width; ++x)
      for (uint32_t k = 0; k < channels; ++k) out.bytes[(size_t(y) * out.width + x) * 4 + k] = current[x * channels + k];
    // The swapped-in row holds old bytes, but each is overwritten before the filters read it as a
    // left neighbour.
    previous.swap(current);
  }
  return true;
}

}  // namespace scenetest
