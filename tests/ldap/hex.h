// Hex helpers for the LDAP tests: octets to lower-case hex and back.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::ldap::testing {

inline std::string Hex(std::string_view octets) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : octets) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

// Blanks are skipped, so vectors can be grouped by element: "30 03 020101".
inline std::string Unhex(std::string_view hex) {
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string octets;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = value(c);
    } else {
      octets += static_cast<char>(high * 16 + value(c));
      high = -1;
    }
  }
  return octets;
}

}  // namespace quorvane::ldap::testing
