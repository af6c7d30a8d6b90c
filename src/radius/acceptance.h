// The acceptance rules of a datagram that claims to be a RADIUS request, for every transport.
// Two steps: Admits(), the checks that need neither a secret nor any state, cheap enough to
// run on every datagram before a task exists, so that junk costs none; then Authenticate(),
// with the client's shared secret. A datagram that fails either is dropped silently: no reply,
// no log line. Pure functions over bytes and the rules; safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <asio/ip/address.hpp>

#include "radius/client_networks.h"
#include "radius/packet.h"

namespace quorvane::radius {

struct AcceptanceRules {
  ClientNetworks clients;  // empty: every source
  // Drops an Access-Request or Status-Server without a (valid) Message-Authenticator.
  bool require_message_authenticator = false;
};

// The source is one of the rules' clients, and the datagram a well-framed request (see
// IsWellFramedRequest). Allocates nothing.
[[nodiscard]] bool Admits(const AcceptanceRules& rules, std::span<const std::byte> datagram,
                          const asio::ip::address& source);

// A non-empty secret; authenticity by code (IsAuthentic); packet syntax; a Message-Authenticator
// that verifies where there is one, and that is there where the rules require one. The packet
// points into `datagram`; nullopt drops it.
[[nodiscard]] std::optional<Packet> Authenticate(const AcceptanceRules& rules,
                                                 std::span<const std::byte> datagram,
                                                 std::string_view secret);

}  // namespace quorvane::radius
