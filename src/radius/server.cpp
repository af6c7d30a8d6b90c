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
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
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

#include "base/drop_log.h"
#include "base/log.h"
#include "radius/acceptance.h"
#include "radius/internal/delayed_replies.h"
#include "radius/internal/in_progress.h"
#include "radius/internal/radsec_listener.h"
#include "radius/internal/udp.h"

namespace quorvane::radius {

using asio::ip::udp;
using namespace internal;  // NOLINT: the layer's own helpers

// One shard: a context run by exactly one thread, its own socket in the listening group, the
// table of the requests it has in progress, and the replies waiting out a delay. Nothing here
// is touched by another thread but through `io`'s queue.
struct Shard {
  explicit Shard(Server::State& state);
  Server::State& state;
  InProgressTable in_progress;
  // Declared after everything a task's frame touches when the context destroys it.
  asio::io_context io{1};
  udp::socket socket{io};
  // Destroyed first, before its timer's context; the replies still waiting are dropped, and
  // leave their places in `in_progress`.
  DelayedReplies delayed;
};

struct Server::State {
  Handler handler;
  ServerOptions options;
  std::string listen;                   // as Listen() was given it
  udp::endpoint bound;                  // the listening address, its port as bound
  bool wildcard = false;                // every local address, IPv4 and IPv6 alike
  bool reply_from_destination = false;  // bound to a wildcard address: answer from pktinfo's
  // Requests handed to a task and not yet ended; the shards add and subtract.
  std::atomic<std::size_t> in_flight{0};
  std::size_t max_in_flight = 0;  // 0: no bound
  std::string bounded_by;         // "the most that ... allow(s)", for the drop line
  std::atomic<bool> steers{false};
  std::atomic<std::size_t> serving_threads{0};
  std::atomic<std::size_t> delayed_replies{0};  // waiting in every shard's DelayedReplies

  std::mutex lifecycle;  // Run() against Stop() and the end of serving; not on the request path
  bool stop_requested = false;
  std::optional<Error> ended;  // the failure that ended serving

  // The control context: Run()'s caller runs it until serving ends. Declared after everything
  // its handlers touch.
  asio::io_context io{1};
  // Drops at the bound on requests in flight; the line's timer runs on the control context.
  DropLog drops{[this] {
    return fmt::format("{} requests in flight, {}", in_flight.load(std::memory_order_relaxed),
                       bounded_by);
  }};
  // Requests whose task could not be made or ran out of memory.
  DropLog memory_drops{[] { return std::string("out of memory"); }};
  // RADIUS over TLS, when on: its acceptor runs on the control context. Its connections on the
  // shards refer to it, so it outlives them.
  std::unique_ptr<RadSecListener> radsec;
  std::size_t radsec_connections = kMaxConnections;  // the bound on connections open
  // The socket Listen() bound, until Run() gives it to the first shard.
  udp::socket first{io};
  std::vector<std::unique_ptr<Shard>> shards;  // made by Run(); destroyed first
};

Shard::Shard(Server::State& state)
    : state(state),
      delayed(io.get_executor(), state.delayed_replies, state.options.max_delayed_replies) {}

namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

void Dropped(const Server::State& state, DropReason reason) {
  if (const auto& dropped = state.options.counts.dropped) dropped(reason);
}

// A request dropped for want of memory: counted on the process log and for the metrics.
void MemoryDrop(Server::State& state) {
  state.memory_drops.Count(state.io.get_executor());
  Dropped(state, DropReason::kOutOfMemory);
}

void Replied(const Server::State& state, std::size_t client, Code code,
             DelayedReplies::Clock::time_point received) {
  if (const auto& replied = state.options.counts.replied) {
    replied(client, code, DelayedReplies::Clock::now() - received);
  }
}

// Counts a request in flight from its admission to the end of its task, or to the failure
// that keeps it from getting one: whoever holds it last gives the count back.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::size_t>& count) : count_(&count) {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  ~InFlight() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  InFlight(InFlight&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  InFlight& operator=(InFlight&&) = delete;

 private:
  std::atomic<std::size_t>* count_;
};

// "write udp <local>-><client>: <the platform's text>", for a reply that could not be sent.
Error WriteError(const udp::endpoint& local, const udp::endpoint& client, int error) {
  return SystemError(fmt::format("write udp {}->{}", AddressText(local), AddressText(client)),
                     error);
}

