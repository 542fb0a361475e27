// The overrides while another guest thread frees, decommits or commits again
// the memory a call reads or writes. Each call ends in a status for the game;
// none faults the host between a check and the access it allows. Each test
// runs on its own (see CMakeLists), so that a fault loses no other test.
#include <atomic>
#include <functional>

#include "net/tests/xnet_fixture.h"

namespace {

constexpr uint32_t kGone = 10014;

// The override fixture, under a name of this file's own.
class XNetFreedMemory : public XNetExports {};

// A blocking call waits outside every lock while another thread frees or
// decommits memory the call writes when its wait ends. The call checks and
// writes in one step then: memory that went is 10014, and the datagram it
// was for is dropped; accept still gives the game its socket; select
// leaves the game's sets unwritten.
TEST_F(XNetFreedMemory, BlockingCallsWhoseMemoryGoesWhileTheyWait) {
  enum Kind { kRecvFrom, kWsaRecvFrom, kWsaRecv, kAccept, kWsaSend, kSelect };
  enum Gone { kBuffer, kAddressWords, kLengthWord, kCountWord, kReadSet };  // what lies on the page that goes
  struct Case {
    const char* name;
    Kind kind;
    Gone gone;
    uint32_t free_type;
  };
  const Case cases[] = {
      {"recvfrom, its buffer decommitted", kRecvFrom, kBuffer, kernel::kMemDecommit},
      {"recvfrom, its buffer released", kRecvFrom, kBuffer, kernel::kMemRelease},
      {"recvfrom, its from address decommitted", kRecvFrom, kAddressWords, kernel::kMemDecommit},
      {"recvfrom, its from length released", kRecvFrom, kLengthWord, kernel::kMemRelease},
      {"WSARecvFrom, its buffer decommitted", kWsaRecvFrom, kBuffer, kernel::kMemDecommit},
      {"WSARecvFrom, its from address released", kWsaRecvFrom, kAddressWords, kernel::kMemRelease},
      {"WSARecvFrom, its count word decommitted", kWsaRecvFrom, kCountWord, kernel::kMemDecommit},
      {"WSARecv, its buffer released", kWsaRecv, kBuffer, kernel::kMemRelease},
      {"accept, its address decommitted", kAccept, kAddressWords, kernel::kMemDecommit},
      {"accept, its address released", kAccept, kAddressWords, kernel::kMemRelease},
      {"WSASend on a stream, its count word decommitted", kWsaSend, kCountWord, kernel::kMemDecommit},
      {"WSASend on a stream, its count word released", kWsaSend, kCountWord, kernel::kMemRelease},
      {"select, its read set decommitted", kSelect, kReadSet, kernel::kMemDecommit},
      {"select, its read set released", kSelect, kReadSet, kernel::kMemRelease},
  };
  constexpr uint32_t kSendSize = 1u << 20;  // more than the small buffers take at once
  const uint32_t big = StreamBytes(kSendSize);
  for (const Case& c : cases) {
    // A busy machine may start the other thread's free before this one
    // waits; the call then refuses at its start, which is not the case
    // tried: it is tried again, the free a little later.
    bool waited = false;
    for (int attempt = 1; attempt <= 8 && !waited; ++attempt) {
      const uint32_t page = Block(0x1000);
      const auto on_page = [&](Gone gone, uint32_t otherwise) { return c.gone == gone ? page + 0x100 : otherwise; };
      const uint32_t buffer = on_page(kBuffer, kData), count = on_page(kCountWord, kBytes);
      // The address and its length word, both on the page or the word alone.
      const uint32_t from = on_page(kAddressWords, kAddress);
      const uint32_t length_word = c.gone == kAddressWords ? from + 0x10 : on_page(kLengthWord, kAddressLength);
      const bool receive = c.kind == kRecvFrom || c.kind == kWsaRecvFrom || c.kind == kWsaRecv || c.kind == kSelect;
      uint32_t s = 0;
      uint16_t port = 0;
      SOCKET peer = INVALID_SOCKET;
      uint32_t received = 0, matching = 0;
      if (receive) {
        s = Socket();
        port = BindLoopback(s);
      } else if (c.kind == kAccept) {
        s = Socket(1);
        port = BindLoopback(s);
        EXPECT_EQ(Call(sub_FFFF0087, 12, {s, 4}), 0u);
      } else {
        peer = ConnectedWithSmallBuffer(s);
      }
      Write(length_word, 16);
      const uint32_t read_set = on_page(kReadSet, 0);
      if (c.kind == kSelect) {
        Write(read_set, 1);
        Write(read_set + 4, s);
      }
      std::atomic<bool> calling{false};
      std::thread other([&] {
        while (!calling.load()) Sleep(1);
        Sleep(100 * attempt);
        uint32_t base = page, size = 0;
        EXPECT_EQ(kernel::FreeVirtual(base, size, c.free_type), 0u);
        if (receive) {
          HostSend(port, 100);
        } else if (c.kind == kAccept) {
          peer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
          sockaddr_in to = {};
          to.sin_family = AF_INET;
          to.sin_port = htons(port);
          to.sin_addr.s_addr = MakeAddress(127, 0, 0, 1);
          EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        } else {
          ReadStream(peer, kSendSize, received, matching);
        }
      });
      Descriptors({{c.kind == kWsaSend ? kSendSize : 1000, c.kind == kWsaSend ? big : buffer}});
      calling = true;
      uint32_t result = kFailed;
      if (c.kind == kRecvFrom)
        result = Call(sub_FFFF0089, 28, {s, buffer, 1000, 0, from, length_word});
      else if (c.kind == kWsaRecvFrom)
        result = Call(sub_FFFF0074, 40, {s, kDescriptors, 1, count, kFlags, from, length_word, 0, 0});
      else if (c.kind == kWsaRecv)
        result = Call(sub_0045BDD8, 32, {s, kDescriptors, 1, count, kFlags, 0, 0});
      else if (c.kind == kAccept)
        result = Call(sub_FFFF007D, 16, {s, from, length_word});
      else if (c.kind == kSelect)
        result = Call(sub_0045BDAF, 24, {1, read_set, 0, 0, 0});
      else
        result = Call(sub_0045BDE7, 32, {s, kDescriptors, 1, count, 0, 0, 0});
      const uint32_t error = LastError();
      other.join();

      if (c.kind == kSelect) {
        // select takes nothing: the datagram that woke it is still there.
        EXPECT_EQ(result, kFailed) << c.name;
        EXPECT_EQ(error, kGone) << c.name;
        EXPECT_EQ(Call(sub_FFFF0089, 28, {s, kData, 1000, 0, 0, 0}), 100u) << c.name;
        waited = true;
      } else if (receive) {
        EXPECT_EQ(result, kFailed) << c.name;
        EXPECT_EQ(error, kGone) << c.name;
        // A datagram still waiting means the call refused before it waited.
        Write(kValue, 1);
        EXPECT_EQ(Call(sub_0045BD7F, 16, {s, 0x8004667E, kValue}), 0u);
        waited = Call(sub_FFFF0089, 28, {s, kData, 1000, 0, 0, 0}) == kFailed;
        if (waited) {
          EXPECT_EQ(LastError(), 10035u) << c.name << ": the datagram is dropped";
        }
      } else if (c.kind == kAccept) {
        waited = result != kFailed;
        if (waited) {
          EXPECT_EQ(error, kGone) << c.name;
          // The game's socket is the connection.
          sockets_.push_back(result);
          EXPECT_EQ(::send(peer, "hello", 5, 0), 5);
          EXPECT_EQ(Call(sub_FFFF0088, 20, {result, kData, 100, 0}), 5u) << c.name;
        } else {
          EXPECT_EQ(error, kGone) << c.name;
        }
      } else {
        EXPECT_EQ(result, kFailed) << c.name;
        EXPECT_EQ(error, kGone) << c.name;
        waited = received > 0;
        if (waited) {
          EXPECT_EQ(matching, kSendSize) << c.name << ": every byte went all the same";
        }
      }
      if (peer != INVALID_SOCKET) ::closesocket(peer);
      Close(s);
      if (c.free_type == kernel::kMemDecommit) FreeBlock(page);
    }
    EXPECT_TRUE(waited) << c.name;
  }
  FreeBlock(big);
}

// Another thread decommits and commits again, over and over, the page that
// holds a send's descriptors, its bytes, its count word or an overlapped
// record (whose words are written at once, when queued, and when a queued
// operation ends). Every call ends in its answer or 10014; a stream gets
// exactly the bytes of the sends answered.
TEST_F(XNetFreedMemory, SendsAndRecordsWhosePageComesAndGoes) {
  const uint32_t page = Block(0x1000);
  constexpr uint32_t kRecord = 0x300, kSize = 16;
  const uint32_t event = Event();
  // Descriptors of 16 bytes in the arena, and of 16 bytes on the page.
  Descriptors({{kSize, kData}});
  Write(kDescriptors + 0x100, kSize);
  Write(kDescriptors + 0x104, page + 0x100);
  constexpr uint32_t kOnPage = kDescriptors + 0x100;

  const uint32_t datagram = Socket(), idle = Socket();  // starts host WinSock when the test runs alone
  BindLoopback(idle);
  // A host socket that takes the datagrams.
  const SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = MakeAddress(127, 0, 0, 1);
  int local_length = sizeof local;
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &local_length);
  GuestAddress(kAddress, MakeAddress(127, 0, 0, 1), ntohs(local.sin_port));
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    const DWORD patience = 50;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience), sizeof patience);
    char datagram[64];
    while (!stop.load()) ::recv(receiver, datagram, sizeof datagram, 0);
  });
  // A stream whose peer reads all along, and one whose peer reads nothing
  // until the end, a large send pending on it.
  uint32_t stream, queued;
  const SOCKET stream_peer = Connected(stream);
  uint32_t stream_received = 0;
  std::thread stream_reader([&] {
    std::vector<char> chunk(0x10000);
    for (int n; (n = ::recv(stream_peer, chunk.data(), int(chunk.size()), 0)) > 0;) stream_received += uint32_t(n);
  });
  const SOCKET queued_peer = ConnectedWithSmallBuffer(queued);
  constexpr uint32_t kLarge = 1u << 20;
  const uint32_t big = StreamBytes(kLarge);
  Write(kDescriptors + 0x200, kLarge);
  Write(kDescriptors + 0x204, big);
  Overlapped(kOverlapped, 0);
  ASSERT_EQ(Call(sub_0045BDE7, 32, {queued, kDescriptors + 0x200, 1, 0, 0, kOverlapped, 0}), kFailed);
  ASSERT_EQ(LastError(), 997u);

  const auto error_of = [&](uint32_t result) { return result == kFailed ? LastError() : result; };
  const auto record = [&] {
    Write(page + kRecord, 0);
    Write(page + kRecord + 4, 5);
    Write(page + kRecord + 16, event);
  };
  struct Case {
    const char* name;
    std::function<void()> fill;  // what the page holds each time it comes back
    std::function<uint32_t()> call;
    uint32_t answered;
    std::function<void(uint32_t answers)> finish;  // while the page still comes and goes
  };
  uint32_t stream_sends = 0;
  const Case cases[] = {
      {"WSASendTo, its descriptors", [&] { Write(page, kSize); Write(page + 4, kData); },
       [&] { return error_of(Call(sub_0045BDF6, 40, {datagram, page, 1, kBytes, 0, kAddress, 16, 0, 0})); }, 0,
       nullptr},
      {"WSASendTo, its bytes", [] {},
       [&] { return error_of(Call(sub_0045BDF6, 40, {datagram, kOnPage, 1, kBytes, 0, kAddress, 16, 0, 0})); }, 0,
       nullptr},
      {"WSASendTo, its count word", [] {},
       [&] {
         return error_of(Call(sub_0045BDF6, 40, {datagram, kDescriptors, 1, page + 0x200, 0, kAddress, 16, 0, 0}));
       },
       0, nullptr},
      {"WSASendTo, its record", record,
       [&] {
         return error_of(
             Call(sub_0045BDF6, 40, {datagram, kDescriptors, 1, kBytes, 0, kAddress, 16, page + kRecord, 0}));
       },
       0, nullptr},
      {"WSASend on a stream, its descriptors and bytes", [&] { Write(page, kSize); Write(page + 4, page + 0x100); },
       [&] { return error_of(Call(sub_0045BDE7, 32, {stream, page, 1, kBytes, 0, 0, 0})); }, 0,
       [&](uint32_t answers) { stream_sends = answers; }},
      {"WSASend on a stream, its record, queued", record,
       [&] { return error_of(Call(sub_0045BDE7, 32, {queued, kDescriptors, 1, 0, 0, page + kRecord, 0})); }, 997,
       [&](uint32_t answers) {
         // Every send answered is queued; they end while the page comes and goes.
         uint32_t received = 0, matching = 0;
         ReadStream(queued_peer, kLarge + answers * kSize, received, matching);
         EXPECT_EQ(received, kLarge + answers * kSize);
         EXPECT_TRUE(WaitFor(kOverlapped, 0));
       }},
      {"WSARecvFrom, its record, pending", record,
       [&] {
         return error_of(Call(sub_FFFF0074, 40, {idle, kDescriptors, 1, 0, 0, 0, 0, page + kRecord, 0}));
       },
       997, [&](uint32_t) { EXPECT_EQ(Call(sub_0045BDCD, 8, {idle}), 0u); }},
      {"WSAGetOverlappedResult, its record", record,
       [&] {
         const uint32_t result = Call(sub_0045BDBE, 24, {datagram, page + kRecord, kBytes, 0, kFlags});
         return result == 1 ? 0 : LastError();
       },
       0, nullptr},
  };
  for (const Case& c : cases) {
    std::atomic<bool> done{false};
    std::atomic<uint32_t> cycles{0};
    std::thread other([&] {
      while (!done.load()) {
        uint32_t at = page, length = 0x1000;
        if (kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4) == 0) c.fill();
        for (int spin = 0; spin < 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        at = page;
        length = 0x1000;
        kernel::FreeVirtual(at, length, kernel::kMemDecommit);
        ++cycles;
      }
    });
    while (cycles.load() == 0) std::this_thread::yield();
    // Until both answers came often: the page there and not there.
    uint32_t answered = 0, refused = 0;
    for (int i = 0; i < 2000000 && (answered < 4000 || refused < 4000); ++i) {
      const uint32_t status = c.call();
      ASSERT_TRUE(status == c.answered || status == kGone) << c.name << " " << status;
      (status == kGone ? refused : answered) += 1;
    }
    EXPECT_GT(answered, 0u) << c.name;
    EXPECT_GT(refused, 0u) << c.name;
    if (c.finish) c.finish(answered);
    done = true;
    other.join();
  }

  Close(stream);
  stream_reader.join();
  EXPECT_EQ(stream_received, stream_sends * kSize);
  stop = true;
  drain.join();
  for (SOCKET host : {receiver, stream_peer, queued_peer}) ::closesocket(host);
  FreeBlock(big);
  FreeBlock(page);
}

}  // namespace
