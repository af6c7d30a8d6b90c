// The HTTP endpoint that Prometheus scrapes: a small HTTP/1.1 server (RFC 9112) on a TCP
// socket of its own, serving GET /metrics with whatever text the render callback returns
// (the text exposition format, version 0.0.4). A query is ignored. Another path is 404, another
// method on /metrics 405 (HEAD too: a scrape is a GET, and each GET renders once); the
// connection is kept after either, unless the request had a body. A GET with a body, a
// malformed request 400, another HTTP version 505, a request head beyond its bound 431, a
// render that throws 500: these end the connection after the answer. HTTP/1.1 connections are
// kept for further requests until the client asks to close them; an HTTP/1.0 connection ends
// with its response.
//
// Threads: Listen() opens the socket and starts one thread of the endpoint's own, with its own
// io_context, which accepts and serves every connection and calls `render` once per GET
// /metrics. The caller's thread never serves. Destroying the Endpoint stops that thread and
// closes the listening socket and every connection, whatever state each is in; what `render`
// refers to must outlive the Endpoint. LocalEndpoint() is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace quorvane::metrics {

// What one client may hold of the endpoint. The defaults suit a scraper on a network; tests
// make them small.
struct EndpointLimits {
  // The request line and header fields together, with their line ends: a scrape's head is a
  // few hundred octets, and nothing beyond this is ever buffered (a longer head is answered
  // 431).
  std::size_t max_head = 8 * 1024;
  // To read one request head: from the connection's start for its first request, from the
  // first octet of the head for a later one. A client that trickles octets loses its
  // connection.
  std::chrono::milliseconds head_time{10'000};
  // A kept connection that waits for its next request this long is closed.
  std::chrono::milliseconds idle_time{30'000};
  // To write one response, all of it: a client that stops reading, or takes a response more
  // slowly than this allows, loses its connection.
  std::chrono::milliseconds write_time{10'000};
  // Connections served at once. Beyond them, a new connection waits in the listening
  // socket's queue until one ends, so that the endpoint's descriptors stay bounded and a
  // scraper that comes late is still served.
  std::size_t max_connections = 32;
};

class Endpoint {
 public:
  // Opens the TCP socket on `listen` ("host:port" or "[v6]:port"; an empty host means every
  // local IPv4 and IPv6 address; a host name is resolved) and starts serving on it. Fails at
  // once with the platform's reason, e.g. "listen tcp 127.0.0.1:9812: bind: Address already
  // in use".
  static std::expected<std::unique_ptr<Endpoint>, Error> Listen(std::string_view listen,
                                                                std::function<std::string()> render,
                                                                EndpointLimits limits = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The listening address, its port as bound (for a listen address with port 0).
  asio::ip::tcp::endpoint LocalEndpoint() const;

  struct State;  // the socket, the context and its thread

 private:
  explicit Endpoint(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvane::metrics
