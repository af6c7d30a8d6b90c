#include "ini/values.h"

#include <locale.h>
#include <wctype.h>

#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "ini/reader.h"

namespace quorvane::ini {
namespace {

constexpr char32_t kEnd = static_cast<char32_t>(-1);
constexpr std::string_view kBlankUnsupported = "blank value not supported for type";

// The Unicode white space (Zs, the C0 blanks, NEL): trimmed and skipped around numbers.
bool IsSpace(char32_t c) {
  if (c <= 0x20) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (utf8::IsIllFormed(d) || !IsSpace(d.rune)) {
      if (begin == s.size()) begin = i;
      end = i + d.width;
    }
    i += d.width;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// Simple Unicode lower-case mapping of each character, from the C.UTF-8 locale's tables.
std::string ToLower(std::string_view s) {
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    char32_t c = d.rune;
    if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    } else if (c >= 0x80 && !utf8::IsIllFormed(d) && utf8_locale != locale_t{}) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
    }
    utf8::AppendRune(out, c);
    s.remove_prefix(d.width);
  }
  return out;
}

// Reads a value one UTF-8 character at a time, with up to two characters of look-ahead.
class Runes {
 public:
  explicit Runes(std::string_view s) : s_(s) {}
  char32_t Peek() const { return s_.empty() ? kEnd : utf8::DecodeRune(s_).rune; }
  char32_t PeekSecond() const {
    if (s_.empty()) return kEnd;
    std::string_view rest = s_.substr(utf8::DecodeRune(s_).width);
    return rest.empty() ? kEnd : utf8::DecodeRune(rest).rune;
  }
  void Skip() { s_.remove_prefix(utf8::DecodeRune(s_).width); }
  // Moves the next character to `out` when it is one of `set`.
  bool Accept(std::string_view set, std::string& out) {
    char32_t c = Peek();
    if (c == kEnd || c >= 0x80 || set.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
    out += static_cast<char>(c);
    Skip();
    return true;
  }

 private:
  std::string_view s_;
};

// Why a number did not parse, carried in its Error so that callers decide on the kind, not on
// the text.
enum class NumberFault { kSyntax, kRange };

Error SyntaxOrRange(std::string_view token, NumberFault fault) {
  return Error::WithValue(
      fmt::format("strconv.ParseInt: parsing {}: {}", Quote(token),
                  fault == NumberFault::kRange ? "value out of range" : "invalid syntax"),
      fault);
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  const char prefix = s.size() >= 2 && s[0] == '0' ? static_cast<char>(s[1] | 0x20) : '\0';
  if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
    i = 2;
    saw = '0';
    hex = prefix == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A 64-bit integer in `base` (10, or 0 to take the base from a 0x / 0b / 0o / 0 prefix and
// allow underscores); a failure reads "strconv.ParseInt: parsing %q: invalid syntax" (or
// "value out of range") and carries its NumberFault.
std::expected<std::int64_t, Error> ParseInt64(std::string_view token, int base) {
  std::string_view s = token;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(SyntaxOrRange(token, NumberFault::kSyntax));
  const std::string_view unsigned_part = s;
  const bool base_from_prefix = base == 0;
  if (base_from_prefix) {
    base = 10;
    if (s[0] == '0') {
      const char prefix = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
      if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
        base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
        s.remove_prefix(2);
      } else {
        base = 8;  // a leading zero alone means octal
        s.remove_prefix(1);
      }
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / static_cast<std::uint64_t>(base) + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned digit;
    char lower = static_cast<char>(c | 0x20);
    if (c == '_' && base_from_prefix) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      digit = static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return std::unexpected(SyntaxOrRange(token, NumberFault::kSyntax));
    }
    if (digit >= static_cast<unsigned>(base)) {
      return std::unexpected(SyntaxOrRange(token, NumberFault::kSyntax));
    }
    if (n >= cutoff) return std::unexpected(SyntaxOrRange(token, NumberFault::kRange));
    n *= static_cast<std::uint64_t>(base);
    if (n + digit < n) return std::unexpected(SyntaxOrRange(token, NumberFault::kRange));
    n += digit;
  }
  if (underscores && !UnderscoresOk(unsigned_part)) {
    return std::unexpected(SyntaxOrRange(token, NumberFault::kSyntax));
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if ((!negative && n >= kLimit) || (negative && n > kLimit)) {
    return std::unexpected(SyntaxOrRange(token, NumberFault::kRange));
  }
  return negative ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
}

}  // namespace

std::expected<bool, std::string> ParseBool(std::string_view value) {
  const std::string lower = ToLower(value);
  for (std::string_view yes : {"true", "yes", "on", "1"}) {
    if (lower == yes) return true;
  }
  for (std::string_view no : {"false", "no", "off", "0"}) {
    if (lower == no) return false;
  }
  return std::unexpected(fmt::format("failed to parse bool {}", QuoteBackquote(lower)));
}

// The number is read as a token of sign and decimal digits (or, after a 0x prefix, hex digits
// and underscores); blanks may follow it, and any further word makes the value invalid.
std::expected<std::int32_t, std::string> ParseInt32(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  auto fail = [v](std::string_view reason) {
    return std::unexpected(fmt::format("failed to parse {} as int: {}", Quote(v), reason));
  };
  const bool hex = v.starts_with("0x") || v.starts_with("-0x");
  Runes in(v);
  std::string token;
  if (in.Peek() == kEnd) return fail("EOF");
  in.Accept("+-", token);
  std::string_view digits = "0123456789";
  int base = 10;
  if (hex) {
    in.Accept("0", token);
    in.Accept("x", token);
    digits = "0123456789aAbBcCdDeEfF_";
    base = 0;
  } else {
    if (in.Peek() == kEnd) return fail("EOF");
    if (!in.Accept(digits, token)) return fail("expected integer");
  }
  while (in.Accept(digits, token)) {
  }
  auto n = ParseInt64(token, base);
  // Beyond 64 bits is beyond 32 bits too: an overflow, like any other number out of range.
  if (!n) {
    const NumberFault* fault = n.error().Find<NumberFault>();
    if (fault == nullptr || *fault != NumberFault::kRange) return fail(n.error().Text());
  }
  if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
      *n > std::numeric_limits<std::int32_t>::max()) {
    return fail("integer overflow on token " + token);
  }
  // Blanks may follow the number, but a line break may not, nor another word.
  for (char32_t c = in.Peek(); c != kEnd; c = in.Peek()) {
    if (c == '\r' && in.PeekSecond() == '\n') {
      in.Skip();
      continue;
    }
    if (c == '\n') return fail("unexpected newline");
    if (!IsSpace(c)) break;
    in.Skip();
  }
  if (in.Peek() == kEnd) return static_cast<std::int32_t>(*n);
  std::string extra;
  for (char32_t c = in.Peek(); c != kEnd && !IsSpace(c); c = in.Peek()) {
    utf8::AppendRune(extra, c);
    in.Skip();
  }
  return std::unexpected(
      fmt::format("failed to parse {} as int: extra characters {}", Quote(v), Quote(extra)));
}

Field TextField(std::string name, std::string& target) {
  return {std::move(name),
          [&target](bool blank, std::string_view value) -> std::expected<void, std::string> {
            if (blank) return std::unexpected(std::string(kBlankUnsupported));
            target = value;
            return {};
          }};
}

Field BoolField(std::string name, bool& target) {
  return {std::move(name),
          [&target](bool blank, std::string_view value) -> std::expected<void, std::string> {
            if (blank) {
              target = true;
              return {};
            }
            auto b = ParseBool(value);
            if (!b) return std::unexpected(b.error());
            target = *b;
            return {};
          }};
}

Field Int32Field(std::string name, std::int32_t& target) {
  return {std::move(name),
          [&target](bool blank, std::string_view value) -> std::expected<void, std::string> {
            if (blank) return std::unexpected(std::string(kBlankUnsupported));
            auto n = ParseInt32(value);
            if (!n) return std::unexpected(n.error());
            target = *n;
            return {};
          }};
}

}  // namespace quorvane::ini