// An Access-Reject waiting in its shard's DelayedReplies after its task ended. It holds the
// request's place in the table of requests in progress, left when it is sent or dropped: a
// copy that comes meanwhile is a retransmission, and a proven new request abandons it as it
// would a request being decided.
class WaitingReject {
 public:
  WaitingReject(Shard& shard, std::unique_ptr<Task> task, std::vector<std::byte> reply,
                udp::endpoint client, udp::endpoint local, std::optional<asio::ip::address> source,
                std::size_t client_index, DelayedReplies::Clock::time_point received)
      : shard_(&shard),
        task_(std::move(task)),
        reply_(std::move(reply)),
        client_(client),
        local_(local),
        source_(source),
        client_index_(client_index),
        received_(received) {}
  WaitingReject(WaitingReject&&) noexcept = default;
  WaitingReject& operator=(WaitingReject&&) = delete;
  ~WaitingReject() {
    if (task_) shard_->in_progress.Leave(*task_);
  }

  void operator()() noexcept {
    if (task_->abandoned) return;
    if (const auto& before = shard_->state.options.hooks.before_reply) {
      try {
        before();
      } catch (...) {  // the log lines stay gathered for the next flush
      }
    }
    int error = 0;
    do {
      error = SendReply(shard_->socket.native_handle(), reply_, client_, source_);
    } while (error == EINTR);
    if (error == 0) {
      Replied(shard_->state, client_index_, Code::kAccessReject, received_);
      return;
    }
    // A full send buffer is waited out a few times, a millisecond each, as for any reply.
    if ((error == EAGAIN || error == EWOULDBLOCK) && pauses_++ < kPauses) {
      DelayedReplies& delayed = shard_->delayed;
      const auto due = DelayedReplies::Clock::now() + std::chrono::milliseconds(1);
      try {
        if (delayed.Hold(due, std::move(*this))) return;  // this one is now empty
      } catch (const std::bad_alloc&) {
      }
    }
    try {
      ProcessLog().Printf("Encountered error when sending a delayed Access-Reject: {}",
                          WriteError(local_, client_, error));
    } catch (...) {
    }
  }

 private:
  static constexpr int kPauses = 7;  // eight tries in all, as for a reply sent at once

  Shard* shard_;                // its socket stays open until every shard has stopped
  std::unique_ptr<Task> task_;  // empty once moved from
  std::vector<std::byte> reply_;
  udp::endpoint client_;
  udp::endpoint local_;
  std::optional<asio::ip::address> source_;
  std::size_t client_index_;
  DelayedReplies::Clock::time_point received_;
  int pauses_ = 0;
};

class SocketWriter final : public ReplyWriter {
 public:
  SocketWriter(Shard& shard, const Request& request, const Task& task,
               DelayedReplies::Clock::time_point received)
      : shard_(shard), request_(request), task_(task), received_(received) {}

  asio::awaitable<std::expected<void, Error>> Write(
      Code code, std::span<const ReplyAttribute> attributes) override {
    const std::vector<std::byte> reply =
        EncodeReply(code, request_.packet, request_.secret, attributes);
    // A socket bound to every address answers from the address the request was sent to, as
    // its client expects; the kernel's own choice differs on a host with several addresses.
    std::optional<asio::ip::address> source;
    if (shard_.state.reply_from_destination && !request_.local_address.is_unspecified()) {
      source = request_.local_address;
    }
    if (code == Code::kAccessReject && shard_.state.options.reject_delay.count() > 0) {
      if (task_.abandoned) co_return std::unexpected(Error("the request was abandoned"));
      if (Hold(reply, source)) co_return std::expected<void, Error>{};
    }
    if (const auto& before = shard_.state.options.hooks.before_reply) before();
    // A full send buffer is waited out a few times, a millisecond each; a UDP socket rarely
    // has one.
    int error = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Abandoned during a pause, the request gets no reply either.
      if (task_.abandoned) co_return std::unexpected(Error("the request was abandoned"));
      error = SendReply(shard_.socket.native_handle(), reply,
                        udp::endpoint(request_.client_address, request_.client_port), source);
      if (error == 0) {
        Replied(shard_.state, request_.client_index, code, received_);
        co_return std::expected<void, Error>{};
      }
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) break;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(kAwait);
    }
    co_return std::unexpected(SystemError(
        fmt::format("write udp {}->{}",
                    AddressText(request_.local_address, request_.local_port),
                    request_.client_text),
        error));
  }

 private:
  // Leaves a copy of `reply` to wait out the delay, the request's place in the table with it;
  // false when the bound on waiting replies is reached.
  bool Hold(const std::vector<std::byte>& reply, const std::optional<asio::ip::address>& source) {
    auto waiting = std::make_unique<Task>();
    waiting->key = task_.key;
    waiting->authenticator = task_.authenticator;
    Task& place = *waiting;
    DelayedReplies& delayed = shard_.delayed;
    const auto due = delayed.DueAfter(received_, shard_.state.options.reject_delay);
    const udp::endpoint client(request_.client_address, request_.client_port);
    const udp::endpoint local(request_.local_address, request_.local_port);
    if (!delayed.Hold(due,
                      WaitingReject(shard_, std::move(waiting), reply, client, local, source,
                                    request_.client_index, received_))) {
      return false;
    }
    shard_.in_progress.Replace(task_, place);
    return true;
  }

  Shard& shard_;  // its socket stays open until every shard has stopped
  const Request& request_;
  const Task& task_;
  DelayedReplies::Clock::time_point received_;
};

