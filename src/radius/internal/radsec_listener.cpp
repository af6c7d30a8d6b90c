#include "radius/internal/radsec_listener.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "radius/acceptance.h"
#include "radius/internal/in_progress.h"
#include "radius/internal/stream.h"
#include "radius/internal/udp.h"

namespace quorvane::radius::internal {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

void Dropped(const RadSecServing& serving, DropReason reason) {
  if (serving.counts != nullptr && serving.counts->dropped) serving.counts->dropped(reason);
}

void Accepted(const RadSecServing& serving, std::size_t client, Code code) {
  if (serving.counts != nullptr && serving.counts->accepted) serving.counts->accepted(client, code);
}

void Replied(const RadSecServing& serving, std::size_t client, Code code,
             Clock::time_point received) {
  if (serving.counts != nullptr && serving.counts->replied) {
    serving.counts->replied(client, code, Clock::now() - received);
  }
}

struct RadSecListener::State {
  State(RadSecOptions options, asio::io_context& control, SSL_CTX* context)
      : options(std::move(options)), ssl(context), acceptor(control), pause(control) {}
  RadSecOptions options;
  asio::ssl::context ssl;  // holds a reference of options.tls's context
  std::string listen;
  tcp::acceptor acceptor;
  asio::steady_timer pause;  // after an accept that failed for want of descriptors
  RadSecServing serving;
  // Connections taken and not yet closed; the accept loop adds, the shards subtract.
  std::atomic<std::size_t> connections{0};
};

namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// What one read takes from the stream at most: a TLS record's plaintext.
constexpr std::size_t kReadSize = 16 * 1024;

// One TLS connection, on one shard: every member is touched by that shard's thread only. It
// lives as long as its read, write and watchdog loops and its requests' tasks.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(RadSecListener::State& listener, tcp::socket socket)
      : listener(listener),
        stream(std::move(socket), listener.ssl),
        watchdog(stream.get_executor()),
        write_signal(stream.get_executor()),
        read_gate(stream.get_executor()) {}
  ~Connection() { Close(); }

  // Closes the socket, which ends every wait on it; what is queued is dropped, and the
  // requests still in flight are abandoned as the table of requests in progress abandons
  // them: nobody is left to take their replies, and a push to a phone for one of them would
  // come on top of the push for the copy that the peer sends on its next connection.
  void Close() {
    if (closed) return;
    closed = true;
    asio::error_code ignored;
    stream.lowest_layer().close(ignored);
    watchdog.cancel();
    write_signal.cancel();
    read_gate.cancel();
    outbox.clear();
    queued = 0;
    listener.connections.fetch_sub(1, std::memory_order_relaxed);
    // Later, from the shard's queue: Close() may be called by a task itself, in its reply,
    // and a task is cancelled at a wait, never while it runs.
    if (!tasks.empty()) {
      asio::post(stream.get_executor(), [connection = shared_from_this()] {
        const std::vector<Task*> abandoned(connection->tasks.begin(), connection->tasks.end());
        for (Task* task : abandoned) {
          task->abandoned = true;
          task->cancel.emit(asio::cancellation_type::terminal);
        }
      });
    }
  }

  // Queues a reply for the write loop; false, with the connection closed, when it would take
  // the unsent replies past kMaxQueuedBytes.
  bool Queue(std::vector<std::byte> reply) {
    if (closed) return false;
    if (queued + reply.size() > kMaxQueuedBytes) {
      Close();
      return false;
    }
    queued += reply.size();
    outbox.push_back(std::move(reply));
    write_signal.cancel();
    return true;
  }

  RadSecListener::State& listener;
  asio::ssl::stream<tcp::socket> stream;
  asio::steady_timer watchdog;
  asio::steady_timer write_signal;  // cancelled when a reply is queued
  asio::steady_timer read_gate;     // cancelled when a request ends
  InProgressTable in_progress;
  std::unordered_set<Task*> tasks;  // of the requests in flight, from their start to their end
  std::deque<std::vector<std::byte>> outbox;
  std::size_t queued = 0;  // in the outbox and in the write under way
  std::size_t in_flight = 0;
  bool handshaken = false;
  bool closed = false;
  Clock::time_point opened = Clock::now();
  Clock::time_point last_active = opened;  // the last byte read, or the last request ended
  tcp::endpoint peer;
  tcp::endpoint local;
  std::string peer_text;  // AddressText of `peer`
  std::string certificate_text;
  std::size_t shard = 0;  // its index among RadSecServing::shards
};

