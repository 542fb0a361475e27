// The sample title's system link, written the way the translator writes
// guest code: XNet and socket calls go to the executable's overrides of the
// game's functions, kernel calls by ordinal. Two copies on one network find
// each other by broadcast, trade a few hundred datagrams in lock step
// (overlapped receives completing through an event), then a TCP stream one
// way and back, and each prints what it received. Anything on the port that
// is not the peer's well-formed traffic is counted and ignored.
//
// In bench mode the copy with the lower address times UDP round trips and
// the other times a TCP stream, each printing the figure.
#include "tests/game/guest.h"

// The game's XNet and WinSock functions, answered by the executable.
extern "C" {
void sub_FFFF0079(X86Context&, uint8_t*);  // XNetStartup
void sub_0045C025(X86Context&, uint8_t*);  // WSAStartup
void sub_0045BD53(X86Context&, uint8_t*);  // XNetGetTitleXnAddr
void sub_FFFF007B(X86Context&, uint8_t*);  // XNetXnAddrToInAddr
void sub_0045BD5E(X86Context&, uint8_t*);  // socket
void sub_0045BD69(X86Context&, uint8_t*);  // closesocket
void sub_0045BD7F(X86Context&, uint8_t*);  // ioctlsocket
void sub_0045BD8A(X86Context&, uint8_t*);  // setsockopt
void sub_0045BD99(X86Context&, uint8_t*);  // bind
void sub_0045BDA4(X86Context&, uint8_t*);  // connect
void sub_FFFF0087(X86Context&, uint8_t*);  // listen
void sub_FFFF007D(X86Context&, uint8_t*);  // accept
void sub_0045BDAF(X86Context&, uint8_t*);  // select
void sub_FFFF0089(X86Context&, uint8_t*);  // recvfrom
void sub_FFFF0088(X86Context&, uint8_t*);  // recv
void sub_FFFF008A(X86Context&, uint8_t*);  // send
void sub_FFFF008B(X86Context&, uint8_t*);  // sendto
void sub_FFFF0073(X86Context&, uint8_t*);  // WSAGetLastError
void sub_FFFF0074(X86Context&, uint8_t*);  // WSARecvFrom
void sub_0045BDF6(X86Context&, uint8_t*);  // WSASendTo
void sub_0045BDBE(X86Context&, uint8_t*);  // WSAGetOverlappedResult
}

namespace {

constexpr KernelCaller<0x00011FE0> Kernel;
constexpr uint32_t kReturnAddress = 0x00011FE4;

enum : uint32_t {
  kDbgPrint = 8,
  kKeDelayExecutionThread = 99,
  kKeQueryPerformanceCounter = 126,
  kKeQueryPerformanceFrequency = 127,
  kNtAllocateVirtualMemory = 184,
  kNtClose = 187,
  kNtCreateEvent = 189,
  kNtWaitForSingleObject = 233,
  kNtFreeVirtualMemory = 199,
};

// The routine's block, allocated from the kernel for the run.
enum : uint32_t {
  kOwnBlock = 0x000,     // own address block (36)
  kPeerBlock = 0x040,    // the peer's block as it arrived (36)
  kLocal = 0x080,        // socket address for bind (16)
  kTo = 0x090,           // destination (16)
  kFrom = 0x0A0,         // sender (16)
  kFromLength = 0x0B0,
  kValue = 0x0B4,        // option and ioctl value
  kPeerAddress = 0x0B8,
  kEvent = 0x0BC,
  kOverlapped = 0x0C0,   // 20 bytes
  kDescriptors = 0x0E0,  // up to 4 x 8
  kTimeout = 0x100,      // LARGE_INTEGER
  kBytes = 0x108,
  kFlags = 0x10C,
  kSet = 0x110,          // socket set: count, one handle
  kTimeval = 0x118,
  kCounter = 0x120,      // LARGE_INTEGER
  kHeader = 0x200,       // outgoing datagram header (16)
  kReceived = 0x400,     // incoming datagram (0x800)
  kText = 0xC00,         // format strings (0x400)
  kStream = 0x1000,      // stream data (0x8000)
};

constexpr uint32_t kBlockSize = 0x10000;
constexpr uint32_t kMemCommitReserve = 0x3000, kPageReadWrite = 4, kMemRelease = 0x8000;

constexpr uint32_t kMagic = 0x4C535856;  // "VXSL"
constexpr uint32_t kHello = 1, kData = 2, kPing = 3, kPong = 4;
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kDatagramSize = kHeaderSize + 36;
constexpr uint32_t kGamePort = 3074, kStreamPort = 3075;
constexpr uint32_t kRounds = 300;
constexpr uint32_t kResendMs = 50;          // a lost datagram is sent again after this
constexpr uint32_t kExchangeSeconds = 40;   // the whole exchange, however lossy
// The host's wait for the peer's connect: the peer may still be trading
// datagrams for as long as a lossy exchange takes.
constexpr uint32_t kStreamWaitSeconds = kExchangeSeconds + 10;
constexpr uint32_t kStreamBytes = 0x8000;
constexpr uint32_t kBenchPings = 1000;
constexpr uint32_t kBenchStreamRounds = 256;  // 8 MiB of the stream buffer
constexpr uint32_t kWouldBlock = 10035, kPending = 997;

uint16_t Swap16(uint32_t v) { return uint16_t((v >> 8 & 0xFF) | (v & 0xFF) << 8); }

constexpr FunctionCaller<kReturnAddress> Call;

struct Link {
  X86Context& ctx;
  uint8_t* base;
  uint32_t block;
  uint32_t text_cursor;
  uint32_t own = 0, peer = 0;
  uint32_t udp = 0;
  uint32_t listener = 0;  // the stream's listening socket on the host side
  uint32_t foreign = 0;

