// Feeds what a received datagram brings (sender, ports, the guest's buffer
// layout and from length, the payload) through the receive path's rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/addresses.h"
#include "net/peers.h"
#include "net/socket_rules.h"

namespace {

struct Reader {
  // Take never runs out: past the end of the input the missing bytes stay zero, so a short input
  // still gives every field a value.
  const uint8_t* data;
  size_t size;
  template <typename T>
  T Take() {
    T value{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the table's state from earlier inputs carries into later ones.
  static net::PeerTable peers;
  Reader in{data, size};
  const uint32_t sender = in.Take<uint32_t>();
  const uint16_t sender_port = in.Take<uint16_t>();
  const uint16_t bound_port = in.Take<uint16_t>();
  const uint32_t join = in.Take<uint32_t>();
  const uint8_t flags = in.Take<uint8_t>();
  const uint32_t from_length = in.Take<uint32_t>();
  // 0 to 4 buffers, each 0 to 2047 bytes long, so empty lists and empty buffers come up too.
  const uint8_t count = in.Take<uint8_t>() % 5;
  std::vector<std::vector<uint8_t>> storage;
  std::vector<net::ScatterBuffer> buffers;
  for (uint8_t i = 0; i < count; ++i) storage.emplace_back(in.Take<uint16_t>() % 2048);
  for (auto& s : storage) buffers.push_back({s.data(), uint32_t(s.size())});
  // Whatever the fields above left over is the datagram, cut at 64 KiB.
  const uint32_t payload = uint32_t(in.size > 65536 ? 65536 : in.size);

  if (flags & 1) peers.NoteSentTo(sender);
  // A refused sender address or length ends the run before anything is scattered or learned.
  if (net::CheckAddressOut(flags & 2, flags & 4, from_length) != 0) return 0;
  const uint32_t delivered = net::ScatterDatagram(in.data, payload, buffers.data(), buffers.size());
  // More bytes delivered than arrived is the one broken rule tested here; the trap makes the
  // fuzzer report it.
  if (delivered > payload) __builtin_trap();
  const uint32_t own = net::MakeAddress(10, 213, 0, 1);
  peers.Learn(sender, sender_port, bound_port, own, join);
  (void)peers.DestinationPort(sender, bound_port);
  (void)peers.BroadcastTargets(bound_port);
  // With this mask a sender in 10.213.0.x keeps its address, while other private ones reach the
  // join and last-peer choices.
  net::AddressContext context{own, net::MakeAddress(255, 255, 255, 0), false, join, peers.LastPublicPeer()};
  (void)net::MapPeerAddress(sender, context);
  (void)net::FormatSockAddr(sender, sender_port);
  return 0;
}
