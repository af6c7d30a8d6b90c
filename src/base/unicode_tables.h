// Code-point range tables generated from the Unicode database (scripts/gen-unicode-tables).
#pragma once

#include <span>

namespace quorvane::unicode {

struct Range {
  char32_t first;
  char32_t last;
};

extern const std::span<const Range> kLetters;    // general category L*
extern const std::span<const Range> kDigits;     // general category Nd
extern const std::span<const Range> kPrintable;  // L, M, N, P, S and U+0020

}  // namespace quorvane::unicode
