// Feeds any datagram through the acceptance rules, the User-Password decoding and the reply
// encoding, as a request task does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "radius/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::radius;
  constexpr std::string_view kSecret = "fuzz-secret";
  const auto datagram = std::as_bytes(std::span(data, size));
  (void)IsAuthentic(datagram, kSecret);
  auto packet = Parse(datagram);
  if (!packet) return 0;
  const bool signed_request = MessageAuthenticatorVerifies(datagram, *packet, kSecret);
  (void)CodeName(packet->code);
  if (auto value = packet->FirstAttribute(AttributeType::kUserPassword)) {
    auto password = DecodeUserPassword(*value, kSecret, packet->authenticator);
    if (password && password->size() > 128) std::abort();
  }
  const auto reply = EncodeReply(Code::kAccessAccept, *packet, kSecret);
  const bool has_mac = packet->FirstAttribute(AttributeType::kMessageAuthenticator).has_value();
  if (reply.size() != (has_mac ? 38u : 20u)) std::abort();
  (void)signed_request;
  return 0;
}
