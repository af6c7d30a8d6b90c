// RADIUS packet codec (RFC 2865 section 3): parsing and authenticity of requests, the
// User-Password hiding, and the encoding of replies with their Response Authenticator.
// Pure functions over bytes: no sockets, no clock, no logging; safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::radius {

// Packet codes (RFC 2865 section 4, RFC 2866, RFC 5176, RFC 5997).
enum class Code : std::uint8_t {
  kAccessRequest = 1,
  kAccessAccept = 2,
  kAccessReject = 3,
  kAccountingRequest = 4,
  kAccountingResponse = 5,
  kAccessChallenge = 11,
  kStatusServer = 12,
  kStatusClient = 13,
  kDisconnectRequest = 40,
  kDisconnectAck = 41,
  kDisconnectNak = 42,
  kCoaRequest = 43,
  kCoaAck = 44,
  kCoaNak = 45,
};

// "Access-Accept", "Access-Reject", ...; an unknown code as "Code(N)".
std::string CodeName(Code code);

enum class AttributeType : std::uint8_t {
  kUserName = 1,
  kUserPassword = 2,
  kReplyMessage = 18,          // RFC 2865 section 5.18
  kState = 24,                 // RFC 2865 section 5.24
  kCallingStationId = 31,      // RFC 2865 section 5.31
  kProxyState = 33,            // RFC 2865 section 5.33
  kMessageAuthenticator = 80,  // RFC 3579 section 3.2
};

// The largest datagram accepted (RFC 2865 section 3).
inline constexpr std::size_t kMaxPacketSize = 4096;
inline constexpr std::size_t kHeaderSize = 20;
// RFC 2865 section 3: the largest packet.
inline constexpr std::size_t kMaxReplySize = 4096;

using Authenticator = std::array<std::byte, 16>;

struct Attribute {
  std::uint8_t type;
  std::span<const std::byte> value;  // empty when the attribute's Length is 2
};

// A parsed datagram. Attribute values point into the parsed bytes, which must outlive it.
struct Packet {
  Code code;
  std::uint8_t identifier;
  Authenticator authenticator;
  std::vector<Attribute> attributes;  // in the order of the datagram

  // The value of the first attribute of `type`; nullopt when there is none.
  std::optional<std::span<const std::byte>> FirstAttribute(AttributeType type) const;
};

// Packet and attribute syntax: Length between 20 and 4096 and equal to the datagram's size,
// attributes back to back up to the end, each at least 2 octets long.
[[nodiscard]] std::expected<Packet, Error> Parse(std::span<const std::byte> datagram);

// The checks that need no secret and no state, with Parse()'s outcome on syntax: at least 20
// octets, a request code (Access-Request, Status-Server, Accounting-Request,
// Disconnect-Request, CoA-Request), Length equal to the size and at most 4096, attributes
// framed up to the end. Allocates nothing.
[[nodiscard]] bool IsWellFramedRequest(std::span<const std::byte> datagram);

// The authenticity check by code, on the raw datagram: Access-Request and Status-Server
// pass; Accounting-Request, Disconnect-Request and CoA-Request pass when their Request
// Authenticator verifies (RFC 2866 section 3, RFC 5176 section 3.5); every other code and a
// datagram shorter than 20 octets fail.
[[nodiscard]] bool IsAuthentic(std::span<const std::byte> datagram, std::string_view secret);

// When `packet` (parsed from `datagram`) carries a Message-Authenticator, checks that there
// is one only, 18 octets long, and that its HMAC-MD5 verifies (RFC 3579 section 3.2,
// RFC 5176 section 3.5). True also when there is none.
[[nodiscard]] bool MessageAuthenticatorVerifies(std::span<const std::byte> datagram,
                                                const Packet& packet, std::string_view secret);

// RFC 2865 section 5.2. Fails unless the value is 16 to 128 octets, a multiple of 16, and
// the secret is not empty. The plaintext is cut before its first zero octet.
[[nodiscard]] std::expected<std::string, Error> DecodeUserPassword(
    std::span<const std::byte> value, std::string_view secret,
    const Authenticator& request_authenticator);

// An attribute of a reply of our own (State, Reply-Message). A value longer than an
// attribute holds (253 octets) goes as several attributes of the type, in order, as RFC 2865
// section 5.18 has it for Reply-Message.
struct ReplyAttribute {
  AttributeType type;
  std::string value;
};

// The reply to `request`: `code`, the request's identifier and the Response Authenticator,
// then a Message-Authenticator computed over the whole reply, then `attributes`, then every
// Proxy-State of the request, unchanged and in order (RFC 2865 section 5.33). Without
// attributes and Proxy-State the reply is 38 octets. The Message-Authenticator is left out only
// where it would take the reply past 4096 octets, which only a request without one can bring
// about; attributes that would still not fit are left out. Throws std::bad_alloc when the
// Message-Authenticator cannot be computed (the platform had no memory for its context): a
// reply the client could not verify is never made, and the request ends as one that ran out
// of memory, its retransmission decided afresh.
std::vector<std::byte> EncodeReply(Code code, const Packet& request, std::string_view secret,
                                   std::span<const ReplyAttribute> attributes = {});

// A datagram's octets as text, unchanged.
inline std::string Text(std::span<const std::byte> value) {
  return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

}  // namespace quorvane::radius
