#include "radius/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"

namespace quorvane::radius {

using asio::ip::udp;

struct Server::State {
  SecretSource secret;
  Handler handler;
  std::mutex mutex;  // guards in_progress only; never held across co_await
  std::unordered_set<std::string> in_progress;  // AddressText + "|" + Identifier
  std::optional<Error> ended;           // written by the receive loop before it stops the context
  bool reply_from_destination = false;  // bound to a wildcard address: answer from pktinfo's
  // Declared after everything a task's frame touches when the context destroys it.
  asio::io_context io;
  udp::socket socket{io};
};

namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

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

// Holds a request's key in the table of requests in progress for the life of its task.
class InProgress {
 public:
  InProgress(std::mutex& mutex, std::unordered_set<std::string>& table, std::string key)
      : mutex_(mutex), table_(table), key_(std::move(key)) {
    std::lock_guard lock(mutex_);
    claimed_ = table_.insert(key_).second;
  }
  ~InProgress() {
    if (!claimed_) return;
    std::lock_guard lock(mutex_);
    table_.erase(key_);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  bool Claimed() const { return claimed_; }

 private:
  std::mutex& mutex_;
  std::unordered_set<std::string>& table_;
  std::string key_;
  bool claimed_ = false;
};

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

// Ancillary data for one IP_PKTINFO or IPV6_PKTINFO message, aligned for cmsghdr.
struct Control {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
};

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

class SocketWriter final : public ReplyWriter {
 public:
  SocketWriter(udp::socket& socket, bool from_destination, const Request& request)
      : socket_(socket), from_destination_(from_destination), request_(request) {}

  asio::awaitable<std::expected<void, Error>> Write(Code code) override {
    const std::vector<std::byte> reply = EncodeReply(code, request_.packet, request_.secret);
    // A socket bound to every address answers from the address the request was sent to, as
    // its client expects; the kernel's own choice differs on a host with several addresses.
    std::optional<asio::ip::address> source;
    if (from_destination_ && !request_.local.address().is_unspecified()) {
      source = request_.local.address();
    }
    // A full send buffer is waited out a few times; a UDP socket rarely has one.
    int error = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
      error = SendReply(socket_.native_handle(), reply, request_.client, source);
      if (error == 0) co_return std::expected<void, Error>{};
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) break;
      // The reactor queues waits per descriptor under its own lock, so tasks on several
      // threads may wait on the socket while the receive loop does; the socket is neither
      // closed nor reassigned while the pool runs.
      auto [ec] = co_await socket_.async_wait(udp::socket::wait_write, kAwait);
      if (ec) co_return std::unexpected(Errorf("write udp: {}", ec.message()));
    }
    co_return std::unexpected(SystemError(
        fmt::format("write udp {}->{}", AddressText(request_.local), request_.client_text), error));
  }

 private:
  udp::socket& socket_;
  bool from_destination_;
  const Request& request_;
};

asio::awaitable<void> HandleDatagram(Server::State& state, std::vector<std::byte> datagram,
                                     udp::endpoint client, udp::endpoint local) {
  auto secret = state.secret(client);
  if (!secret || secret->empty()) co_return;
  if (!IsAuthentic(datagram, *secret)) co_return;
  Request request;
  request.datagram = std::move(datagram);
  auto packet = Parse(request.datagram);
  if (!packet) co_return;
  if (!MessageAuthenticatorVerifies(request.datagram, *packet, *secret)) co_return;
  request.packet = std::move(*packet);
  request.secret = std::move(*secret);
  request.client = client;
  request.client_text = AddressText(client);
  request.local = local;
  InProgress in_progress(state.mutex, state.in_progress,
                         fmt::format("{}|{}", request.client_text, request.packet.identifier));
  if (!in_progress.Claimed()) co_return;  // a retransmission of a request being decided
  SocketWriter writer(state.socket, state.reply_from_destination, request);
  co_await state.handler(writer, request);
}

void End(Server::State& state, Error error) {
  if (!state.ended) state.ended = std::move(error);
  state.io.stop();
}

// The receive loop's buffers, on the heap: a coroutine frame does not keep the alignment
// that the socket address and ancillary data need.
struct ReceiveBuffers {
  // One octet more than the largest packet would only let a 4096-octet datagram look whole;
  // MSG_TRUNC tells us the real size instead.
  std::array<std::byte, kMaxPacketSize> data;
  sockaddr_storage from;
  Control control;
};

struct Received {
  int error = 0;       // errno of a failed recvmsg
  bool whole = false;  // false: larger than any packet we accept, and cut by the kernel
  std::size_t size = 0;
  udp::endpoint client;
  std::optional<asio::ip::address> destination;
};

Received ReceiveOne(int fd, ReceiveBuffers& buffers) {
  iovec data{buffers.data.data(), buffers.data.size()};
  msghdr message{};
  message.msg_name = &buffers.from;
  message.msg_namelen = sizeof buffers.from;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = buffers.control.bytes;
  message.msg_controllen = sizeof buffers.control.bytes;
  const ssize_t size = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
  Received received;
  if (size < 0) {
    received.error = errno;
    return received;
  }
  received.size = static_cast<std::size_t>(size);
  received.whole = (message.msg_flags & MSG_TRUNC) == 0 && received.size <= buffers.data.size();
  received.client = EndpointOf(buffers.from, message.msg_namelen);
  received.destination = DestinationOf(message);
  return received;
}

