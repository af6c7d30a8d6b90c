#include "radius/internal/udp.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <fmt/format.h>

namespace quorvane::radius::internal {

Error SystemError(std::string_view step, int error) {
  return Errorf("{}: {}", step, std::error_code(error, std::system_category()).message());
}

// An interrupted call, no descriptor free, a call that would block or timed out: the next
// receive may well succeed. Any other failure ends the service.
bool IsTemporary(int error) {
  switch (error) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

udp::endpoint EndpointOf(const sockaddr_storage& from, socklen_t size) {
  udp::endpoint endpoint;
  if (size > endpoint.capacity()) return endpoint;
  std::memcpy(endpoint.data(), &from, size);
  endpoint.resize(size);
  return endpoint;
}

// The destination address of a received datagram, from its IP_PKTINFO / IPV6_PKTINFO.
std::optional<asio::ip::address> DestinationOf(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      asio::ip::address_v6 address(bytes);
      // A link-local address means something only with its interface.
      if (address.is_link_local()) address.scope_id(info.ipi6_ifindex);
      return address;
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
    }
  }
  return std::nullopt;
}

// One non-blocking sendmsg of `reply`; 0 or the errno. Kept out of the coroutine so that the
// message and its ancillary data sit on an ordinary, aligned stack.
int SendReply(int fd, std::span<const std::byte> reply, const udp::endpoint& client,
              const std::optional<asio::ip::address>& source) {
  iovec data{const_cast<std::byte*>(reply.data()), reply.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(client.data());
  message.msg_namelen = static_cast<socklen_t>(client.size());
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  Control control{};
  if (source) {
    message.msg_control = control.bytes;
    if (source->is_v6()) {
      in6_pktinfo info{};
      const auto bytes = source->to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      info.ipi6_ifindex = static_cast<unsigned>(source->to_v6().scope_id());
      message.msg_controllen = CMSG_SPACE(sizeof info);
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(source->to_v4().to_uint());
      message.msg_controllen = CMSG_SPACE(sizeof info);
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ? 0 : errno;
}

// Up to kBatch datagrams: how many, or -1 with errno set.
int ReceiveBatch(int fd, ReceiveBuffers& buffers) {
  for (unsigned i = 0; i < kBatch; ++i) {
    buffers.iov[i] = iovec{buffers.data[i].data(), buffers.data[i].size()};
    msghdr& message = buffers.messages[i].msg_hdr;
    message = msghdr{};
    message.msg_name = &buffers.from[i];
    message.msg_namelen = sizeof buffers.from[i];
    message.msg_iov = &buffers.iov[i];
    message.msg_iovlen = 1;
    message.msg_control = buffers.control[i].bytes;
    message.msg_controllen = sizeof buffers.control[i].bytes;
    buffers.messages[i].msg_len = 0;
  }
  return ::recvmmsg(fd, buffers.messages.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
}

std::expected<udp::endpoint, Error> ResolveListen(const ListenHostPort& hp) {
  asio::io_context io;
  udp::resolver resolver(io);
  asio::error_code ec;
  const auto results = resolver.resolve(hp.host, hp.port, udp::resolver::passive, ec);
  if (ec || results.empty()) {
    if (!ec) ec = asio::error::host_not_found;
    if (hp.host.empty())
      return std::unexpected(Errorf("lookup port {}: {}", hp.port, ec.message()));
    return std::unexpected(Errorf("lookup {}: {}", hp.host, ec.message()));
  }
  if (hp.host.empty()) {
    // Every local address: one dual-stack socket takes IPv4 and IPv6 alike.
    return udp::endpoint(udp::v6(), results.begin()->endpoint().port());
  }
  // A name with addresses of both families listens on its IPv4 address, which every client
  // of a dual-stack name can reach.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

void AskForReceiveBuffer(udp::socket& socket) {
  // 4 MiB absorbs a burst of requests while the shard is busy. The kernel caps
  // SO_RCVBUF at net.core.rmem_max; with CAP_NET_ADMIN SO_RCVBUFFORCE goes beyond it.
  constexpr int kWanted = 4 << 20;
  const int fd = socket.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kWanted, sizeof kWanted);
  int got = 0;
  socklen_t size = sizeof got;
  // Linux reports twice the size asked for, the other half being its bookkeeping.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &size) == 0 && got < 2 * kWanted) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kWanted, sizeof kWanted);
  }
}

// Opens `socket` and binds it to `endpoint` with the options every listening socket has;
// with `group`, as one more member of the listening group (SO_REUSEPORT). Returns the address
// bound. A wildcard IPv6 endpoint takes IPv4 as well, or falls back to IPv4 on a host without
// IPv6.
std::expected<udp::endpoint, Error> Open(udp::socket& socket, udp::endpoint endpoint, bool wildcard,
                                         bool group) {
  asio::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec && wildcard && endpoint.protocol() == udp::v6()) {
    endpoint = udp::endpoint(udp::v4(), endpoint.port());  // a host without IPv6
    socket.open(endpoint.protocol(), ec);
  }
  if (ec) return std::unexpected(Errorf("socket: {}", ec.message()));
  const int fd = socket.native_handle();
  const int on = 1;
  const int off = 0;
  if (endpoint.protocol() == udp::v6()) {
    if (wildcard && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return std::unexpected(SystemError("setsockopt", errno));
    }
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
      return std::unexpected(SystemError("setsockopt", errno));
    }
  } else if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return std::unexpected(SystemError("setsockopt", errno));
  }
  if (group && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return std::unexpected(SystemError("setsockopt", errno));
  }
  AskForReceiveBuffer(socket);
  socket.bind(endpoint, ec);
  if (ec) return std::unexpected(Errorf("bind: {}", ec.message()));
  const udp::endpoint bound = socket.local_endpoint(ec);
  if (ec) return std::unexpected(Errorf("getsockname: {}", ec.message()));
  return bound;
}

// Binds the first socket of the listening group. The address is first bound by a socket
// outside any group, so that a port another socket holds fails as it would without one, and
// no second server can join this one's group by mistake; that socket is closed and the
// group's first member takes the port it got.
std::expected<udp::endpoint, Error> OpenFirst(udp::socket& socket, const udp::endpoint& endpoint,
                                              bool wildcard) {
  for (int attempt = 0;; ++attempt) {
    udp::endpoint bound;
    {
      udp::socket probe(socket.get_executor());
      auto probed = Open(probe, endpoint, wildcard, false);
      if (!probed) return probed;
      bound = *probed;
    }
    asio::error_code ignored;
    socket.close(ignored);
    auto opened = Open(socket, bound, wildcard, true);
    // Another socket may have taken a port the kernel chose in the moment between.
    if (opened || endpoint.port() != 0 || attempt == 3) return opened;
  }
}

}  // namespace quorvane::radius::internal