  uint32_t At(uint32_t offset) const { return block + offset; }
  uint32_t Get(uint32_t offset) const { return Read32(base, block + offset); }
  void Set(uint32_t offset, uint32_t v) { Write32(base, block + offset, v); }

  template <typename... A>
  void Print(const char* format, A... args) {
    uint32_t n = 0;
    while (format[n]) ++n;
    if (text_cursor + n + 1 > kStream - kText) text_cursor = 0;
    const uint32_t at = At(kText) + text_cursor;
    for (uint32_t i = 0; i <= n; ++i) base[at + i] = uint8_t(format[i]);
    text_cursor = (text_cursor + n + 4) & ~3u;
    const uint32_t esp = ctx.esp;
    Kernel(ctx, base, kDbgPrint, at, args...);
    ctx.esp = esp;  // cdecl
  }

  uint64_t Now() {
    Kernel(ctx, base, kKeQueryPerformanceCounter);
    return uint64_t(ctx.edx) << 32 | ctx.eax;
  }
  uint64_t Frequency() {
    Kernel(ctx, base, kKeQueryPerformanceFrequency);
    return uint64_t(ctx.edx) << 32 | ctx.eax;
  }
  void Sleep(uint32_t ms) {
    const int64_t interval = -int64_t(ms) * 10000;
    __builtin_memcpy(base + At(kTimeout), &interval, 8);
    Kernel(ctx, base, kKeDelayExecutionThread, 1, 0, At(kTimeout));
  }

  void SockAddr(uint32_t offset, uint32_t address, uint32_t port) {
    Write32(base, At(offset), 2u | uint32_t(Swap16(port)) << 16);
    Write32(base, At(offset) + 4, address);
    Write32(base, At(offset) + 8, 0);
    Write32(base, At(offset) + 12, 0);
  }
  uint32_t OctetOf(uint32_t address) const { return address >> 24; }

  // One datagram: the header at kHeader, then the own address block.
  uint32_t Send(uint32_t kind, uint32_t seq, uint32_t value, uint32_t to) {
    Set(kHeader, kMagic);
    Set(kHeader + 4, kind);
    Set(kHeader + 8, seq);
    Set(kHeader + 12, value);
    SockAddr(kTo, to, kGamePort);
    Set(kDescriptors, kHeaderSize);
    Set(kDescriptors + 4, At(kHeader));
    Set(kDescriptors + 8, 36);
    Set(kDescriptors + 12, At(kOwnBlock));
    return Call(ctx, base, sub_0045BDF6, udp, At(kDescriptors), 2, At(kBytes), 0, At(kTo), 16, 0, 0);
  }

  // A received datagram that is the peer's (or, before the peer is known,
  // anyone else's) well-formed traffic: its kind, else 0 (counted as foreign).
  uint32_t Check(uint32_t length) {
    const uint32_t from = Get(kFrom + 4);
    if (from == own) return 0;  // our own broadcast
    if (length != kDatagramSize || Get(kReceived) != kMagic || (peer != 0 && from != peer) ||
        Get(kReceived + kHeaderSize) != from) {
      ++foreign;
      return 0;
    }
    return Get(kReceived + 4);
  }

