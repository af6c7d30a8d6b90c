#include "radius/server.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/log_writer.h"

namespace quorvane::radius {

using asio::ip::udp;

// One shard: a context run by exactly one thread, its own socket in the listening group, and
// the table of the requests it has in progress. Nothing here is touched by another thread but
// through `io`'s queue.
struct Shard {
  explicit Shard(Server::State& state) : state(state) {}
  Server::State& state;
  std::unordered_set<std::string> in_progress;  // AddressText + "|" + Identifier
  // Declared after everything a task's frame touches when the context destroys it.
  asio::io_context io{1};
  udp::socket socket{io};
};

// The process-log line for requests dropped at the bound, written at most once a second
// whichever shards drop them. Its timer runs on the control context.
class DropLog {
 public:
  DropLog(Server::State& state, asio::io_context& control) : state_(state), timer_(control) {}
  void Count();

 private:
  void Flush(std::chrono::steady_clock::time_point now);

  Server::State& state_;
  std::mutex mutex_;
  asio::steady_timer timer_;  // touched only on the control context's thread
  std::size_t dropped_ = 0;
  std::chrono::steady_clock::time_point last_{};
  bool armed_ = false;
};

struct Server::State {
  SecretSource secret;
  Handler handler;
  ServerOptions options;
  std::string listen;                   // as Listen() was given it
  udp::endpoint bound;                  // the listening address, its port as bound
  bool wildcard = false;                // every local address, IPv4 and IPv6 alike
  bool reply_from_destination = false;  // bound to a wildcard address: answer from pktinfo's
  // Requests handed to a task and not yet ended; the shards add and subtract.
  std::atomic<std::size_t> in_flight{0};
  std::size_t max_in_flight = 0;  // 0: no bound
  std::size_t descriptor_limit = 0;

  std::mutex lifecycle;  // Run() against Stop() and the end of serving; not on the request path
  bool stop_requested = false;
  std::optional<Error> ended;  // the failure that ended serving

  // The control context: Run()'s caller runs it until serving ends. Declared after everything
  // its handlers touch.
  asio::io_context io{1};
  DropLog drops{*this, io};
  // The socket Listen() bound, until Run() gives it to the first shard.
  udp::socket first{io};
  std::vector<std::unique_ptr<Shard>> shards;  // made by Run(); destroyed first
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

// Holds a request's key in its shard's table of requests in progress for the life of its
// task. Only the shard's own thread touches the table.
class InProgress {
 public:
  InProgress(std::unordered_set<std::string>& table, std::string key)
      : table_(table), key_(std::move(key)) {
    claimed_ = table_.insert(key_).second;
  }
  ~InProgress() {
    if (claimed_) table_.erase(key_);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  bool Claimed() const { return claimed_; }

 private:
  std::unordered_set<std::string>& table_;
  std::string key_;
  bool claimed_ = false;
};

// Counts a request in flight from its hand-off to a shard to the end of its task.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::size_t>& count) : count_(count) {}
  ~InFlight() { count_.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<std::size_t>& count_;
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
  SocketWriter(int fd, bool from_destination, const Request& request)
      : fd_(fd), from_destination_(from_destination), request_(request) {}

  asio::awaitable<std::expected<void, Error>> Write(Code code) override {
    const std::vector<std::byte> reply = EncodeReply(code, request_.packet, request_.secret);
    // A socket bound to every address answers from the address the request was sent to, as
    // its client expects; the kernel's own choice differs on a host with several addresses.
    std::optional<asio::ip::address> source;
    if (from_destination_ && !request_.local.address().is_unspecified()) {
      source = request_.local.address();
    }
    // A full send buffer is waited out a few times, a millisecond each; a UDP socket rarely
    // has one.
    // What the request logged goes out before its reply does.
    LogWriter::Process().FlushGathered();
    int error = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
      error = SendReply(fd_, reply, request_.client, source);
      if (error == 0) co_return std::expected<void, Error>{};
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) break;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(kAwait);
    }
    co_return std::unexpected(SystemError(
        fmt::format("write udp {}->{}", AddressText(request_.local), request_.client_text), error));
  }