// A datagram that passed the receive loop's checks, on its way to its task.
struct Datagram {
  std::vector<std::byte> bytes;  // exactly the datagram
  const Client* client_settings;  // the table's, which outlives the server
  udp::endpoint client;
  udp::endpoint local;
  InFlight in_flight;
};

// Accept, then decide and reply: the handler answers through the writer.
asio::awaitable<void> HandleDatagram(Shard& shard, Datagram datagram, Task& task) {
  const auto received = DelayedReplies::Clock::now();  // a delayed reply's time runs from here
  Server::State& state = shard.state;
  const InFlight in_flight = std::move(datagram.in_flight);
  const Client& client = *datagram.client_settings;
  Request request;
  request.datagram = std::move(datagram.bytes);
  auto packet = Authenticate(client, request.datagram);
  if (!packet) {
    Dropped(state, packet.error());
    co_return;
  }
  task.key = KeyOf(datagram.client, packet->identifier);
  task.authenticator = packet->authenticator;
  // Authenticate() let through only a Message-Authenticator that verifies.
  const bool proven = packet->FirstAttribute(AttributeType::kMessageAuthenticator).has_value();
  request.packet = std::move(*packet);
  request.secret = client.secret;
  request.client_address = datagram.client.address();
  request.client_port = datagram.client.port();
  request.client_text = AddressText(datagram.client);
  request.local_address = datagram.local.address();
  request.local_port = datagram.local.port();
  request.client_name = client.name;
  request.client_index = client.index;
  request.message_authenticator = proven;
  Entered entered(shard.in_progress, task, proven);
  if (!entered) {  // a retransmission of a request being decided
    Dropped(state, DropReason::kDuplicate);
    co_return;
  }
  if (const auto& accepted = state.options.counts.accepted) {
    accepted(client.index, request.packet.code);
  }
  SocketWriter writer(shard, request, task, received);
  co_await state.handler(writer, request);
}

// A request's task that ended with an exception: out of memory, the request is dropped and
// counted; anything else is logged. Neither may throw again here.
void TellFailure(Shard& shard, std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    MemoryDrop(shard.state);
  } catch (const std::exception& e) {
    try {
      ProcessLog().Printf("RADIUS request task failed: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      ProcessLog().Print("RADIUS request task failed");
    } catch (...) {
    }
  }
}

// Starts the task of `datagram` on `shard`. Its control block lives in the completion
// handler, which outlives the task's frames; the table abandons a task through its signal. A
// task that cannot be made for want of memory is a dropped request, as one that runs out.
void Spawn(Shard& shard, Datagram datagram) noexcept {
  try {
    auto owned = std::make_unique<Task>();
    Task& task = *owned;
    asio::co_spawn(shard.io, HandleDatagram(shard, std::move(datagram), task),
                   asio::bind_cancellation_slot(
                       task.cancel.slot(),
                       [&shard, owned = std::move(owned)](std::exception_ptr failure) noexcept {
                         // An abandoned task ends at its first wait after the cancellation.
                         if (failure && !owned->abandoned) TellFailure(shard, failure);
                       }));
  } catch (const std::bad_alloc&) {
    MemoryDrop(shard.state);
  }
}

void End(Server::State& state, Error error) {
  std::lock_guard lock(state.lifecycle);
  if (!state.ended) state.ended = std::move(error);
  state.io.stop();
}

}  // namespace

