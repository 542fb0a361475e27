// The reference of the system-link bench: the same UDP round trips and TCP
// stream as the sample title's bench, made by a plain WinSock program under
// the same Wine between the same two PCs, without the guest in between.
//
//   net_link_reference <peer address> pinger|ponger
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr u_short kUdpPort = 3084, kTcpPort = 3085;
constexpr int kPings = 1000;
// 8 MiB, or 256 sends of the ponger's 0x8000-byte buffer when each is taken whole.
constexpr int kStreamBytes = 8 << 20;

// A null text leaves the address zeroed, which is INADDR_ANY, the form used for binding. The port
// comes in host order and is swapped here.
sockaddr_in Address(const char* text, u_short port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (text) inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// Divides the tick difference by the counter's frequency: at 10 MHz, 20,000 ticks are 0.002 s.
double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return double(to.QuadPart - from.QuadPart) / double(f.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool pinger = std::strcmp(argv[2], "pinger") == 0;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local = Address(nullptr, kUdpPort), peer = Address(argv[1], kUdpPort);
  bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
  // The limit serves both roles: a lost ping costs the pinger 2 s instead of blocking it for good,
  // and a ponger that hears nothing for 2 s goes on to the TCP part.
  DWORD wait_ms = 2000;
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&wait_ms), sizeof wait_ms);
  char packet[52] = {};
  if (pinger) {
    Sleep(500);  // the ponger binds first
    int answered = 0;
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < kPings; ++i) {
      // The ping's number is stored low byte first, so ping 255 starts FF 00 00 00. Below 1,000
      // the fourth byte stays 0, which keeps a ping from being taken for the end mark.
      std::memcpy(packet, &i, 4);
      sendto(udp, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      if (recv(udp, packet, sizeof packet, 0) == int(sizeof packet)) ++answered;
    }
    QueryPerformanceCounter(&end);
    // The time of the whole loop, waits for lost pings included, is divided by the answered pings,
    // or by 1 when none was answered.
    std::printf("host udp round trip %.0f us over %d pings\n", Seconds(start, end) * 1e6 / (answered ? answered : 1),
                answered);
    packet[0] = packet[1] = packet[2] = packet[3] = char(0xFF);
    sendto(udp, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } else {
    sockaddr_in from;
    int from_length = sizeof from;
    for (;;) {
      const int n = recvfrom(udp, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n <= 0 || (packet[0] == char(0xFF) && packet[3] == char(0xFF))) break;
      sendto(udp, packet, n, 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }
  closesocket(udp);

  // TCP: the ponger streams to the pinger, which times it.
  std::vector<char> buffer(0x8000, 0x5A);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (pinger) {
    sockaddr_in any = Address(nullptr, kTcpPort);
    bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
    listen(s, 1);
    const SOCKET c = accept(s, nullptr, nullptr);
    LARGE_INTEGER start, end;
    // The clock starts after accept, so the wait for the ponger's connection is not counted.
    QueryPerformanceCounter(&start);
    long long moved = 0;
    for (int n; (n = recv(c, buffer.data(), int(buffer.size()), 0)) > 0;) moved += n;
    QueryPerformanceCounter(&end);
    std::printf("host tcp %lld KiB in %.0f ms\n", moved / 1024, Seconds(start, end) * 1e3);
    closesocket(c);
  } else {
    sockaddr_in to = Address(argv[1], kTcpPort);
    // The pinger may not be listening yet, so a refused connect is tried again, up to 100 times
    // with 50 ms between.
    for (int i = 0; i < 100 && connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0; ++i) Sleep(50);
    for (long long left = kStreamBytes; left > 0;) {
      const int n = send(s, buffer.data(), int(left < 0x8000 ? left : 0x8000), 0);
      if (n <= 0) break;
      // A send may take fewer bytes than offered; only those taken are subtracted.
      left -= n;
    }
    // Ends the stream, so that the pinger's recv returns 0 and its timing loop stops.
    shutdown(s, SD_SEND);
  }
  closesocket(s);
  return 0;
}
