// The sources that requests are taken from: IPv4 and IPv6 addresses and CIDR ranges. Read-only
// once built, so that any thread may ask it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace quorvane::radius {

class ClientNetworks {
 public:
  // One entry, normalised: "10.0.0.1" and "10.0.0.1/32" are the same range.
  struct Range {
    std::array<std::uint8_t, 16> bytes;  // IPv4 as its IPv4-mapped IPv6 form
    unsigned prefix;                     // of the 128 bits
    bool operator==(const Range&) const = default;
    // "10.0.0.0/8", "2001:db8::/32": always with its prefix length.
    std::string Text() const;
  };

  // One entry: "192.0.2.7", "10.0.0.0/8", "2001:db8::/32". A range's address must have no
  // bit set beyond its prefix. Fails with a text that says what is wrong with it.
  std::expected<void, std::string> Add(std::string_view entry);
  bool Empty() const { return ranges_.empty(); }
  // An IPv4-mapped IPv6 source matches IPv4 entries.
  bool Contains(const asio::ip::address& address) const;
  const std::vector<Range>& Ranges() const { return ranges_; }

  // `address` as the 16 octets that ranges hold.
  static std::array<std::uint8_t, 16> BytesOf(const asio::ip::address& address);
  static bool Matches(const Range& range, const std::array<std::uint8_t, 16>& bytes);

 private:
  std::vector<Range> ranges_;
};

}  // namespace quorvane::radius
