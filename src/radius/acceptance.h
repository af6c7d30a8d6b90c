// The acceptance rules of a datagram that claims to be a RADIUS request, for every transport.
// Two steps: Admits(), the checks that need neither a secret nor any state, cheap enough to
// run on every datagram before a task exists, so that junk costs none; then Authenticate(),
// with the settings of the client it came from. A datagram that fails either is dropped
// silently: no reply, no log line. Pure functions over bytes and the rules; safe to call from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <asio/ip/address.hpp>

#include "radius/clients.h"
#include "radius/packet.h"

namespace quorvane::radius {

// Why the server drops a datagram (or a packet of a TLS stream) without a reply, for counting;
// the wire and the logs stay silent.
enum class DropReason : std::uint8_t {
  kMalformed,                    // cut by the kernel, not a well-framed request, or unparsed
  kUnknownClient,                // no client takes its source
  kBadAuthenticator,             // no secret, or an authenticator that does not verify
  kMissingMessageAuthenticator,  // the client requires one
  kUnprovenProxyState,           // Proxy-State without one where the client limits it
  kDuplicate,                    // a copy of a request in progress
  kInFlightBound,                // beyond the bound on requests in flight
  kOutOfMemory,                  // no memory for its task
  kRadSecPeerRefused,            // a TLS peer refused at accept or in its handshake
  kRadSecConnectionBound,        // a TLS connection beyond the bound on connections
};
inline constexpr std::size_t kDropReasons = 10;
// "malformed", "unknown-client", "bad-authenticator", "missing-message-authenticator",
// "unproven-proxy-state", "duplicate", "in-flight-bound", "out-of-memory",
// "radsec-peer-refused", "radsec-connection-bound".
std::string_view DropReasonName(DropReason reason);

// The client that `source` belongs to (see ClientTable::Find), when there is one and the
// datagram is a well-framed request (see IsWellFramedRequest); else why not. Allocates
// nothing.
[[nodiscard]] std::expected<const Client*, DropReason> Admits(const ClientTable& clients,
                                                              std::span<const std::byte> datagram,
                                                              const asio::ip::address& source);

// A non-empty secret; authenticity by code (IsAuthentic); packet syntax; a Message-Authenticator
// that verifies where there is one, and that is there where the client requires one, or where
// it limits Proxy-State and the request carries one. The packet points into `datagram`; an
// error drops it.
[[nodiscard]] std::expected<Packet, DropReason> Authenticate(const Client& client,
                                                             std::span<const std::byte> datagram);

}  // namespace quorvane::radius
