/*
 * Commands are appended as 32-bit words to one vector, in call order. Write replays a table
 * through the same methods, so a table and direct calls give the same stream.
 */
#include "tests/sample/push_buffer_writer.h"

#include <cstring>

namespace sample {

// Fields that are too wide are cut by the masks: the count keeps 11 bits, so a run holds at most
// 2047 data words. Three words at method 0x1800 on subchannel 0 give 0x000C1800.
uint32_t PushHeader(uint32_t subchannel, uint32_t method, uint32_t count, bool sameMethod) {
  return (sameMethod ? 0x40000000u : 0u) | (count & 0x7FF) << 18 | (subchannel & 7) << 13 | (method & 0x1FFC);
}

void PushBufferWriter::Methods(uint32_t method, const std::vector<uint32_t>& data, uint32_t subchannel) {
  words_.push_back(PushHeader(subchannel, method, uint32_t(data.size()), false));
  words_.insert(words_.end(), data.begin(), data.end());
}

void PushBufferWriter::Repeat(uint32_t method, const std::vector<uint32_t>& data, uint32_t subchannel) {
  words_.push_back(PushHeader(subchannel, method, uint32_t(data.size()), true));
  words_.insert(words_.end(), data.begin(), data.end());
}

void PushBufferWriter::Jump(uint32_t target) { words_.push_back((target & 0xFFFFFFFCu) | 1); }
// The mask keeps the target below 0x20000000, clear of the bits that mark this kind of jump.
void PushBufferWriter::OldJump(uint32_t target) { words_.push_back(0x20000000u | (target & 0x1FFFFFFCu)); }
void PushBufferWriter::Call(uint32_t target) { words_.push_back((target & 0xFFFFFFFCu) | 2); }
void PushBufferWriter::Return() { words_.push_back(0x00020000u); }

void PushBufferWriter::Write(const std::vector<PushRow>& table) {
  for (const PushRow& row : table) {
    switch (row.kind) {
      case PushRow::Methods: Methods(row.method, row.data, row.subchannel); break;
      case PushRow::Repeat: Repeat(row.method, row.data, row.subchannel); break;
      case PushRow::Jump: Jump(row.method); break;
      case PushRow::OldJump: OldJump(row.method); break;
      case PushRow::Call: Call(row.method); break;
      case PushRow::Return: Return(); break;
      case PushRow::Raw: Raw(row.method); break;
    }
  }
}

std::vector<uint8_t> PushBufferWriter::Bytes() const {
  std::vector<uint8_t> bytes(words_.size() * 4);
  // data() may be null for an empty vector, and memcpy must not be given null even for 0 bytes.
  if (!words_.empty()) std::memcpy(bytes.data(), words_.data(), bytes.size());
  return bytes;
}

}  // namespace sample