 private:
  int fd_;  // the shard's socket, open until every shard has stopped
  bool from_destination_;
  const Request& request_;
};

// A datagram that passed the receive loop's checks, on its way to its task.
struct Datagram {
  std::vector<std::byte> bytes;  // exactly the datagram
  udp::endpoint client;
  udp::endpoint local;
};

bool IsAccessOrStatus(const Packet& packet) {
  return packet.code == Code::kAccessRequest || packet.code == Code::kStatusServer;
}

asio::awaitable<void> HandleDatagram(Shard& shard, Datagram datagram) {
  Server::State& state = shard.state;
  InFlight in_flight(state.in_flight);
  auto secret = state.secret(datagram.client);
  if (!secret || secret->empty()) co_return;
  if (!IsAuthentic(datagram.bytes, *secret)) co_return;
  Request request;
  request.datagram = std::move(datagram.bytes);
  auto packet = Parse(request.datagram);
  if (!packet) co_return;
  if (!MessageAuthenticatorVerifies(request.datagram, *packet, *secret)) co_return;
  if (state.options.require_message_authenticator && IsAccessOrStatus(*packet) &&
      !packet->FirstAttribute(AttributeType::kMessageAuthenticator)) {
    co_return;
  }
  request.packet = std::move(*packet);
  request.secret = std::move(*secret);
  request.client = datagram.client;
  request.client_text = AddressText(datagram.client);
  request.local = datagram.local;
  InProgress in_progress(shard.in_progress,
                         fmt::format("{}|{}", request.client_text, request.packet.identifier));
  if (!in_progress.Claimed()) co_return;  // a retransmission of a request being decided
  SocketWriter writer(shard.socket.native_handle(), state.reply_from_destination, request);
  co_await state.handler(writer, request);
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

void End(Server::State& state, Error error) {
  std::lock_guard lock(state.lifecycle);
  if (!state.ended) state.ended = std::move(error);
  state.io.stop();
}

}  // namespace

void DropLog::Count() {
  std::lock_guard lock(mutex_);
  ++dropped_;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ >= std::chrono::seconds(1)) {
    Flush(now);
  } else if (!armed_) {
    // The rest of this second's drops are told when it has passed.
    armed_ = true;
    asio::post(timer_.get_executor(), [this, at = last_ + std::chrono::seconds(1)] {
      timer_.expires_at(at);
      timer_.async_wait([this](const asio::error_code& ec) {
        std::lock_guard lock(mutex_);
        armed_ = false;
        if (!ec && dropped_ > 0) Flush(std::chrono::steady_clock::now());
      });
    });
  }
}

void DropLog::Flush(std::chrono::steady_clock::time_point now) {
  ProcessLog().Printf(
      "Dropped {} requests: {} requests in flight, the most that {} file "
      "descriptors allow",
      dropped_, state_.in_flight.load(std::memory_order_relaxed), state_.descriptor_limit);
  dropped_ = 0;
  last_ = now;
}

