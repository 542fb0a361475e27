// XNet start-up, this copy's address, the address blocks the game exchanges,
// keys, random bytes and name look-ups.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/devices.h"
#include "kernel/dispatcher.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"
#include "kernel/objects.h"
#include "net/addresses.h"
#include "net/guest_override.h"
#include "net/socket_rules.h"
#include "net/sockets.h"
#include "net/xnet.h"

namespace net {

namespace {

// Connecting a datagram socket to this address only makes the host pick the
// route to the internet; nothing is sent to it.
constexpr uint32_t kRouteProbe = MakeAddress(8, 8, 8, 8);
// In host order, unlike the address above, so LearnLanAddress passes it through htons.
constexpr uint16_t kRouteProbePort = 53;

std::once_flag g_start_once;
// 0 means normal LAN mode; 1 and up number the loopback instances. This and the two addresses
// below are atomic because StartOnce writes them while other threads may read them without a lock.
std::atomic<uint32_t> g_instance{0};
std::atomic<uint32_t> g_own_address{0};
// Stays 0 when the mask is unknown and in loopback mode.
std::atomic<uint32_t> g_own_mask{0};

// Keyed by the address given to the game, not the one inside the block, so XNetInAddrToXnAddr can
// find the peer's original block again. Guarded by XNetMutex.
std::unordered_map<uint32_t, std::array<uint8_t, kAddressBlockSize>> g_address_map;  // XnAddrMap
// The result blocks XNetDnsLookup handed out and the game has not released.
std::unordered_set<uint32_t> g_dns_blocks;  // under XNetMutex
LogLimit g_dns_release_log{10};
uint8_t g_registered_key_id[8] = {};

// Separate from XNetMutex because ResolveJoinAddress holds it during a name look-up, which can
// take seconds and would otherwise stall the socket calls.
std::mutex g_join_mutex;  // JoinMutex
std::string g_join_text;
uint32_t g_join_address = 0;
// A copy of g_join_address that can be read without the mutex and without starting a look-up.
std::atomic<uint32_t> g_join_cached{0};

// Connecting a UDP socket makes the host choose a local address for the route, and getsockname
// reads it back. If any step fails, as on a machine with no network, the result is 127.0.0.1.
uint32_t LearnLanAddress() {
  uint32_t address = MakeAddress(127, 0, 0, 1);
  const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (probe == INVALID_SOCKET) return address;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(kRouteProbePort);
  to.sin_addr.s_addr = kRouteProbe;
  if (::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in own = {};
    int length = sizeof own;
    if (::getsockname(probe, reinterpret_cast<sockaddr*>(&own), &length) == 0 && own.sin_addr.s_addr != 0)
      address = own.sin_addr.s_addr;
  }
  ::closesocket(probe);
  return address;
}

// The net mask of the interface that holds the address; 0 when not found.
uint32_t InterfaceMask(uint32_t address) {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the size it needs in `size`, and the next round allocates that
  // much. It can overflow again if adapters appear in between, hence a few tries and then giving
  // up.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return 0;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next)
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr);
      if (in->sin_family != AF_INET || in->sin_addr.s_addr != address) continue;
      const uint32_t bits = unicast->OnLinkPrefixLength;
      if (bits == 0 || bits > 32) return 0;
      return htonl(bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits));
    }
  return 0;
}

// The order matters: WinSock must be up before LearnLanAddress opens its probe, and the mask
// look-up needs the address. The overlapped thread starts last, when all of these are set; it is
// detached, so nothing joins it.
void StartOnce() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const uint32_t instance = uint32_t(GetInstanceNumber());
  g_instance = instance;
  const uint32_t own = instance > 0 ? MakeAddress(127, 0, 0, uint8_t(instance)) : LearnLanAddress();
  g_own_address = own;
  if (instance == 0) g_own_mask = InterfaceMask(own);
  Log(LogVerbose, "xnet: %s address %s", instance > 0 ? "loopback instance" : "LAN", FormatIPv4(own).c_str());
  std::thread(OverlappedThread).detach();
}

// Blocks until the system's resolver answers. 0 stands for not found; the hints ask for IPv4 only,
// which makes the cast to sockaddr_in valid.
uint32_t FirstAddress(const std::string& name) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return 0;
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return address;
}

// Bytes from the system's random source into guest memory.
bool FillRandom(uint32_t address, uint32_t count) {
  if (count == 0) return true;
  if (!GuestRangeOk(address, count)) return false;
  // The null algorithm handle is only accepted together with the flag for the system's preferred
  // generator.
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, kernel::GuestBase + address, count, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void OwnAddressBlock(uint8_t out[kAddressBlockSize]) { BuildAddressBlock(XNetOwnAddress(), out); }

void SignalEvent(uint32_t handle) {
  if (handle == 0) return;
  if (kernel::ObjectRef object = kernel::LookupHandle(handle)) kernel::SignalObject(*object);
}

}  // namespace

