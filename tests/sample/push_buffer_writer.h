#pragma once
// Test-side writer of NV2A push-buffer command streams: method headers
// (incrementing and non-incrementing runs with their data words), jumps of
// both kinds, calls and returns, from code or from a readable table. The words
// are laid out from a guest base address so that jump and call targets can
// name places in the same stream.
#include <cstdint>
#include <vector>

namespace sample {

// One method header word.
uint32_t PushHeader(uint32_t subchannel, uint32_t method, uint32_t count, bool sameMethod);

struct PushRow {
  enum Kind { Methods, Repeat, Jump, OldJump, Call, Return, Raw };
  Kind kind;
  uint32_t method = 0;  // Methods, Repeat: the first method; Jump, OldJump, Call: the target; Raw: the word
  std::vector<uint32_t> data = {};
  uint32_t subchannel = 0;
};

class PushBufferWriter {
 public:
  explicit PushBufferWriter(uint32_t base) : base_(base) {}

  // Guest address of the next word.
  uint32_t Here() const { return base_ + 4 * uint32_t(words_.size()); }
  // A header whose method advances by 4 per data word.
  void Methods(uint32_t method, const std::vector<uint32_t>& data, uint32_t subchannel = 0);
  // A header whose data words all go to the one method.
  void Repeat(uint32_t method, const std::vector<uint32_t>& data, uint32_t subchannel = 0);
  void Jump(uint32_t target);     // low bits 01
  void OldJump(uint32_t target);  // 0x20000000 with a 29-bit target
  void Call(uint32_t target);     // low bits 10
  void Return();
  void Raw(uint32_t word) { words_.push_back(word); }
  void Write(const std::vector<PushRow>& table);

  const std::vector<uint32_t>& Words() const { return words_; }
  std::vector<uint8_t> Bytes() const;

 private:
  uint32_t base_;
  std::vector<uint32_t> words_;
};

}  // namespace sample