namespace {

// Datagrams taken in one receive call.
constexpr unsigned kBatch = 16;

constexpr unsigned kMaxShards = 256;

// The receive loop's buffers, on the heap: a coroutine frame does not keep the alignment
// that the socket address and ancillary data need.
struct ReceiveBuffers {
  // One octet more than the largest packet would only let a 4096-octet datagram look whole;
  // MSG_TRUNC tells us the real size instead.
  std::array<std::array<std::byte, kMaxPacketSize>, kBatch> data;
  std::array<sockaddr_storage, kBatch> from;
  std::array<Control, kBatch> control;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> messages;
};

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

// The shard of a datagram: its Identifier mod the number of shards. Every copy of a request
// carries its Identifier, so a retransmission meets its first copy in the same shard's table
// of requests in progress, and the requests of one client on one port spread over every shard.
// A datagram too short to have an Identifier goes to shard 0.
std::size_t ShardOf(std::span<const std::byte> datagram, std::size_t shards) {
  return datagram.size() < 2 ? 0 : std::to_integer<std::size_t>(datagram[1]) % shards;
}

// A shard's receive loop: the checks that need no secret and no state (source, size, code,
// Length, attribute framing, the bound on requests in flight), then a task for each datagram
// that passes them.
asio::awaitable<void> Receive(Shard& shard) {
  Server::State& state = shard.state;
  auto buffers = std::make_unique<ReceiveBuffers>();
  const int fd = shard.socket.native_handle();
  const ClientNetworks& clients = state.options.clients;
  for (;;) {
    auto [ec] = co_await shard.socket.async_wait(udp::socket::wait_read, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;  // the shard is stopping
      End(state, Errorf("read udp {}: {}", AddressText(state.bound), ec.message()));
      co_return;
    }
    // Drain what is queued, yielding to the shard's tasks between rounds. The wait above
    // comes round only once the queue is empty, as an edge-triggered wait needs.
    for (;;) {
      const int count = ReceiveBatch(fd, *buffers);
      if (count < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (IsTemporary(error)) continue;
        End(state, SystemError(fmt::format("read udp {}", AddressText(state.bound)), error));
        co_return;
      }
      for (int i = 0; i < count; ++i) {
        const msghdr& message = buffers->messages[i].msg_hdr;
        const std::size_t size = buffers->messages[i].msg_len;
        // A cut datagram is never taken for a whole one.
        if ((message.msg_flags & MSG_TRUNC) != 0 || size > kMaxPacketSize) continue;
        const udp::endpoint client = EndpointOf(buffers->from[i], message.msg_namelen);
        if (!clients.Empty() && !clients.Contains(client.address())) continue;
        const std::span<const std::byte> bytes(buffers->data[i].data(), size);
        if (!IsWellFramedRequest(bytes)) continue;  // junk costs no task
        if (state.max_in_flight != 0 &&
            state.in_flight.load(std::memory_order_relaxed) >= state.max_in_flight) {
          // Unanswered, the client retransmits or turns to another server.
          state.drops.Count();
          continue;
        }
        state.in_flight.fetch_add(1, std::memory_order_relaxed);
        udp::endpoint local = state.bound;
        msghdr copy = message;  // DestinationOf walks the ancillary data through a msghdr
        if (auto destination = DestinationOf(copy)) local.address(*destination);
        Datagram datagram{std::vector<std::byte>(bytes.begin(), bytes.end()), client, local};
        Shard& owner = *state.shards[ShardOf(bytes, state.shards.size())];
        if (&owner == &shard) {
          asio::co_spawn(shard.io, HandleDatagram(shard, std::move(datagram)), LogEscaped);
        } else {
          // Queued here before the kernel steered, or steered otherwise: to its own shard.
          asio::post(owner.io, [&owner, datagram = std::move(datagram)]() mutable {
            asio::co_spawn(owner.io, HandleDatagram(owner, std::move(datagram)), LogEscaped);
          });
        }
      }
      if (count < static_cast<int>(kBatch)) break;
      // More may be queued: let the tasks just started run first.
      co_await asio::post(shard.io, asio::use_awaitable);
    }
  }
}

struct HostPort {
  std::string host;
  std::string port;
};

// A listen address: "host:port", "[v6]:port" or ":port". The port follows the last colon; a
// host with a colon of its own must be bracketed, and brackets stand nowhere else. Unlike a
// URL's host part, a listen address that does not split cleanly is an error.
std::expected<HostPort, std::string> SplitListenAddress(std::string_view address) {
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

// Makes the kernel hand each datagram straight to the socket of its shard (ShardOf), so that
// no thread of ours passes it on. The group's sockets are numbered in the order they were
// bound, which is the shards' order.
void SteerByIdentifier(int fd, unsigned shards) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),  // the UDP payload's second octet
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, shards),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  // Without it (a failure here) the kernel spreads datagrams by their addresses and ports, and
  // the receive loops pass on those that land on another shard's socket.
  ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program);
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

std::expected<void, std::string> ClientNetworks::Add(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::string host(entry.substr(0, slash));
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  // A zone names an interface, which says nothing about where a datagram came from.
  if (ec || host.find('%') != std::string::npos) {
    return std::unexpected("not an IPv4 or IPv6 address");
  }
  const unsigned bits = address.is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(digits)) > bits) {
      return std::unexpected(fmt::format("the prefix length is not a number from 0 to {}", bits));
    }
    prefix = static_cast<unsigned>(std::stoul(std::string(digits)));
  }
  Range range{};
  if (address.is_v4()) {
    range.bytes = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    range.prefix = 96 + prefix;
  } else {
    range.bytes = address.to_v6().to_bytes();
    range.prefix = prefix;
  }
  for (unsigned bit = range.prefix; bit < 128; ++bit) {
    if ((range.bytes[bit / 8] >> (7 - bit % 8) & 1) != 0) {
      return std::unexpected(fmt::format("the address has bits set beyond its first {}", prefix));
    }
  }
  ranges_.push_back(range);
  return {};
}