  // A non-blocking receive: its length, or -1 when nothing is waiting.
  int ReceiveNow() {
    Set(kFromLength, 16);
    const uint32_t n = Call(ctx, base, sub_FFFF0089, udp, At(kReceived), 0x800, 0, At(kFrom), At(kFromLength));
    if (n != 0xFFFFFFFFu) return int(n);
    const uint32_t error = Call(ctx, base, sub_FFFF0073);
    if (error != kWouldBlock) Print("sample: system link recvfrom failed (%u)\n", error);
    return -1;
  }

  bool Start() {
    Call(ctx, base, sub_FFFF0079, 0);
    Call(ctx, base, sub_0045C025, 0x0202, 0);
    Call(ctx, base, sub_0045BD53, At(kOwnBlock));
    own = Get(kOwnBlock);
    udp = Call(ctx, base, sub_0045BD5E, 2, 2, 17);
    Set(kValue, 1);
    Call(ctx, base, sub_0045BD8A, udp, 0xFFFF, 0x20, At(kValue), 4);  // SO_BROADCAST
    Set(kValue, 0x40000);
    Call(ctx, base, sub_0045BD8A, udp, 0xFFFF, 0x1002, At(kValue), 4);  // SO_RCVBUF
    SockAddr(kLocal, 0, kGamePort);
    if (Call(ctx, base, sub_0045BD99, udp, At(kLocal), 16) != 0) {
      Print("sample: system link cannot bind (%u)\n", Call(ctx, base, sub_FFFF0073));
      return false;
    }
    Set(kValue, 1);
    Call(ctx, base, sub_0045BD7F, udp, 0x8004667E, At(kValue));  // non-blocking
    return true;
  }

  // Broadcasts hello every 100 ms until a well-formed datagram names a peer.
  bool Discover(uint32_t seconds) {
    const uint64_t frequency = Frequency(), start = Now();
    uint64_t next_hello = start;
    while (Now() - start < seconds * frequency) {
      if (Now() >= next_hello) {
        Send(kHello, 0, 0, 0xFFFFFFFFu);
        next_hello = Now() + frequency / 10;
      }
      for (int n; (n = ReceiveNow()) >= 0;) {
        if (Check(uint32_t(n)) == 0) continue;
        __builtin_memcpy(base + At(kPeerBlock), base + At(kReceived + kHeaderSize), 36);
        Call(ctx, base, sub_FFFF007B, At(kPeerBlock), 0, At(kPeerAddress));
        peer = Get(kPeerAddress);
        // A few more hellos, straight to the peer, in case it has not heard one.
        for (int i = 0; i < 3; ++i) Send(kHello, 0, 0, peer);
        return true;
      }
      Sleep(5);
    }
    return false;
  }

  // Posts an overlapped receive; true when it completed at once.
  bool PostReceive() {
    Set(kDescriptors + 16, 0x800);
    Set(kDescriptors + 20, At(kReceived));
    Set(kFromLength, 16);
    Set(kOverlapped + 16, Get(kEvent));
    return Call(ctx, base, sub_FFFF0074, udp, At(kDescriptors + 16), 1, At(kBytes), At(kFlags), At(kFrom),
                At(kFromLength), At(kOverlapped), 0) == 0;
  }
  // Waits for the posted receive up to ms; its length, or -1.
  int Completed(uint32_t ms) {
    const int64_t timeout = -int64_t(ms) * 10000;
    __builtin_memcpy(base + At(kTimeout), &timeout, 8);
    Kernel(ctx, base, kNtWaitForSingleObject, Get(kEvent), 0, At(kTimeout));
    if (Call(ctx, base, sub_0045BDBE, udp, At(kOverlapped), At(kBytes), 0, At(kFlags)) == 1) return int(Get(kBytes));
    return -1;
  }

