// The XNet and WinSock overrides as the game calls them: arguments on a
// guest stack, records and buffers in guest memory, answers in eax and in the
// thread's error word. Sockets are real host sockets on the loopback
// interface.
#include "net/tests/xnet_fixture.h"

namespace {

TEST_F(XNetExports, OwnAddressBlocksKeysAndRandomBytes) {
  EXPECT_EQ(Call(sub_0045C025, 12, {0x0202, kData}), 0u);
  EXPECT_EQ(Read(kData), 0x02020202u);
  EXPECT_EQ(kernel::GuestBase[kData + 399], 0);

  EXPECT_EQ(Call(sub_0045BD53, 8, {kBlock}), 6u);
  const uint32_t own = Read(kBlock);
  uint8_t expected[36];
  net::BuildAddressBlock(own, expected);
  EXPECT_EQ(std::memcmp(kernel::GuestBase + kBlock, expected, 36), 0);

  // A zero address: 10022 and the out word untouched.
  std::memset(kernel::GuestBase + kBlock, 0, 36);
  Write(kOut, 0x12345678);
  EXPECT_EQ(Call(sub_FFFF007B, 16, {kBlock, 0, kOut}), 10022u);
  EXPECT_EQ(Read(kOut), 0x12345678u);

  // A public peer's block comes back exactly as the game gave it.
  for (uint32_t i = 0; i < 36; ++i) kernel::GuestBase[kBlock + i] = uint8_t(i * 7 + 1);
  Write(kBlock, MakeAddress(203, 0, 113, 9));
  EXPECT_EQ(Call(sub_FFFF007B, 16, {kBlock, 0, kOut}), 0u);
  EXPECT_EQ(Read(kOut), MakeAddress(203, 0, 113, 9));
  std::memcpy(kernel::GuestBase + kData, kernel::GuestBase + kBlock, 36);
  std::memset(kernel::GuestBase + kBlock, 0, 36);
  for (uint32_t i = 0; i < 8; ++i) kernel::GuestBase[kKeyId + i] = uint8_t(0xA0 + i);
  EXPECT_EQ(Call(sub_FFFF0078, 12, {kKeyId, kKey}), 0u);
  std::memset(kernel::GuestBase + kKeyId, 0, 8);
  EXPECT_EQ(Call(sub_FFFF0077, 16, {MakeAddress(203, 0, 113, 9), kBlock, kKeyId}), 0u);
  EXPECT_EQ(std::memcmp(kernel::GuestBase + kBlock, kernel::GuestBase + kData, 36), 0);
  EXPECT_EQ(kernel::GuestBase[kKeyId + 7], 0xA7);
  // An unknown address: only the address; 0 gives the own block.
  EXPECT_EQ(Call(sub_FFFF0077, 16, {MakeAddress(198, 51, 100, 1), kBlock, 0}), 0u);
  EXPECT_EQ(Read(kBlock), MakeAddress(198, 51, 100, 1));
  EXPECT_EQ(Read(kBlock + 12), 0u);
  EXPECT_EQ(Call(sub_FFFF0077, 16, {0, kBlock, 0}), 0u);
  EXPECT_EQ(std::memcmp(kernel::GuestBase + kBlock, expected, 36), 0);

  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(Call(sub_FFFF0076, 12, {kKeyId, kKey}), 0u);
    ASSERT_LT(kernel::GuestBase[kKeyId], 0x10);
  }
  std::memset(kernel::GuestBase + kData, 0, 64);
  EXPECT_EQ(Call(sub_0045BD26, 12, {kData, 64}), 0u);
  EXPECT_NE(std::vector<uint8_t>(kernel::GuestBase + kData, kernel::GuestBase + kData + 64), std::vector<uint8_t>(64));
  // Wild pointers are refused, not written.
  EXPECT_EQ(Call(sub_0045BD26, 12, {kUnmapped, 64}), 0u);
  EXPECT_EQ(Call(sub_FFFF007B, 16, {kUnmapped, 0, kOut}), 10014u);
}

TEST_F(XNetExports, SocketHandlesAndTheirErrors) {
  const uint32_t first = Socket();
  ASSERT_NE(first, kFailed);
  EXPECT_EQ(first % 4, 0u);
  EXPECT_GE(first, 256u);
  const uint32_t second = Socket(1), third = Socket();
  EXPECT_EQ(second, first + 4);
  EXPECT_EQ(third, first + 8);
  Close(second);
  EXPECT_EQ(Socket(), first + 12);  // never reused

  struct Case {
    uint32_t family, type, error;
  } cases[] = {{23, 2, 10047}, {2, 3, 10044}};
  for (const Case& c : cases) {
    EXPECT_EQ(Call(sub_0045BD5E, 16, {c.family, c.type, 0}), kFailed);
    EXPECT_EQ(LastError(), c.error);
  }
  EXPECT_EQ(Call(sub_0045BD69, 8, {second}), kFailed);
  EXPECT_EQ(LastError(), 10038u);
  EXPECT_EQ(Call(sub_FFFF0089, 28, {second, kData, 100, 0, 0, 0}), kFailed);
  EXPECT_EQ(LastError(), 10038u);
}

