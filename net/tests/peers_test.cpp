// The peer table: which senders are learnt, the learnt source ports, the
// recent peers and the broadcast targets built from them.
#include <gtest/gtest.h>

#include "net/addresses.h"
#include "net/peers.h"

namespace {

using net::MakeAddress;

// Swaps the two bytes, giving network order on a little-endian host: 40000 is 0x9C40 and becomes
// 0x409C.
constexpr uint16_t Port(uint16_t host) { return uint16_t(host >> 8 | host << 8); }

const uint32_t kOwn = MakeAddress(192, 168, 1, 20);
const uint32_t kPeerA = MakeAddress(203, 0, 113, 9);

// NoteSentTo comes first because Learn accepts this sender only as a known destination. The learnt
// port belongs to the pair of peer and local port: 9000 now leads to 40000, while 9001 has no
// entry and comes back unchanged.
TEST(Peers, APeerTheGameSentToTeachesItsSourcePort) {
  net::PeerTable peers;
  peers.NoteSentTo(kPeerA);
  const auto first = peers.Learn(kPeerA, Port(40000), Port(9000), kOwn, 0);
  EXPECT_TRUE(first.learnt);
  EXPECT_TRUE(first.new_last_peer);
  EXPECT_EQ(peers.DestinationPort(kPeerA, Port(9000)), Port(40000));
  EXPECT_EQ(peers.DestinationPort(kPeerA, Port(9001)), Port(9001));
  EXPECT_EQ(peers.LastPublicPeer(), kPeerA);
  EXPECT_EQ(peers.RecentPeers(), std::vector<uint32_t>{kPeerA});
  // The same peer again: no new peer line.
  EXPECT_FALSE(peers.Learn(kPeerA, Port(40000), Port(9000), kOwn, 0).new_last_peer);
}

// One real peer is learnt first, so the checks after the loop can show that the refused senders
// neither replaced it nor joined the broadcast targets.
TEST(Peers, StrangersAndPrivateSendersAreNeverLearnt) {
  net::PeerTable peers;
  peers.NoteSentTo(kPeerA);
  peers.Learn(kPeerA, Port(40000), Port(9000), kOwn, 0);
  const uint32_t stranger = MakeAddress(198, 51, 100, 66);
  struct Case {
    const char* name;
    uint32_t sender;
  } cases[] = {{"stranger", stranger}, {"private", MakeAddress(10, 0, 0, 9)}, {"own", kOwn}};
  for (const Case& c : cases) {
    EXPECT_FALSE(peers.Learn(c.sender, Port(1234), Port(9000), kOwn, 0).learnt) << c.name;
    EXPECT_EQ(peers.DestinationPort(c.sender, Port(9000)), Port(9000)) << c.name;
  }
  // A stranger claiming the peer's port changes nothing either.
  EXPECT_EQ(peers.LastPublicPeer(), kPeerA);
  EXPECT_EQ(peers.RecentPeers(), std::vector<uint32_t>{kPeerA});
  EXPECT_EQ(peers.BroadcastTargets(Port(9000)).size(), 1u);
}

// The last argument of Learn is the join address. A sender equal to it is accepted with no
// NoteSentTo before; with 0 there, the same sender is refused.
TEST(Peers, TheJoinAddressIsLearntWithoutASend) {
  net::PeerTable without_join;
  EXPECT_FALSE(without_join.Learn(kPeerA, Port(40000), Port(9000), kOwn, 0).learnt);
  net::PeerTable peers;
  EXPECT_TRUE(peers.Learn(kPeerA, Port(40000), Port(9000), kOwn, kPeerA).learnt);
  EXPECT_EQ(peers.DestinationPort(kPeerA, Port(9000)), Port(40000));
}

TEST(Peers, NinePeersKeepTheNewestEightAndARepeatMovesToTheEnd) {
  net::PeerTable peers;
  std::vector<uint32_t> all;
  for (uint8_t i = 1; i <= 9; ++i) {
    all.push_back(MakeAddress(198, 51, 100, i));
    peers.NoteSentTo(all.back());
  }
  // Fills the list with all[0] to all[7], oldest first. Learning all[0] again makes all[1] the
  // oldest, so the ninth peer, all[8], displaces that one.
  for (size_t i = 0; i < 8; ++i) peers.Learn(all[i], Port(5000), Port(9000), kOwn, 0);
  peers.Learn(all[0], Port(5000), Port(9000), kOwn, 0);  // moves to the newest end
  peers.Learn(all[8], Port(5000), Port(9000), kOwn, 0);  // pushes out all[1]
  const std::vector<uint32_t> expected = {all[2], all[3], all[4], all[5], all[6], all[7], all[0], all[8]};
  EXPECT_EQ(peers.RecentPeers(), expected);
  const auto targets = peers.BroadcastTargets(Port(9000));
  ASSERT_EQ(targets.size(), 8u);
  EXPECT_EQ(targets.front(), std::make_pair(all[2], Port(5000)));
  // The peers were learnt on local port 9000 only, so a broadcast to 7000 keeps 7000 where the one
  // to 9000 was turned into 5000.
  EXPECT_EQ(peers.BroadcastTargets(Port(7000)).front(), std::make_pair(all[2], Port(7000)));
}

// A local port of 0 gives the source port nothing to be filed under: the peer counts as learnt and
// recent, but looking up port 0 still yields 0.
TEST(Peers, UnboundSocketLearnsThePeerButNoPort) {
  net::PeerTable peers;
  peers.NoteSentTo(kPeerA);
  EXPECT_TRUE(peers.Learn(kPeerA, Port(40000), 0, kOwn, 0).learnt);
  EXPECT_EQ(peers.DestinationPort(kPeerA, 0), 0);
  EXPECT_EQ(peers.RecentPeers().size(), 1u);
}

TEST(Peers, SentToRemembersTheNewestDestinations) {
  net::PeerTable peers;
  peers.NoteSentTo(kPeerA);
  // kSentTo further destinations push kPeerA out of the memory. The index is spread over the last
  // two address bytes, so the addresses stay distinct beyond 255.
  for (uint32_t i = 0; i < net::PeerTable::kSentTo; ++i) peers.NoteSentTo(MakeAddress(198, 18, uint8_t(i >> 8), uint8_t(i)));
  EXPECT_FALSE(peers.Learn(kPeerA, Port(1), Port(2), kOwn, 0).learnt);
  // This is the address noted at i = 63, so the check needs kSentTo to be at least 64 and that
  // entry to be still remembered.
  EXPECT_TRUE(peers.Learn(MakeAddress(198, 18, 0, 63), Port(1), Port(2), kOwn, 0).learnt);
}

}  // namespace