// A request of a connection in flight, counted on the connection and in the server's count
// from its acceptance to the end of its task.
class Counted {
 public:
  Counted(std::shared_ptr<Connection> connection, std::atomic<std::size_t>* server)
      : connection_(std::move(connection)), server_(server) {
    ++connection_->in_flight;
    server_->fetch_add(1, std::memory_order_relaxed);
  }
  ~Counted() {
    if (!connection_) return;
    --connection_->in_flight;
    server_->fetch_sub(1, std::memory_order_relaxed);
    connection_->last_active = Clock::now();
    if (!connection_->closed) connection_->read_gate.cancel();
  }
  Counted(Counted&& other) noexcept = default;
  Counted& operator=(Counted&&) = delete;

 private:
  std::shared_ptr<Connection> connection_;
  std::atomic<std::size_t>* server_;
};

// An Access-Reject waiting out the reject delay in its shard's DelayedReplies, with the
// request's place in its connection's table, so that a copy meanwhile is still a
// retransmission; the place is left when the reply is queued, or dropped unsent.
class WaitingReject {
 public:
  WaitingReject(std::shared_ptr<Connection> connection, std::unique_ptr<Task> task,
                std::vector<std::byte> reply, std::size_t client_index, Clock::time_point received)
      : connection_(std::move(connection)),
        task_(std::move(task)),
        reply_(std::move(reply)),
        client_index_(client_index),
        received_(received) {}
  WaitingReject(WaitingReject&&) noexcept = default;
  WaitingReject& operator=(WaitingReject&&) = delete;
  ~WaitingReject() {
    if (task_) connection_->in_progress.Leave(*task_);
  }

  void operator()() noexcept {
    if (task_->abandoned || connection_->closed) return;
    try {
      const RadSecServing& serving = connection_->listener.serving;
      if (const auto& before = serving.before_reply) before();
      if (connection_->Queue(std::move(reply_))) {
        Replied(serving, client_index_, Code::kAccessReject, received_);
      }
    } catch (...) {  // no memory to queue it: the peer asks again on its next connection
    }
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<Task> task_;
  std::vector<std::byte> reply_;
  std::size_t client_index_;
  Clock::time_point received_;
};

class ConnectionWriter final : public ReplyWriter {
 public:
  ConnectionWriter(Connection& connection, const Request& request, const Task& task,
                   Clock::time_point received)
      : connection_(connection), request_(request), task_(task), received_(received) {}

  asio::awaitable<std::expected<void, Error>> Write(
      Code code, std::span<const ReplyAttribute> attributes) override {
    if (task_.abandoned) co_return std::unexpected(Error("the request was abandoned"));
    if (connection_.closed) co_return std::unexpected(ClosedError());
    std::vector<std::byte> reply = EncodeReply(code, request_.packet, request_.secret, attributes);
    if (code == Code::kAccessReject && Hold(reply)) co_return std::expected<void, Error>{};
    if (const auto& before = connection_.listener.serving.before_reply) before();
    if (!connection_.Queue(std::move(reply))) co_return std::unexpected(ClosedError());
    Replied(connection_.listener.serving, request_.client_index, code, received_);
    co_return std::expected<void, Error>{};
  }

 private:
  // Leaves `reply` to wait out the reject delay, as a UDP reject waits; false when there is
  // no delay or the bound on waiting replies is reached.
  bool Hold(const std::vector<std::byte>& reply) {
    const RadSecServing& serving = connection_.listener.serving;
    if (serving.reject_delay.count() <= 0) return false;
    DelayedReplies& delayed = *serving.delayed[connection_.shard];
    auto waiting = std::make_unique<Task>();
    waiting->key = task_.key;
    waiting->authenticator = task_.authenticator;
    Task& place = *waiting;
    const auto due = delayed.DueAfter(received_, serving.reject_delay);
    if (!delayed.Hold(due, WaitingReject(connection_.shared_from_this(), std::move(waiting),
                                         reply, request_.client_index, received_))) {
      return false;
    }
    connection_.in_progress.Replace(task_, place);
    return true;
  }