TEST_F(XNetExports, OptionsAndIoctlsPassOnlyFromTheAllowList) {
  const uint32_t s = Socket();
  Write(kValue, 1);
  EXPECT_EQ(Call(sub_0045BD8A, 24, {s, 0xFFFF, 0x20, kValue, 4}), 0u);  // SO_BROADCAST
  Write(kAddressLength, 4);
  EXPECT_EQ(Call(sub_FFFF0086, 24, {s, 0xFFFF, 0x20, kValue, kAddressLength}), 0u);
  EXPECT_NE(Read(kValue), 0u);
  struct Case {
    uint32_t level, option, length, error;
  } refused[] = {{0xFFFF, 0x20, 2, 10014}, {0xFFFF, 0x20, 8, 10022}, {0xFFFF, 0x1006, 4, 10042},
                 {0xFFFF, 0x1008, 4, 0 /* listed, but the host refuses setting SO_TYPE */}};
  for (const Case& c : refused) {
    EXPECT_EQ(Call(sub_0045BD8A, 24, {s, c.level, c.option, kValue, c.length}), kFailed) << c.option;
    const uint32_t error = LastError();
    EXPECT_NE(error, 0u) << c.option;
    if (c.error != 0) {
      EXPECT_EQ(error, c.error) << c.option;
    }
  }
  EXPECT_EQ(Call(sub_0045BD7F, 16, {s, 0x8004667D, kValue}), kFailed);  // FIOASYNC
  EXPECT_EQ(LastError(), 10022u);
  EXPECT_EQ(Call(sub_0045BD7F, 16, {s, 0x4004667F, kValue}), 0u);  // FIONREAD
  EXPECT_EQ(Read(kValue), 0u);
  EXPECT_EQ(Call(sub_0045BD7F, 16, {s, 0x4004667F, kUnmapped}), kFailed);
  EXPECT_EQ(LastError(), 10014u);

  // Non-blocking by the guest's request: a receive with nothing fails at once.
  Write(kValue, 1);
  EXPECT_EQ(Call(sub_0045BD7F, 16, {s, 0x8004667E, kValue}), 0u);
  BindLoopback(s);
  EXPECT_EQ(Call(sub_FFFF0089, 28, {s, kData, 100, 0, 0, 0}), kFailed);
  EXPECT_EQ(LastError(), 10035u);
}

TEST_F(XNetExports, ReceiveChecksTheFromBufferAndCutsLongDatagrams) {
  const uint32_t s = Socket();
  const uint16_t port = BindLoopback(s);
  HostSend(port, 1200);
  struct Case {
    uint32_t from, length_address, length;
  } faults[] = {{kAddress, kAddressLength, 8}, {kAddress, 0, 0}, {kUnmapped, kAddressLength, 16}};
  for (const Case& c : faults) {
    Write(kAddressLength, c.length);
    EXPECT_EQ(Call(sub_FFFF0089, 28, {s, kData, 1000, 0, c.from, c.length_address}), kFailed);
    EXPECT_EQ(LastError(), 10014u);
  }
  EXPECT_EQ(Call(sub_FFFF0089, 28, {s, kUnmapped, 1000, 0, 0, 0}), kFailed);
  EXPECT_EQ(LastError(), 10014u);
  // The datagram waited through the refusals; 1,000 of its 1,200 bytes arrive.
  Write(kAddressLength, 16);
  Write(kData + 1000, 0xCCCCCCCC);
  EXPECT_EQ(Call(sub_FFFF0089, 28, {s, kData, 1000, 0, kAddress, kAddressLength}), 1000u);
  EXPECT_EQ(Read(kData + 996), 0x5A5A5A5Au);
  EXPECT_EQ(Read(kData + 1000), 0xCCCCCCCCu);
  EXPECT_EQ(Read(kAddress + 4), MakeAddress(127, 0, 0, 1));
  EXPECT_EQ(Read(kAddressLength), 16u);
  Write(kValue, 1);
  Call(sub_0045BD7F, 16, {s, 0x8004667E, kValue});
  EXPECT_EQ(Call(sub_FFFF0089, 28, {s, kData, 1000, 0, 0, 0}), kFailed);  // the rest is gone
  EXPECT_EQ(LastError(), 10035u);
}

