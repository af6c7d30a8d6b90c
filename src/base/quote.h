// Quoting of texts in messages. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// %q: between double quotes, with a backslash before any double quote or backslash. Control
// characters, U+2028 and U+2029, the bidirectional controls (U+202A to U+202E, U+2066 to
// U+2069) and ill-formed bytes are escaped as well (\n, \t, \x00, \u0085, \u202e, \xff), so
// that no text can break a log line, reorder it on screen or smuggle terminal escapes into it.
std::string Quote(std::string_view text);

// A text from outside as it may stand in a log line: what Quote() escapes (control characters,
// line and paragraph separators, bidirectional controls, ill-formed bytes) escaped as it does
// (\n, \x1b, \u0085, \u2028, \xff), without quotes; everything else, non-ASCII letters and
// backslashes included, byte for byte.
std::string EscapeControls(std::string_view text);
void AppendEscapedControls(std::string& out, std::string_view text);
// Whether EscapeControls() would change `text`.
bool HasControls(std::string_view text);

// %#q: between backquotes, unless the text holds a backquote or something Quote() escapes;
// then as Quote().
std::string QuoteBackquote(std::string_view text);

// %#U: "U+" and at least four upper-case hex digits, then, for a printable character, a
// blank and the character between single quotes.
std::string QuoteRune(char32_t rune);

}  // namespace quorvane
