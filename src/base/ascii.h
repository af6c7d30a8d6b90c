// ASCII letter case, as protocols and configuration compare their names (HTTP headers, LDAP
// attribute descriptions, JSON members, keywords): only A-Z and a-z fold, whatever the locale.
// Pure; safe from any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quorvane {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same but for ASCII letter case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

inline std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

}  // namespace quorvane
