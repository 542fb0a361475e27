// Option and ioctl allow-lists, guest address checks and the scattering of
// a datagram into the game's buffers.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "net/socket_rules.h"

namespace {

// Each row tries one length for both setting and reading. A listed option must have its exact size
// to be set, while a read also accepts a larger buffer: 8 bytes for a 4-byte option fail with
// kWsaEinval on set and pass on get. An option off the list is refused even at a plausible length
// of 4.
TEST(SocketRules, OptionsPassOnlyFromTheListWithExactSizes) {
  struct Case {
    uint32_t level, option, length, set_error, get_error;
  } cases[] = {
      {0xFFFF, 0x0020, 4, 0, 0},                                  // SO_BROADCAST
      {0xFFFF, 0x0004, 4, 0, 0},                                  // SO_REUSEADDR
      {6, 0x0001, 4, 0, 0},                                       // TCP_NODELAY
      {0xFFFF, 0x0020, 1, net::kWsaEfault, net::kWsaEfault},      // short
      {0xFFFF, 0x0020, 8, net::kWsaEinval, 0},                    // long: reading fits
      {0xFFFF, 0x1006, 4, net::kWsaNoProtocolOption, net::kWsaNoProtocolOption},  // SO_RCVTIMEO
      {0xFFFF, 0x3001, 4, net::kWsaNoProtocolOption, net::kWsaNoProtocolOption},  // SO_EXCLUSIVEADDRUSE-like
      {0, 4, 4, net::kWsaNoProtocolOption, net::kWsaNoProtocolOption},            // IP level
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::CheckSetOptionLength(c.level, c.option, c.length), c.set_error) << c.level << "/" << c.option;
    EXPECT_EQ(net::CheckGetOptionLength(c.level, c.option, c.length), c.get_error) << c.level << "/" << c.option;
  }
  EXPECT_TRUE(net::IoctlAllowed(net::kFionread));
  EXPECT_FALSE(net::IoctlAllowed(0x8004667D));  // FIOASYNC
  EXPECT_FALSE(net::IoctlAllowed(0x98000001));  // a WSAIoctl code
}

// The input check wants both its flag and 16 bytes, so 15 is a fault. The output check passes when
// its first flag is false, even with a length of 0; once that flag is true, the second must be
// true too and the length must be enough.
TEST(SocketRules, AddressBuffersNeedSixteenBytes) {
  EXPECT_EQ(net::CheckAddressIn(true, 16), 0u);
  EXPECT_EQ(net::CheckAddressIn(true, 15), net::kWsaEfault);
  EXPECT_EQ(net::CheckAddressIn(false, 16), net::kWsaEfault);
  EXPECT_EQ(net::CheckAddressOut(false, false, 0), 0u);
  EXPECT_EQ(net::CheckAddressOut(true, true, 16), 0u);
  EXPECT_EQ(net::CheckAddressOut(true, true, 8), net::kWsaEfault);
  EXPECT_EQ(net::CheckAddressOut(true, false, 0), net::kWsaEfault);
}

TEST(SocketRules, ScatterFillsBuffersInOrderAndCuts) {
  std::vector<uint8_t> datagram(1200);
  // The values wrap at 256, so byte 300 holds 44; the comparison below narrows its position to
  // uint8_t to match.
  std::iota(datagram.begin(), datagram.end(), 0);
  struct Case {
    std::vector<uint32_t> lengths;
    uint32_t size, delivered;
  } cases[] = {
      {{1000}, 1200, 1000},       // cut
      {{100, 200}, 150, 150},     // first whole, 50 into the second
      {{10, 20, 30}, 60, 60},
      {{0, 100}, 50, 0},          // stops at the first buffer that gets nothing
      {{100}, 0, 0},              // empty datagram
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> storage;
    std::vector<net::ScatterBuffer> buffers;
    // The 0xEE fill shows which bytes the scatter left alone.
    for (uint32_t n : c.lengths) storage.emplace_back(n, 0xEE);
    for (auto& s : storage) buffers.push_back({s.data(), uint32_t(s.size())});
    EXPECT_EQ(net::ScatterDatagram(datagram.data(), c.size, buffers.data(), buffers.size()), c.delivered);
    // The position runs on across the buffers. For lengths 100 and 200 with 150 bytes, positions
    // 100 to 149 land in the second buffer, and from 150 on the fill must remain.
    uint32_t at = 0;
    for (auto& s : storage)
      for (uint8_t byte : s) {
        EXPECT_EQ(byte, at < c.delivered ? uint8_t(at) : 0xEE);
        ++at;
      }
  }
}

// Allow returns true for the first ten calls, each adding 1 to the sum. The eleventh and the
// twelfth are refused, so the limit does not start over after a refusal.
TEST(SocketRules, LogLimitCountsAttempts) {
  net::LogLimit limit(10);
  int written = 0;
  for (int i = 0; i < 11; ++i) written += limit.Allow();
  EXPECT_EQ(written, 10);
  EXPECT_FALSE(limit.Allow());
}

}  // namespace
