// URL parsing (RFC 3986) for the directory's address: the scheme, the authority (user
// information, host, port), the path, the query and the fragment. A "host:389" written
// without a scheme takes "host" as the scheme, "127.0.0.1:389" does not parse, and the error
// texts read `parse "<url>": <reason>`. No text of this module shows a URL's user information
// (it may hold a password): it stands as "***". Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::ldap {

struct UserInfo {
  std::string username;
  std::optional<std::string> password;  // present when the user information holds a ':'
};

// A parsed URL. Every component but the query is percent-decoded.
struct Url {
  std::string scheme;  // in lower case; empty for a relative reference
  std::string opaque;  // the rest after "scheme:" when it does not start with '/'
  std::optional<UserInfo> user;
  // Host and optional ":port" as written; an IPv6 address keeps its []. For an ldapi URL
  // whose host decodes to an absolute path (ldapi://%2Frun%2Fldapi), that path.
  std::string host;
  std::string path;
  std::string raw_query;  // after '?', as written
  std::string fragment;   // after '#'
};

// Fails with `parse "<text>": <reason>` (the text without its fragment, unless the
// fragment is what fails). The text is written as RedactedUrl() writes one that does not parse,
// and a piece of that part which the reason would quote is quoted as "***".
[[nodiscard]] std::expected<Url, Error> ParseUrl(std::string_view text);

// `text` as a message may show it, with its user information written as "***"
// (ldap://***@host:389). For a text that does not parse, what may have been meant as user
// information: everything before its last '@', from just after the "//" that follows its
// scheme (from its start when the text does not open so), since a password with a '/', '?' or
// '#' in it cuts the authority short. The text is not quoted or escaped.
std::string RedactedUrl(std::string_view text);

struct HostPort {
  std::string host;  // an IPv6 address without its brackets
  std::string port;  // empty when the host part carries none
};

// Splits a URL's host part into host and port; never fails: a host part that does not
// split cleanly is all host.
HostPort SplitUrlHostPort(std::string_view host_part);

// Joins host and port the usual way, with an IPv6 address between brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Where a directory URL leads. ldap and ldaps take host and port (389 and 636 when the URL
// has none) and ignore the rest; ldapi takes the socket path from the host when it decodes
// to an absolute path, else the URL's path ("/var/run/slapd/ldapi" when it is empty or "/"),
// and ignores the rest, but for two things that refuse the URL: user information (the bind
// name and password have fields of their own) and a critical extension (RFC 4516 section 2.1:
// "!" before its type), since none is supported.
struct Endpoint {
  enum class Kind { kTcp, kTls, kUnix };
  Kind kind;
  std::string host;
  std::string port;
  std::string path;
};

// Fails with an LDAP error of code 200: the parser's message; "Unknown scheme '%s'" with
// the scheme in lower case; "LDAP URL %q must not carry user information: put the bind name in
// User and its password in Password" with the URL as RedactedUrl() writes it, for a URL with
// user information, even empty; "Unsupported critical extension '!%s' in LDAP URL" with the
// extension's type as written; or "Socket path in LDAP URL must not contain a NUL octet (%00)".
[[nodiscard]] std::expected<Endpoint, Error> ParseEndpoint(std::string_view url);

}  // namespace quorvane::ldap
