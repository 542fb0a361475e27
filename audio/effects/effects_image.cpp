/*
 * Recognises the effects in a DSP image by a keyed hash of their code and fills the records that
 * the effects pass runs. AnalyseEffectsImage undoes nothing in the image itself: it copies and
 * transforms the key rows, hashes each program with its own row, looks the hash up, and then
 * checks the state block in guest memory. ComputeReverbParameters works on the record chosen by
 * the stored reverb index, so it has an effect only after an analysis that built a reverb there.
 */
#include "audio/effects/effects_image.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/log.h"

namespace audio {
namespace {

// The recogniser's key, its register's seed and feedback taps.
constexpr uint8_t Key[8] = {0x3B, 0xA7, 0x51, 0xE2, 0x0D, 0x96, 0xC4, 0x6F};
constexpr uint64_t Seed = 0x9E3779B97F4A7C15ull;
// The top bit is set, so a register that starts nonzero can never become zero and stall.
constexpr uint64_t Taps = 0xD800000000000000ull;

// The hashes of the five standard programs, kinds 1 to 5, each with the key
// row it is shipped with. These are the programs of the sample title's image;
// a program this table does not know is listed as not reproduced and the
// sound around it goes on.
constexpr uint64_t KnownHashes[5] = {
    0x51245A73EB19159Aull, 0xE5B2CB498462F2ACull, 0xDBEF444572796167ull,
    0xF2BF23B207F25B28ull, 0xB0106794BFF52867ull,
};

// The register restarts at each call, so a byte's result depends on its position in the span. Byte
// arithmetic wraps modulo 256.
void Transform(std::span<uint8_t> bytes, const uint8_t* row) {
  uint64_t r = Seed;
  for (size_t j = 0; j < bytes.size(); ++j) {
    const bool out = r & 1;
    r >>= 1;
    if (out) r ^= Taps;
    const uint8_t k = Key[j % 8];
    bytes[j] = uint8_t(k ^ uint8_t(r) ^ uint8_t(bytes[j] - uint8_t(row[j % 8] * k)));
  }
}

// The length is compared by subtraction so that a large offset cannot wrap. In a 10-byte image,
// offset 7 leaves 3 bytes and reads as 0.
uint32_t ReadWord(std::span<const uint8_t> image, uint64_t offset) {
  if (offset > image.size() || image.size() - offset < 4) return 0;
  uint32_t w;
  std::memcpy(&w, image.data() + offset, 4);
  return w;
}

}  // namespace

const char* EffectKindName(uint32_t kind) {
  static const char* const names[] = {"not reproduced", "gain", "mixer", "filter", "reverb", "crosstalk"};
  return kind <= EffectCrosstalk ? names[kind] : names[0];
}

// Each size ends after the last word the pass may read: gain's eighth factor is at 0x3C + 4 * 7 =
// 0x58, hence 0x5C. A size of 0 makes callers skip the effect.
uint32_t EffectStateBytes(uint32_t kind) {
  switch (kind) {
    case EffectGain: return 0x5C;
    case EffectMixer: return 0x28;
    case EffectFilter: return 0x30;
    case EffectReverb: return ReverbStateBytes;
    case EffectCrosstalk: return 0x34;
    default: return 0;
  }
}

Effects& EffectRecords() {
  static Effects effects;
  return effects;
}

void TransformKeyRows(std::span<uint8_t> rows) { Transform(rows, Key); }

uint64_t EffectCodeHash(std::span<const uint8_t> code, const uint8_t (&row)[8]) {
  std::vector<uint8_t> copy(code.begin(), code.end());
  Transform(copy, row);
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t j = 0; j < copy.size(); ++j) {
    // Bytes 4 to 7 hold a word the image's builder patches; they do not count.
    if (j < 4 || j > 7) hash ^= copy[j];
    // The multiply also runs for the skipped bytes, so later bytes keep their place in the hash.
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// Table order must follow EffectKind: a match at index 3 gives 4, the reverb.
uint32_t EffectKindForHash(uint64_t hash) {
  for (uint32_t i = 0; i < 5; ++i)
    if (KnownHashes[i] == hash) return i + 1;
  return EffectUnknown;
}

void AnalyseEffectsImage(Effects& effects, const kernel::GuestAccess& guest, std::span<const uint8_t> image,
                         uint32_t table, const std::vector<uint32_t>& states, int32_t reverb_index) {
  // Cleared before the size check, so a refused image leaves no effects from the one before.
  effects.records.clear();
  effects.buffers.clear();
  effects.reverb_index = reverb_index;

  const uint64_t n = states.size();
  // Key rows follow the 8-byte header and the 32-byte entries. With table 0 and five effects they
  // start at 168 and end at 208.
  const uint64_t rows_at = uint64_t(table) + 8 + 32 * n;
  if (rows_at + 8 * n > image.size()) {
    Log(LogWarning, "dsound: effects image refused: a table of %" PRIu64 " effects at %u does not fit in %zu bytes",
        n, table, image.size());
    return;
  }
  std::vector<uint8_t> rows(image.begin() + ptrdiff_t(rows_at), image.begin() + ptrdiff_t(rows_at + 8 * n));
  // All rows go through in one call, since transforming them one by one would restart the register
  // for each.
  TransformKeyRows(rows);

  std::string list, outside;
  effects.records.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t pair = uint64_t(table) + 8 + 32 * i;
    const uint32_t offset = ReadWord(image, pair);
    const uint32_t size = ReadWord(image, pair + 4);
    EffectRecord record;
    record.state = states[i];
    if (size != 0 && offset <= image.size() && size <= image.size() - offset) {
      uint8_t row[8];
      std::memcpy(row, rows.data() + 8 * i, 8);
      record.kind = EffectKindForHash(EffectCodeHash(image.subspan(offset, size), row));
    }
    // An effect whose state block is not all guest memory cannot run.
    const uint32_t state_bytes = EffectStateBytes(record.kind);
    const uint8_t* state = state_bytes ? guest.Span(record.state, state_bytes) : nullptr;
    if (state_bytes && !state) {
      char entry[32];
      std::snprintf(entry, sizeof(entry), " %u at %08X", unsigned(i), record.state);
      outside += entry;
      // Clearing the kind also keeps the null state away from BuildReverbState below.
      record.kind = EffectUnknown;
    }
    if (record.kind == EffectReverb) {
      BuildReverbState(record.reverb, state);
      record.has_reverb = true;
    }
    char entry[40];
    std::snprintf(entry, sizeof(entry), " %u %s,", unsigned(i), EffectKindName(record.kind));
    list += entry;
    // Unrecognised effects are stored too, so that reverb_index and the image order still match
    // the records.
    effects.records.push_back(std::move(record));
  }
  if (!outside.empty())
    Log(LogWarning, "dsound: effects image, state blocks outside guest memory (not reproduced):%s", outside.c_str());
  Log(LogInfo, "dsound: effects image, reverb %d, effects%s", reverb_index, list.c_str());
}

void ComputeReverbParameters(Effects& effects, const ReverbListener& listener) {
  const int32_t i = effects.reverb_index;
  // The bounds test also covers a refused image, where the index is set but there are no records.
  if (i < 0 || size_t(i) >= effects.records.size() || !effects.records[size_t(i)].has_reverb) return;
  ApplyReverbParameters(effects.records[size_t(i)].reverb, ListenerReverbParameters(listener));
}

}  // namespace audio
