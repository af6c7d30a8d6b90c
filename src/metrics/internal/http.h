// The HTTP/1.1 text of the metrics endpoint (RFC 9112): where a request head ends, what the
// endpoint answers to it, and the head of that answer. Pure functions over text, but for the
// clock that dates a response; safe from any thread. For the metrics layer only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::metrics::internal {

enum class Status : int {
  kOk = 200,
  kBadRequest = 400,
  kNotFound = 404,
  kMethodNotAllowed = 405,
  kHeadTooLarge = 431,
  kInternalError = 500,
  kVersionNotSupported = 505,
};

// What the endpoint does with one request head.
struct Answer {
  Status status = Status::kOk;
  bool close = false;  // the connection ends after the answer
  bool render = false;
  bool head = false;  // a HEAD request: header fields only (RFC 9110 section 9.3.2)
};

// An answer that ends its connection.
inline Answer Refuse(Status status) { return Answer{status, true, false, false}; }

// The front of `buffer` that a request head takes, through its empty line; 0 while the head is
// incomplete. `scanned` and `line_start` carry the search over from the call before, both 0
// at first; once the head is found, `line_start` is where its empty line starts.
std::size_t HeadLength(std::string_view buffer, std::size_t& scanned, std::size_t& line_start);

// Decides on a request head: its request line and header fields, each line ended by LF or
// CRLF, the empty line that ends the head left out. GET /metrics renders; another path is
// 404, another method there 405; what cannot be read with certainty is refused.
Answer Decide(std::string_view head);

// "<status> <reason>\n", the body of an answer that is not the metrics.
std::string StatusText(Status status);

// The status line and header fields of the answer, for a body of `body_size` octets.
std::string ResponseHead(const Answer& answer, std::string_view content_type,
                         std::size_t body_size);

}  // namespace quorvane::metrics::internal
