// Conversions of INI values into typed fields, with the messages a user sees when a value does
// not fit. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::ini {

// true, yes, on, 1 / false, no, off, 0 in any case; otherwise "failed to parse bool %#q" with
// the value in lower case.
std::expected<bool, std::string> ParseBool(std::string_view value);

// With blanks around it removed: a decimal with optional sign and leading zeros, or hex after
// "0x" / "-0x" (underscores allowed between hex digits); it must fit 32 bits. Otherwise
// "failed to parse %q as int: <reason>" or "... extra characters %q" for what follows a number.
std::expected<std::int32_t, std::string> ParseInt32(std::string_view value);

}  // namespace quorvane::ini
