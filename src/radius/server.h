// The RADIUS server facility (RFC 2865 over UDP). The work is split over N shards, each an
// io_context run by exactly one thread with a socket of its own, all bound to the listening
// address as one group (SO_REUSEPORT). The kernel hands each datagram to the socket of the
// shard its Identifier picks (Identifier mod N), so that no thread of ours passes requests
// around; a datagram that lands elsewhere (queued before all shards were bound) is passed to
// its shard. There the receive loop applies the checks that need no secret and no state
// (source, size, code, Length, attribute framing), and a task the remaining acceptance rules
// (secret, authenticity, Message-Authenticator, no duplicate of a request in progress),
// silently dropping what fails them, then awaits the handler with the request and a reply
// writer.
//
// Threads: a request lives on one shard from its receive to its reply, and each shard's table
// of requests in progress is its own: every copy of a request carries its Identifier. A
// handler finds its shard's context with `co_await asio::this_coro::executor`; everything it
// starts there stays on that thread. A Request and its ReplyWriter live until the handler
// returns. The secret source and the handler are called from the shard threads at once and
// must be safe for that; what they refer to must outlive the Server. Handlers still waiting
// when Run() returns are not resumed: their frames are destroyed with the Server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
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

// Sources that requests are taken from: IPv4 and IPv6 addresses and CIDR ranges.
class ClientNetworks {
 public:
  // One entry: "192.0.2.7", "10.0.0.0/8", "2001:db8::/32". A range's address must have no
  // bit set beyond its prefix. Fails with a text that says what is wrong with it.
  std::expected<void, std::string> Add(std::string_view entry);
  bool Empty() const { return ranges_.empty(); }
  // An IPv4-mapped IPv6 source matches IPv4 entries.
  bool Contains(const asio::ip::address& address) const;

 private:
  struct Range {
    std::array<std::uint8_t, 16> bytes;  // IPv4 as its IPv4-mapped IPv6 form
    unsigned prefix;                     // of the 128 bits
  };
  std::vector<Range> ranges_;
};

struct ServerOptions {
  ClientNetworks clients;  // empty: every source
  // Drops an Access-Request or Status-Server without a (valid) Message-Authenticator.
  bool require_message_authenticator = false;
  // When set, requests in flight are bounded so that each can hold one more descriptor: the
  // soft RLIMIT_NOFILE less the descriptors open when Run() starts, less this many kept for
  // the process's own use. A datagram beyond the bound is dropped unanswered, and the drops
  // are counted on the process log at most once a second.
  std::optional<std::size_t> descriptors_reserved;
};

class Server {
 public:
  // Opens the UDP socket on `listen` ("host:port"; an empty host means every local IPv4 and
  // IPv6 address; a host name is resolved). Fails at once with the platform's reason, also
  // when another socket holds the address. Datagrams that arrive before Run() wait for it.
  static std::expected<std::unique_ptr<Server>, Error> Listen(std::string_view listen,
                                                              SecretSource secret, Handler handler,
                                                              ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::udp::endpoint LocalEndpoint() const;

  // Serves with `threads` shards (0: one per CPU this process may run on; at most 256, as
  // many as Identifiers) until a permanent receive failure; then closes the sockets and
  // returns that failure. Call once.
  Error Run(unsigned threads = 0);

  // Ends Run(), which then returns "RADIUS server stopped"; safe from any thread.
  void Stop();

  struct State;  // the sockets and the shards

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Listen() and Run(): returns the error that opening or receiving ended with.
Error Serve(std::string_view listen, SecretSource secret, Handler handler,
            ServerOptions options = {});

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned UsableCpus();

}  // namespace quorvane::radius