namespace {

constexpr unsigned kMaxShards = 256;

// Which shard owns a datagram: the one its Identifier (second octet) picks, mod the number of
// shards. Every copy of a request carries its Identifier, so a retransmission meets its first
// copy in the same shard's table of requests in progress, and the requests of one client on
// one port spread over every shard. The kernel picks the same socket with the program below;
// ShardOf() is the receive loops' copy of it, for what the kernel did not steer. A datagram
// too short to have an Identifier goes to shard 0.
std::size_t ShardOf(std::span<const std::byte> datagram, std::size_t shards) {
  return datagram.size() < 2 ? 0 : std::to_integer<std::size_t>(datagram[1]) % shards;
}

// The group's sockets are numbered in the order they were bound, which is the shards' order.
// Fails (with errno set) where the kernel refuses the program.
bool SteerByIdentifier(int fd, unsigned shards) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),  // the UDP payload's second octet
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, shards),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

// Runs the task of a datagram on its shard: here when the kernel put it in this shard's
// socket, else passed on (queued before the shards were bound, or not steered at all).
void Dispatch(Shard& here, Datagram datagram) {
  Shard& owner = *here.state.shards[ShardOf(datagram.bytes, here.state.shards.size())];
  if (&owner == &here) return Spawn(here, std::move(datagram));
  try {
    asio::post(owner.io, [&owner, datagram = std::move(datagram)]() mutable {
      Spawn(owner, std::move(datagram));
    });
  } catch (const std::bad_alloc&) {
    MemoryDrop(here.state);
  }
}

// A shard's receive loop: receive, admit (the checks that need no secret and no state, and the
// bound on requests in flight), then a task for each datagram admitted.
asio::awaitable<void> Receive(Shard& shard) {
  Server::State& state = shard.state;
  auto buffers = std::make_unique<ReceiveBuffers>();
  const int fd = shard.socket.native_handle();
  // The first round drains before it waits: a loop started again (after running out of
  // memory) may find datagrams queued whose readiness was told to the loop before it.
  for (bool first = true;; first = false) {
    if (!first) {
      auto [ec] = co_await shard.socket.async_wait(udp::socket::wait_read, kAwait);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;  // the shard is stopping
        End(state, Errorf("read udp {}: {}", AddressText(state.bound), ec.message()));
        co_return;
      }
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
        if ((message.msg_flags & MSG_TRUNC) != 0 || size > kMaxPacketSize) {
          Dropped(state, DropReason::kMalformed);
          continue;
        }
        const udp::endpoint client = EndpointOf(buffers->from[i], message.msg_namelen);
        const std::span<const std::byte> bytes(buffers->data[i].data(), size);
        const auto admitted = Admits(state.options.clients, bytes, client.address());
        if (!admitted) {
          Dropped(state, admitted.error());
          continue;
        }
        const Client* settings = *admitted;
        if (state.max_in_flight != 0 &&
            state.in_flight.load(std::memory_order_relaxed) >= state.max_in_flight) {
          // Unanswered, the client retransmits or turns to another server.
          state.drops.Count(state.io.get_executor());
          Dropped(state, DropReason::kInFlightBound);
          continue;
        }
        InFlight in_flight(state.in_flight);
        udp::endpoint local = state.bound;
        msghdr copy = message;  // DestinationOf walks the ancillary data through a msghdr
        if (auto destination = DestinationOf(copy)) local.address(*destination);
        try {
          Dispatch(shard, {std::vector<std::byte>(bytes.begin(), bytes.end()), settings, client,
                           local, std::move(in_flight)});
        } catch (const std::bad_alloc&) {
          MemoryDrop(state);  // no memory for its copy
        }
      }
      if (count < static_cast<int>(kBatch)) break;
      // More may be queued: let the tasks just started run first.
      co_await asio::post(shard.io, asio::use_awaitable);
    }
  }
}

}  // namespace

std::string AddressText(asio::ip::address address, std::uint16_t port) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