  Error ClosedError() const {
    return Errorf("write tls {}->{}: connection closed",
                  AddressText(connection_.local.address(), connection_.local.port()),
                  request_.client_text);
  }
  Connection& connection_;
  const Request& request_;
  const Task& task_;
  Clock::time_point received_;
};

// A task in its connection's set of tasks, while its frame lives.
class Tracked {
 public:
  Tracked(Connection& connection, Task& task) : connection_(connection), task_(task) {
    connection.tasks.insert(&task);
  }
  ~Tracked() { connection_.tasks.erase(&task_); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 private:
  Connection& connection_;
  Task& task_;
};

asio::awaitable<void> HandleRequest(std::shared_ptr<Connection> connection,
                                    std::unique_ptr<Request> request, bool proven, Task& task,
                                    [[maybe_unused]] Counted counted) {
  if (connection->closed) co_return;  // closed before the task began
  const Clock::time_point received = Clock::now();
  const Tracked tracked(*connection, task);
  Entered entered(connection->in_progress, task, proven);
  const RadSecServing& serving = connection->listener.serving;
  if (!entered) {  // a copy of a request being decided
    Dropped(serving, DropReason::kDuplicate);
    co_return;
  }
  Accepted(serving, request->client_index, request->packet.code);
  ConnectionWriter writer(*connection, *request, task, received);
  co_await (*connection->listener.serving.handler)(writer, *request);
}

// Starts the task of an accepted request; its control block lives in the completion handler,
// as the UDP server's do. Without memory for it, the request is dropped as one that ran out.
void Spawn(const std::shared_ptr<Connection>& connection, std::unique_ptr<Request> request,
           bool proven) {
  RadSecListener::State& listener = connection->listener;
  try {
    auto owned = std::make_unique<Task>();
    Task& task = *owned;
    task.key = KeyOf(asio::ip::udp::endpoint(request->client_address, request->client_port),
                     request->packet.identifier);
    task.authenticator = request->packet.authenticator;
    asio::co_spawn(connection->stream.get_executor(),
                   HandleRequest(connection, std::move(request), proven, task,
                                 Counted(connection, listener.serving.in_flight)),
                   asio::bind_cancellation_slot(
                       task.cancel.slot(),
                       [&listener, owned = std::move(owned)](std::exception_ptr failure) noexcept {
                         if (failure && !owned->abandoned && listener.serving.on_failure) {
                           listener.serving.on_failure(failure);
                         }
                       }));
  } catch (const std::bad_alloc&) {
    if (listener.serving.on_failure) listener.serving.on_failure(std::current_exception());
  }
}

// One packet off the stream: false when it fails the acceptance checks, which closes the
// connection. A UDP server drops such a datagram and reads the next; a stream that carried
// one is not read further, since a peer that holds a certificate of ours and sends what does
// not verify is broken or hostile, and either way its next bytes are not to be trusted.
bool Take(const std::shared_ptr<Connection>& connection, std::span<const std::byte> bytes) {
  const RadSecServing& serving = connection->listener.serving;
  if (!IsWellFramedRequest(bytes)) {
    Dropped(serving, DropReason::kMalformed);
    return false;
  }
  const Client& client = connection->listener.options.client;
  auto request = std::make_unique<Request>();
  request->datagram.assign(bytes.begin(), bytes.end());
  auto packet = Authenticate(client, request->datagram);
  if (!packet) {
    Dropped(serving, packet.error());
    return false;
  }
  if (packet->code == Code::kStatusServer) {
    // RFC 5997: answered at once, as a sign of life, never decided as a login.
    const Clock::time_point received = Clock::now();
    Accepted(serving, client.index, Code::kStatusServer);
    if (connection->Queue(EncodeReply(Code::kAccessAccept, *packet, client.secret))) {
      Replied(serving, client.index, Code::kAccessAccept, received);
    }
    return true;
  }
  // Authenticate() let through only a Message-Authenticator that verifies.
  const bool proven = packet->FirstAttribute(AttributeType::kMessageAuthenticator).has_value();
  request->packet = std::move(*packet);
  request->secret = client.secret;
  request->client_address = connection->peer.address();
  request->client_port = connection->peer.port();
  request->client_text = connection->peer_text;
  request->local_address = connection->local.address();
  request->local_port = connection->local.port();
  request->client_name = client.name;
  request->client_index = client.index;
  request->peer_certificate = connection->certificate_text;
  request->message_authenticator = proven;
  Spawn(connection, std::move(request), proven);
  return true;
}

// Holds the reader while the connection, or the server, has as many requests in flight as it
// may: the peer's writes then wait in TCP's window.
asio::awaitable<void> WaitForRoom(Connection& connection) {
  const RadSecServing& serving = connection.listener.serving;
  while (!connection.closed) {
    const bool connection_full = connection.in_flight >= kMaxInFlightPerConnection;
    const bool server_full =
        serving.max_in_flight != 0 &&
        serving.in_flight->load(std::memory_order_relaxed) >= serving.max_in_flight;
    if (!connection_full && !server_full) co_return;
    // A request of this connection that ends opens the gate; the server's count is looked at
    // again every few milliseconds, since requests of other shards end there.
    if (connection_full) {
      connection.read_gate.expires_at(Clock::time_point::max());
    } else {
      connection.read_gate.expires_after(std::chrono::milliseconds(10));
    }
    co_await connection.read_gate.async_wait(kAwait);
  }
}

asio::awaitable<void> ReadRequests(std::shared_ptr<Connection> connection) {
  std::vector<std::byte> pending;
  auto chunk = std::make_unique<std::array<std::byte, kReadSize>>();
  for (;;) {
    std::size_t at = 0;
    for (;;) {
      const Frame frame = NextFrame(std::span(pending).subspan(at));
      if (frame.kind == Frame::Kind::kBad) co_return connection->Close();
      if (frame.kind == Frame::Kind::kNeedMore) break;
      const auto bytes = std::span(pending).subspan(at, frame.length);
      at += frame.length;
      if (!Take(connection, bytes)) co_return connection->Close();
      co_await WaitForRoom(*connection);
      if (connection->closed) co_return;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    auto [ec, size] = co_await connection->stream.async_read_some(asio::buffer(*chunk), kAwait);
    if (ec || connection->closed) co_return connection->Close();
    connection->last_active = Clock::now();
    pending.insert(pending.end(), chunk->begin(), chunk->begin() + size);
  }
}

asio::awaitable<void> WriteReplies(std::shared_ptr<Connection> connection) {
  std::vector<std::byte> out;
  while (!connection->closed) {
    if (connection->outbox.empty()) {
      connection->write_signal.expires_at(Clock::time_point::max());
      co_await connection->write_signal.async_wait(kAwait);
      continue;
    }
    // Every reply queued goes in one write.
    out.clear();
    for (const auto& reply : connection->outbox) out.insert(out.end(), reply.begin(), reply.end());
    connection->outbox.clear();
    auto [ec, size] = co_await asio::async_write(connection->stream, asio::buffer(out), kAwait);
    if (ec || connection->closed) co_return connection->Close();
    connection->queued -= out.size();
  }
}

// Closes a connection whose handshake has not ended within kHandshakeLimit, or that has been
// idle for kIdleLimit with nothing in flight.
asio::awaitable<void> Watch(std::shared_ptr<Connection> connection) {
  while (!connection->closed) {
    const Clock::time_point now = Clock::now();
    if (!connection->handshaken) {
      const Clock::time_point limit = connection->opened + kHandshakeLimit;
      if (now >= limit) co_return connection->Close();
      connection->watchdog.expires_at(limit);
    } else {
      const Clock::time_point limit = connection->last_active + kIdleLimit;
      if (connection->in_flight == 0 && now >= limit) co_return connection->Close();
      connection->watchdog.expires_at(std::max(limit, now + std::chrono::seconds(1)));
    }
    co_await connection->watchdog.async_wait(kAwait);
  }
}

// A loop that ends with an exception (out of memory) closes its connection.
auto CloseOnFailure(std::shared_ptr<Connection> connection) {
  return [connection = std::move(connection)](std::exception_ptr failure) {
    if (failure) connection->Close();
  };
}

asio::awaitable<void> Serve(std::shared_ptr<Connection> connection) {
  const auto executor = connection->stream.get_executor();
  SSL* ssl = connection->stream.native_handle();
  connection->listener.options.tls->Prepare(ssl);
  asio::co_spawn(executor, Watch(connection), CloseOnFailure(connection));
  auto [ec] = co_await connection->stream.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (ec || connection->closed) {
    Dropped(connection->listener.serving, DropReason::kRadSecPeerRefused);
    co_return connection->Close();
  }
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr ||
      !MatchesPeerNames(connection->listener.options.peer_names, certificate)) {
    Dropped(connection->listener.serving, DropReason::kRadSecPeerRefused);
    co_return connection->Close();
  }
  connection->certificate_text = PeerText(certificate);
  connection->handshaken = true;
  connection->last_active = Clock::now();
  connection->watchdog.cancel();  // from the handshake's limit to the idle one
  asio::co_spawn(executor, WriteReplies(connection), CloseOnFailure(connection));
  co_await ReadRequests(connection);
}

// An accepted connection's descriptor on its way from the control context to its shard;
// closed if it never gets there (the server stopping).
class Descriptor {
 public:
  Descriptor(int fd, tcp protocol) : fd_(fd), protocol_(protocol) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), protocol_(other.protocol_) {}
  Descriptor& operator=(Descriptor&&) = delete;
  int Release() { return std::exchange(fd_, -1); }
  tcp Protocol() const { return protocol_; }

