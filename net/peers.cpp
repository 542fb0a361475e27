/*
 * Remembers which public addresses the game has sent to and, once one of them or the join address
 * answers, the source port it answered from. Learn fills the port map and the recent list that
 * DestinationPort and BroadcastTargets later read. One mutex guards the containers.
 */
#include "net/peers.h"

#include <algorithm>

#include "net/addresses.h"

namespace net {

void PeerTable::NoteSentTo(uint32_t address) {
  if (address == 0 || address == 0xFFFFFFFFu || IsPrivateAddress(address)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeat keeps its old place, so the 65th distinct address evicts the one noted first, however
  // often that was used.
  if (std::find(sent_to_.begin(), sent_to_.end(), address) != sent_to_.end()) return;
  sent_to_.push_back(address);
  if (sent_to_.size() > kSentTo) sent_to_.pop_front();
}

PeerTable::Learnt PeerTable::Learn(uint32_t sender, uint16_t sender_port, uint16_t bound_port, uint32_t own,
                                   uint32_t join) {
  Learnt result;
  if (sender == own || IsPrivateAddress(sender)) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool known = (join != 0 && sender == join) ||
                     std::find(sent_to_.begin(), sent_to_.end(), sender) != sent_to_.end();
  if (!known) return result;
  result.learnt = true;
  // Atomic because LastPublicPeer reads it without the mutex.
  result.new_last_peer = last_public_peer_.exchange(sender) != sender;
  // If a peer's datagram from port 40000 reaches a socket bound to 1000, later sends to peer:1000
  // go to 40000.
  if (bound_port != 0) ports_[Key(sender, bound_port)] = sender_port;
  // Moving a known sender to the back keeps entries unique and evicts the longest silent peer; its
  // port mapping stays.
  const auto at = std::find(recent_.begin(), recent_.end(), sender);
  if (at != recent_.end()) recent_.erase(at);
  recent_.push_back(sender);
  if (recent_.size() > kRecentPeers) recent_.pop_front();
  return result;
}

uint16_t PeerTable::DestinationPort(uint32_t address, uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = ports_.find(Key(address, port));
  return at == ports_.end() ? port : at->second;
}

std::vector<std::pair<uint32_t, uint16_t>> PeerTable::BroadcastTargets(uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uint32_t, uint16_t>> targets;
  for (uint32_t peer : recent_) {
    const auto at = ports_.find(Key(peer, port));
    targets.emplace_back(peer, at == ports_.end() ? port : at->second);
  }
  return targets;
}

std::vector<uint32_t> PeerTable::RecentPeers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace net
