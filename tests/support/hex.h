// Octets as lower-case hex and back, for the byte vectors of tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::testing {

inline std::string Hex(std::string_view octets) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : octets) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// "01ff" -> "\x01\xff". Blanks and line breaks are skipped, so vectors can be grouped by
// element: "30 03 020101".
inline std::string Unhex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    EXPECT_NE(digit, -1) << "not a hex digit: " << c;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  EXPECT_EQ(high, -1) << "odd number of hex digits";
  return out;
}

}  // namespace quorvane::testing
