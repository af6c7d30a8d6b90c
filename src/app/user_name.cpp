#include "app/user_name.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quorvane::app {
namespace {

// RFC 4518 section 2.2.
bool MapsToNothing(UChar32 c) {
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

bool MapsToSpace(UChar32 c) {
  if (c == 0x0009 || c == 0x000A || c == 0x000B || c == 0x000C || c == 0x000D || c == 0x0085) {
    return true;
  }
  const int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::optional<std::string> OtherNameInTheDirectory(std::string_view name, bool dn_template) {
  if (dn_template && name.find('\\') != std::string_view::npos) {
    return "it holds a backslash, which the bind name would read as a DN escape";
  }
  const icu::UnicodeString typed =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  std::string round_trip;
  typed.toUTF8String(round_trip);
  if (round_trip != name) return "it is not well-formed UTF-8";

  // Map (section 2.2).
  icu::UnicodeString mapped;
  for (int32_t i = 0; i < typed.length();) {
    const UChar32 c = typed.char32At(i);
    i += U16_LENGTH(c);
    if (MapsToNothing(c)) continue;
    mapped.append(MapsToSpace(c) ? UChar32{0x20} : c);
  }
  // Normalize (section 2.3).
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return "its Unicode normalization is not available";
  icu::UnicodeString normalized = nfkc->normalize(mapped, status);
  if (U_FAILURE(status)) return "it cannot be normalized";
  // Insignificant spaces (section 2.6.1): outer ones dropped, inner runs as one.
  icu::UnicodeString folded;
  bool blank = false;
  for (int32_t i = 0; i < normalized.length(); ++i) {
    const char16_t c = normalized.charAt(i);
    if (c == 0x20) {
      blank = true;
      continue;
    }
    if (blank && !folded.isEmpty()) folded.append(char16_t{0x20});
    blank = false;
    folded.append(c);
  }
  if (folded != typed) {
    return "the directory would match it as another name (RFC 4518 string preparation)";
  }
  return std::nullopt;
}

}  // namespace quorvane::app