std::string AddressText(const udp::endpoint& endpoint) {
  return AddressText(endpoint.address(), endpoint.port());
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
                                                             Handler handler,
                                                             ServerOptions options) {
  auto split = SplitListenAddress(listen);
  if (!split) {
    return std::unexpected(Errorf("listen udp {}: address {}: {}", listen, listen, split.error()));
  }
  if (!PortInRange(split->port)) {
    return std::unexpected(Errorf("listen udp {}: address {}: invalid port", listen, split->port));
  }
  auto endpoint = ResolveListen(*split);
  if (!endpoint) return std::unexpected(Errorf("listen udp {}: {}", listen, endpoint.error()));
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->options = std::move(options);
  state->reply_from_destination = endpoint->address().is_unspecified();
  state->wildcard = split->host.empty();
  state->listen = std::string(listen);
  auto bound = OpenFirst(state->first, *endpoint, state->wildcard);
  if (!bound) return std::unexpected(Errorf("listen udp {}: {}", listen, bound.error()));
  state->bound = *bound;
  if (state->options.radsec) {
    auto radsec = RadSecListener::Open(*state->options.radsec, state->io);
    if (!radsec) return std::unexpected(radsec.error());
    state->radsec = std::move(*radsec);
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

udp::endpoint Server::LocalEndpoint() const { return state_->bound; }

std::optional<asio::ip::tcp::endpoint> Server::RadSecEndpoint() const {
  if (!state_->radsec) return std::nullopt;
  return state_->radsec->LocalEndpoint();
}

bool Server::KernelSteers() const { return state_->steers.load(); }

std::size_t Server::InFlight() const {
  return state_->in_flight.load(std::memory_order_relaxed);
}

std::size_t Server::ServingThreads() const {
  return state_->serving_threads.load(std::memory_order_relaxed);
}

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

// What a shard holds of its own: its socket, and its context's epoll, eventfd and timerfd.
constexpr std::size_t kDescriptorsPerShard = 4;
// Each shard is started only with room for this many requests in flight beside it.
constexpr std::size_t kRequestsPerShard = 16;

std::size_t SoftDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// As many of `wanted` shards as the descriptor limit serves, each with its own descriptors
// and room for kRequestsPerShard requests; fails when it cannot serve one.
std::expected<unsigned, Error> ShardsThatFit(unsigned wanted, std::size_t reserved) {
  const std::size_t soft = SoftDescriptorLimit();
  if (soft == 0) return wanted;
  const std::size_t open = OpenDescriptors();
  const std::size_t left = soft > open + reserved ? soft - open - reserved : 0;
  const std::size_t each = kDescriptorsPerShard + kRequestsPerShard;
  const std::size_t fit = std::min<std::size_t>(wanted, left / each);
  if (fit == 0) {
    return std::unexpected(
        Errorf("too few file descriptors: the limit of {} leaves {} beside the {} open and the {} "
               "kept for the process's own use, and a serving thread needs {} ({} of its own and "
               "room for {} requests in flight); raise the limit (ulimit -n, LimitNOFILE=)",
               soft, left, open, reserved, each, kDescriptorsPerShard, kRequestsPerShard));
  }
  if (fit < wanted) {
    ProcessLog().Printf(
        "Serving on {} of the {} CPUs: the limit of {} file descriptors serves no more threads",
        fit, wanted, soft);
  }
  return static_cast<unsigned>(fit);
}

// Every request in flight may hold one socket of its own at a time; what the soft limit
// leaves after the descriptors open now and the reserve bounds them, beside MaxInFlight.
void BoundInFlight(Server::State& state) {
  const std::size_t configured = state.options.max_in_flight;
  state.max_in_flight = configured;
  state.bounded_by = "the most that MaxInFlight allows";
  if (!state.options.descriptors_reserved) return;
  const std::size_t soft = SoftDescriptorLimit();
  if (soft == 0) return;
  const std::size_t taken = OpenDescriptors() + *state.options.descriptors_reserved;
  std::size_t fit = soft > taken ? soft - taken : 1;
  if (state.radsec) {
    // Each TLS connection holds a descriptor: half of what is left at most, the rest for the
    // requests in flight.
    state.radsec_connections = std::max<std::size_t>(1, std::min(kMaxConnections, fit / 2));
    fit = fit > state.radsec_connections ? fit - state.radsec_connections : 1;
  }
  if (configured != 0 && configured <= fit) return;
  state.max_in_flight = fit;
  state.bounded_by = fmt::format("the most that {} file descriptors allow", soft);
}

// The shards, each with its socket in the listening group: the first takes the socket that
// Listen() bound, so that datagrams already queued there are served. A context or socket the
// descriptor limit refuses fails it (an io_context throws).
std::expected<void, Error> MakeShards(Server::State& state, unsigned count) try {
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
  if (count > 1) {
    if (SteerByIdentifier(state.shards.front()->socket.native_handle(), count)) {
      state.steers = true;
    } else {
      ProcessLog().Printf(
          "The kernel does not steer datagrams to their serving threads ({}); the threads pass "
          "them on",
          SystemError("SO_ATTACH_REUSEPORT_CBPF", errno));
    }
  }
  return {};
} catch (const std::exception& e) {
  return std::unexpected(Error(e.what()));
}

// Runs the shard's context until it is stopped. A handler outside the requests' tasks that
// runs out of memory (a hand-off between shards, the end of a task) loses only what it was
// doing, a request, which is counted as dropped; the context goes on. Anything else it throws
// ends serving.
void RunShard(Shard& shard) {
  for (;;) {
    try {
      shard.io.run();
      return;
    } catch (const std::bad_alloc&) {
      MemoryDrop(shard.state);
    } catch (const std::exception& e) {
      End(shard.state, Errorf("RADIUS serving thread failed: {}", e.what()));
      return;
    }
  }
}

void StartReceiving(Shard& shard);

// The end of a shard's receive loop. One that ran out of memory (a wait it could not set up)
// starts again, after the handlers ready now: the shard must not go deaf while it lasts. Any
// other failure ends serving; one that leaves no memory to say so, the process.
void ReceiveEnded(Shard& shard, std::exception_ptr failure) noexcept {
  if (!failure) return;
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      asio::post(shard.io, [&shard] { StartReceiving(shard); });
    } catch (const std::exception& e) {
      End(shard.state, Errorf("RADIUS receive loop failed: {}", e.what()));
    } catch (...) {
      End(shard.state, Error("RADIUS receive loop failed"));
    }
  } catch (...) {
    Fatal("RADIUS receive loop failed: std::bad_alloc");
  }
}

