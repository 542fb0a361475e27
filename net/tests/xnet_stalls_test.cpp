// What a call holds that other threads need, and for how long: a send's
// gather holds guest memory for its copy alone, and a close that lingers
// holds up no other thread. Each bound below is a correctness criterion, far
// above the figure the mended code shows and far below the faulty one; the
// tests run in a shard of their own (see CMakeLists).
#include <atomic>
#include <chrono>

#include "net/tests/xnet_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The longest of the calls `call` made on a thread of its own until `done`,
// and one more after it, so that a call that waited through the whole time
// is counted.
class LongestCall {
 public:
  template <typename Call>
  explicit LongestCall(Call call) {
    thread_ = std::thread([this, call] {
      for (bool last = false; !last;) {
        last = done_.load();
        const Clock::time_point start = Clock::now();
        call();
        longest_ = std::max(longest_, Milliseconds(Clock::now() - start));
        ++calls_;
        Sleep(1);
      }
    });
  }
  ~LongestCall() { Stop(); }
  // The longest call in milliseconds, after the thread ended.
  double Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }
  uint32_t Calls() const { return calls_; }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  double longest_ = 0;
  uint32_t calls_ = 0;
};

class XNetStalls : public XNetExports {};

// A 16 MiB gather (the most a send takes) beside a thread that takes guest
// pages away and back, as a game's free does: the hold that excludes the
// free covers the copy of the bytes, not the making of the host buffer, whose
// fresh pages took hundreds of milliseconds to touch under that hold.
TEST_F(XNetStalls, AGatherHoldsGuestMemoryForItsCopyAlone) {
  constexpr uint32_t kSize = 16u << 20;
  // At least 100 ms, more where the machine makes the buffer slowly: a hold
  // that covered the making would last about as long as the making.
  constexpr double kLeastBoundMs = 100;
  const uint32_t bytes = Block(kSize);
  std::memset(kernel::GuestBase + bytes, 0x5A, kSize);
  const uint32_t page = Block(0x1000);
  const uint32_t s = Socket();
  Descriptors({{kSize, bytes}});
  GuestAddress(kAddress, MakeAddress(127, 0, 0, 1), 9);
  double longest_free = 0, longest_send = 0;
  {
    LongestCall free([&] {
      uint32_t at = page, length = 0x1000;
      kernel::FreeVirtual(at, length, kernel::kMemDecommit);
      at = page;
      length = 0x1000;
      kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4);
    });
    for (int i = 0; i < 6; ++i) {
      const Clock::time_point start = Clock::now();
      // Too large for a datagram: the host refuses it once it is gathered.
      EXPECT_EQ(Call(sub_0045BDF6, 40, {s, kDescriptors, 1, kBytes, 0, kAddress, 16, 0, 0}), kFailed);
      longest_send = std::max(longest_send, Milliseconds(Clock::now() - start));
      EXPECT_EQ(LastError(), 10040u);
    }
    longest_free = free.Stop();
    EXPECT_GT(free.Calls(), 0u);
  }
  // What making such a host buffer takes, for the figures.
  double make = 1e9;
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point start = Clock::now();
    std::vector<uint8_t> buffer(kSize);
    make = std::min(make, Milliseconds(Clock::now() - start));
    EXPECT_EQ(buffer[kSize - 1], 0);
  }
  std::printf("16 MiB gathers: longest call %.1f ms, longest wait of a free beside them %.1f ms; "
              "a 16 MiB host buffer takes %.1f ms to make\n",
              longest_send, longest_free, make);
  EXPECT_LT(longest_free, std::max(kLeastBoundMs, make / 2));
  FreeBlock(page);
  FreeBlock(bytes);
}

// A stream with 8 MiB of overlapped sends queued behind a peer that reads
// nothing, SO_LINGER {1, 2 s}, then closesocket, plainly or after the game
// shut its send side. Only the closing thread's call is the close's: another
// thread's network call and a host event call go on meanwhile, and the peer
// gets exactly the bytes the send's record reports, then the end. With
// SO_LINGER {1, 0} the close stays abortive: the bytes still unsent go.
TEST_F(XNetStalls, ALingeringCloseHoldsUpNoOtherThread) {
  constexpr uint32_t kQueued = 8u << 20;
  constexpr double kBoundMs = 500;
  constexpr uint32_t kOtherValue = kArena + 0x2C0;
  const uint32_t bytes = StreamBytes(kQueued);
  const uint32_t other = Socket();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const struct Case {
    const char* name;
    uint32_t seconds;  // SO_LINGER {1, seconds}
    bool shut;         // shutdown(SD_SEND) first
  } cases[] = {{"plain", 2, false}, {"after shutdown(SD_SEND)", 2, true}, {"abortive", 0, false}};
  for (const Case& c : cases) {
    const char* name = c.name;
    uint32_t s;
    const SOCKET peer = ConnectedWithSmallBuffer(s);
    Descriptors({{kQueued, bytes}});
    Overlapped(kOverlapped, 0);
    ASSERT_EQ(Call(sub_0045BDE7, 32, {s, kDescriptors, 1, 0, 0, kOverlapped, 0}), kFailed) << name;
    ASSERT_EQ(LastError(), 997u) << name;
    Write(kValue, 1u | c.seconds << 16);  // struct linger {u16 on, u16 seconds}
    EXPECT_EQ(Call(sub_0045BD8A, 24, {s, 0xFFFF, 0x80, kValue, 4}), 0u) << name;
    if (c.shut) {
      EXPECT_EQ(Call(sub_0045BD74, 12, {s, 1}), 0u) << name;
    }
    double network = 0, host_event = 0, close = 0;
    {
      LongestCall network_calls([&] {
        Call(sub_0045BD7F, 16, {other, 0x4004667F, kOtherValue}, kOtherStackTop);  // FIONREAD
      });
      LongestCall event_calls([&] { SetEvent(event); });
      Sleep(20);
      const Clock::time_point start = Clock::now();
      Close(s);
      close = Milliseconds(Clock::now() - start);
      Sleep(50);
      network = network_calls.Stop();
      host_event = event_calls.Stop();
    }
    std::printf("lingering close %s: the close %.1f ms; the longest network call %.1f ms, event call %.1f ms\n",
                name, close, network, host_event);
    EXPECT_LT(network, kBoundMs) << name;
    EXPECT_LT(host_event, kBoundMs) << name;
    // The send ended cancelled with the bytes the host took; those arrive,
    // then the end.
    EXPECT_EQ(Read(kOverlapped), 995u) << name;
    const uint32_t reported = Read(kOverlapped + 4);
    const DWORD patience = 5000;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience), sizeof patience);
    std::vector<char> chunk(0x10000);
    uint32_t received = 0, matching = 0;
    int n;
    while ((n = ::recv(peer, chunk.data(), int(chunk.size()), 0)) > 0)
      for (int i = 0; i < n; ++i, ++received)
        if (uint8_t(chunk[i]) == StreamByte(received) && matching == received) ++matching;
    EXPECT_GT(reported, 0u) << name;
    EXPECT_EQ(matching, received) << name;
    if (c.seconds == 0) {
      // A reset drops what the host still held (Wine shows the peer the
      // reset as an end or as 10054).
      EXPECT_LT(received, reported) << name;
    } else {
      EXPECT_EQ(n, 0) << name << ": the end, not " << ::WSAGetLastError();
      EXPECT_EQ(received, reported) << name;
    }
    ::closesocket(peer);
  }
  CloseHandle(event);
  FreeBlock(bytes);
}

}  // namespace
