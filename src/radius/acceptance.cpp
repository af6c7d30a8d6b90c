/*
 * Sorts datagrams into usable requests and DropReasons. Admits() runs first, because the Client it
 * finds supplies the secret and the two flags that Authenticate() applies. Authenticate() checks
 * the authenticator over the raw bytes before Parse() looks at the attributes, and applies the
 * client's policy flags last, to a packet already known to be genuine.
 */
#include "radius/acceptance.h"

namespace quorvane::radius {

std::string_view DropReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::kMalformed:
      return "malformed";
    case DropReason::kUnknownClient:
      return "unknown-client";
    case DropReason::kBadAuthenticator:
      return "bad-authenticator";
    case DropReason::kMissingMessageAuthenticator:
      return "missing-message-authenticator";
    case DropReason::kUnprovenProxyState:
      return "unproven-proxy-state";
    case DropReason::kDuplicate:
      return "duplicate";
    case DropReason::kInFlightBound:
      return "in-flight-bound";
    case DropReason::kOutOfMemory:
      return "out-of-memory";
    case DropReason::kRadSecPeerRefused:
      return "radsec-peer-refused";
    case DropReason::kRadSecConnectionBound:
      return "radsec-connection-bound";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

std::expected<const Client*, DropReason> Admits(const ClientTable& clients,
                                                std::span<const std::byte> datagram,
                                                const asio::ip::address& source) {
  const Client* client = clients.Find(source);
  // The source is judged before the bytes, so junk from an unlisted address counts as an unknown
  // client, not as malformed.
  if (client == nullptr) return std::unexpected(DropReason::kUnknownClient);
  if (!IsWellFramedRequest(datagram)) return std::unexpected(DropReason::kMalformed);
  return client;
}

std::expected<Packet, DropReason> Authenticate(const Client& client,
                                               std::span<const std::byte> datagram) {
  const std::string_view secret = client.secret;
  // An empty secret is refused first: a digest keyed with nothing could be computed by anyone.
  if (secret.empty() || !IsAuthentic(datagram, secret)) {
    return std::unexpected(DropReason::kBadAuthenticator);
  }
  auto packet = Parse(datagram);
  if (!packet) return std::unexpected(DropReason::kMalformed);
  if (!MessageAuthenticatorVerifies(datagram, *packet, secret)) {
    return std::unexpected(DropReason::kBadAuthenticator);
  }
  // Parse() and the check above let through only a Message-Authenticator that verifies.
  const bool proven = packet->FirstAttribute(AttributeType::kMessageAuthenticator).has_value();
  // Other codes pass this rule without the attribute.
  const bool access_or_status =
      packet->code == Code::kAccessRequest || packet->code == Code::kStatusServer;
  if (client.require_message_authenticator && access_or_status && !proven) {
    return std::unexpected(DropReason::kMissingMessageAuthenticator);
  }
  // Unlike the rule above, this one holds for every code.
  if (client.limit_proxy_state && !proven &&
      packet->FirstAttribute(AttributeType::kProxyState)) {
    return std::unexpected(DropReason::kUnprovenProxyState);
  }
  return std::move(*packet);
}

}  // namespace quorvane::radius
