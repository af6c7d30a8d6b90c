/*
 * Maps a source address to the client whose settings apply. Add() keeps the networks of all
 * sections in one list sorted by descending prefix length, so Find() can stop at its first match
 * and turns to the default client only when no section matches.
 */
#include "radius/clients.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quorvane::radius {

ClientTable::ClientTable() = default;

void ClientTable::SetDefault(Client client, ClientNetworks networks) {
  default_ = std::move(client);
  default_.index = 0;
  default_networks_ = std::move(networks);
}

std::expected<void, std::string> ClientTable::Add(Client client,
                                                  const ClientNetworks& networks) {
  // Every network is checked before anything is stored, so a failed Add() leaves the table as it
  // was.
  for (const ClientNetworks::Range& range : networks.Ranges()) {
    for (const Entry& entry : entries_) {
      if (entry.range == range) {
        return std::unexpected(fmt::format("client sections \"{}\" and \"{}\" both list {}",
                                           entry.client->name, client.name, range.Text()));
      }
    }
  }
  client.index = sections_.size() + 1;
  auto kept = std::make_shared<const Client>(std::move(client));
  // The entries' plain pointers stay valid as sections_ grows, since each Client has its own heap
  // allocation.
  for (const ClientNetworks::Range& range : networks.Ranges()) {
    entries_.push_back({range, kept.get()});
  }
  sections_.push_back(std::move(kept));
  // Stable: within one prefix length, no two entries match the same source.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.range.prefix > b.range.prefix; });
  return {};
}

const Client* ClientTable::Find(const asio::ip::address& source) const {
  if (!entries_.empty()) {
    const std::array<std::uint8_t, 16> bytes = ClientNetworks::BytesOf(source);
    for (const Entry& entry : entries_) {
      if (ClientNetworks::Matches(entry.range, bytes)) return entry.client;
    }
  }
  if (default_.secret.empty()) return nullptr;
  if (!default_networks_.Empty() && !default_networks_.Contains(source)) return nullptr;
  return &default_;
}

}  // namespace quorvane::radius
