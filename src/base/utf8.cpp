/*
 * Turns UTF-8 bytes into code points and back, and sorts code points into classes by binary search
 * in range tables. Most class tests settle ASCII with plain comparisons and consult a table only
 * from U+0080 up.
 */
#include "base/utf8.h"

#include <algorithm>
#include <span>

#include "base/unicode_tables.h"

namespace quorvane::utf8 {
namespace {

// Finds the last range that starts at or before the rune, then checks its end. This needs a table
// sorted by `first` without overlaps; begin() means that the rune lies before every range.
bool InTable(std::span<const unicode::Range> table, char32_t rune) {
  auto it =
      std::upper_bound(table.begin(), table.end(), rune,
                       [](char32_t r, const unicode::Range& range) { return r < range.first; });
  return it != table.begin() && rune <= std::prev(it)->last;
}

}  // namespace

Decoded DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t need;
  char32_t rune;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 and above only values beyond U+10FFFF, so
  // they fail like a stray continuation byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, rune = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, rune = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, rune = c & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (text.size() < need + 1) return {kRuneError, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    // Width 1 lets the caller resume at the very next byte: E2 82 41 gives two errors and then
    // "A".
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  // E0 80 80 gets through the loop as 0 and fails here, being below 0x800; ED A0 80 gives the
  // surrogate U+D800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kRuneError, 1};
  return {rune, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, the middle 6 and the low 6.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSeparator(char32_t r) {
  if (r < 0x80) return r == ' ';
  return InTable(unicode::kSeparators, r);
}

bool NfkcChanges(char32_t r) { return r >= 0x80 && InTable(unicode::kNfkcChanges, r); }
bool NfkcComposes(char32_t r) { return r >= 0x80 && InTable(unicode::kNfkcComposes, r); }

unsigned CombiningClass(char32_t r) {
  if (r < 0x300) return 0;
  const auto table = unicode::kCombiningClasses;
  auto it = std::upper_bound(table.begin(), table.end(), r,
                             [](char32_t x, const unicode::ClassRange& range) {
                               return x < range.first;
                             });
  if (it == table.begin() || r > std::prev(it)->last) return 0;
  return std::prev(it)->ccc;
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return InTable(unicode::kLetters, r);
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InTable(unicode::kDigits, r);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InTable(unicode::kPrintable, r);
}

}  // namespace quorvane::utf8