 private:
  int fd_;
  tcp protocol_;
};

// On the connection's shard, whose context its socket belongs to from now on.
void StartConnection(RadSecListener::State& listener, std::size_t shard_index,
                     Descriptor descriptor) {
  const asio::any_io_executor& shard = listener.serving.shards[shard_index];
  std::shared_ptr<Connection> connection;
  try {
    asio::error_code ec;
    const tcp protocol = descriptor.Protocol();
    tcp::socket socket(shard);
    const int fd = descriptor.Release();
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      throw std::system_error(ec);
    }
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    const tcp::endpoint local = socket.local_endpoint(ec);
    socket.set_option(tcp::no_delay(true), ec);  // replies are small and wanted at once
    connection = std::make_shared<Connection>(listener, std::move(socket));
    connection->peer = peer;
    connection->local = local;
    connection->peer_text = AddressText(peer.address(), peer.port());
    connection->shard = shard_index;
    asio::co_spawn(connection->stream.get_executor(), Serve(connection),
                   CloseOnFailure(connection));
  } catch (const std::exception&) {
    // No memory (or no SSL object) for it: the peer sees its connection closed.
    if (connection) {
      connection->Close();
    } else {
      listener.connections.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

// Accepts on the control context, so that nothing of a shard's context waits in the control
// context's queue when serving ends; each connection's descriptor then moves to its shard.
asio::awaitable<void> Accept(RadSecListener::State& state) {
  const std::vector<asio::any_io_executor>& shards = state.serving.shards;
  for (std::size_t next = 0;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or memory for a moment: the peer waits in the backlog meanwhile.
      state.pause.expires_after(std::chrono::milliseconds(100));
      co_await state.pause.async_wait(kAwait);
      continue;
    }
    asio::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    // Before the handshake, so that a source outside the list costs no TLS work.
    if (peer_error ||
        (!state.options.allowed.Empty() && !state.options.allowed.Contains(peer.address()))) {
      Dropped(state.serving, DropReason::kRadSecPeerRefused);
      continue;
    }
    if (state.connections.load(std::memory_order_relaxed) >= state.serving.max_connections) {
      Dropped(state.serving, DropReason::kRadSecConnectionBound);
      continue;
    }
    const std::size_t shard_index = next++ % shards.size();
    const asio::any_io_executor& shard = shards[shard_index];
    const tcp protocol = peer.protocol();
    asio::error_code release_error;
    Descriptor descriptor(socket.release(release_error), protocol);
    if (release_error) continue;
    state.connections.fetch_add(1, std::memory_order_relaxed);
    try {
      asio::post(shard, [&state, shard_index, descriptor = std::move(descriptor)]() mutable {
        StartConnection(state, shard_index, std::move(descriptor));
      });
    } catch (const std::bad_alloc&) {
      state.connections.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

RadSecListener::RadSecListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
RadSecListener::~RadSecListener() = default;

std::expected<std::unique_ptr<RadSecListener>, Error> RadSecListener::Open(
    RadSecOptions options, asio::io_context& control) {
  const std::string listen = options.listen;
  auto split = SplitListenAddress(listen);
  if (!split) {
    return std::unexpected(Errorf("listen tcp {}: address {}: {}", listen, listen, split.error()));
  }
  if (!PortInRange(split->port)) {
    return std::unexpected(Errorf("listen tcp {}: address {}: invalid port", listen, split->port));
  }
  auto resolved = ResolveListen(*split);
  if (!resolved) return std::unexpected(Errorf("listen tcp {}: {}", listen, resolved.error()));
  tcp::endpoint endpoint(resolved->address(), resolved->port());
  SSL_CTX* context = options.tls->Context();
  SSL_CTX_up_ref(context);
  auto state = std::make_unique<State>(std::move(options), control, context);
  state->listen = listen;
  const bool wildcard = split->host.empty();
  asio::error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec && wildcard && endpoint.protocol() == tcp::v6()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());  // a host without IPv6
    state->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return std::unexpected(Errorf("listen tcp {}: socket: {}", listen, ec.message()));
  if (wildcard && endpoint.protocol() == tcp::v6()) {
    state->acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // A restarted server binds again while connections of the last one are in TIME_WAIT.
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(Errorf("listen tcp {}: bind: {}", listen, ec.message()));
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Errorf("listen tcp {}: listen: {}", listen, ec.message()));
  return std::unique_ptr<RadSecListener>(new RadSecListener(std::move(state)));
}

tcp::endpoint RadSecListener::LocalEndpoint() const {
  asio::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

void RadSecListener::Start(RadSecServing serving) {
  State& state = *state_;
  state.serving = std::move(serving);
  asio::co_spawn(state.acceptor.get_executor(), Accept(state), asio::detached);
}

}  // namespace quorvane::radius::internal
