// The acceptance rules of a datagram that claims to be a RADIUS request, for every transport.
// Two steps: Admits(), the checks that need neither a secret nor any state, cheap enough to
// run on every datagram before a task exists, so that junk costs none; then Authenticate(),
// with the settings of the client it came from. A datagram that fails either is dropped
// silently: no reply, no log line. Pure functions over bytes and the rules; safe to call from
// any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <asio/ip/address.hpp>

#include "radius/clients.h"
#include "radius/packet.h"

namespace quorvane::radius {

// The client that `source` belongs to (see ClientTable::Find), when there is one and the
// datagram is a well-framed request (see IsWellFramedRequest); else none. Allocates nothing.
[[nodiscard]] const Client* Admits(const ClientTable& clients, std::span<const std::byte> datagram,
                                   const asio::ip::address& source);

// A non-empty secret; authenticity by code (IsAuthentic); packet syntax; a Message-Authenticator
// that verifies where there is one, and that is there where the client requires one, or where
// it limits Proxy-State and the request carries one. The packet points into `datagram`;
// nullopt drops it.
[[nodiscard]] std::optional<Packet> Authenticate(const Client& client,
                                                 std::span<const std::byte> datagram);

}  // namespace quorvane::radius