void LogEscaped(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    ProcessLog().Printf("RADIUS request task failed: {}", e.what());
  } catch (...) {
    ProcessLog().Print("RADIUS request task failed");
  }
}

asio::awaitable<void> Receive(Server::State& state) {
  auto buffers = std::make_unique<ReceiveBuffers>();
  const udp::endpoint bound = state.socket.local_endpoint();
  const int fd = state.socket.native_handle();
  for (;;) {
    auto [ec] = co_await state.socket.async_wait(udp::socket::wait_read, kAwait);
    if (ec) {
      End(state, Errorf("read udp {}: {}", AddressText(bound), ec.message()));
      co_return;
    }
    // Drain what is queued, a bounded number at a time so that the wait above comes round;
    // Asio re-arms the descriptor for each wait, so datagrams left queued wake it again.
    for (int i = 0; i < 64; ++i) {
      Received received = ReceiveOne(fd, *buffers);
      if (received.error == EAGAIN || received.error == EWOULDBLOCK) break;
      if (received.error != 0) {
        if (IsTemporary(received.error)) continue;
        End(state, SystemError(fmt::format("read udp {}", AddressText(bound)), received.error));
        co_return;
      }
      if (!received.whole) continue;  // a cut datagram is never taken for a whole one
      udp::endpoint local = bound;
      if (received.destination) local.address(*received.destination);
      asio::co_spawn(state.io,
                     HandleDatagram(state,
                                    std::vector<std::byte>(buffers->data.begin(),
                                                           buffers->data.begin() + received.size),
                                    received.client, local),
                     LogEscaped);
    }
  }
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or ":port", as Go's net.SplitHostPort reads them.
std::expected<HostPort, std::string> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::unexpected("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::expected<udp::endpoint, Error> ResolveListen(const HostPort& hp) {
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
  for (const auto& entry : results) {  // prefer IPv4, as Go's listener does for a name
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

void AskForReceiveBuffer(udp::socket& socket) {
  // 4 MiB absorbs a burst of requests while every pool thread is busy. The kernel caps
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

std::expected<void, Error> Open(udp::socket& socket, udp::endpoint endpoint, bool wildcard) {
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
  AskForReceiveBuffer(socket);
  socket.bind(endpoint, ec);
  if (ec) return std::unexpected(Errorf("bind: {}", ec.message()));
  return {};
}

}  // namespace

std::string AddressText(const udp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string Request::AttributeText(AttributeType type) const {
  const auto value = packet.FirstAttribute(type);
  return value ? Text(*value) : std::string();
}

std::expected<std::string, Error> Request::UserPassword() const {
  const auto value = packet.FirstAttribute(AttributeType::kUserPassword);
  if (!value) return std::unexpected(Error("no User-Password attribute"));
  return DecodeUserPassword(*value, secret, packet.authenticator);
}

SecretSource StaticSecret(std::string secret) {
  return [secret = std::move(secret)](const udp::endpoint&) -> std::expected<std::string, Error> {
    return secret;
  };
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

std::expected<std::unique_ptr<Server>, Error> Server::Listen(std::string_view listen,
                                                             SecretSource secret, Handler handler) {
  auto split = SplitHostPort(listen);
  if (!split) {
    return std::unexpected(Errorf("listen udp {}: address {}: {}", listen, listen, split.error()));
  }
  const std::string& port = split->port;
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return std::unexpected(Errorf("listen udp {}: address {}: invalid port", listen, port));
  }
  auto endpoint = ResolveListen(*split);
  if (!endpoint) return std::unexpected(Errorf("listen udp {}: {}", listen, endpoint.error()));
  auto state = std::make_unique<State>();
  state->secret = std::move(secret);
  state->handler = std::move(handler);
  state->reply_from_destination = endpoint->address().is_unspecified();
  auto opened = Open(state->socket, *endpoint, split->host.empty());
  if (!opened) return std::unexpected(Errorf("listen udp {}: {}", listen, opened.error()));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

udp::endpoint Server::LocalEndpoint() const {
  asio::error_code ec;
  return state_->socket.local_endpoint(ec);
}

Error Server::Run(unsigned threads) {
  State& state = *state_;
  asio::co_spawn(state.io, Receive(state), [&state](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      End(state, Errorf("RADIUS receive loop failed: {}", e.what()));
    } catch (...) {
      End(state, Error("RADIUS receive loop failed"));
    }
  });
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&state] { state.io.run(); });
  state.io.run();
  for (std::thread& t : pool) t.join();
  // Closed only now, with every pool thread gone, so that no task sends on a number the
  // kernel may already have handed to another file.
  asio::error_code ignored;
  state.socket.close(ignored);
  if (state.ended) return *state.ended;
  return Error("RADIUS server stopped");
}

void Server::Stop() { state_->io.stop(); }

Error Serve(std::string_view listen, SecretSource secret, Handler handler) {
  auto server = Server::Listen(listen, std::move(secret), std::move(handler));
  if (!server) return server.error();
  return (*server)->Run();
}

}  // namespace quorvane::radius
