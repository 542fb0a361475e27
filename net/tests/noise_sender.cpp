// The third PC of the system-link test: sends malformed and foreign
// datagrams at the players' port while they play.
//
//   net_noise_sender <bind address> <seconds> <target address>...
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: net_noise_sender <bind address> <seconds> <target>...\n");
    return 2;
  }
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, argv[1], &local.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "noise: cannot bind %s (%d)\n", argv[1], WSAGetLastError());
    return 1;
  }
  const DWORD end = GetTickCount() + DWORD(std::atoi(argv[2])) * 1000;

  // The game's magic with the wrong shapes, and traffic of another game.
  const uint32_t magic = 0x4C535856;
  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.push_back({});                                        // empty
  datagrams.push_back({0x56});                                    // one byte
  datagrams.emplace_back(4);                                      // the magic alone: a truncated header
  std::memcpy(datagrams.back().data(), &magic, 4);
  datagrams.emplace_back(52, 0);                                  // well-sized, wrong address block
  std::memcpy(datagrams.back().data(), &magic, 4);
  datagrams.back()[4] = 2;
  datagrams.emplace_back(60000, 0xA5);                            // oversized
  datagrams.emplace_back(1200, 0x11);                             // another game's traffic
  const char* text = "M-SEARCH * HTTP/1.1\r\n\r\n";
  datagrams.emplace_back(text, text + std::strlen(text));

  std::printf("noise: sending from %s\n", argv[1]);
  std::fflush(stdout);
  unsigned sent = 0;
  while (GetTickCount() < end) {
    for (int i = 3; i < argc; ++i) {
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(3074);
      inet_pton(AF_INET, argv[i], &to.sin_addr);
      for (const auto& d : datagrams)
        if (sendto(s, reinterpret_cast<const char*>(d.data()), int(d.size()), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) >= 0)
          ++sent;
    }
    Sleep(100);
  }
  std::printf("noise: sent %u datagrams\n", sent);
  closesocket(s);
  return 0;
}
