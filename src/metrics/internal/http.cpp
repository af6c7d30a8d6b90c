#include "metrics/internal/http.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <expected>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"

namespace quorvane::metrics::internal {
namespace {

std::string_view Reason(Status status) {
  switch (status) {
    case Status::kOk:
      return "OK";
    case Status::kBadRequest:
      return "Bad Request";
    case Status::kNotFound:
      return "Not Found";
    case Status::kMethodNotAllowed:
      return "Method Not Allowed";
    case Status::kHeadTooLarge:
      return "Request Header Fields Too Large";
    case Status::kInternalError:
      return "Internal Server Error";
    case Status::kVersionNotSupported:
      return "HTTP Version Not Supported";
  }
  return "";
}

// RFC 9110 section 5.6.2.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// A field value's octets (RFC 9110 section 5.5): visible characters, obs-text, space and tab;
// no other control character, CR included.
bool IsFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` (RFC 9110 section 5.6.1) holds `token`.
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The path of a request target: origin-form up to its query, or absolute-form's path (which a
// server must accept, RFC 9112 section 3.2.2).
std::string_view PathOf(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t path = target.find_first_of("/?");
      target = path == std::string_view::npos ? std::string_view() : target.substr(path);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

struct RequestLine {
  std::string_view method;
  std::string_view target;
  int minor = 1;  // HTTP/1.<minor>
};

// method SP request-target SP HTTP-version, one space each (RFC 9112 section 3).
std::expected<RequestLine, Status> ParseRequestLine(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) {
    return std::unexpected(Status::kBadRequest);
  }
  RequestLine r{line.substr(0, first), line.substr(first + 1, last - first - 1)};
  const auto visible = [](char c) { return c > 0x20 && c < 0x7f; };
  if (!IsToken(r.method) || r.target.empty() ||
      !std::all_of(r.target.begin(), r.target.end(), visible)) {
    return std::unexpected(Status::kBadRequest);
  }
  // HTTP-version = "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3).
  const std::string_view version = line.substr(last + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7])) {
    return std::unexpected(Status::kBadRequest);
  }
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    return std::unexpected(Status::kVersionNotSupported);
  }
  r.minor = version[7] - '0';
  return r;
}

// An IMF-fixdate (RFC 9110 section 5.6.7), for the Date field an origin server sends.
std::string HttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday % 7], t.tm_mday,
                     kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

// RFC 9112 sections 2 to 5.
Answer Decide(std::string_view head) {
  std::optional<RequestLine> request;
  int hosts = 0;
  bool close = false;
  bool body = false;
  bool transfer_encoding = false;
  std::optional<std::string_view> content_length;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!IsFieldValue(line)) return Refuse(Status::kBadRequest);  // a bare CR, NUL, ...
    if (!request) {
      auto parsed = ParseRequestLine(line);
      if (!parsed) return Refuse(parsed.error());
      request = *parsed;
      continue;
    }
    // A line that starts with white space continues the field before it (obs-fold), which a
    // server must refuse or unfold (RFC 9112 section 5.2); and no white space may come between
    // a field's name and its colon (section 5.1).
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Refuse(Status::kBadRequest);
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualFold(name, "Host")) {
      ++hosts;
    } else if (EqualFold(name, "Connection")) {
      close = close || ListHas(value, "close");
    } else if (EqualFold(name, "Content-Length")) {
      // One length, in digits; repeated lengths must agree (RFC 9112 section 6.3).
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos ||
          (content_length && *content_length != value)) {
        return Refuse(Status::kBadRequest);
      }
      content_length = value;
      body = body || value.find_first_not_of('0') != std::string_view::npos;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      // Chunked or not, a body we would have to read past: no request here takes one.
      transfer_encoding = true;
      body = true;
    }
  }
  if (!request) return Refuse(Status::kBadRequest);
  // Both framings at once: a request smuggled past another server (RFC 9112 section 6.3).
  if (transfer_encoding && content_length) return Refuse(Status::kBadRequest);
  // HTTP/1.1 requests name their host exactly once (RFC 9112 section 3.2).
  if (request->minor == 1 && hosts != 1) return Refuse(Status::kBadRequest);
  // An HTTP/1.0 connection ends with its response: we do not keep those.
  if (request->minor == 0) close = true;

  Answer answer;
  answer.head = request->method == "HEAD";
  if (PathOf(request->target) != "/metrics") {
    answer.status = Status::kNotFound;
  } else if (request->method != "GET") {
    answer.status = Status::kMethodNotAllowed;
  } else if (body) {
    return Refuse(Status::kBadRequest);
  } else {
    answer.render = true;
  }
  // A body left unread would be taken for the next request.
  answer.close = close || body;
  return answer;
}

std::string ResponseHead(const Answer& answer, std::string_view content_type,
                         std::size_t body_size) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nDate: {}\r\n",
      static_cast<int>(answer.status), Reason(answer.status), content_type, body_size, HttpDate());
  if (answer.status == Status::kMethodNotAllowed) head += "Allow: GET\r\n";
  if (answer.close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string StatusText(Status status) {
  return fmt::format("{} {}\n", static_cast<int>(status), Reason(status));
}

std::size_t HeadLength(std::string_view buffer, std::size_t& scanned, std::size_t& line_start) {
  for (; scanned < buffer.size(); ++scanned) {
    if (buffer[scanned] != '\n') continue;
    const std::string_view line = buffer.substr(line_start, scanned - line_start);
    if (line_start > 0 && (line.empty() || line == "\r")) return scanned + 1;
    line_start = scanned + 1;
  }
  return 0;
}

}  // namespace quorvane::metrics::internal