// The TLS listener takes the shards as they now run, and the bounds just computed.
void StartRadSec(Server::State& state) {
  RadSecServing serving{.handler = &state.handler,
                        .shards = {},
                        .delayed = {},
                        .reject_delay = state.options.reject_delay,
                        .in_flight = &state.in_flight,
                        .max_in_flight = state.max_in_flight,
                        .max_connections = state.radsec_connections,
                        .before_reply = state.options.hooks.before_reply,
                        .counts = &state.options.counts,
                        .on_failure = [&state](std::exception_ptr failure) {
                          TellFailure(*state.shards.front(), failure);
                        }};
  for (auto& shard : state.shards) {
    serving.shards.push_back(shard->io.get_executor());
    serving.delayed.push_back(&shard->delayed);
  }
  state.radsec->Start(std::move(serving));
}

void StartReceiving(Shard& shard) {
  try {
    asio::co_spawn(shard.io, Receive(shard),
                   [&shard](std::exception_ptr failure) { ReceiveEnded(shard, failure); });
  } catch (...) {
    Fatal("RADIUS receive loop failed: std::bad_alloc");
  }
}

}  // namespace

Error Server::Run(unsigned threads) {
  State& state = *state_;
  if (threads == 0) threads = UsableCpus();
  // The kernel steers by the Identifier's 256 values, so more shards would stay idle.
  threads = std::min(threads, kMaxShards);
  std::optional<Error> failed;
  if (state.options.descriptors_reserved) {
    auto fit = ShardsThatFit(threads, *state.options.descriptors_reserved);
    if (fit) threads = *fit;
    if (!fit) failed = Errorf("listen udp {}: {}", state.listen, fit.error());
  }
  if (!failed) {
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
    BoundInFlight(state);
    const ShardHooks& hooks = state.options.hooks;
    try {
      pool.reserve(state.shards.size());
      for (auto& shard : state.shards) {
        pool.emplace_back([&shard = *shard, &hooks] {
          FatalOnThrow("a RADIUS serving thread", [&] {
            if (hooks.on_start) hooks.on_start(shard.io.get_executor());
            auto work = asio::make_work_guard(shard.io);  // until Run() ends, with or without tasks
            RunShard(shard);
            if (hooks.on_stop) hooks.on_stop();
          });
        });
      }
    } catch (const std::exception& e) {
      failed = Errorf("listen udp {}: cannot start serving thread {} of {}: {}", state.listen,
                      pool.size() + 1, state.shards.size(), e.what());
    }
  }
  if (!failed) {
    // Serving starts once every shard has its thread.
    state.serving_threads.store(state.shards.size(), std::memory_order_relaxed);
    for (auto& shard : state.shards) StartReceiving(*shard);
    if (state.radsec) StartRadSec(state);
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

Error Serve(std::string_view listen, Handler handler, ServerOptions options) {
  auto server = Server::Listen(listen, std::move(handler), std::move(options));
  if (!server) return server.error();
  return (*server)->Run();
}

}  // namespace quorvane::radius
