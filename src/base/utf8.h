// UTF-8 decoding and character classes. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t width;  // 0 only at the end of the text
};

// Decodes the character at the front of `text`. An ill-formed sequence (overlong, surrogate,
// beyond U+10FFFF, cut short) gives kRuneError with width 1.
Decoded DecodeRune(std::string_view text);

// Whether `d` is kRuneError standing for an ill-formed byte.
inline bool IsIllFormed(const Decoded& d) { return d.rune == kRuneError && d.width == 1; }

void AppendRune(std::string& out, char32_t rune);

bool IsLetter(char32_t rune);
bool IsDigit(char32_t rune);
bool IsPrint(char32_t rune);
bool IsSeparator(char32_t rune);  // Zs, Zl, Zp
// Whether NFKC changes the rune by itself; whether it may compose the rune with the one before.
bool NfkcChanges(char32_t rune);
bool NfkcComposes(char32_t rune);
// The canonical combining class; 0 for most.
unsigned CombiningClass(char32_t rune);

}  // namespace quorvane::utf8
