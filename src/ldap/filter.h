// Search filters: the string form of RFC 4515 compiled into the Filter of RFC 4511, and the
// escaping of a text for use as an assertion value. Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::ldap {

// The BER octets of the one Filter that `text` holds. A text that does not compile gives an
// LDAP error of code 201 (kErrorFilterCompile) with one of the compiler's messages, such as
// "ldap: unexpected end of filter" or "ldap: error reading rune at position 7" (a byte offset
// from 0).
std::expected<std::string, Error> CompileFilter(std::string_view text);

// `value` with NUL ( ) * \ and every octet that is not part of well-formed UTF-8 written as a
// backslash and two lower-case hex digits (RFC 4515 section 3); all else unchanged.
std::string EscapeFilterValue(std::string_view value);

}  // namespace quorvane::ldap
