#pragma once
// The XNet and WinSock overrides as the game calls them: arguments on a
// guest stack, records and buffers in guest memory, answers in eax and in the
// thread's error word. Sockets are real host sockets on the loopback
// interface. The fixture the override tests share.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "kernel/objects.h"
#include "net/addresses.h"
#include "net/xnet.h"
#include "runtime/x86.h"

#define XNET_EXPORT(name) extern "C" void name(X86Context&, uint8_t*);
XNET_EXPORT(sub_0045C025)  // WSAStartup
XNET_EXPORT(sub_0045BD26)  // XNetRandom
XNET_EXPORT(sub_FFFF0076)  // XNetCreateKey
XNET_EXPORT(sub_FFFF0078)  // XNetRegisterKey
XNET_EXPORT(sub_0045BD53)  // XNetGetTitleXnAddr
XNET_EXPORT(sub_FFFF007B)  // XNetXnAddrToInAddr
XNET_EXPORT(sub_FFFF0077)  // XNetInAddrToXnAddr
XNET_EXPORT(sub_0045BD5E)  // socket
XNET_EXPORT(sub_0045BD69)  // closesocket
XNET_EXPORT(sub_0045BD74)  // shutdown
XNET_EXPORT(sub_0045BD7F)  // ioctlsocket
XNET_EXPORT(sub_0045BD8A)  // setsockopt
XNET_EXPORT(sub_FFFF0086)  // getsockopt
XNET_EXPORT(sub_FFFF0085)  // getsockname
XNET_EXPORT(sub_0045BD99)  // bind
XNET_EXPORT(sub_0045BDA4)  // connect
XNET_EXPORT(sub_FFFF0087)  // listen
XNET_EXPORT(sub_FFFF007D)  // accept
XNET_EXPORT(sub_0045BDAF)  // select
XNET_EXPORT(sub_FFFF0089)  // recvfrom
XNET_EXPORT(sub_FFFF0088)  // recv
XNET_EXPORT(sub_FFFF008A)  // send
XNET_EXPORT(sub_FFFF008B)  // sendto
XNET_EXPORT(sub_FFFF0073)  // WSAGetLastError
XNET_EXPORT(sub_FFFF0074)  // WSARecvFrom
XNET_EXPORT(sub_0045BDD8)  // WSARecv
XNET_EXPORT(sub_0045BDF6)  // WSASendTo
XNET_EXPORT(sub_0045BDE7)  // WSASend
XNET_EXPORT(sub_0045BDBE)  // WSAGetOverlappedResult
XNET_EXPORT(sub_0045BDCD)  // WSACancelOverlappedIO
XNET_EXPORT(sub_0045BD31)  // XNetDnsLookup
XNET_EXPORT(sub_0045BD48)  // XNetDnsRelease

