#include "base/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorvane {
namespace {

// A character written as an escape: a control character (general category Cc: C0, DEL and
// C1); the line and paragraph separators U+2028 and U+2029, which some readers take for a
// line break; and the bidirectional embedding, override and isolate controls (U+202A to
// U+202E, U+2066 to U+2069), which make a viewer show text in another order than it was
// written (CVE-2021-42574).
bool IsEscaped(char32_t rune) {
  return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F) || (rune >= 0x2028 && rune <= 0x202E) ||
         (rune >= 0x2066 && rune <= 0x2069);
}

// Appends `bytes`, the character `d` decoded from them: as they are when printable, else as an
// escape (\n, \x1b, \u0085, or \xff for an ill-formed byte).
void AppendEscapedRune(std::string& out, std::string_view bytes, const utf8::Decoded& d) {
  if (utf8::IsIllFormed(d)) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
    return;
  }
  if (!IsEscaped(d.rune)) {
    out.append(bytes);
    return;
  }
  switch (d.rune) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (d.rune < 0x80) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
      } else {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
      }
  }
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    s.remove_prefix(d.width);
    if (utf8::IsIllFormed(d) || d.rune == '`' || IsEscaped(d.rune)) return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    if (!utf8::IsIllFormed(d) && (d.rune == '"' || d.rune == '\\')) {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else {
      AppendEscapedRune(out, s.substr(0, d.width), d);
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

bool HasControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) continue;
    // Outside ASCII, ill-formed bytes and the C1 controls, separators and bidirectional
    // controls need escaping.
    if (c < 0x80) return true;
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (utf8::IsIllFormed(d) || IsEscaped(d.rune)) return true;
    i += d.width - 1;
  }
  return false;
}

void AppendEscapedControls(std::string& out, std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    AppendEscapedRune(out, s.substr(0, d.width), d);
    s.remove_prefix(d.width);
  }
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedControls(out, s);
  return out;
}

std::string QuoteBackquote(std::string_view s) {
  if (!CanBackquote(s)) return Quote(s);
  return fmt::format("`{}`", s);
}

std::string QuoteRune(char32_t rune) {
  std::string out = fmt::format("U+{:04X}", static_cast<unsigned>(rune));
  if (rune <= 0x10FFFF && utf8::IsPrint(rune)) {
    out += " '";
    utf8::AppendRune(out, rune);
    out += '\'';
  }
  return out;
}

}  // namespace quorvane
