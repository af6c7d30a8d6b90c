#include "radius/acceptance.h"

namespace quorvane::radius {

const Client* Admits(const ClientTable& clients, std::span<const std::byte> datagram,
                     const asio::ip::address& source) {
  const Client* client = clients.Find(source);
  if (client == nullptr || !IsWellFramedRequest(datagram)) return nullptr;
  return client;
}

std::optional<Packet> Authenticate(const Client& client, std::span<const std::byte> datagram) {
  const std::string_view secret = client.secret;
  if (secret.empty() || !IsAuthentic(datagram, secret)) return std::nullopt;
  auto packet = Parse(datagram);
  if (!packet || !MessageAuthenticatorVerifies(datagram, *packet, secret)) return std::nullopt;
  // Parse() and the check above let through only a Message-Authenticator that verifies.
  const bool proven = packet->FirstAttribute(AttributeType::kMessageAuthenticator).has_value();
  const bool access_or_status =
      packet->code == Code::kAccessRequest || packet->code == Code::kStatusServer;
  if (client.require_message_authenticator && access_or_status && !proven) return std::nullopt;
  if (client.limit_proxy_state && !proven &&
      packet->FirstAttribute(AttributeType::kProxyState)) {
    return std::nullopt;
  }
  return std::move(*packet);
}

}  // namespace quorvane::radius
