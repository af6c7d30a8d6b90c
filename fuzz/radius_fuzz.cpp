// Feeds any datagram down the server's whole datagram path, in its order: the receive loop's
// stateless framing check, then, in the task, authenticity, parsing, the Message-Authenticator,
// the User-Password decoding and the reply encoding. Aborts where two steps disagree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "radius/packet.h"

namespace {

bool IsRequestCode(quorvane::radius::Code code) {
  using quorvane::radius::Code;
  switch (code) {
    case Code::kAccessRequest:
    case Code::kStatusServer:
    case Code::kAccountingRequest:
    case Code::kDisconnectRequest:
    case Code::kCoaRequest:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::radius;
  constexpr std::string_view kSecret = "fuzz-secret";
  const auto datagram = std::as_bytes(std::span(data, size));

  const bool framed = IsWellFramedRequest(datagram);
  const bool authentic = IsAuthentic(datagram, kSecret);
  auto packet = Parse(datagram);
  // The receive loop's check is Parse() on syntax plus a request code, without allocating.
  if (framed != (packet.has_value() && IsRequestCode(packet->code))) std::abort();
  if (!framed || !authentic) return 0;

  if (!MessageAuthenticatorVerifies(datagram, *packet, kSecret)) return 0;
  (void)CodeName(packet->code);
  (void)Text(
      packet->FirstAttribute(AttributeType::kUserName).value_or(std::span<const std::byte>()));
  if (auto value = packet->FirstAttribute(AttributeType::kUserPassword)) {
    auto password = DecodeUserPassword(*value, kSecret, packet->authenticator);
    if (password && password->size() > 128) std::abort();
  }

  // The reply: the header, a Message-Authenticator unless it would take the reply past 4096
  // octets (which only a request without one can bring about), and every Proxy-State whole.
  std::size_t expected = kHeaderSize;
  for (const Attribute& a : packet->attributes) {
    if (a.type == static_cast<std::uint8_t>(AttributeType::kProxyState)) {
      expected += 2 + a.value.size();
    }
  }
  const bool fits = expected + 18 <= kMaxReplySize;
  if (!fits && packet->FirstAttribute(AttributeType::kMessageAuthenticator)) std::abort();
  if (fits) expected += 18;
  const auto reply = EncodeReply(Code::kAccessAccept, *packet, kSecret);
  if (reply.size() != expected || reply.size() > kMaxReplySize) std::abort();
  const bool signed_reply =
      reply.size() > kHeaderSize && std::to_integer<std::uint8_t>(reply[kHeaderSize]) == 80;
  if (fits && !signed_reply) std::abort();
  return 0;
}