TEST_F(XNetExports, SelectWithoutKnownSocketsSleepsAndClearsTheSets) {
  Write(kSet, 2);
  Write(kSet + 4, 0x7777);
  Write(kSet + 8, 0x7778);
  Write(kTimeval, 0);
  Write(kTimeval + 4, 200000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(sub_0045BDAF, 24, {2, kSet, 0, 0, kTimeval}), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_EQ(Read(kSet), 0u);

  // A readable socket among unknown handles is the only one reported.
  const uint32_t s = Socket();
  const uint16_t port = BindLoopback(s);
  HostSend(port, 10);
  Write(kSet, 2);
  Write(kSet + 4, 0x7777);
  Write(kSet + 8, s);
  Write(kTimeval, 1);
  EXPECT_EQ(Call(sub_0045BDAF, 24, {0, kSet, 0, 0, kTimeval}), 1u);
  EXPECT_EQ(Read(kSet), 1u);
  EXPECT_EQ(Read(kSet + 4), s);
}

TEST_F(XNetExports, OverlappedReceivesCompleteAtOnceOrThroughTheEvent) {
  const uint32_t s = Socket(), other = Socket();
  const uint16_t port = BindLoopback(s);
  BindLoopback(other);
  const uint32_t event = Event(), other_event = Event();

  // Data waiting: completes at once, event signalled.
  HostSend(port, 150);
  Sleep(20);
  Descriptors({{100, kData}, {200, kData + 0x200}});
  Overlapped(kOverlapped, event);
  Write(kAddressLength, 16);
  EXPECT_EQ(Call(sub_FFFF0074, 40, {s, kDescriptors, 2, kBytes, kFlags, kAddress, kAddressLength, kOverlapped, 0}),
            0u);
  EXPECT_EQ(Read(kBytes), 150u);
  EXPECT_EQ(Read(kOverlapped), 0u);
  EXPECT_EQ(Read(kOverlapped + 4), 150u);
  EXPECT_EQ(EventState(event), 1);
  EXPECT_EQ(Read(kData + 0x200 + 46), 0x5A5A5A5Au);  // 50 bytes into the second buffer
  EXPECT_EQ(Read(kData + 0x200 + 50), 0xCCCCCCCCu);

  // Nothing waiting: pending, event reset; a result query without wait says 996.
  Overlapped(kOverlapped, event);
  Descriptors({{0x400, kData}});
  EXPECT_EQ(Call(sub_0045BDD8, 32, {s, kDescriptors, 1, kBytes, kFlags, kOverlapped, 0}), kFailed);
  EXPECT_EQ(LastError(), 997u);
  EXPECT_EQ(Read(kOverlapped), 259u);
  EXPECT_EQ(EventState(event), 0);
  EXPECT_EQ(Call(sub_0045BDBE, 24, {s, kOverlapped, kBytes, 0, kFlags}), 0u);
  EXPECT_EQ(LastError(), 996u);
  // Another socket's pending receive survives this socket's cancel.
  Overlapped(kOverlapped2, other_event);
  Descriptors({{0x400, kData + 0x800}});
  EXPECT_EQ(Call(sub_0045BDD8, 32, {other, kDescriptors, 1, 0, 0, kOverlapped2, 0}), kFailed);

  // The datagram arrives: the overlapped thread completes it.
  HostSend(port, 77);
  ASSERT_TRUE(WaitFor(kOverlapped, 0));
  EXPECT_EQ(Read(kOverlapped + 4), 77u);
  EXPECT_EQ(EventState(event), 1);
  EXPECT_EQ(Call(sub_0045BDBE, 24, {s, kOverlapped, kBytes, 1, kFlags}), 1u);
  EXPECT_EQ(Read(kBytes), 77u);

  // Cancel: 995 and the event; the other socket's receive stays pending.
  Overlapped(kOverlapped, event);
  EXPECT_EQ(Call(sub_0045BDD8, 32, {s, kDescriptors, 1, 0, 0, kOverlapped, 0}), kFailed);
  EXPECT_EQ(Call(sub_0045BDCD, 8, {s}), 0u);
  EXPECT_EQ(Read(kOverlapped), 995u);
  EXPECT_EQ(Read(kOverlapped + 4), 0u);
  EXPECT_EQ(EventState(event), 1);
  EXPECT_EQ(Read(kOverlapped2), 259u);
  EXPECT_EQ(Call(sub_0045BDBE, 24, {s, kOverlapped, kBytes, 0, kFlags}), 0u);
  EXPECT_EQ(LastError(), 995u);

  // Closing a socket under a pending receive ends it as cancelled.
  Close(other);
  EXPECT_EQ(Read(kOverlapped2), 995u);
  EXPECT_EQ(EventState(other_event), 1);
}

TEST_F(XNetExports, OverlappedSendGathersOneDatagram) {
  const uint32_t receiver = Socket(), sender = Socket();
  const uint16_t port = BindLoopback(receiver);
  Descriptors({{10, kData}, {20, kData + 0x100}, {30, kData + 0x200}});
  // Descriptors of 10, 20 and 30 bytes at offsets 0, 0x100 and 0x200.
  for (uint32_t i = 0; i < 10; ++i) kernel::GuestBase[kData + i] = uint8_t(i);
  for (uint32_t i = 0; i < 20; ++i) kernel::GuestBase[kData + 0x100 + i] = uint8_t(10 + i);
  for (uint32_t i = 0; i < 30; ++i) kernel::GuestBase[kData + 0x200 + i] = uint8_t(30 + i);
  GuestAddress(kAddress, MakeAddress(127, 0, 0, 1), port);
  Overlapped(kOverlapped, 0);
  EXPECT_EQ(Call(sub_0045BDF6, 40, {sender, kDescriptors, 3, kBytes, 0, kAddress, 16, kOverlapped, 0}), 0u);
  EXPECT_EQ(Read(kBytes), 60u);
  EXPECT_EQ(Read(kOverlapped + 4), 60u);
  Write(kAddressLength, 16);
  EXPECT_EQ(Call(sub_FFFF0089, 28, {receiver, kData + 0x1000, 100, 0, kAddress, kAddressLength}), 60u);
  for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(kernel::GuestBase[kData + 0x1000 + i], i);

  // 200 descriptors of 128 KiB over one buffer: 25 MiB is refused, not gathered.
  std::vector<std::pair<uint32_t, uint32_t>> many(200, {0x20000, kData});
  Descriptors(many);
  EXPECT_EQ(Call(sub_0045BDF6, 40, {sender, kDescriptors, 200, kBytes, 0, kAddress, 16, 0, 0}), kFailed);
  EXPECT_EQ(LastError(), 10040u);
}

TEST_F(XNetExports, ABlockingReceiveEndsWhenAnotherThreadClosesTheSocket) {
  const uint32_t s = Socket();
  BindLoopback(s);
  std::thread closer([&] {
    Sleep(150);
    X86Context ctx{};
    ctx.esp = kStackTop - 0x1000;
    kernel::WriteGuest32(ctx.esp + 4, s);
    sub_0045BD69(ctx, kernel::GuestBase);
  });
  EXPECT_EQ(Call(sub_FFFF0089, 28, {s, kData, 100, 0, 0, 0}), kFailed);
  EXPECT_EQ(LastError(), 10038u);
  closer.join();
  sockets_.clear();
}

TEST_F(XNetExports, TheRelaunchClosesEverySocketAndDropsPendingReceivesAndSendsUntouched) {
  uint32_t big = 0, big_size = 8u << 20;
  ASSERT_EQ(kernel::AllocateVirtual(big, big_size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  // An overlapped stream send of 8 MiB at `overlapped`, pending behind a
  // peer that reads nothing; the peer.
  const auto pending_send = [&](uint32_t overlapped, uint32_t event, uint32_t& handle) {
    const SOCKET peer = ConnectedWithSmallBuffer(handle);
    Overlapped(overlapped, event);
    Descriptors({{big_size, big}});
    EXPECT_EQ(Call(sub_0045BDE7, 32, {handle, kDescriptors, 1, 0, 0, overlapped, 0}), kFailed);
    EXPECT_EQ(LastError(), 997u);
    return peer;
  };
  const uint32_t s = Socket();
  BindLoopback(s);
  const uint32_t event = Event();
  Overlapped(kOverlapped, event);
  Descriptors({{0x400, kData}});
  EXPECT_EQ(Call(sub_0045BDD8, 32, {s, kDescriptors, 1, 0, 0, kOverlapped, 0}), kFailed);
  EXPECT_EQ(Read(kOverlapped), 259u);
  const uint32_t send_event = Event();
  uint32_t stream;
  const SOCKET peer = pending_send(kOverlapped2, send_event, stream);
  XNetCloseAllSockets();
  Sleep(20);
  EXPECT_EQ(Read(kOverlapped), 259u);
  EXPECT_EQ(EventState(event), 0);
  for (uint32_t handle : {s, stream}) {
    EXPECT_EQ(Call(sub_0045BD69, 8, {handle}), kFailed);
    EXPECT_EQ(LastError(), 10038u);
  }
  sockets_.clear();
  // The next instance's sockets work; its pending send leaves the dropped
  // one's record alone.
  uint32_t next;
  const SOCKET next_peer = pending_send(kOverlapped, event, next);
  Sleep(20);
  EXPECT_EQ(Read(kOverlapped2), 259u);
  EXPECT_EQ(EventState(send_event), 0);
  Close(next);
  EXPECT_EQ(Read(kOverlapped), 995u);
  for (SOCKET host : {peer, next_peer}) ::closesocket(host);
  big_size = 0;
  EXPECT_EQ(kernel::FreeVirtual(big, big_size, kernel::kMemRelease), 0u);
}

TEST_F(XNetExports, SelectWithoutATimeOutWaitsForASocket) {
  const uint32_t s = Socket();
  const uint16_t port = BindLoopback(s);
  std::thread sender([&] {
    Sleep(100);
    HostSend(port, 10);
  });
  Write(kSet, 1);
  Write(kSet + 4, s);
  EXPECT_EQ(Call(sub_0045BDAF, 24, {0, kSet, 0, 0, 0}), 1u) << LastError();
  sender.join();
  EXPECT_EQ(Read(kSet), 1u);
  EXPECT_EQ(Read(kSet + 4), s);
}

TEST_F(XNetExports, ABlockingConnectWaitsForTheListenerOrReportsTheRefusal) {
  SOCKET listener;
  const uint16_t port = HostListen(listener);
  ::closesocket(ConnectStream(Socket(1), listener, port));

  // A non-blocking socket's connect is under way, not done.
  const uint32_t quick = Socket(1);
  Write(kValue, 1);
  EXPECT_EQ(Call(sub_0045BD7F, 16, {quick, 0x8004667E, kValue}), 0u);
  EXPECT_EQ(Connect(quick, port), kFailed);
  EXPECT_EQ(LastError(), 10035u);

  // Nobody listens on the port any more: refused, at once.
  ::closesocket(listener);
  EXPECT_EQ(Connect(Socket(1), port), kFailed);
  EXPECT_EQ(LastError(), 10061u);
}

TEST_F(XNetExports, StreamReceivesLeaveWhatTheBuffersCannotHoldInTheSocket) {
  SOCKET listener;
  const uint16_t port = HostListen(listener);
  const uint32_t s = Socket(1);
  const SOCKET peer = ConnectStream(s, listener, port);
  ::closesocket(listener);
  ASSERT_NE(peer, INVALID_SOCKET);
  const uint32_t event = Event();

  enum Kind { kRecvFrom, kWsaRecv, kWsaRecvFrom };
  struct Case {
    const char* name;
    Kind kind;
    bool overlapped;
    bool data_later;  // the call comes before the peer sends
  };
  const Case cases[] = {
      {"recvfrom", kRecvFrom, false, false},
      {"recvfrom waiting", kRecvFrom, false, true},
      {"WSARecv", kWsaRecv, false, false},
      {"WSARecv overlapped", kWsaRecv, true, false},
      {"WSARecv overlapped, pending", kWsaRecv, true, true},
      {"WSARecvFrom", kWsaRecvFrom, false, false},
      {"WSARecvFrom overlapped", kWsaRecvFrom, true, false},
      {"WSARecvFrom overlapped, pending", kWsaRecvFrom, true, true},
  };
  constexpr uint32_t kSent = 3000, kRoom = 1000, kSecond = kData + 0x800, kRest = kData + 0x2000;
  uint32_t stream = 0;  // the stream's bytes so far
  for (const Case& c : cases) {
    std::memset(kernel::GuestBase + kData, 0xCC, 0x3000);
    if (!c.data_later) {
      StreamSend(peer, stream, kSent);
      for (int i = 0; i < 2000 && Waiting(s) < kSent; ++i) Sleep(1);
    }
    std::thread later;
    if (c.data_later && !c.overlapped) later = std::thread([&] {
      Sleep(100);
      StreamSend(peer, stream, kSent);
    });
    // recvfrom reads into one buffer; the others scatter over two (400 + 600).
    Descriptors({{400, kData}, {600, kSecond}});
    Overlapped(kOverlapped, event);
    Write(kBytes, 0);
    Write(kAddressLength, 16);
    const uint32_t overlapped = c.overlapped ? kOverlapped : 0;
    uint32_t result;
    if (c.kind == kRecvFrom)
      result = Call(sub_FFFF0089, 28, {s, kData, kRoom, 0, kAddress, kAddressLength});
    else if (c.kind == kWsaRecv)
      result = Call(sub_0045BDD8, 32, {s, kDescriptors, 2, kBytes, kFlags, overlapped, 0});
    else
      result = Call(sub_FFFF0074, 40, {s, kDescriptors, 2, kBytes, kFlags, kAddress, kAddressLength, overlapped, 0});
    if (later.joinable()) later.join();
    uint32_t got;
    if (c.kind == kRecvFrom) {
      got = result;
    } else if (c.overlapped && c.data_later) {
      EXPECT_EQ(result, kFailed) << c.name;
      EXPECT_EQ(LastError(), 997u) << c.name;
      StreamSend(peer, stream, kSent);
      EXPECT_TRUE(WaitFor(kOverlapped, 0)) << c.name;
      EXPECT_EQ(EventState(event), 1) << c.name;
      got = Read(kOverlapped + 4);
    } else {
      EXPECT_EQ(result, 0u) << c.name << " " << LastError();
      got = Read(kBytes);
      if (c.overlapped) {
        EXPECT_EQ(Read(kOverlapped + 4), got) << c.name;
      }
    }
    EXPECT_EQ(got, kRoom) << c.name;
    if (c.kind == kRecvFrom) {
      EXPECT_EQ(StreamMatch(kData, stream, kRoom), kRoom) << c.name;
      EXPECT_EQ(kernel::GuestBase[kData + kRoom], 0xCC) << c.name;
    } else {
      EXPECT_EQ(StreamMatch(kData, stream, 400), 400u) << c.name;
      EXPECT_EQ(StreamMatch(kSecond, stream + 400, 600), 600u) << c.name;
      EXPECT_EQ(kernel::GuestBase[kData + 400], 0xCC) << c.name;
      EXPECT_EQ(kernel::GuestBase[kSecond + 600], 0xCC) << c.name;
    }
    // What the buffers could not hold is still in the socket, and comes next.
    const uint32_t rest = Waiting(s);
    EXPECT_EQ(rest, kSent - kRoom) << c.name;
    if (rest > 0) {
      EXPECT_EQ(Call(sub_FFFF0088, 20, {s, kRest, rest, 0}), rest) << c.name;
      EXPECT_EQ(StreamMatch(kRest, stream + kRoom, rest), rest) << c.name;
    }
    stream += kSent;
  }
  ::closesocket(peer);
}

// Sends on a blocking stream socket: every byte goes, in order, whether it
// fits the host's buffers at once or waits for a peer that reads late; a peer
// that goes away mid-send is an error, never a success.
TEST_F(XNetExports, StreamSendsDeliverEveryByteOrFail) {
  // 8 MiB is more than the loopback socket's buffers take at once.
  constexpr uint32_t kLarge = 8u << 20, kSmall = 3000;
  uint32_t big = 0, big_size = kLarge + 0x10000;
  ASSERT_EQ(kernel::AllocateVirtual(big, big_size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  for (uint32_t i = 0; i < kLarge; ++i) kernel::GuestBase[big + i] = StreamByte(i);
  const uint32_t event = Event();

  enum Kind { kSend, kSendTo, kWsaSend, kWsaSendTo };
  enum Peer { kReadsLate, kCloses };
  struct Case {
    const char* name;
    Kind kind;
    bool overlapped;
    uint32_t size;
    Peer peer;
  };
  const Case cases[] = {
      {"send, fits", kSend, false, kSmall, kReadsLate},
      {"send, waits for the peer", kSend, false, kLarge, kReadsLate},
      {"send, peer closes", kSend, false, kLarge, kCloses},
      {"sendto, waits for the peer", kSendTo, false, kLarge, kReadsLate},
      {"sendto, peer closes", kSendTo, false, kLarge, kCloses},
      {"WSASend, fits", kWsaSend, false, kSmall, kReadsLate},
      {"WSASend, waits for the peer", kWsaSend, false, kLarge, kReadsLate},
      {"WSASend, peer closes", kWsaSend, false, kLarge, kCloses},
      {"WSASendTo, waits for the peer", kWsaSendTo, false, kLarge, kReadsLate},
      {"WSASend overlapped, fits", kWsaSend, true, kSmall, kReadsLate},
      {"WSASend overlapped, pending", kWsaSend, true, kLarge, kReadsLate},
      {"WSASend overlapped, peer closes", kWsaSend, true, kLarge, kCloses},
      {"WSASendTo overlapped, pending", kWsaSendTo, true, kLarge, kReadsLate},
  };
  for (const Case& c : cases) {
    const uint32_t s = Socket(1);  // starts host WinSock when the test runs alone
    SOCKET listener;
    const uint16_t port = HostListen(listener);
    const SOCKET peer = ConnectStream(s, listener, port);
    ::closesocket(listener);
    ASSERT_NE(peer, INVALID_SOCKET) << c.name;

    // The peer starts reading after the send began; the closing one resets
    // the connection then instead, while the host's buffers hold only part
    // of the bytes (reading would let them grow to take all 8 MiB). A send
    // that stops short ends the read in 5 s.
    uint32_t received = 0, matching = 0;
    std::thread reader([&] {
      Sleep(100);
      if (c.peer == kReadsLate) ReadStream(peer, c.size, received, matching);
      const linger reset = {1, 0};
      if (c.peer == kCloses)
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
      ::closesocket(peer);
    });

    Descriptors({{c.size / 2, big}, {c.size - c.size / 2, big + c.size / 2}});
    GuestAddress(kAddress, MakeAddress(127, 0, 0, 1), port);
    Overlapped(kOverlapped, event);
    Write(kBytes, 0);
    const uint32_t overlapped = c.overlapped ? kOverlapped : 0;
    uint32_t result;
    if (c.kind == kSend)
      result = Call(sub_FFFF008A, 20, {s, big, c.size, 0});
    else if (c.kind == kSendTo)
      result = Call(sub_FFFF008B, 28, {s, big, c.size, 0, kAddress, 16});
    else if (c.kind == kWsaSend)
      result = Call(sub_0045BDE7, 32, {s, kDescriptors, 2, kBytes, 0, overlapped, 0});
    else
      result = Call(sub_0045BDF6, 40, {s, kDescriptors, 2, kBytes, 0, kAddress, 16, overlapped, 0});
    const uint32_t error = result == kFailed ? LastError() : 0;

    if (c.overlapped && result == kFailed && error == 997u) {
      EXPECT_EQ(c.size, kLarge) << c.name;
      for (int i = 0; i < 20000 && Read(kOverlapped) == 259u; ++i) Sleep(1);
    } else if (c.overlapped && c.peer == kReadsLate) {
      EXPECT_EQ(result, 0u) << c.name << " " << error;
    }
    reader.join();
    if (c.peer == kCloses) {
      // The bytes before the peer went are no success: the call fails (at
      // once, when the reset came first), or its record completes with the
      // failure.
      const bool pended = c.overlapped && result == kFailed && error == 997u;
      const uint32_t failure = pended ? Read(kOverlapped) : error;
      EXPECT_EQ(result, kFailed) << c.name;
      EXPECT_NE(failure, 0u) << c.name;
      EXPECT_NE(failure, 259u) << c.name;
      EXPECT_NE(failure, 10035u) << c.name;
      if (pended) {
        EXPECT_EQ(EventState(event), 1) << c.name;
      }
    } else {
      if (c.kind == kSend || c.kind == kSendTo) {
        EXPECT_EQ(result, c.size) << c.name << " " << error;
      } else if (!c.overlapped) {
        EXPECT_EQ(Read(kBytes), c.size) << c.name << " " << error;
      }
      if (c.overlapped) {
        EXPECT_EQ(Read(kOverlapped), 0u) << c.name;
        EXPECT_EQ(Read(kOverlapped + 4), c.size) << c.name;
        EXPECT_EQ(EventState(event), 1) << c.name;
        EXPECT_EQ(Call(sub_0045BDBE, 24, {s, kOverlapped, kBytes, 1, kFlags}), 1u) << c.name;
        EXPECT_EQ(Read(kBytes), c.size) << c.name;
      }
      EXPECT_EQ(received, c.size) << c.name;
      EXPECT_EQ(matching, c.size) << c.name;
    }
    Close(s);
  }

  // A send made while an overlapped one is still pending goes after it.
  const uint32_t s = Socket(1);
  SOCKET listener;
  const uint16_t port = HostListen(listener);
  const SOCKET peer = ConnectStream(s, listener, port);
  ::closesocket(listener);
  uint32_t received = 0, matching = 0;
  std::thread reader([&] {
    Sleep(100);
    ReadStream(peer, kLarge + kSmall, received, matching);
  });
  // A small host buffer keeps the first one pending until the peer reads
  // (the loopback's buffers may otherwise grow to take it at once).
  Write(kValue, 65536);
  EXPECT_EQ(Call(sub_0045BD8A, 24, {s, 0xFFFF, 0x1001, kValue, 4}), 0u);  // SO_SNDBUF
  Descriptors({{kLarge, big}});
  Overlapped(kOverlapped, event);
  const uint32_t first = Call(sub_0045BDE7, 32, {s, kDescriptors, 1, kBytes, 0, kOverlapped, 0});
  EXPECT_EQ(first == kFailed ? LastError() : first, first == kFailed ? 997u : 0u);
  for (uint32_t i = 0; i < kSmall; ++i) kernel::GuestBase[kData + i] = StreamByte(kLarge + i);
  EXPECT_EQ(Call(sub_FFFF008A, 20, {s, kData, kSmall, 0}), kSmall);
  reader.join();
  EXPECT_EQ(Read(kOverlapped), 0u);
  EXPECT_EQ(received, kLarge + kSmall);
  EXPECT_EQ(matching, kLarge + kSmall);
  ::closesocket(peer);
  big_size = 0;
  EXPECT_EQ(kernel::FreeVirtual(big, big_size, kernel::kMemRelease), 0u);
}

// Stream sends that cannot finish now. A non-blocking socket takes what the
// host has room for: a short count, then 10035, and the peer gets exactly the
// bytes counted, in order. A pending overlapped send that the game cancels or
// closes completes with 995, the bytes sent so far and its event, and those
// are exactly the bytes the peer gets. A send after the peer reset fails.
TEST_F(XNetExports, StreamSendsThatCannotFinishNow) {
  constexpr uint32_t kLarge = 8u << 20, kSmall = 3000;
  uint32_t big = 0, big_size = kLarge + kSmall;
  ASSERT_EQ(kernel::AllocateVirtual(big, big_size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  for (uint32_t i = 0; i < kLarge + kSmall; ++i) kernel::GuestBase[big + i] = StreamByte(i);
  const uint32_t event = Event();
  const auto received_by = [&](SOCKET peer, uint32_t size) {
    uint32_t received = 0, matching = 0;
    ReadStream(peer, size + 1, received, matching);  // one more, to see none comes
    EXPECT_EQ(matching, received);
    return received;
  };

  for (const bool wsa : {false, true}) {
    uint32_t s;
    const SOCKET peer = ConnectedWithSmallBuffer(s);
    Write(kValue, 1);
    EXPECT_EQ(Call(sub_0045BD7F, 16, {s, 0x8004667E, kValue}), 0u);  // FIONBIO
    uint32_t total = 0, error = 0;
    for (int i = 0; i < 64 && total < kLarge; ++i) {
      uint32_t n;
      if (wsa) {
        Descriptors({{kLarge - total, big + total}});
        const uint32_t result = Call(sub_0045BDE7, 32, {s, kDescriptors, 1, kBytes, 0, 0, 0});
        n = result == kFailed ? kFailed : Read(kBytes);
      } else {
        n = Call(sub_FFFF008A, 20, {s, big + total, kLarge - total, 0});
      }
      if (n == kFailed) {
        error = LastError();
        break;
      }
      EXPECT_GT(n, 0u) << wsa;
      total += n;
    }
    EXPECT_EQ(error, 10035u) << wsa;
    EXPECT_GT(total, 0u) << wsa;
    EXPECT_LT(total, kLarge) << wsa;
    Close(s);
    EXPECT_EQ(received_by(peer, total), total) << wsa;
    ::closesocket(peer);
  }

  for (const bool close : {true, false}) {
    uint32_t s;
    const SOCKET peer = ConnectedWithSmallBuffer(s);
    Descriptors({{kLarge, big}});
    Overlapped(kOverlapped, event);
    ASSERT_EQ(Call(sub_0045BDE7, 32, {s, kDescriptors, 1, kBytes, 0, kOverlapped, 0}), kFailed) << close;
    ASSERT_EQ(LastError(), 997u) << close;
    if (close)
      Close(s);
    else
      EXPECT_EQ(Call(sub_0045BDCD, 8, {s}), 0u);
    EXPECT_EQ(Read(kOverlapped), 995u) << close;
    EXPECT_EQ(EventState(event), 1) << close;
    const uint32_t sent = Read(kOverlapped + 4);
    EXPECT_LT(sent, kLarge) << close;
    if (!close) {
      // The cancelled send no longer holds the socket: the next one follows
      // the bytes it sent.
      std::thread reader([&] { EXPECT_EQ(received_by(peer, sent + kSmall), sent + kSmall); });
      EXPECT_EQ(Call(sub_FFFF008A, 20, {s, big + sent, kSmall, 0}), kSmall);
      Close(s);
      reader.join();
    } else {
      EXPECT_EQ(received_by(peer, sent), sent);
    }
    ::closesocket(peer);
  }

  enum Kind { kSend, kSendTo, kWsaSend, kWsaSendOverlapped };
  for (const Kind kind : {kSend, kSendTo, kWsaSend, kWsaSendOverlapped}) {
    uint32_t s;
    const SOCKET peer = ConnectedWithSmallBuffer(s);
    const linger reset = {1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    ::closesocket(peer);
    Sleep(100);
    Descriptors({{kSmall, big}});
    Overlapped(kOverlapped, event);
    uint32_t result;
    if (kind == kSend)
      result = Call(sub_FFFF008A, 20, {s, big, kSmall, 0});
    else if (kind == kSendTo)
      result = Call(sub_FFFF008B, 28, {s, big, kSmall, 0, 0, 0});
    else
      result = Call(sub_0045BDE7, 32, {s, kDescriptors, 1, kBytes, 0, kind == kWsaSend ? 0 : kOverlapped, 0});
    EXPECT_EQ(result, kFailed) << kind;
    const uint32_t error = LastError();
    EXPECT_NE(error, 10035u) << kind;
    EXPECT_NE(error, 997u) << kind;
    EXPECT_NE(error, 0u) << kind;
    Close(s);
  }
  big_size = 0;
  EXPECT_EQ(kernel::FreeVirtual(big, big_size, kernel::kMemRelease), 0u);
}

TEST_F(XNetExports, DnsLookupsGiveBlocksThatOnlyTheirReleaseFrees) {
  constexpr uint32_t kName = kData;
  auto lookup = [&](const char* name, uint32_t event) {
    std::strcpy(reinterpret_cast<char*>(kernel::GuestBase + kName), name);
    Write(kOut, 0);
    EXPECT_EQ(Call(sub_0045BD31, 16, {kName, event, kOut}), 0u) << name;
    return Read(kOut);
  };
  EXPECT_EQ(Call(sub_0045C025, 12, {0x0202, 0}), 0u);  // WSAStartup
  const uint32_t event = Event();
  const uint32_t found = lookup("localhost", event);
  ASSERT_NE(found, 0u);
  EXPECT_EQ(Read(found), 0u) << "status";
  EXPECT_GE(Read(found + 4), 1u);
  EXPECT_EQ(Read(found + 8), MakeAddress(127, 0, 0, 1));
  EXPECT_EQ(EventState(event), 1);
  const uint32_t numeric = lookup("203.0.113.7", 0);
  EXPECT_EQ(Read(numeric + 4), 1u);
  EXPECT_EQ(Read(numeric + 8), MakeAddress(203, 0, 113, 7));
  const uint32_t nothing = lookup("", 0);
  EXPECT_EQ(Read(nothing), 11001u);
  EXPECT_EQ(Read(nothing + 4), 0u);
  EXPECT_EQ(Call(sub_0045BD31, 16, {kName, 0, kUnmapped}), 10014u);

  // A block the game allocated itself is not the release's to free.
  const uint32_t own = kernel::AllocatePool(40, 16);
  EXPECT_EQ(Call(sub_0045BD48, 8, {own}), 0u);
  EXPECT_NE(kernel::AllocationSize(own), 0u);
  // A look-up's block is freed once; released again after it went to
  // someone else, it stays theirs.
  for (uint32_t block : {found, numeric, nothing}) {
    EXPECT_EQ(Call(sub_0045BD48, 8, {block}), 0u);
    EXPECT_EQ(kernel::AllocationSize(block), 0u);
  }
  const uint32_t reused = kernel::AllocatePool(40, 16);
  EXPECT_EQ(Call(sub_0045BD48, 8, {reused}), 0u);
  EXPECT_NE(kernel::AllocationSize(reused), 0u);
  EXPECT_EQ(Call(sub_0045BD48, 8, {0}), 0u);
  kernel::FreePool(reused);
  kernel::FreePool(own);
}

TEST_F(XNetExports, TheJoinSettingIsResolvedWhenItsTextChanges) {
  auto join = [](const char* text) {
    {
      std::lock_guard<std::recursive_mutex> ui(GetUiMutex());
      GetSettings().join_ip = text;
    }
    return net::ResolveJoinAddress();
  };
  EXPECT_EQ(Call(sub_0045C025, 12, {0x0202, 0}), 0u);  // WSAStartup
  struct Case {
    const char* text;
    uint32_t address;
  } cases[] = {
      {" 203.0.113.7\t", MakeAddress(203, 0, 113, 7)},
      {"localhost", MakeAddress(127, 0, 0, 1)},
      {"", 0},
      {"198.51.100.20", MakeAddress(198, 51, 100, 20)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join(c.text), c.address) << c.text;
    EXPECT_EQ(net::CachedJoinAddress(), c.address) << c.text;
  }
  // A peer's block from another private network stands for the player behind
  // the join address; one from the public internet is kept.
  std::memset(kernel::GuestBase + kBlock, 0, 36);
  Write(kBlock, MakeAddress(192, 168, 231, 77));
  EXPECT_EQ(Call(sub_FFFF007B, 16, {kBlock, 0, kOut}), 0u);
  EXPECT_EQ(Read(kOut), MakeAddress(198, 51, 100, 20));
  Write(kBlock, MakeAddress(203, 0, 113, 50));
  EXPECT_EQ(Call(sub_FFFF007B, 16, {kBlock, 0, kOut}), 0u);
  EXPECT_EQ(Read(kOut), MakeAddress(203, 0, 113, 50));
  join("");
}


// The send side shut right behind queued overlapped sends keeps every byte:
// the record completes with all of them, the peer reads them in order and
// then the end, and any send after the shutdown is refused at once.
TEST_F(XNetExports, ShuttingTheSendSideWaitsForTheQueuedSends) {
  constexpr uint32_t kLarge = 8u << 20;
  const uint32_t big = StreamBytes(kLarge);
  const uint32_t event = Event();
  struct Case {
    const char* name;
    uint32_t size;
    bool small_buffer;
  };
  const Case cases[] = {{"8 MiB on the host's buffers", kLarge, false},
                        {"200,000 bytes on a small buffer", 200000, true}};
  for (const Case& c : cases) {
    uint32_t s;
    const SOCKET peer = c.small_buffer ? ConnectedWithSmallBuffer(s) : Connected(s);
    Descriptors({{c.size, big}});
    Overlapped(kOverlapped, event);
    const uint32_t result = Call(sub_0045BDE7, 32, {s, kDescriptors, 1, kBytes, 0, kOverlapped, 0});
    ASSERT_EQ(result == kFailed ? LastError() : result, result == kFailed ? 997u : 0u) << c.name;
    EXPECT_EQ(Call(sub_0045BD74, 12, {s, 1}), 0u) << c.name << " " << LastError();  // SD_SEND

    EXPECT_EQ(Call(sub_FFFF008A, 20, {s, big, 100, 0}), kFailed) << c.name;
    EXPECT_EQ(LastError(), 10058u) << c.name;
    Descriptors({{100, big}});
    Overlapped(kOverlapped2, 0);
    EXPECT_EQ(Call(sub_0045BDE7, 32, {s, kDescriptors, 1, kBytes, 0, kOverlapped2, 0}), kFailed) << c.name;
    EXPECT_EQ(LastError(), 10058u) << c.name;

    uint32_t received = 0, matching = 0;
    ReadStream(peer, c.size, received, matching);
    EXPECT_EQ(received, c.size) << c.name;
    EXPECT_EQ(matching, c.size) << c.name;
    char more;
    EXPECT_EQ(::recv(peer, &more, 1, 0), 0) << c.name << ": the end after the last byte";
    EXPECT_TRUE(WaitFor(kOverlapped, 0, 20000)) << c.name << " " << Read(kOverlapped);
    EXPECT_EQ(Read(kOverlapped + 4), c.size) << c.name;
    EXPECT_EQ(EventState(event), 1) << c.name;
    Close(s);
    ::closesocket(peer);
  }
  FreeBlock(big);
}

// A stream socket with overlapped sends queued is not writable, though its
// host socket has room whenever the peer has read: a send would wait behind
// them. It is writable once they drained.
TEST_F(XNetExports, SelectCallsAStreamWritableOnlyOnceItsQueuedSendsDrained) {
  constexpr uint32_t kLarge = 8u << 20;
  const uint32_t big = StreamBytes(kLarge);
  uint32_t s;
  const SOCKET peer = ConnectedWithSmallBuffer(s);
  Descriptors({{kLarge, big}});
  Overlapped(kOverlapped, Event());
  ASSERT_EQ(Call(sub_0045BDE7, 32, {s, kDescriptors, 1, kBytes, 0, kOverlapped, 0}), kFailed);
  ASSERT_EQ(LastError(), 997u);
  const auto writable = [&] {
    Write(kSet, 1);
    Write(kSet + 4, s);
    Write(kTimeval, 0);
    Write(kTimeval + 4, 100000);
    const uint32_t ready = Call(sub_0045BDAF, 24, {0, 0, kSet, 0, kTimeval});
    EXPECT_EQ(Read(kSet), ready);
    return ready;
  };
  EXPECT_EQ(writable(), 0u);

  uint32_t received = 0, matching = 0;
  std::thread reader([&] { ReadStream(peer, kLarge, received, matching); });
  for (int i = 0; i < 3000 && writable() == 0; ++i) {
  }
  EXPECT_EQ(Read(kOverlapped), 0u) << "writable while the send was queued";
  reader.join();
  EXPECT_EQ(received, kLarge);
  EXPECT_EQ(writable(), 1u);
  ::closesocket(peer);
  FreeBlock(big);
}

// WSASendTo on a connected stream sends to its peer, as sendto does: its
// address is neither used nor checked. A datagram socket's still is.
TEST_F(XNetExports, WSASendToOnAStreamLeavesItsAddressAlone) {
  uint32_t s;
  const SOCKET peer = Connected(s);
  const uint32_t datagram = Socket();
  for (uint32_t i = 0; i < 100; ++i) kernel::GuestBase[kData + i] = StreamByte(i);
  Descriptors({{100, kData}});
  Write(kBytes, 0);
  EXPECT_EQ(Call(sub_0045BDF6, 40, {s, kDescriptors, 1, kBytes, 0, kUnmapped, 16, 0, 0}), 0u) << LastError();
  EXPECT_EQ(Read(kBytes), 100u);
  uint32_t received = 0, matching = 0;
  ReadStream(peer, 100, received, matching);
  EXPECT_EQ(matching, 100u);
  EXPECT_EQ(Call(sub_0045BDF6, 40, {datagram, kDescriptors, 1, kBytes, 0, kUnmapped, 16, 0, 0}), kFailed);
  EXPECT_EQ(LastError(), 10014u);
  ::closesocket(peer);
}

// A record the game released or decommitted while its overlapped send was
// queued: nothing is written where it was, and the event it named is
// signalled all the same when the send ends.
TEST_F(XNetExports, ARecordFreedWhileItsSendIsQueuedStillHasItsEventSignalled) {
  constexpr uint32_t kLarge = 8u << 20;
  const uint32_t big = StreamBytes(kLarge);
  const uint32_t event = Event();
  for (const uint32_t free_type : {kernel::kMemRelease, kernel::kMemDecommit}) {
    uint32_t record = Block(0x1000), size = 0;
    uint32_t s;
    const SOCKET peer = ConnectedWithSmallBuffer(s);
    Descriptors({{kLarge, big}});
    Overlapped(record, event);
    ASSERT_EQ(Call(sub_0045BDE7, 32, {s, kDescriptors, 1, kBytes, 0, record, 0}), kFailed) << free_type;
    ASSERT_EQ(LastError(), 997u) << free_type;
    ASSERT_EQ(kernel::FreeVirtual(record, size, free_type), 0u);
    uint32_t received = 0, matching = 0;
    ReadStream(peer, kLarge, received, matching);
    EXPECT_EQ(matching, kLarge) << free_type;
    for (int i = 0; i < 20000 && EventState(event) != 1; ++i) Sleep(1);
    EXPECT_EQ(EventState(event), 1) << free_type;
    EXPECT_FALSE(kernel::IsGuestAddressValid(record)) << free_type;
    Close(s);
    ::closesocket(peer);
    if (free_type == kernel::kMemDecommit) FreeBlock(record);
  }
  FreeBlock(big);
}

}  // namespace