  // Lock step: each round sends DATA(i) and waits for the peer's DATA(i).
  void Exchange() {
    uint32_t received = 0, sum = 0, sent_sum = 0;
    bool posted = false;
    const uint64_t frequency = Frequency(), deadline = Now() + kExchangeSeconds * frequency;
    for (uint32_t round = 0; round < kRounds && Now() < deadline; ++round) {
      const uint32_t value = round * 1000 + OctetOf(own);
      sent_sum += value;
      Send(kData, round, value, peer);
      uint32_t waits = 0;
      for (;;) {
        int n;
        if (!posted) {
          posted = true;
          n = PostReceive() ? int(Get(kBytes))
                            : (Call(ctx, base, sub_FFFF0073) == kPending ? Completed(kResendMs) : -2);
        } else {
          n = Completed(kResendMs);
        }
        if (n == -2) {  // the receive itself failed
          posted = false;
          break;
        }
        if (n < 0) {
          if (++waits > 100 || Now() >= deadline) break;  // give the round up
          Send(kData, round, value, peer);
          continue;
        }
        posted = false;
        if (Check(uint32_t(n)) != kData) continue;
        const uint32_t seq = Get(kReceived + 8);
        if (seq == round) {
          ++received;
          sum += Get(kReceived + 12);
          break;
        }
        // The peer still waits for the previous round: it lost ours.
        if (seq + 1 == round) Send(kData, seq, seq * 1000 + OctetOf(own), peer);
      }
    }
    Print("sample: system link sent %u datagrams, sum %u\n", kRounds, sent_sum);
    Print("sample: system link received %u datagrams from %u.%u.%u.%u, sum %u\n", received, peer & 0xFF,
          peer >> 8 & 0xFF, peer >> 16 & 0xFF, peer >> 24, sum);
    // Closing the socket under a pending receive ends it as cancelled.
    for (int i = 0; i < 100 && !posted; ++i) posted = !PostReceive();
    Call(ctx, base, sub_0045BD69, udp);
    Print("sample: system link pending receive ended with %u\n", posted ? Get(kOverlapped) : 0);
    Print("sample: system link ignored %u foreign datagrams\n", foreign);
  }

  uint32_t Pattern(uint32_t i) const { return (i * 31 + OctetOf(own)) & 0xFF; }
  uint32_t Weighted(uint32_t length) const {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += base[At(kStream) + i] * (i % 251 + 1);
    return sum;
  }

  uint32_t Transfer(uint32_t socket, bool sending, uint32_t total) {
    uint32_t done = 0;
    while (done < total) {
      // The stream buffer holds one window of the stream at a time.
      const uint32_t offset = done % kStreamBytes;
      const uint32_t room = kStreamBytes - offset;
      const uint32_t chunk = total - done < room ? total - done : room;
      const uint32_t n =
          Call(ctx, base, sending ? sub_FFFF008A : sub_FFFF0088, socket, At(kStream) + offset, chunk, 0);
      if (n == 0 || n == 0xFFFFFFFFu) break;  // the peer went away
      done += n;
    }
    return done;
  }

  // The side with the lower address hosts the stream. It listens as soon as
  // the peer is known, before the datagrams are traded, so that the peer's
  // first connect finds the listener however far apart the two finish.
  bool Hosting() const { return own < peer; }  // any fixed order both sides agree on
  void Listen() {
    listener = Call(ctx, base, sub_0045BD5E, 2, 1, 6);
    SockAddr(kLocal, 0, kStreamPort);
    if (Call(ctx, base, sub_0045BD99, listener, At(kLocal), 16) != 0 ||
        Call(ctx, base, sub_FFFF0087, listener, 1) != 0)
      Print("sample: system link cannot listen (%u)\n", Call(ctx, base, sub_FFFF0073));
  }

  // The host accepts from its listener; the other connects. Returns the connected socket or 0.
  uint32_t Connect() {
    if (Hosting()) {
      Set(kSet, 1);
      Set(kSet + 4, listener);
      Set(kTimeval, kStreamWaitSeconds);
      Set(kTimeval + 4, 0);
      uint32_t connected = 0;
      if (Call(ctx, base, sub_0045BDAF, 0, At(kSet), 0, 0, At(kTimeval)) == 1)
        connected = Call(ctx, base, sub_FFFF007D, listener, 0, 0);
      Call(ctx, base, sub_0045BD69, listener);
      return connected == 0xFFFFFFFFu ? 0 : connected;
    }
    uint32_t s = Call(ctx, base, sub_0045BD5E, 2, 1, 6);
    SockAddr(kTo, peer, kStreamPort);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (Call(ctx, base, sub_0045BDA4, s, At(kTo), 16) == 0) return s;
      if (attempt == 0) Print("sample: system link connect failed (%u)\n", Call(ctx, base, sub_FFFF0073));
      Call(ctx, base, sub_0045BD69, s);
      Sleep(50);
      s = Call(ctx, base, sub_0045BD5E, 2, 1, 6);
    }
    Call(ctx, base, sub_0045BD69, s);
    return 0;
  }

  void Stream() {
    const bool host = Hosting();
    const uint32_t s = Connect();
    if (s == 0) {
      Print("sample: system link stream did not connect\n");
      return;
    }
    for (uint32_t i = 0; i < kStreamBytes; ++i) base[At(kStream) + i] = uint8_t(Pattern(i));
    const uint32_t sent_sum = Weighted(kStreamBytes);
    uint32_t received = 0, sum = 0, sent = 0;
    for (int step = 0; step < 2; ++step) {
      if ((step == 0) == host) {
        received = Transfer(s, false, kStreamBytes);
        sum = Weighted(received);
        for (uint32_t i = 0; i < kStreamBytes; ++i) base[At(kStream) + i] = uint8_t(Pattern(i));
      } else {
        sent = Transfer(s, true, kStreamBytes);
      }
    }
    Call(ctx, base, sub_0045BD69, s);
    Print("sample: system link stream sent %u bytes, sum %u\n", sent, sent_sum);
    Print("sample: system link stream received %u bytes, sum %u\n", received, sum);
  }