// Callers that arrive while the first is still in StartOnce wait for it, so the own address is set
// once this returns.
void StartXNet() { std::call_once(g_start_once, StartOnce); }
uint32_t XNetInstance() { return g_instance.load(); }
uint32_t XNetOwnAddress() { return g_own_address.load(); }

std::mutex& XNetMutex() {
  static std::mutex mutex;
  return mutex;
}

PeerTable& Peers() {
  static PeerTable peers;
  return peers;
}

uint32_t ResolveJoinAddress() {
  std::string text;
  {
    // The UI lock covers only the copy of the text and is released before the join mutex is taken,
    // so a slow look-up does not hold up the UI.
    std::lock_guard<std::recursive_mutex> ui(GetUiMutex());
    text = GetSettings().join_ip;
  }
  text = TrimJoinText(text);
  std::lock_guard<std::mutex> lock(g_join_mutex);
  // A name is looked up once per change of the text. That includes a failed look-up: its 0 is
  // returned until the text changes.
  if (text == g_join_text) return g_join_address;
  g_join_text = text;
  g_join_address = 0;
  if (!text.empty()) {
    g_join_address = FirstAddress(text);
    Log(LogVerbose, "xnet: join %s -> %s", text.c_str(),
        g_join_address ? FormatIPv4(g_join_address).c_str() : "not found");
  }
  // Published for the receive path, which holds XNetMutex and must not wait for a resolver.
  g_join_cached = g_join_address;
  return g_join_address;
}

uint32_t CachedJoinAddress() { return g_join_cached.load(); }

