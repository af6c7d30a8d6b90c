#include "base/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorvane {
namespace {

// A control character (general category Cc): C0, DEL and C1.
bool IsControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    s.remove_prefix(d.width);
    if (utf8::IsIllFormed(d) || d.rune == '`' || IsControl(d.rune)) return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    if (utf8::IsIllFormed(d)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (!IsControl(d.rune)) {
      out.append(s.substr(0, d.width));
    } else {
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
    s.remove_prefix(d.width);
  }
  out += '"';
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
