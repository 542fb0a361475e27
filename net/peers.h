#pragma once
// The peers that system-link traffic has come from: the source port each
// peer really uses for a local port (a router may change it), the public
// peers heard from most recently, and the last of them.
//
// Only a peer the game asked for is learnt: the configured join address or
// an address the game itself sent to. A datagram from anyone else never
// becomes the last public peer, never rewrites a peer's port and never joins
// the broadcast targets, so a stranger cannot redirect the game's traffic.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace net {

class PeerTable {
 public:
  static constexpr size_t kRecentPeers = 8;
  // Distinct public destinations remembered as "sent to" by the game.
  static constexpr size_t kSentTo = 64;

  // A unicast destination of the game: a public one may later be learnt from.
  void NoteSentTo(uint32_t address);

  struct Learnt {
    bool learnt = false;          // the sender is a known public peer and was recorded
    bool new_last_peer = false;   // it differs from the last public peer before it
  };
  // A datagram from sender:sender_port arrived on a socket bound to
  // bound_port (0 = not bound). All ports in network order.
  Learnt Learn(uint32_t sender, uint16_t sender_port, uint16_t bound_port, uint32_t own, uint32_t join);

  // The port a datagram to address:port goes to: the learnt one, if any.
  uint16_t DestinationPort(uint32_t address, uint16_t port) const;
  // One destination per recent peer, oldest first, for a broadcast to port.
  std::vector<std::pair<uint32_t, uint16_t>> BroadcastTargets(uint16_t port) const;

  std::vector<uint32_t> RecentPeers() const;
  uint32_t LastPublicPeer() const { return last_public_peer_.load(); }

 private:
  static uint64_t Key(uint32_t address, uint16_t port) { return uint64_t(address) << 16 | port; }

  mutable std::mutex mutex_;  // PeerMutex
  std::unordered_map<uint64_t, uint16_t> ports_;
  std::deque<uint32_t> recent_;
  std::deque<uint32_t> sent_to_;
  std::atomic<uint32_t> last_public_peer_{0};
};

}  // namespace net
