// A request as the decision sees it, and the writer of its reply: the same whichever transport
// (UDP, or RADIUS over TLS) it came by.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/error.h"
#include "radius/acceptance.h"
#include "radius/packet.h"

namespace quorvane::radius {

// Host and port joined by ":", an IPv6 host in square brackets, an IPv4-mapped IPv6 address
// as plain IPv4: "192.0.2.1:1812", "[2001:db8::1]:1812".
std::string AddressText(asio::ip::address address, std::uint16_t port);

// An accepted request. `packet` points into `datagram`, so a Request is not copied.
struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::vector<std::byte> datagram;  // as received
  Packet packet;
  std::string secret;  // the shared secret it was accepted with
  // The client's address and port, and the address and port it sent the request to.
  asio::ip::address client_address;
  std::uint16_t client_port = 0;
  std::string client_text;  // AddressText(client_address, client_port)
  asio::ip::address local_address;
  std::uint16_t local_port = 0;
  // The client section the request came from; empty: the default client.
  std::string client_name;
  std::size_t client_index = 0;  // Client::index of its client
  // Over TLS, the peer's certificate as the request log names it (its subject); empty over UDP.
  std::string peer_certificate;
  bool message_authenticator = false;  // it carried one, and it verified (RFC 3579)

  // The first attribute of `type` as text; empty when absent.
  std::string AttributeText(AttributeType type) const;
  // The first User-Password, decoded; an Error when absent or when it does not decode.
  std::expected<std::string, Error> UserPassword() const;
};

// Sends the reply to one request, to the client it came from.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Encodes the reply to the request with `code` and `attributes` (see EncodeReply) and sends
  // it; a failure carries the platform's text.
  virtual asio::awaitable<std::expected<void, Error>> Write(
      Code code, std::span<const ReplyAttribute> attributes) = 0;
  asio::awaitable<std::expected<void, Error>> Write(Code code) { return Write(code, {}); }
};

// What the server counts, called on the thread where it happens (a shard's; the control
// context's for a TLS peer refused at accept). Each must be cheap and must not throw. Empty:
// nothing is counted.
struct ServerCounts {
  std::function<void(DropReason)> dropped;
  // A request accepted for a decision (or, Status-Server over TLS, answered at once): its
  // client's Client::index and its code.
  std::function<void(std::size_t client, Code code)> accepted;
  // A reply sent, with the time since its request arrived.
  std::function<void(std::size_t client, Code code, std::chrono::steady_clock::duration)> replied;
};

// A handler that throws std::bad_alloc (or whose awaitables do) ends its request unanswered,
// counted with the requests dropped for want of memory; any other exception is logged.
using Handler = std::function<asio::awaitable<void>(ReplyWriter& writer, const Request& request)>;

}  // namespace quorvane::radius
