// Building a signed Duo Auth API request: the Date header, the form encoding of the parameters,
// the signed text, its HMAC-SHA1 signature and the Authorization value. Pure functions, no
// clock or network; safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::duo {

// One request as it goes on the wire; headers in the order they are sent.
struct DuoRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using DuoParams = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kDuoUserAgent = "Kivrel_Radius_Server";

// RFC 2822 date-time in UTC with English names and zone "+0000", such as
// "Tue, 21 Aug 2012 17:29:18 +0000"; never the locale's names.
std::string DuoDate(std::chrono::system_clock::time_point when);

// Names and values byte by byte: A-Z a-z 0-9 - _ . ~ kept, a blank as "+", anything else as
// %XX in upper-case hex; values of a name sorted, names sorted (byte order), joined by "&".
std::string DuoFormEncode(const DuoParams& params);

// The five lines that are signed: date, method upper-cased, host lower-cased, path, and the
// form encoding with "+" written "%20". No line feed after the last line.
std::string DuoSignedText(std::string_view date, std::string_view method, std::string_view host,
                          std::string_view path, std::string_view form);

// HMAC-SHA1 of `text` keyed with `secret_key`, as 40 lower-case hex digits.
std::string DuoSignature(std::string_view secret_key, std::string_view text);

// "Basic " + Base64 (RFC 4648 section 4) of integration key, ":" and signature.
std::string DuoAuthorization(std::string_view integration_key, std::string_view signature);

// The whole signed request. GET carries no parameters (no query); POST carries them as a
// form body with its Content-Type. The host is used as written in the address.
DuoRequest BuildDuoRequest(std::string_view integration_key, std::string_view secret_key,
                           std::string_view host, std::string_view method, std::string_view path,
                           const DuoParams& params, std::chrono::system_clock::time_point when);

}  // namespace quorvane::duo
