#include "radius/packet.h"

#include <algorithm>
#include <new>
#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace quorvane::radius {
namespace {

using Digest = std::array<std::byte, 16>;

// The algorithms are fetched once; fetched objects are safe to share between threads.
const EVP_MD* Md5() {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

EVP_MAC* Hmac() {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return hmac;
}

// MD5 over the concatenation of `parts`.
Digest Md5Of(std::initializer_list<std::span<const std::byte>> parts) {
  Digest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx != nullptr && Md5() != nullptr && EVP_DigestInit_ex(ctx.get(), Md5(), nullptr);
  for (auto part : parts) {
    ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size);
  // Without MD5 nothing can be verified: an all-ones digest matches no packet by chance
  // alone, and replies made with it are rejected by their clients.
  if (!ok || size != out.size()) out.fill(std::byte{0xff});
  return out;
}

// HMAC-MD5 keyed with `key` over the concatenation of `parts`; nullopt when the platform
// cannot compute it (no MD5, an empty key).
std::optional<Digest> HmacMd5Of(std::string_view key,
                                std::initializer_list<std::span<const std::byte>> parts) {
  if (key.empty() || Hmac() == nullptr) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(Hmac()),
                                                                EVP_MAC_CTX_free);
  if (ctx == nullptr) return std::nullopt;
  char digest_name[] = "MD5";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                         params);
  for (auto part : parts) {
    ok = ok && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                              part.size());
  }
  Digest out{};
  std::size_t size = 0;
  ok = ok &&
       EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, out.size());
  if (!ok || size != out.size()) return std::nullopt;
  return out;
}

std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

