// The overrides while another guest thread frees, decommits or commits again
// the memory a call reads or writes. Each call ends in a status for the game;
// none faults the host between a check and the access it allows. Each test
// runs on its own (see CMakeLists), so that a fault loses no other test.
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include "net/sockets.h"
#include "net/tests/xnet_fixture.h"
#include "tests/support/log_text.h"
#include "tests/support/temporary_log.h"

namespace {

constexpr uint32_t kGone = 10014;

// The override fixture, under a name of this file's own.
class XNetFreedMemory : public XNetExports {};

// The counted lines are warnings: the log keeps them with XBE_VERBOSE.
const auto* const g_log = ::testing::AddGlobalTestEnvironment(new TemporaryLog("xnet", true));

// Another thread decommits and commits again, over and over, a page of its
// own for as long as this lives; `fill` writes what the page holds each time
// it comes back. Now and then the page stays, and now and then it stays
// away, until two whole calls have run (`Called`): on a busy machine the
// thread can otherwise keep one answer from every call of a loop.
class PageComesAndGoes {
 public:
  PageComesAndGoes(uint32_t page, std::function<void()> fill) {
    thread_ = std::thread([this, page, fill] {
      // From 1: the first cycle ends before the calls begin.
      for (uint32_t cycle = 1; !done_.load(); ++cycle) {
        uint32_t at = page, length = 0x1000;
        if (kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4) == 0) fill();
        if (cycle % 16 == 0) AwaitCalls();
        for (int spin = 0; spin < 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        at = page;
        length = 0x1000;
        kernel::FreeVirtual(at, length, kernel::kMemDecommit);
        if (cycle % 16 == 8) AwaitCalls();
        ++cycles_;
      }
    });
    while (cycles_.load() == 0) std::this_thread::yield();
  }
  ~PageComesAndGoes() {
    done_ = true;
    thread_.join();
  }
  void Called() { calls_.fetch_add(1); }

 private:
  void AwaitCalls() {
    const uint32_t seen = calls_.load();
    while (!done_.load() && calls_.load() < seen + 2) std::this_thread::yield();
  }

  std::atomic<bool> done_{false};
  std::atomic<uint32_t> cycles_{0}, calls_{0};
  std::thread thread_;
};

// Calls until both answers came `often` times, the page there and not
// there: the call's status is one `answered` allows or 10014. Counts each kind.
struct Answers {
  uint32_t answered = 0, refused = 0;
};
Answers CallWhileThePageComesAndGoes(PageComesAndGoes& cycling, const char* name,
                                     const std::function<uint32_t()>& call,
                                     const std::function<bool(uint32_t)>& answered, uint32_t often = 4000) {
  Answers answers;
  int calls = 0;
  for (; calls < 2000000 && (answers.answered < often || answers.refused < often); ++calls) {
    const uint32_t status = call();
    cycling.Called();
    if (status != kGone && !answered(status)) {
      ADD_FAILURE() << name << " " << status;
      break;
    }
    (status == kGone ? answers.refused : answers.answered) += 1;
  }
  std::printf("%s: %d calls, %u answered, %u refused\n", name, calls, answers.answered, answers.refused);
  EXPECT_GT(answers.answered, 0u) << name;
  EXPECT_GT(answers.refused, 0u) << name;
  return answers;
}

// A host datagram socket on 127.0.0.1 that takes whatever comes, on a thread
// of its own, for as long as this lives.
class HostDrain {
 public:
  HostDrain() {
    local_.sin_family = AF_INET;
    local_.sin_addr.s_addr = MakeAddress(127, 0, 0, 1);
    int length = sizeof local_;
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&local_), sizeof local_), 0);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local_), &length);
    thread_ = std::thread([this] {
      const DWORD patience = 50;
      ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience), sizeof patience);
      char datagram[64];
      while (!stop_.load()) ::recv(socket_, datagram, sizeof datagram, 0);
    });
  }
  ~HostDrain() {
    stop_ = true;
    thread_.join();
    ::closesocket(socket_);
  }
  uint16_t Port() const { return ntohs(local_.sin_port); }

 private:
  SOCKET socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local_ = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
  const HostDrain drain;
  GuestAddress(kAddress, MakeAddress(127, 0, 0, 1), drain.Port());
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
    PageComesAndGoes cycling(page, c.fill);
    const Answers answers = CallWhileThePageComesAndGoes(cycling, c.name, c.call,
                                                         [&](uint32_t status) { return status == c.answered; });
    if (c.finish) c.finish(answers.answered);
  }

  Close(stream);
  stream_reader.join();
  EXPECT_EQ(stream_received, stream_sends * kSize);
  for (SOCKET host : {stream_peer, queued_peer}) ::closesocket(host);
  FreeBlock(big);
  FreeBlock(page);
}