// The overrides, each reading like the call it answers.
namespace guest {

uint32_t XNetStartup(uint32_t parameters) {
  StartXNet();
  return 0;
}

uint32_t WSAStartup(uint32_t version, uint32_t data) {
  StartXNet();
  if (data != 0 && GuestRangeOk(data, 400)) {
    std::memset(kernel::GuestBase + data, 0, 400);
    // Version 2.2 goes into both the version and the highest version word, whatever version the
    // game asked for.
    kernel::WriteGuest16(data, 0x0202);
    kernel::WriteGuest16(data + 2, 0x0202);
  }
  return 0;
}

uint32_t XNetGetEthernetLinkStatus() { return 0x0B; }
uint32_t XNet_NoOp1(uint32_t) { return 0; }
uint32_t XNet_NoOp0() { return 0; }

uint32_t XNetRandom(uint32_t buffer, uint32_t count) {
  FillRandom(buffer, count);
  return 0;
}

uint32_t XNetCreateKey(uint32_t key_id, uint32_t key) {
  // The key is filled only if the id was, and the id's top four bits are cleared only after both:
  // a first byte of 0xA7 becomes 0x07.
  if (FillRandom(key_id, 8) && FillRandom(key, 16)) kernel::GuestBase[key_id] &= 0x0F;
  return 0;
}

uint32_t XNetRegisterKey(uint32_t key_id, uint32_t key) {
  if (!GuestRangeOk(key_id, 8)) return 0;
  std::lock_guard<std::mutex> lock(XNetMutex());
  // Only the id is kept, for XNetInAddrToXnAddr to hand back; a later registration replaces it.
  std::memcpy(g_registered_key_id, kernel::GuestBase + key_id, 8);
  return 0;
}

uint32_t XNetGetTitleXnAddr(uint32_t block) {
  // The block is built from the own address, which is 0 before start-up, so a game that asks
  // before XNetStartup still gets a real one.
  StartXNet();
  if (GuestRangeOk(block, kAddressBlockSize)) OwnAddressBlock(kernel::GuestBase + block);
  return 6;
}

uint32_t XNetXnAddrToInAddr(uint32_t block, uint32_t key_id, uint32_t out) {
  if (!GuestRangeOk(block, kAddressBlockSize) || !GuestRangeOk(out, 4)) return kWsaEfault;
  const uint32_t address = kernel::ReadGuest32(block);
  if (address == 0) return kWsaEinval;
  AddressContext context;
  context.own = XNetOwnAddress();
  context.own_mask = g_own_mask.load();
  context.loopback_instance = XNetInstance() != 0;
  // The join address and last public peer are gathered only for a private address that is not our
  // own, which spares other peers a possible name look-up.
  if (address != context.own && IsPrivateAddress(address) && !context.loopback_instance) {
    context.join = ResolveJoinAddress();
    context.last_public_peer = Peers().LastPublicPeer();
  }
  const uint32_t mapped = MapPeerAddress(address, context);
  {
    std::lock_guard<std::mutex> lock(XNetMutex());
    std::memcpy(g_address_map[mapped].data(), kernel::GuestBase + block, kAddressBlockSize);
  }
  kernel::WriteGuest32(out, mapped);
  return 0;
}

uint32_t XNetInAddrToXnAddr(uint32_t address, uint32_t block_out, uint32_t key_id_out) {
  if (!kernel::IsOptionalGuestRangeValid(block_out, kAddressBlockSize) ||
      !kernel::IsOptionalGuestRangeValid(key_id_out, 8))
    return kWsaEfault;
  uint8_t block[kAddressBlockSize] = {};
  uint8_t key_id[8];
  {
    std::lock_guard<std::mutex> lock(XNetMutex());
    const auto known = g_address_map.find(address);
    // 0 and our own address give the own block, and a mapped address gives the block the peer
    // sent. Any other address gets a block with just its first four bytes filled.
    if (address == 0 || address == XNetOwnAddress())
      OwnAddressBlock(block);
    else if (known != g_address_map.end())
      std::memcpy(block, known->second.data(), kAddressBlockSize);
    else
      std::memcpy(block, &address, 4);
    std::memcpy(key_id, g_registered_key_id, 8);
  }
  if (block_out) std::memcpy(kernel::GuestBase + block_out, block, kAddressBlockSize);
  if (key_id_out) std::memcpy(kernel::GuestBase + key_id_out, key_id, 8);
  return 0;
}

// The result block: status, count, eight addresses.
constexpr uint32_t kDnsBlockSize = 40;
constexpr uint32_t kDnsNotFound = 11001;

// The look-up runs to its end inside the call, so the result is complete on return and the event
// serves only games that wait on it.
uint32_t XNetDnsLookup(uint32_t name_address, uint32_t event, uint32_t out) {
  if (!GuestRangeOk(out, 4)) return kWsaEfault;
  const std::string name = kernel::ReadGuestString(name_address, 256);
  const uint32_t block = kernel::AllocatePool(kDnsBlockSize, 16);
  if (block == 0) {
    Log(LogWarning, "xnet: dns %s: no guest memory for the result", name.c_str());
    return 10055;  // WSAENOBUFS
  }
  std::memset(kernel::GuestBase + block, 0, kDnsBlockSize);
  uint32_t count = 0;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (!name.empty() && getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
    // The cap of eight matches the block: 8 header bytes and 8 times 4 address bytes make 40. The
    // third address, for example, lands at offset 16.
    for (const addrinfo* entry = list; entry && count < 8; entry = entry->ai_next)
      kernel::WriteGuest32(block + 8 + 4 * count++,
                           reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(list);
  }
  kernel::WriteGuest32(block, count > 0 ? 0 : kDnsNotFound);
  kernel::WriteGuest32(block + 4, count);
  {
    std::lock_guard<std::mutex> lock(XNetMutex());
    // Recorded before the game learns the block's address, so a release finds it however soon it
    // comes.
    g_dns_blocks.insert(block);
  }
  kernel::WriteGuest32(out, block);
  Log(LogVerbose, "xnet: dns %s -> %u addresses", name.c_str(), count);
  // Signalled last, so a thread woken by it finds the block and its pointer already written.
  SignalEvent(event);
  return 0;
}

// Only a block a look-up gave is freed, once: any other value may be a block
// the game allocated itself.
uint32_t XNetDnsRelease(uint32_t block) {
  bool found;
  {
    std::lock_guard<std::mutex> lock(XNetMutex());
    // The erase decides who frees: if two threads release the same block, only one finds it in the
    // set.
    found = g_dns_blocks.erase(block) != 0;
  }
  if (found)
    kernel::FreePool(block);
  else if (block != 0 && g_dns_release_log.Allow())
    Log(LogVerbose, "xnet: dns release of %08X, which no look-up gave, ignored", block);
  return 0;
}

}  // namespace guest
}  // namespace net

XNET_OVERRIDE(sub_FFFF0079, XNetStartup)
XNET_OVERRIDE(sub_0045C025, WSAStartup)
XNET_OVERRIDE(sub_004145A0, XNetGetEthernetLinkStatus)
XNET_OVERRIDE(sub_00444A52, XNet_NoOp1)
XNET_OVERRIDE(sub_FFFF007C, XNet_NoOp0)
XNET_OVERRIDE(sub_FFFF007A, XNet_NoOp1)
XNET_OVERRIDE(sub_0045BD26, XNetRandom)
XNET_OVERRIDE(sub_FFFF0076, XNetCreateKey)
XNET_OVERRIDE(sub_FFFF0078, XNetRegisterKey)
XNET_OVERRIDE(sub_0045BD53, XNetGetTitleXnAddr)
XNET_OVERRIDE(sub_FFFF007B, XNetXnAddrToInAddr)
XNET_OVERRIDE(sub_FFFF0077, XNetInAddrToXnAddr)
XNET_OVERRIDE(sub_0045BD31, XNetDnsLookup)
XNET_OVERRIDE(sub_0045BD48, XNetDnsRelease)
