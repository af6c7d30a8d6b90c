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
extern const std::span<const Range> kSeparators;  // Zs, Zl and Zp
// What NFKC changes by itself (and the surrogates); what it may compose with what precedes.
extern const std::span<const Range> kNfkcChanges;
extern const std::span<const Range> kNfkcComposes;

// The canonical combining class of the code points that have one (not 0).
struct ClassRange {
  char32_t first;
  char32_t last;
  unsigned char ccc;
};
extern const std::span<const ClassRange> kCombiningClasses;

}  // namespace quorvane::unicode
