// The clients that requests are taken from, each with settings of its own: the client
// sections, each with the networks of its allow-list, and the default client (one secret and
// one allow-list for every source that no section names). Read-only once built, so that any
// thread may ask it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "radius/client_networks.h"

namespace quorvane::radius {

struct Client {
  std::string name;    // its section's name; empty for the default client
  std::string secret;  // the shared secret; empty: no request from it is taken
  // Drops an Access-Request or Status-Server without a (valid) Message-Authenticator.
  bool require_message_authenticator = false;
  // Drops a request that carries Proxy-State without a valid Message-Authenticator.
  bool limit_proxy_state = false;
  // Its place, for counting: 0 for the default client, then the sections in the order they
  // were added (ClientTable sets it).
  std::size_t index = 0;
};

class ClientTable {
 public:
  // Only the default client, with no secret: it takes no request.
  ClientTable();

  // The client of the sources that no section matches; `networks` is its allow-list (empty:
  // every source).
  void SetDefault(Client client, ClientNetworks networks);
  // A section's client with its allow-list. Fails, naming both sections and the network, when
  // a network of `networks` is one of an earlier section's.
  std::expected<void, std::string> Add(Client client, const ClientNetworks& networks);

  // The client that `source` belongs to: the section with the network that matches it most
  // specifically (the longest prefix); else the default client, when it has a secret and its
  // allow-list takes `source`; else none. An IPv4-mapped IPv6 source matches IPv4 networks. Allocates nothing.
  const Client* Find(const asio::ip::address& source) const;

  const Client& Default() const { return default_; }
  // The clients by index: the default one and the sections.
  std::size_t Size() const { return sections_.size() + 1; }
  bool HasSections() const { return !sections_.empty(); }

 private:
  struct Entry {
    ClientNetworks::Range range;
    const Client* client;
  };
  Client default_;
  ClientNetworks default_networks_;
  std::vector<std::shared_ptr<const Client>> sections_;
  std::vector<Entry> entries_;  // the most specific first
};

}  // namespace quorvane::radius
