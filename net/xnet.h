#pragma once
// The host side of XNet shared by the start-up, the sockets and the
// overlapped I/O: this copy's address, the locks, and the relaunch's close.
#include <cstdint>
#include <mutex>

#include "net/peers.h"

namespace net {

// Starts host WinSock, learns this copy's address and starts the overlapped
// thread; once per process, concurrent callers wait for it.
void StartXNet();

// 0 = LAN mode, N = loopback instance 127.0.0.N. Valid after StartXNet.
uint32_t XNetInstance();
// This copy's IPv4 address in network order. Valid after StartXNet.
uint32_t XNetOwnAddress();

// The address of the `join_ip` setting, resolved when its text changes; 0
// when the setting is empty or does not resolve.
uint32_t ResolveJoinAddress();
// The join address resolved last, without resolving (for the receive path,
// which must not wait for a name look-up).
uint32_t CachedJoinAddress();

// Guards the socket table, the pending receives and sends, the address map and the
// registered key id. Taken before PeerMutex and before the dispatcher lock.
std::mutex& XNetMutex();

// The peers heard from; its own lock is PeerMutex.
PeerTable& Peers();

// Body of the thread that completes pending overlapped receives and sends
// (never returns).
void OverlappedThread();

}  // namespace net

// Closes every game socket and drops every pending receive and send; the relaunch
// calls it before it starts the next instance.
void XNetCloseAllSockets();