  void Bench() {
    const bool pinger = Hosting();
    const uint64_t frequency = Frequency();
    // UDP round trips: ping, wait for its pong.
    if (pinger) {
      const uint64_t start = Now();
      uint32_t answered = 0;
      for (uint32_t i = 0; i < kBenchPings; ++i) {
        Send(kPing, i, 0, peer);
        for (int tries = 0; tries < 2000; ++tries) {
          const int n = ReceiveNow();
          if (n < 0) continue;
          if (Check(uint32_t(n)) == kPong && Get(kReceived + 8) == i) {
            ++answered;
            break;
          }
        }
      }
      const uint64_t us = (Now() - start) * 1000000 / frequency;
      Print("sample: bench udp round trip %u us over %u pings\n", uint32_t(us / (answered ? answered : 1)), answered);
      Send(kPong, 0xFFFFFFFFu, 0, peer);  // done
    } else {
      for (int quiet = 0; quiet < 200000;) {
        const int n = ReceiveNow();
        if (n < 0) {
          ++quiet;
          continue;
        }
        quiet = 0;
        const uint32_t kind = Check(uint32_t(n));
        if (kind == kPong) break;
        if (kind == kPing) Send(kPong, Get(kReceived + 8), 0, peer);
      }
    }
    // TCP: the other side streams 8 MiB.
    const uint32_t s = Connect();
    if (s == 0) return;
    const uint64_t start = Now();
    const uint32_t moved = Transfer(s, !pinger, kBenchStreamRounds * kStreamBytes);
    const uint64_t us = (Now() - start) * 1000000 / frequency;
    Call(ctx, base, sub_0045BD69, s);
    if (pinger)
      Print("sample: bench tcp %u KiB in %u ms\n", moved / 1024, uint32_t(us / 1000));
  }
};

}  // namespace

// ULONG NTAPI NetSystemLink(mode): plays system link ('p', looking for a
// peer for 30 s; 'q', for 2 s) or runs the bench ('b'); 0 when a peer was
// found, else 1.
extern "C" __declspec(dllexport) void NetSystemLink(X86Context& ctx, uint8_t* base) {
  const uint32_t mode = Arg(ctx, base, 0);
  // The block's address and size words live on the guest stack for the call.
  ctx.esp -= 8;
  const uint32_t words = ctx.esp;
  Write32(base, words, 0);
  Write32(base, words + 4, kBlockSize);
  const uint32_t status = Kernel(ctx, base, kNtAllocateVirtualMemory, words, 0, words + 4, kMemCommitReserve,
                                 kPageReadWrite);
  const uint32_t block = Read32(base, words);
  if (status != 0) {
    ctx.esp += 8;
    ctx.eax = 2;
    ctx.esp += 8;
    return;
  }
  Link link{ctx, base, block, 0};
  uint32_t result = 1;
  if (link.Start()) {
    Kernel(ctx, base, kNtCreateEvent, link.At(kEvent), 0, 1, 0);
    link.Print("sample: system link on %u.%u.%u.%u\n", link.own & 0xFF, link.own >> 8 & 0xFF,
               link.own >> 16 & 0xFF, link.own >> 24);
    if (link.Discover(mode == 'q' ? 2 : 30)) {
      result = 0;
      link.Print("sample: system link found %u.%u.%u.%u\n", link.peer & 0xFF, link.peer >> 8 & 0xFF,
                 link.peer >> 16 & 0xFF, link.peer >> 24);
      if (link.Hosting()) link.Listen();
      if (mode == 'b') {
        link.Bench();
        Call(ctx, base, sub_0045BD69, link.udp);
      } else {
        link.Exchange();
        link.Stream();
      }
    } else {
      link.Print("sample: system link found no peer\n");
      Call(ctx, base, sub_0045BD69, link.udp);
    }
    Kernel(ctx, base, kNtClose, link.Get(kEvent));
  }
  Write32(base, words + 4, 0);
  Kernel(ctx, base, kNtFreeVirtualMemory, words, words + 4, kMemRelease);
  ctx.esp += 8;
  ctx.eax = result;
  ctx.esp += 8;
}