bool SameDigest(std::span<const std::byte> a, std::span<const std::byte> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr Digest kZeros{};

// Requests whose Request Authenticator is an MD5 over the packet (RFC 2866 section 3,
// RFC 5176 section 3.5) rather than a random nonce (RFC 2865 section 3).
bool HasComputedAuthenticator(std::byte code) {
  switch (Code(std::to_integer<std::uint8_t>(code))) {
    case Code::kAccountingRequest:
    case Code::kDisconnectRequest:
    case Code::kCoaRequest:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CodeName(Code code) {
  switch (code) {
    case Code::kAccessRequest:
      return "Access-Request";
    case Code::kAccessAccept:
      return "Access-Accept";
    case Code::kAccessReject:
      return "Access-Reject";
    case Code::kAccountingRequest:
      return "Accounting-Request";
    case Code::kAccountingResponse:
      return "Accounting-Response";
    case Code::kAccessChallenge:
      return "Access-Challenge";
    case Code::kStatusServer:
      return "Status-Server";
    case Code::kStatusClient:
      return "Status-Client";
    case Code::kDisconnectRequest:
      return "Disconnect-Request";
    case Code::kDisconnectAck:
      return "Disconnect-ACK";
    case Code::kDisconnectNak:
      return "Disconnect-NAK";
    case Code::kCoaRequest:
      return "CoA-Request";
    case Code::kCoaAck:
      return "CoA-ACK";
    case Code::kCoaNak:
      return "CoA-NAK";
  }
  return fmt::format("Code({})", static_cast<int>(code));
}

std::optional<std::span<const std::byte>> Packet::FirstAttribute(AttributeType type) const {
  for (const Attribute& a : attributes) {
    if (a.type == static_cast<std::uint8_t>(type)) return a.value;
  }
  return std::nullopt;
}

std::expected<Packet, Error> Parse(std::span<const std::byte> datagram) {
  if (datagram.size() < kHeaderSize) {
    return std::unexpected(Error("packet shorter than 20 octets"));
  }
  const std::size_t length =
      std::to_integer<std::size_t>(datagram[2]) << 8 | std::to_integer<std::size_t>(datagram[3]);
  if (length < kHeaderSize || length > kMaxPacketSize) {
    return std::unexpected(Errorf("packet Length {} outside 20 to 4096", length));
  }
  // RFC 2865 section 3 would treat octets beyond Length as padding; we drop such a datagram
  // as well, so that what we hash and parse is exactly what the client declared.
  if (length != datagram.size()) {
    return std::unexpected(
        Errorf("packet Length {} differs from datagram size {}", length, datagram.size()));
  }
  Packet packet{
      .code = Code(std::to_integer<std::uint8_t>(datagram[0])),
      .identifier = std::to_integer<std::uint8_t>(datagram[1]),
      .authenticator = {},
      .attributes = {},
  };
  std::copy_n(datagram.begin() + 4, packet.authenticator.size(), packet.authenticator.begin());
  for (std::size_t at = kHeaderSize; at < datagram.size();) {
    const std::size_t left = datagram.size() - at;
    if (left < 2) return std::unexpected(Errorf("attribute header cut off at octet {}", at));
    const std::size_t size = std::to_integer<std::size_t>(datagram[at + 1]);
    if (size < 2) {
      return std::unexpected(Errorf("attribute Length {} below 2 at octet {}", size, at));
    }
    if (size > left) {
      return std::unexpected(Errorf("attribute Length {} at octet {} runs past the end", size, at));
    }
    packet.attributes.push_back(Attribute{
        .type = std::to_integer<std::uint8_t>(datagram[at]),
        .value = datagram.subspan(at + 2, size - 2),
    });
    at += size;
  }
  return packet;
}

bool IsWellFramedRequest(std::span<const std::byte> datagram) {
  if (datagram.size() < kHeaderSize) return false;
  switch (Code(std::to_integer<std::uint8_t>(datagram[0]))) {
    case Code::kAccessRequest:
    case Code::kStatusServer:
    case Code::kAccountingRequest:
    case Code::kDisconnectRequest:
    case Code::kCoaRequest:
      break;
    default:
      return false;
  }
  const std::size_t length =
      std::to_integer<std::size_t>(datagram[2]) << 8 | std::to_integer<std::size_t>(datagram[3]);
  if (length != datagram.size() || length > kMaxPacketSize) return false;
  std::size_t at = kHeaderSize;
  while (at < datagram.size()) {
    if (datagram.size() - at < 2) return false;
    const std::size_t size = std::to_integer<std::size_t>(datagram[at + 1]);
    if (size < 2 || size > datagram.size() - at) return false;
    at += size;
  }
  return true;
}

bool IsAuthentic(std::span<const std::byte> datagram, std::string_view secret) {
  if (datagram.size() < kHeaderSize) return false;
  switch (Code(std::to_integer<std::uint8_t>(datagram[0]))) {
    case Code::kAccessRequest:
    case Code::kStatusServer:
      return true;
    case Code::kAccountingRequest:
    case Code::kDisconnectRequest:
    case Code::kCoaRequest: {
      const Digest expected =
          Md5Of({datagram.first(4), kZeros, datagram.subspan(kHeaderSize), Bytes(secret)});
      return SameDigest(datagram.subspan(4, 16), expected);
    }
    default:
      return false;
  }
}

bool MessageAuthenticatorVerifies(std::span<const std::byte> datagram, const Packet& packet,
                                  std::string_view secret) {
  const Attribute* found = nullptr;
  for (const Attribute& a : packet.attributes) {
    if (a.type != static_cast<std::uint8_t>(AttributeType::kMessageAuthenticator)) continue;
    if (found != nullptr) return false;  // RFC 3579 section 3.2: at most one
    found = &a;
  }
  if (found == nullptr) return true;
  if (found->value.size() != 16) return false;
  const std::size_t value_at = static_cast<std::size_t>(found->value.data() - datagram.data());
  // For Access-Request and Status-Server the HMAC covers the Request Authenticator as sent;
  // where that field is itself computed over the packet it counts as zeros (RFC 5176
  // section 3.5, RFC 5997 section 3).
  const std::span<const std::byte> authenticator = HasComputedAuthenticator(datagram[0])
                                                       ? std::span<const std::byte>(kZeros)
                                                       : datagram.subspan(4, 16);
  const auto expected = HmacMd5Of(secret, {datagram.first(4), authenticator,
                                           datagram.subspan(kHeaderSize, value_at - kHeaderSize),
                                           kZeros, datagram.subspan(value_at + 16)});
  return expected.has_value() && SameDigest(found->value, *expected);
}

std::expected<std::string, Error> DecodeUserPassword(std::span<const std::byte> value,
                                                     std::string_view secret,
                                                     const Authenticator& request_authenticator) {
  if (value.size() < 16 || value.size() > 128 || value.size() % 16 != 0) {
    return std::unexpected(
        Errorf("User-Password of {} octets is not 16 to 128 in steps of 16", value.size()));
  }
  if (secret.empty()) return std::unexpected(Error("User-Password needs a shared secret"));
  std::string plain(value.size(), '\0');
  std::span<const std::byte> previous = request_authenticator;
  for (std::size_t block = 0; block < value.size(); block += 16) {
    const Digest pad = Md5Of({Bytes(secret), previous});
    for (std::size_t i = 0; i < 16; ++i) {
      plain[block + i] = static_cast<char>(value[block + i] ^ pad[i]);
    }
    previous = value.subspan(block, 16);
  }
  // Cut at the first zero wherever it stands: the padding need not be the only zero.
  plain.resize(std::min(plain.find('\0'), plain.size()));
  return plain;
}

std::vector<std::byte> EncodeReply(Code code, const Packet& request, std::string_view secret,
                                   std::span<const ReplyAttribute> attributes) {
  std::size_t proxy_state = 0;
  for (const Attribute& a : request.attributes) {
    if (a.type == static_cast<std::uint8_t>(AttributeType::kProxyState))
      proxy_state += 2 + a.value.size();
  }
  // Ours, split into pieces of at most 253 octets; an empty value is one empty attribute.
  constexpr std::size_t kMaxValue = 253;
  std::size_t ours = 0;
  for (const ReplyAttribute& a : attributes) {
    const std::size_t pieces =
        std::max<std::size_t>(1, (a.value.size() + kMaxValue - 1) / kMaxValue);
    ours += 2 * pieces + a.value.size();
  }
  if (kHeaderSize + proxy_state + ours > kMaxReplySize) {
    attributes = {};
    ours = 0;
  }
  proxy_state += ours;  // from here on, what follows the Message-Authenticator
  // Every reply is signed, first thing after the header, whether or not the request was
  // (Blast-RADIUS, CVE-2024-3596): a client that checks the attribute can then tell a forged
  // reply, and one that does not know it ignores it (RFC 3579 section 3.2). Only a request
  // without one whose Proxy-State fills it to the brim gets an unsigned reply, since the
  // attribute would take it past RFC 2865's 4096 octets; a request that had one leaves room.
  const bool signed_reply = kHeaderSize + 18 + proxy_state <= kMaxReplySize;
  const std::size_t length = kHeaderSize + (signed_reply ? 18 : 0) + proxy_state;
  std::vector<std::byte> reply(length);
  reply[0] = std::byte{static_cast<std::uint8_t>(code)};
  reply[1] = std::byte{request.identifier};
  reply[2] = std::byte{static_cast<std::uint8_t>(length >> 8)};
  reply[3] = std::byte{static_cast<std::uint8_t>(length)};
  std::copy(request.authenticator.begin(), request.authenticator.end(), reply.begin() + 4);
  std::size_t at = kHeaderSize;
  if (signed_reply) {
    reply[at] = std::byte{static_cast<std::uint8_t>(AttributeType::kMessageAuthenticator)};
    reply[at + 1] = std::byte{18};
    at += 18;
  }
  for (const ReplyAttribute& a : attributes) {
    std::size_t start = 0;
    do {
      const std::size_t n = std::min(kMaxValue, a.value.size() - start);
      reply[at] = std::byte{static_cast<std::uint8_t>(a.type)};
      reply[at + 1] = std::byte{static_cast<std::uint8_t>(2 + n)};
      const auto* first = reinterpret_cast<const std::byte*>(a.value.data()) + start;
      std::copy(first, first + n, reply.begin() + at + 2);
      at += 2 + n;
      start += n;
    } while (start < a.value.size());
  }
  for (const Attribute& a : request.attributes) {
    if (a.type != static_cast<std::uint8_t>(AttributeType::kProxyState)) continue;
    reply[at] = std::byte{a.type};
    reply[at + 1] = std::byte{static_cast<std::uint8_t>(2 + a.value.size())};
    std::copy(a.value.begin(), a.value.end(), reply.begin() + at + 2);
    at += 2 + a.value.size();
  }
  const std::span<std::byte> all(reply);
  if (signed_reply) {
    // RFC 3579 section 3.2: the reply's Message-Authenticator is computed over the whole
    // reply, with the Request Authenticator in the authenticator field and its own value
    // zero, before the Response Authenticator.
    const auto mac = HmacMd5Of(secret, {all});
    if (!mac) throw std::bad_alloc();
    std::copy(mac->begin(), mac->end(), reply.begin() + kHeaderSize + 2);
  }
  const Digest response =
      Md5Of({all.first(4), request.authenticator, all.subspan(kHeaderSize), Bytes(secret)});
  std::copy(response.begin(), response.end(), reply.begin() + 4);
  return reply;
}

}  // namespace quorvane::radius
