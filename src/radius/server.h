// The RADIUS server facility (RFC 2865 over UDP). One receive coroutine reads the socket and
// spawns a task per datagram; the task applies the acceptance rules (secret, authenticity,
// syntax, Message-Authenticator, no duplicate of a request in progress), silently dropping
// what fails them, and awaits the handler with the request and a reply writer.
//
// Threads: Run() drives one io_context on a pool of threads, so handlers of different
// requests run concurrently; a handler finds the context with `co_await
// asio::this_coro::executor`. A Request and its ReplyWriter live until the handler returns.
// The secret source and the handler are called from pool threads and must be safe for that;
// what they refer to must outlive the Server. Handlers still waiting when Run() returns are
// not resumed: their frames are destroyed with the Server.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "radius/packet.h"

namespace quorvane::radius {

// Host and port joined by ":", an IPv6 host in square brackets, an IPv4-mapped IPv6 address
// as plain IPv4: "192.0.2.1:1812", "[2001:db8::1]:1812".
std::string AddressText(const asio::ip::udp::endpoint& endpoint);

// An accepted request. `packet` points into `datagram`, so a Request is not copied.
struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::vector<std::byte> datagram;  // as received
  Packet packet;
  std::string secret;  // the shared secret it was accepted with
  asio::ip::udp::endpoint client;
  std::string client_text;        // AddressText(client)
  asio::ip::udp::endpoint local;  // the address the datagram was sent to

  // The first attribute of `type` as text; empty when absent.
  std::string AttributeText(AttributeType type) const;
  // The first User-Password, decoded; an Error when absent or when it does not decode.
  std::expected<std::string, Error> UserPassword() const;
};

// Sends the reply to one request, from the listening socket to the client.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Encodes the reply to the request with `code` (see EncodeReply) and sends it as one
  // datagram; a failure carries the platform's text.
  virtual asio::awaitable<std::expected<void, Error>> Write(Code code) = 0;
};

// The shared secret for a client; an error or an empty secret drops the datagram.
using SecretSource =
    std::function<std::expected<std::string, Error>(const asio::ip::udp::endpoint& client)>;
// The same secret for every client.
SecretSource StaticSecret(std::string secret);

using Handler = std::function<asio::awaitable<void>(ReplyWriter& writer, const Request& request)>;

class Server {
 public:
  // Opens the UDP socket on `listen` ("host:port"; an empty host means every local IPv4 and
  // IPv6 address; a host name is resolved). Fails at once with the platform's reason.
  static std::expected<std::unique_ptr<Server>, Error> Listen(std::string_view listen,
                                                              SecretSource secret, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::udp::endpoint LocalEndpoint() const;

  // Serves on `threads` threads (0: one per core) until a permanent receive failure; then
  // closes the socket and returns that failure. Call once.
  Error Run(unsigned threads = 0);

  // Ends Run(), which then returns "RADIUS server stopped"; safe from any thread.
  void Stop();

  struct State;  // the socket, the context and the table of requests in progress

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Listen() and Run(): returns the error that opening or receiving ended with.
Error Serve(std::string_view listen, SecretSource secret, Handler handler);

}  // namespace quorvane::radius
