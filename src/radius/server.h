// The RADIUS server facility (RFC 2865 over UDP; with ServerOptions::radsec, RFC 6614 over TLS
// beside it, see radius/radsec.h). The work is split over N shards, each an
// io_context run by exactly one thread with a socket of its own, all bound to the listening
// address as one group (SO_REUSEPORT). The kernel hands each datagram to the socket of the
// shard its Identifier picks (Identifier mod N), so that no thread of ours passes requests
// around; a datagram that lands elsewhere (queued before all shards were bound) is passed to
// its shard. The path of a datagram reads: receive; admit (the stateless acceptance rules and
// the bound on requests in flight), before a task exists; accept (secret, authenticity,
// Message-Authenticator, the table of requests in progress), in the task; decide and reply,
// in the handler. What fails a rule is dropped silently.
//
// The table of requests in progress is keyed by client address, port, Identifier and Request
// Authenticator: a copy with the same authenticator is a retransmission and dropped; one with
// another is a new request (RFC 5080 section 2.2.2). When that one carries a valid
// Message-Authenticator, the requests it replaces are abandoned: their handlers' waits are
// cancelled (asio::cancellation_type::terminal, so that their next co_await of a coroutine
// throws) and no reply of theirs goes out. A handler must therefore leave nothing half done
// at any wait, as the losers of `||` already must.
//
// Threads: a request lives on one shard from its receive to its reply, and each shard's table
// of requests in progress is its own: every copy of a request carries its Identifier. A
// handler finds its shard's context with `co_await asio::this_coro::executor`; everything it
// starts there stays on that thread. A Request and its ReplyWriter live until the handler
// returns. The handler is called from the shard threads at once and must be safe for that;
// what it refers to must outlive the Server. Handlers still waiting
// when Run() returns are not resumed: their frames are destroyed with the Server.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "radius/acceptance.h"
#include "radius/clients.h"
#include "radius/packet.h"
#include "radius/radsec.h"
#include "radius/request.h"

namespace quorvane::radius {

// Host and port joined by ":" (see AddressText in radius/request.h).
std::string AddressText(const asio::ip::udp::endpoint& endpoint);

// Called by every shard on its own thread: as it starts serving (with its executor, to post
// work to it), just before each reply goes out, and as it stops. Empty: nothing.
struct ShardHooks {
  std::function<void(const asio::any_io_executor& shard)> on_start;
  std::function<void()> before_reply;
  std::function<void()> on_stop;
};

struct ServerOptions {
  // The clients requests are taken from, each with its secret and rules.
  ClientTable clients;
  // Requests in flight, from their hand-off to a task to its end; a datagram beyond the bound
  // is dropped unanswered (the client retransmits). 0: no bound of its own.
  std::size_t max_in_flight = 0;
  // When set, requests in flight are also bounded so that each can hold one more descriptor:
  // the soft RLIMIT_NOFILE less the descriptors open when Run() starts, less this many kept
  // for the process's own use; and Run() starts no more shards than that limit can serve.
  // Drops at either bound are counted on the process log at most once a second.
  std::optional<std::size_t> descriptors_reserved;
  ShardHooks hooks;
  ServerCounts counts;
  // An Access-Reject goes out no sooner than this after its request arrived, with up to a
  // tenth more at random; its request ends when it is written, and the reply waits without a
  // slot among the requests in flight (a copy that comes meanwhile is still a retransmission).
  // Beyond `max_delayed_replies` waiting in all, a reject goes out at once; those still waiting
  // when Run() returns are dropped. 0: at once.
  std::chrono::milliseconds reject_delay{0};
  std::size_t max_delayed_replies = 65536;
  // RADIUS over TLS beside UDP: its listener is bound by Listen(), and its connections are
  // served by the shards, their requests counted in flight with the UDP ones. None: UDP only.
  std::optional<RadSecOptions> radsec;
};

class Server {
 public:
  // Opens the UDP socket on `listen` ("host:port"; an empty host means every local IPv4 and
  // IPv6 address; a host name is resolved), and the TCP one of options.radsec, when set, on its
  // address. Fails at once with the platform's reason, also when another socket holds the
  // address. Datagrams and connections that arrive before Run() wait for it.
  static std::expected<std::unique_ptr<Server>, Error> Listen(std::string_view listen,
                                                              Handler handler,
                                                              ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::udp::endpoint LocalEndpoint() const;
  // The RadSec listener's address; nullopt without one.
  std::optional<asio::ip::tcp::endpoint> RadSecEndpoint() const;

  // Whether the kernel hands each datagram to its shard's socket (SO_ATTACH_REUSEPORT_CBPF);
  // false before Run() has made its shards, with one shard, or where the kernel refused the
  // program, and the receive loops then pass datagrams on to their shards themselves.
  bool KernelSteers() const;

  // Requests in flight now, UDP and TLS alike, and the serving threads (0 before Run() has made
  // them); safe from any thread.
  std::size_t InFlight() const;
  std::size_t ServingThreads() const;

  // Serves with `threads` shards (0: one per CPU this process may run on; at most 256, as
  // many as Identifiers; fewer where descriptors_reserved is set and the descriptor limit
  // cannot serve them all) until a permanent receive failure; then closes the sockets and
  // returns that failure. Fails at once when the descriptor limit cannot serve even one
  // shard. Call once.
  Error Run(unsigned threads = 0);

  // Ends Run(), which then returns "RADIUS server stopped"; safe from any thread.
  void Stop();

  struct State;  // the sockets and the shards

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Listen() and Run(): returns the error that opening or receiving ended with.
Error Serve(std::string_view listen, Handler handler, ServerOptions options = {});

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned UsableCpus();

}  // namespace quorvane::radius