// Another thread decommits and commits again, over and over, the page that
// holds the address a datagram goes to (or its bytes). The address is
// copied in one step under the memory lock: every call sends its datagram or
// answers 10014.
TEST_F(XNetFreedMemory, AddressesWhosePageComesAndGoes) {
  const uint32_t page = Block(0x1000);
  constexpr uint32_t kTo = 0x200, kSize = 16;
  const uint32_t datagram = Socket();
  const HostDrain drain;
  Descriptors({{kSize, kData}});
  const auto error_of = [&](uint32_t result, uint32_t sent) { return result == sent ? 0 : LastError(); };
  // A page that comes back is zero until the other thread fills it again:
  // an all-zero address may be read, and the host refuses it in its own way.
  std::memset(kernel::GuestBase + kAddress, 0, 16);
  EXPECT_EQ(Call(sub_FFFF008B, 28, {datagram, kData, kSize, 0, kAddress, 16}), kFailed);
  const uint32_t empty = LastError();
  EXPECT_NE(empty, kGone);
  GuestAddress(kAddress, MakeAddress(127, 0, 0, 1), drain.Port());
  struct Case {
    const char* name;
    std::function<uint32_t()> call;  // 0 when sent, else the error
    bool checked_at_entry;  // memory gone at the call's entry is bad input, not counted
  };
  const Case cases[] = {
      {"sendto, its address",
       [&] { return error_of(Call(sub_FFFF008B, 28, {datagram, kData, kSize, 0, page + kTo, 16}), kSize); }, false},
      {"WSASendTo, its address",
       [&] { return error_of(Call(sub_0045BDF6, 40, {datagram, kDescriptors, 1, kBytes, 0, page + kTo, 16, 0, 0}), 0); },
       false},
      // The host reads the bytes itself, and answers 10014 when they went.
      {"sendto, its bytes",
       [&] { return error_of(Call(sub_FFFF008B, 28, {datagram, page + 0x400, kSize, 0, kAddress, 16}), kSize); },
       true},
  };
  for (const Case& c : cases) {
    PageComesAndGoes cycling(page, [&] { GuestAddress(page + kTo, MakeAddress(127, 0, 0, 1), drain.Port()); });
    const uint32_t counted = net::MemoryGoneCount();
    // A send that goes through the host is slow under Wine: fewer of each
    // keep the test well inside its time-out on a busy machine.
    const Answers answers = CallWhileThePageComesAndGoes(
        cycling, c.name, c.call, [&](uint32_t status) { return status == 0 || status == empty; }, 1000);
    const uint32_t counted_now = net::MemoryGoneCount() - counted;
    if (!c.checked_at_entry) {
      EXPECT_EQ(counted_now, answers.refused) << c.name << ": each refusal counted";
    } else {
      // Those the host itself answered, the page gone after the check at
      // entry, are counted; a refusal at entry is not.
      EXPECT_GT(counted_now, 0u) << c.name << ": host refusals counted";
      EXPECT_LE(counted_now, answers.refused) << c.name;
    }
  }
  FreeBlock(page);
}

