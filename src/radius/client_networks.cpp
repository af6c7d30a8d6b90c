/*
 * Parses allow-list entries into 128-bit ranges and tests addresses against them. IPv4 is mapped
 * into IPv6 on both sides, by Add() and by BytesOf(), so one comparison serves both families.
 * Matches() masks only the address it is given, which works because Add() refuses a range with
 * bits set beyond its prefix.
 */
#include "radius/client_networks.h"

#include <cstring>
#include <string>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

namespace quorvane::radius {

std::expected<void, std::string> ClientNetworks::Add(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  // Without a slash, the count is npos and the whole entry is the host.
  const std::string host(entry.substr(0, slash));
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  // A zone names an interface, which says nothing about where a datagram came from.
  if (ec || host.find('%') != std::string::npos) {
    return std::unexpected("not an IPv4 or IPv6 address");
  }
  const unsigned bits = address.is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    // At most three digits and nothing else, so std::stoul() can neither throw nor accept a sign
    // or a space.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(digits)) > bits) {
      return std::unexpected(fmt::format("the prefix length is not a number from 0 to {}", bits));
    }
    prefix = static_cast<unsigned>(std::stoul(std::string(digits)));
  }
  Range range{};
  if (address.is_v4()) {
    range.bytes = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    range.prefix = 96 + prefix;
  } else {
    range.bytes = address.to_v6().to_bytes();
    range.prefix = prefix;
  }
  for (unsigned bit = range.prefix; bit < 128; ++bit) {
    if ((range.bytes[bit / 8] >> (7 - bit % 8) & 1) != 0) {
      return std::unexpected(fmt::format("the address has bits set beyond its first {}", prefix));
    }
  }
  ranges_.push_back(range);
  return {};
}

std::array<std::uint8_t, 16> ClientNetworks::BytesOf(const asio::ip::address& address) {
  return address.is_v4()
             ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
             : address.to_v6().to_bytes();
}

bool ClientNetworks::Matches(const Range& range, const std::array<std::uint8_t, 16>& bytes) {
  const unsigned whole = range.prefix / 8;
  if (std::memcmp(bytes.data(), range.bytes.data(), whole) != 0) return false;
  const unsigned rest = range.prefix % 8;
  // Also keeps a prefix of 128 from reading bytes[16], past the end.
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (bytes[whole] & mask) == range.bytes[whole];
}

bool ClientNetworks::Contains(const asio::ip::address& address) const {
  const std::array<std::uint8_t, 16> bytes = BytesOf(address);
  for (const Range& range : ranges_) {
    if (Matches(range, bytes)) return true;
  }
  return false;
}

std::string ClientNetworks::Range::Text() const {
  const asio::ip::address_v6 v6(bytes);
  // An IPv4 entry is stored mapped, with 96 more bits of prefix.
  if (v6.is_v4_mapped() && prefix >= 96) {
    return fmt::format("{}/{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(),
                       prefix - 96);
  }
  return fmt::format("{}/{}", v6.to_string(), prefix);
}

}  // namespace quorvane::radius