bool ClientNetworks::Contains(const asio::ip::address& address) const {
  const std::array<std::uint8_t, 16> bytes =
      address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                      : address.to_v6().to_bytes();
  for (const Range& range : ranges_) {
    const unsigned whole = range.prefix / 8;
    if (std::memcmp(bytes.data(), range.bytes.data(), whole) != 0) continue;
    const unsigned rest = range.prefix % 8;
    if (rest != 0) {
      const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if ((bytes[whole] & mask) != range.bytes[whole]) continue;
    }
    return true;
  }
  return false;
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

std::expected<std::unique_ptr<Server>, Error> Server::Listen(std::string_view listen,
                                                             SecretSource secret, Handler handler,
                                                             ServerOptions options) {
  auto split = SplitListenAddress(listen);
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
  state->options = std::move(options);
  state->reply_from_destination = endpoint->address().is_unspecified();
  state->wildcard = split->host.empty();
  state->listen = std::string(listen);
  auto bound = OpenFirst(state->first, *endpoint, state->wildcard);
  if (!bound) return std::unexpected(Errorf("listen udp {}: {}", listen, bound.error()));
  state->bound = *bound;
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

udp::endpoint Server::LocalEndpoint() const { return state_->bound; }

namespace {

std::size_t OpenDescriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Every request in flight may hold one socket of its own at a time; what the soft limit
// leaves after the descriptors open now and the reserve is the bound.
void BoundInFlight(Server::State& state, std::size_t reserved) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t taken = OpenDescriptors() + reserved;
  state.descriptor_limit = soft;
  state.max_in_flight = soft > taken ? soft - taken : 1;
}

// The shards, each with its socket in the listening group: the first takes the socket that
// Listen() bound, so that datagrams already queued there are served.
std::expected<void, Error> MakeShards(Server::State& state, unsigned count) {
  for (unsigned n = 0; n < count; ++n) {
    auto shard = std::make_unique<Shard>(state);
    Shard& made = *shard;
    state.shards.push_back(std::move(shard));
    if (n == 0) {
      const auto protocol = state.first.local_endpoint().protocol();
      made.socket.assign(protocol, state.first.release());
      continue;
    }
    auto opened = Open(made.socket, state.bound, state.wildcard, true);
    if (!opened) return std::unexpected(opened.error());
  }
  if (count > 1) SteerByIdentifier(state.shards.front()->socket.native_handle(), count);
  return {};
}

void LogFailure(Server::State& state, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    End(state, Errorf("RADIUS receive loop failed: {}", e.what()));
  } catch (...) {
    End(state, Error("RADIUS receive loop failed"));
  }
}

}  // namespace

Error Server::Run(unsigned threads) {
  State& state = *state_;
  if (threads == 0) threads = UsableCpus();
  // The kernel steers by the Identifier's 256 values, so more shards would stay idle.
  threads = std::min(threads, kMaxShards);
  std::optional<Error> failed;
  {
    std::lock_guard lock(state.lifecycle);
    if (auto made = MakeShards(state, threads); !made) {
      failed = Errorf("listen udp {}: {}", state.listen, made.error());
    }
    if (state.stop_requested) {
      for (auto& shard : state.shards) shard->io.stop();
    }
  }
  std::vector<std::thread> pool;
  if (!failed) {
    if (state.options.descriptors_reserved) {
      BoundInFlight(state, *state.options.descriptors_reserved);
    }
    pool.reserve(state.shards.size());
    for (auto& shard : state.shards) {
      pool.emplace_back([&io = shard->io] {
        // The shard's log lines go out before it next waits for its sockets.
        LogWriter& log = LogWriter::Process();
        log.GatherOnThisThread(
            [&io] { asio::post(io, [] { LogWriter::Process().FlushGathered(); }); });
        auto work = asio::make_work_guard(io);  // until Run() ends, with or without tasks
        io.run();
        log.StopGathering();
      });
    }
    // Serving starts once every shard has its thread.
    for (auto& shard : state.shards) {
      asio::co_spawn(shard->io, Receive(*shard),
                     [&state](std::exception_ptr failure) { LogFailure(state, failure); });
    }
    auto work = asio::make_work_guard(state.io);  // until a shard ends serving, or Stop()
    state.io.run();
  }
  {
    std::lock_guard lock(state.lifecycle);
    for (auto& shard : state.shards) shard->io.stop();
  }
  for (std::thread& t : pool) t.join();
  // Closed only now, with every shard thread gone, so that no task sends on a number the
  // kernel may already have handed to another file.
  asio::error_code ignored;
  for (auto& shard : state.shards) shard->socket.close(ignored);
  state.first.close(ignored);
  if (failed) return *failed;
  if (state.ended) return *state.ended;
  return Error("RADIUS server stopped");
}

void Server::Stop() {
  std::lock_guard lock(state_->lifecycle);
  state_->stop_requested = true;
  state_->io.stop();
  for (auto& shard : state_->shards) shard->io.stop();
}

Error Serve(std::string_view listen, SecretSource secret, Handler handler, ServerOptions options) {
  auto server = Server::Listen(listen, std::move(secret), std::move(handler), std::move(options));
  if (!server) return server.error();
  return (*server)->Run();
}

}  // namespace quorvane::radius
