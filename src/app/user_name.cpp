#include "app/user_name.h"

#include "base/utf8.h"

namespace quorvane::app {
namespace {

// RFC 4518 section 2.2: what the preparation maps to nothing.
bool MapsToNothing(char32_t c) {
  switch (c) {
    case 0x00AD:  // soft hyphen
    case 0x1806:  // Mongolian todo soft hyphen
    case 0x034F:  // combining grapheme joiner
    case 0xFFFC:  // object replacement character
    case 0x200B:  // zero width space
    case 0x06DD:
    case 0x070F:
    case 0x180E:
    case 0xFEFF:
    case 0xE0001:
      return true;
  }
  if ((c >= 0x180B && c <= 0x180D) || (c >= 0xFE00 && c <= 0xFE0F)) return true;  // selectors
  if (c <= 0x0008 || (c >= 0x000E && c <= 0x001F) || (c >= 0x007F && c <= 0x0084) ||
      (c >= 0x0086 && c <= 0x009F)) {
    return true;  // controls
  }
  return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2063) || (c >= 0x206A && c <= 0x206F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0020 && c <= 0xE007F);
}

// And what it maps to a blank: the other controls that space text, and every separator.
bool MapsToSpace(char32_t c) {
  return c == 0x0009 || c == 0x000A || c == 0x000B || c == 0x000C || c == 0x000D || c == 0x0085 ||
         utf8::IsSeparator(c);
}

}  // namespace

std::optional<std::string> OtherNameInTheDirectory(std::string_view name, bool dn_template) {
  if (dn_template && name.find('\\') != std::string_view::npos) {
    return "it holds a backslash, which the bind name would read as a DN escape";
  }
  constexpr const char* kOther =
      "the directory would match it as another name (RFC 4518 string preparation)";
  char32_t previous = 0;
  unsigned previous_class = 0;
  bool first = true;
  for (std::string_view rest = name; !rest.empty();) {
    const utf8::Decoded d = utf8::DecodeRune(rest);
    if (utf8::IsIllFormed(d)) return "it is not well-formed UTF-8";
    rest.remove_prefix(d.width);
    const char32_t c = d.rune;
    // Mapping (section 2.2): anything it drops, or makes a blank, but a blank.
    if (MapsToNothing(c) || (c != 0x20 && MapsToSpace(c))) return kOther;
    // Insignificant spaces (section 2.6.1): a blank at either end, or two in a row.
    if (c == 0x20 && (first || previous == 0x20 || rest.empty())) return kOther;
    // Normalization (section 2.3): what NFKC changes by itself, what it may compose with the
    // character before (a conservative reading: "x" and U+0301 would not compose), and
    // combining marks out of their canonical order.
    const unsigned klass = utf8::CombiningClass(c);
    if (utf8::NfkcChanges(c) || (!first && utf8::NfkcComposes(c)) ||
        (klass != 0 && previous_class > klass)) {
      return kOther;
    }
    previous = c;
    previous_class = klass;
    first = false;
  }
  return std::nullopt;
}

}  // namespace quorvane::app
