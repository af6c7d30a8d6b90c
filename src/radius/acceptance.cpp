#include "radius/acceptance.h"

namespace quorvane::radius {

bool Admits(const AcceptanceRules& rules, std::span<const std::byte> datagram,
            const asio::ip::address& source) {
  if (!rules.clients.Empty() && !rules.clients.Contains(source)) return false;
  return IsWellFramedRequest(datagram);
}

std::optional<Packet> Authenticate(const AcceptanceRules& rules,
                                   std::span<const std::byte> datagram, std::string_view secret) {
  if (secret.empty() || !IsAuthentic(datagram, secret)) return std::nullopt;
  auto packet = Parse(datagram);
  if (!packet || !MessageAuthenticatorVerifies(datagram, *packet, secret)) return std::nullopt;
  const bool access_or_status =
      packet->code == Code::kAccessRequest || packet->code == Code::kStatusServer;
  if (rules.require_message_authenticator && access_or_status &&
      !packet->FirstAttribute(AttributeType::kMessageAuthenticator)) {
    return std::nullopt;
  }
  return std::move(*packet);
}

}  // namespace quorvane::radius
