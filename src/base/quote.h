// Quoting of texts in messages. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// %q: between double quotes; a backslash before any double quote or backslash, and
// non-printable characters and ill-formed bytes escaped (\n, \t, \x00, \u200b, ...).
std::string Quote(std::string_view text);

// %#q: between backquotes, unless the text holds a backquote, a control character other than
// tab, an ill-formed byte or U+FEFF; then as Quote().
std::string QuoteBackquote(std::string_view text);

// %#U: "U+" and at least four upper-case hex digits, then, for a printable character, a
// blank and the character between single quotes.
std::string QuoteRune(char32_t rune);

}  // namespace quorvane