namespace {

using Override = void (*)(X86Context&, uint8_t*);
using net::MakeAddress;

constexpr uint32_t kArena = 0x00300000;
constexpr uint32_t kArenaSize = 0x40000;
constexpr uint32_t kStackTop = kArena + kArenaSize - 16;
constexpr uint32_t kOtherStackTop = kStackTop - 0x1000;
constexpr uint32_t kReturnAddress = 0x00012345;
constexpr uint32_t kFailed = 0xFFFFFFFFu;
constexpr uint32_t kUnmapped = 0x3F000000;

// Guest addresses of the records a test uses.
constexpr uint32_t kBlock = kArena + 0x100;
constexpr uint32_t kKeyId = kArena + 0x140;
constexpr uint32_t kKey = kArena + 0x150;
constexpr uint32_t kOut = kArena + 0x160;
constexpr uint32_t kAddress = kArena + 0x180;
constexpr uint32_t kAddressLength = kArena + 0x190;
constexpr uint32_t kValue = kArena + 0x194;
constexpr uint32_t kOverlapped = kArena + 0x1A0;
constexpr uint32_t kOverlapped2 = kArena + 0x1C0;
constexpr uint32_t kDescriptors = kArena + 0x30000;  // up to 0x1000 bytes of descriptors
constexpr uint32_t kBytes = kArena + 0x240;
constexpr uint32_t kFlags = kArena + 0x244;
constexpr uint32_t kSet = kArena + 0x250;
constexpr uint32_t kTimeval = kArena + 0x2A0;
constexpr uint32_t kEventWord = kArena + 0x2B0;
constexpr uint32_t kData = kArena + 0x1000;

class XNetExports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    // Once per process: the fixture's suites under other names share the arena.
    if (kernel::IsGuestAddressValid(kArena)) return;
    uint32_t base = kArena, size = kArenaSize;
    ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  }
  void SetUp() override { std::memset(kernel::GuestBase + kArena, 0xCC, kArenaSize - 0x1000); }
  void TearDown() override {
    for (uint32_t handle : sockets_) Call(sub_0045BD69, 8, {handle});
  }

  // Calls the override with the arguments on the guest stack and checks what
  // it popped; returns eax. A second thread calling at the same time gives a
  // stack of its own (kOtherStackTop).
  uint32_t Call(Override function, uint32_t pop, std::vector<uint32_t> args, uint32_t stack_top = kStackTop) {
    X86Context ctx{};
    ctx.esp = stack_top;
    for (size_t i = args.size(); i-- > 0;) {
      ctx.esp -= 4;
      kernel::WriteGuest32(ctx.esp, args[i]);
    }
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, kReturnAddress);
    const uint32_t entry = ctx.esp;
    function(ctx, kernel::GuestBase);
    EXPECT_EQ(ctx.esp - entry, pop);
    return ctx.eax;
  }
  uint32_t LastError() { return Call(sub_FFFF0073, 4, {}); }
  uint32_t Read(uint32_t address) { return kernel::ReadGuest32(address); }
  void Write(uint32_t address, uint32_t value) { kernel::WriteGuest32(address, value); }

  uint32_t Socket(uint32_t type = 2) {
    const uint32_t handle = Call(sub_0045BD5E, 16, {2, type, 0});
    if (handle != kFailed) sockets_.push_back(handle);
    return handle;
  }
  void Close(uint32_t handle) {
    EXPECT_EQ(Call(sub_0045BD69, 8, {handle}), 0u);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), handle), sockets_.end());
  }
  void GuestAddress(uint32_t at, uint32_t address, uint16_t port) {
    Write(at, 2u | uint32_t(htons(port)) << 16);
    Write(at + 4, address);
    Write(at + 8, 0);
    Write(at + 12, 0);
  }
  // A datagram socket bound to 127.0.0.1 on a port of the host's choice; its port.
  uint16_t BindLoopback(uint32_t handle) {
    GuestAddress(kAddress, MakeAddress(127, 0, 0, 1), 0);
    EXPECT_EQ(Call(sub_0045BD99, 16, {handle, kAddress, 16}), 0u);
    Write(kAddressLength, 16);
    EXPECT_EQ(Call(sub_FFFF0085, 16, {handle, kAddress, kAddressLength}), 0u);
    return ntohs(uint16_t(Read(kAddress) >> 16));
  }
  // A host socket sending one datagram of `size` bytes to 127.0.0.1:port.
  void HostSend(uint16_t port, uint32_t size, uint8_t fill = 0x5A) {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = MakeAddress(127, 0, 0, 1);
    std::vector<char> data(size, char(fill));
    EXPECT_EQ(::sendto(s, data.data(), int(size), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), int(size));
    ::closesocket(s);
  }
  uint32_t Event() {
    const X86Function create = kernel::ExportThunk(189);  // NtCreateEvent
    X86Context ctx{};
    ctx.esp = kStackTop - 64;
    const uint32_t args[] = {kReturnAddress, kEventWord, 0, 0, 0};
    for (int i = 0; i < 5; ++i) Write(ctx.esp + 4 * i, args[i]);
    create(ctx, kernel::GuestBase);
    EXPECT_EQ(ctx.eax, 0u);
    return Read(kEventWord);
  }
  int32_t EventState(uint32_t handle) { return kernel::LookupHandle(handle)->signal_state; }
  void Descriptors(std::vector<std::pair<uint32_t, uint32_t>> list) {  // {length, address}
    for (size_t i = 0; i < list.size(); ++i) {
      Write(kDescriptors + 8 * uint32_t(i), list[i].first);
      Write(kDescriptors + 8 * uint32_t(i) + 4, list[i].second);
    }
  }
  void Overlapped(uint32_t at, uint32_t event) {
    std::memset(kernel::GuestBase + at, 0, 20);
    Write(at + 16, event);
  }
  bool WaitFor(uint32_t address, uint32_t value, int ms = 2000) {
    for (int i = 0; i < ms && Read(address) != value; ++i) Sleep(1);
    return Read(address) == value;
  }
  // A host socket listening on 127.0.0.1; its port.
  uint16_t HostListen(SOCKET& listener) {
    listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = MakeAddress(127, 0, 0, 1);
    int length = sizeof local;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }
  uint32_t Connect(uint32_t handle, uint16_t port) {
    GuestAddress(kAddress, MakeAddress(127, 0, 0, 1), port);
    return Call(sub_0045BDA4, 16, {handle, kAddress, 16});
  }
  // The guest stream socket connected (blocking) to the listener; the host's side of it.
  SOCKET ConnectStream(uint32_t handle, SOCKET listener, uint16_t port) {
    EXPECT_EQ(Connect(handle, port), 0u) << LastError();
    const SOCKET accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_NE(accepted, INVALID_SOCKET);
    return accepted;
  }
  // A guest stream socket connected to a host peer on the host's own buffers;
  // the host's side.
  SOCKET Connected(uint32_t& handle) {
    handle = Socket(1);
    SOCKET listener;
    const uint16_t port = HostListen(listener);
    const SOCKET peer = ConnectStream(handle, listener, port);
    ::closesocket(listener);
    return peer;
  }
  // A guest stream socket connected to a host peer that reads nothing yet,
  // with a small host send buffer so that the host's room runs out (the
  // loopback's buffers may otherwise grow to take megabytes at once); the
  // host's side.
  SOCKET ConnectedWithSmallBuffer(uint32_t& handle) {
    const SOCKET peer = Connected(handle);
    Write(kValue, 65536);
    EXPECT_EQ(Call(sub_0045BD8A, 24, {handle, 0xFFFF, 0x1001, kValue, 4}), 0u);  // SO_SNDBUF
    return peer;
  }
  // A committed block of guest memory of its own; its address.
  static uint32_t Block(uint32_t size) {
    uint32_t base = 0;
    EXPECT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
    return base;
  }
  static void FreeBlock(uint32_t base) {
    uint32_t size = 0;
    EXPECT_EQ(kernel::FreeVirtual(base, size, kernel::kMemRelease), 0u);
  }
  // A block holding the stream's first `size` bytes.
  static uint32_t StreamBytes(uint32_t size) {
    const uint32_t base = Block(size);
    for (uint32_t i = 0; i < size; ++i) kernel::GuestBase[base + i] = StreamByte(i);
    return base;
  }
  // The bytes waiting in a guest socket, as the game asks for them.
  uint32_t Waiting(uint32_t handle) {
    Write(kValue, 0xFFFFFFFF);
    EXPECT_EQ(Call(sub_0045BD7F, 16, {handle, 0x4004667F, kValue}), 0u);
    return Read(kValue);
  }
  // The stream's bytes are numbered from its start: byte i is i % 251.
  static uint8_t StreamByte(uint32_t i) { return uint8_t(i % 251); }
  void StreamSend(SOCKET host, uint32_t first, uint32_t size) {
    std::vector<char> data(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = char(StreamByte(first + i));
    EXPECT_EQ(::send(host, data.data(), int(size), 0), int(size));
  }
  // Reads up to `size` bytes of the stream from its start, counting those
  // received and those that match it from the start; a stream that stops
  // short ends the read after 5 s without bytes.
  static void ReadStream(SOCKET peer, uint32_t size, uint32_t& received, uint32_t& matching) {
    const DWORD patience = 5000;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience), sizeof patience);
    std::vector<char> chunk(0x10000);
    while (received < size) {
      const int n = ::recv(peer, chunk.data(), int(chunk.size()), 0);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i, ++received)
        if (uint8_t(chunk[i]) == StreamByte(received) && matching == received) ++matching;
    }
  }
  // The number of guest bytes at `at` that are the stream's bytes from `first` on.
  uint32_t StreamMatch(uint32_t at, uint32_t first, uint32_t size) {
    uint32_t i = 0;
    while (i < size && kernel::GuestBase[at + i] == StreamByte(first + i)) ++i;
    return i;
  }

  std::vector<uint32_t> sockets_;
};

}  // namespace
