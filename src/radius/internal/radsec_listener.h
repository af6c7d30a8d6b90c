// The RadSec listener of a Server (RFC 6614): a TCP acceptor on the server's control context
// that hands each connection it takes (its descriptor) to a shard, round robin, where the
// connection and all its requests then stay. Used by server.cpp only.
//
// Threads: the accept loop runs on the control context, each connection on its shard's; the
// count of connections open is the only thing they share. The listener outlives the shards'
// contexts, whose connections refer to it.
//
// A connection reads RADIUS packets off the TLS stream (see stream.h), accepts each as a UDP
// datagram is accepted (Authenticate() with RadSecOptions::client), answers Status-Server at
// once (RFC 5997: TLS peers use it as a watchdog), and hands every other request to the
// handler as its own task, with a table of requests in progress of the connection's own.
// Replies go out as they are decided, in any order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "radius/internal/delayed_replies.h"
#include "radius/radsec.h"
#include "radius/request.h"

namespace quorvane::radius::internal {

// The bounds of one connection, each so that one peer cannot hold what serves the others.
// A handshake unfinished after this long closes the connection: a peer that opens connections
// and never speaks would otherwise keep their descriptors.
inline constexpr std::chrono::seconds kHandshakeLimit{10};
// With nothing in flight, a connection that reads no byte for this long is closed: it holds a
// descriptor and TLS state for nothing. A peer that keeps its connection open sends
// Status-Server as a watchdog (RFC 5997), at intervals well below this.
inline constexpr std::chrono::seconds kIdleLimit{120};
// Replies queued and not yet taken by the peer: beyond this the connection is closed. A peer
// that stops reading loses its own connection, and nothing it does holds the shard's memory
// or its other connections.
inline constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
// Requests in flight on one connection: at the bound the connection stops reading, and TCP's
// window makes the peer wait, rather than losing requests it will not send again.
inline constexpr std::size_t kMaxInFlightPerConnection = 256;
// Connections open at once; each holds a descriptor, and the server bounds them further to
// what the descriptor limit leaves (see Server::Run).
inline constexpr std::size_t kMaxConnections = 1024;

// What the listener takes from the server once its shards run.
struct RadSecServing {
  const Handler* handler;                     // the server's, outliving the listener's work
  std::vector<asio::any_io_executor> shards;  // one per shard, in order
  // Each shard's waiting replies, in the same order, and how long an Access-Reject waits in
  // them (ServerOptions::reject_delay; 0: none).
  std::vector<DelayedReplies*> delayed;
  std::chrono::milliseconds reject_delay{0};
  std::atomic<std::size_t>* in_flight;        // the server's count, UDP and TLS alike
  std::size_t max_in_flight;                  // 0: no bound
  std::size_t max_connections;
  std::function<void()> before_reply;  // empty: nothing
  const ServerCounts* counts = nullptr;  // the server's; none: nothing counted
  // A request task that ended with an exception (out of memory, say).
  std::function<void(std::exception_ptr)> on_failure;
};

class RadSecListener {
 public:
  // Binds and listens on options.listen; fails with "listen tcp <listen>: <reason>".
  static std::expected<std::unique_ptr<RadSecListener>, Error> Open(RadSecOptions options,
                                                                    asio::io_context& control);
  ~RadSecListener();

  asio::ip::tcp::endpoint LocalEndpoint() const;
  // Starts accepting on the control context.
  void Start(RadSecServing serving);

  struct State;

 private:
  explicit RadSecListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvane::radius::internal
