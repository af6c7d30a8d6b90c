// What the kernel still holds for the UDP sockets bound to a port, from /proc/net/udp and
// /proc/net/udp6. A server drops some datagrams without a trace (a retransmission of a request
// in progress, say); a test that needs such a datagram taken while something else holds can
// wait until the server's sockets have nothing left to receive.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvane::testing {

// A UDP socket bound to a port, as the kernel's tables show it.
struct UdpSocket {
  std::string inode;
  bool holding;  // a datagram is queued that the socket has not received
};

// The UDP sockets bound to `port` on any address.
std::vector<UdpSocket> UdpSocketsOn(int port);

// Waits until a UDP socket is bound to `port` (any address) and no such socket holds a
// datagram not yet received (true), or `limit` has passed (false).
bool WaitUntilReceived(int port, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quorvane::testing