// Every call refused for memory that went counts once, and the log says so
// in one line when the count reaches 1, 10, 100 and so on, naming the call
// and its socket.
TEST_F(XNetFreedMemory, EveryRefusalForMemoryThatWentIsCounted) {
  ASSERT_TRUE(IsVerboseLogging()) << "the counted line is a warning, kept with XBE_VERBOSE";
  const uint32_t page = Block(0x1000);
  const uint32_t datagram = Socket(), stream = Socket(1);
  const uint16_t port = BindLoopback(datagram);
  uint32_t base = page, size = 0x1000;
  ASSERT_EQ(kernel::FreeVirtual(base, size, kernel::kMemDecommit), 0u);
  Descriptors({{16, kData}});
  Write(kDescriptors + 0x100, 16);
  Write(kDescriptors + 0x104, page);
  GuestAddress(kAddress, MakeAddress(127, 0, 0, 1), 9);
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
  };
  const Case cases[] = {
      {"WSASendTo, its descriptors",
       [&] { return Call(sub_0045BDF6, 40, {datagram, page, 1, kBytes, 0, kAddress, 16, 0, 0}); }},
      {"WSASendTo, its bytes",
       [&] { return Call(sub_0045BDF6, 40, {datagram, kDescriptors + 0x100, 1, kBytes, 0, kAddress, 16, 0, 0}); }},
      {"WSASend on a stream, its bytes",
       [&] { return Call(sub_0045BDE7, 32, {stream, kDescriptors + 0x100, 1, kBytes, 0, 0, 0}); }},
      {"WSASendTo, its address",
       [&] { return Call(sub_0045BDF6, 40, {datagram, kDescriptors, 1, kBytes, 0, page, 16, 0, 0}); }},
      {"sendto, its address", [&] { return Call(sub_FFFF008B, 28, {datagram, kData, 16, 0, page, 16}); }},
      {"WSARecv, its descriptors", [&] { return Call(sub_0045BDD8, 32, {datagram, page, 1, kBytes, kFlags, 0, 0}); }},
  };
  for (const Case& c : cases) {
    const uint32_t before = net::MemoryGoneCount();
    EXPECT_EQ(c.call(), kFailed) << c.name;
    EXPECT_EQ(LastError(), kGone) << c.name;
    EXPECT_EQ(net::MemoryGoneCount(), before + 1) << c.name;
  }

  // select whose read set goes while it waits is the call that reaches the
  // next power of ten: its line names the socket it waited on.
  uint32_t power = 1;
  while (power <= net::MemoryGoneCount()) power *= 10;
  while (net::MemoryGoneCount() + 1 < power) cases[0].call();
  // The other thread frees the set, then wakes select with a datagram. A
  // busy machine may free it before select reads it, a refusal at the
  // call's entry that is not counted: then again, the free a little later.
  for (int attempt = 1; attempt <= 8 && net::MemoryGoneCount() < power; ++attempt) {
    const uint32_t set = Block(0x1000);
    Write(set, 1);
    Write(set + 4, datagram);
    std::atomic<bool> calling{false};
    std::thread other([&] {
      while (!calling.load()) Sleep(1);
      Sleep(50 * attempt);
      uint32_t at = set, length = 0;
      EXPECT_EQ(kernel::FreeVirtual(at, length, kernel::kMemRelease), 0u);
      HostSend(port, 10);
    });
    calling = true;
    EXPECT_EQ(Call(sub_0045BDAF, 24, {1, set, 0, 0, 0}), kFailed);  // no time-out
    EXPECT_EQ(LastError(), kGone);
    other.join();
    EXPECT_EQ(Call(sub_FFFF0089, 28, {datagram, kData, 100, 0, 0, 0}), 10u) << "select took nothing";
  }
  EXPECT_EQ(net::MemoryGoneCount(), power);
  char line[160];
  std::snprintf(line, sizeof line, "xnet: select %X found the game's memory gone (10014); %u such calls so far",
                datagram, power);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, line), 1u) << line;
  size_t powers = 0;
  for (uint64_t p = 1; p <= net::MemoryGoneCount(); p *= 10) ++powers;
  EXPECT_EQ(Count(log, "such calls so far"), powers) << "a line at each power of ten alone";
  FreeBlock(page);
}

}  // namespace
