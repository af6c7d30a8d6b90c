// The UDP socket work of the server, apart from its shards and tasks: opening and binding the
// listening sockets, receiving in batches with each datagram's destination address, and
// sending a reply from a chosen source address. Plain system calls on descriptors, safe from
// any thread; for the radius layer only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "base/listen_address.h"
#include "radius/packet.h"

namespace quorvane::radius::internal {

using asio::ip::udp;

// "<step>: <the platform's text for errno `error`>".
Error SystemError(std::string_view step, int error);

// An interrupted call, no descriptor free, a call that would block or timed out.
bool IsTemporary(int error);

udp::endpoint EndpointOf(const sockaddr_storage& from, socklen_t size);

// The destination address of a received datagram, from its IP_PKTINFO / IPV6_PKTINFO.
std::optional<asio::ip::address> DestinationOf(msghdr& message);

// Ancillary data for one IP_PKTINFO or IPV6_PKTINFO message, aligned for cmsghdr.
struct Control {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
};

// One non-blocking sendmsg of `reply` to `client`, from `source` when given; 0 or the errno.
int SendReply(int fd, std::span<const std::byte> reply, const udp::endpoint& client,
              const std::optional<asio::ip::address>& source);

// Datagrams taken in one receive call.
inline constexpr unsigned kBatch = 16;

// The receive loop's buffers, on the heap: a coroutine frame does not keep the alignment
// that the socket address and ancillary data need.
struct ReceiveBuffers {
  // Room for the largest packet and no more: a longer datagram is cut to it, and MSG_TRUNC
  // tells the cut (and the real size) rather than a spare octet.
  std::array<std::array<std::byte, kMaxPacketSize>, kBatch> data;
  std::array<sockaddr_storage, kBatch> from;
  std::array<Control, kBatch> control;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> messages;
};

// Up to kBatch datagrams without waiting: how many, or -1 with errno set.
int ReceiveBatch(int fd, ReceiveBuffers& buffers);

// The address to bind: every local address (one dual-stack socket) for an empty host.
std::expected<udp::endpoint, Error> ResolveListen(const ListenHostPort& hp);

// Opens `socket` and binds it to `endpoint` with the options every listening socket has;
// with `group`, as one more member of the listening group (SO_REUSEPORT). Returns the address
// bound.
std::expected<udp::endpoint, Error> Open(udp::socket& socket, udp::endpoint endpoint, bool wildcard,
                                         bool group);

// Binds the first socket of the listening group, failing as a lone socket would when another
// socket holds the address.
std::expected<udp::endpoint, Error> OpenFirst(udp::socket& socket, const udp::endpoint& endpoint,
                                              bool wildcard);

}  // namespace quorvane::radius::internal
