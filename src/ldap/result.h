// LDAP result codes and the client's LDAP error. An LDAP failure is a ResultError value inside
// an Error whose text is "LDAP Result Code %d %q: %s" (code, its name, message); callers find
// it with err.Find<ldap::ResultError>() and decide on the code, never on the text.
// Pure values and functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::ldap {

struct ResultError {
  std::uint16_t code;
  std::string matched_dn;  // as the server sent it; carried, never printed
  std::string message;     // the server's diagnostic message, or the client's own text
};

// Codes that matter to the system (RFC 4511 appendix A).
inline constexpr std::uint16_t kResultSuccess = 0;
inline constexpr std::uint16_t kResultInvalidCredentials = 49;
// The server did not act on the request (RFC 4511 section A.2): another server may be asked.
inline constexpr std::uint16_t kResultBusy = 51;
inline constexpr std::uint16_t kResultUnavailable = 52;

// Codes the client produces itself; a server never sends them.
inline constexpr std::uint16_t kErrorNetwork = 200;
inline constexpr std::uint16_t kErrorFilterCompile = 201;
inline constexpr std::uint16_t kErrorFilterDecompile = 202;
inline constexpr std::uint16_t kErrorDebugging = 203;
inline constexpr std::uint16_t kErrorUnexpectedMessage = 204;
inline constexpr std::uint16_t kErrorUnexpectedResponse = 205;
inline constexpr std::uint16_t kErrorEmptyPassword = 206;

// The client's fixed messages (all with kErrorNetwork but the last).
inline constexpr std::string_view kConnectionClosed = "ldap: connection closed";
inline constexpr std::string_view kResponseChannelClosed = "ldap: response channel closed";
inline constexpr std::string_view kCouldNotRetrieveResponse = "ldap: could not retrieve response";
inline constexpr std::string_view kCouldNotRetrieveMessage = "ldap: could not retrieve message";
inline constexpr std::string_view kInvalidPacketFormat = "Invalid packet format";
inline constexpr std::string_view kEmptyPasswordNotAllowed =
    "ldap: empty password not allowed by the client";

// The code's name ("Invalid Credentials"); "" for a code without one.
std::string_view ResultCodeName(int code);

// The LDAP error: text "LDAP Result Code <code> \"<name>\": <message>", value ResultError.
Error MakeResultError(std::uint16_t code, std::string matched_dn, std::string message);

}  // namespace quorvane::ldap
