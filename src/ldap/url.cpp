#include "ldap/url.h"

#include <algorithm>
#include <optional>

#include "base/quote.h"
#include "ldap/result.h"

namespace quorvane::ldap {
namespace {

enum class Mode { kHost, kZone, kPath, kUserPassword, kFragment };

// The part of a text that no message may show: its user information, or what may have been
// meant as such. Every piece of the text that a reason quotes is a view into the text, so a
// piece that overlaps the part is known by its address.
struct Redaction {
  std::optional<std::string_view> hidden;

  bool Hides(std::string_view piece) const {
    return hidden && hidden->data() < piece.data() + piece.size() &&
           piece.data() < hidden->data() + hidden->size();
  }
  std::string Quoted(std::string_view piece) const { return Quote(Hides(piece) ? "***" : piece); }
  // `shown`, a text that begins where the redacted text does, with the part written as "***".
  std::string Text(std::string_view shown) const {
    if (!hidden) return std::string(shown);
    const auto begin = static_cast<std::size_t>(hidden->data() - shown.data());
    if (begin > shown.size()) return std::string(shown);
    const std::size_t end = std::min(begin + hidden->size(), shown.size());
    return std::string(shown.substr(0, begin)) + "***" + std::string(shown.substr(end));
  }
};

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Whether `c` may not stand unescaped in a host. A host admits the sub-delims of RFC 3986
// section 3.2.2, plus ':' and "[]" for the port and IPv6 literals, and "<>\"" that could
// not be escaped either (a host escapes only non-ASCII octets).
bool HostMustEscape(unsigned char c) {
  if (IsAlnum(static_cast<char>(c))) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

Error EscapeError(std::string_view s, const Redaction& redaction) {
  return Error("invalid URL escape " + redaction.Quoted(s));
}

// Percent-decodes `s`, with the restrictions of `mode` on what a host may hold.
std::expected<std::string, Error> Unescape(std::string_view s, Mode mode,
                                           const Redaction& redaction) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(EscapeError(s.substr(i, 3), redaction));
      }
      const std::string_view escape = s.substr(i, 3);
      const auto value = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // RFC 3986 section 3.2.2 lets a host escape only non-ASCII octets; RFC 6874 adds "%25"
      // to introduce an IPv6 zone, whose escapes must still stand for host characters.
      if (mode == Mode::kHost && value < 0x80 && escape != "%25") {
        return std::unexpected(EscapeError(escape, redaction));
      }
      if (mode == Mode::kZone && escape != "%25" && value != ' ' && HostMustEscape(value)) {
        return std::unexpected(EscapeError(escape, redaction));
      }
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if ((mode == Mode::kHost || mode == Mode::kZone) && byte < 0x80 && HostMustEscape(byte)) {
      return std::unexpected(
          Error("invalid character " + redaction.Quoted(s.substr(i, 1)) + " in host name"));
    }
    out += c;
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error PortError(std::string_view colon_port, const Redaction& redaction) {
  return Error("invalid port " + redaction.Quoted(colon_port) + " after host");
}

std::expected<std::string, Error> ParseHost(std::string_view host, const Redaction& redaction) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Error("missing ']' in host"));
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return std::unexpected(PortError(colon_port, redaction));
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto address = Unescape(host.substr(0, zone), Mode::kHost, redaction);
      if (!address) return address;
      auto zone_id = Unescape(host.substr(zone, close - zone), Mode::kZone, redaction);
      if (!zone_id) return zone_id;
      auto rest = Unescape(host.substr(close), Mode::kHost, redaction);
      if (!rest) return rest;
      return *address + *zone_id + *rest;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return std::unexpected(PortError(colon_port, redaction));
  }
  return Unescape(host, Mode::kHost, redaction);
}

bool ValidUserInfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (IsAlnum(c)) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        return true;
      default:
        return false;
    }
  });
}

// OpenLDAP's tools, ldap.conf and sssd write a socket path percent-escaped into the host of
// an ldapi URL: ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi. A host may escape only non-ASCII octets
// (RFC 3986 section 3.2.2), so no host of another form can decode to an absolute path.
std::optional<std::string> LdapiSocketPath(std::string_view host_part, const Redaction& redaction) {
  auto decoded = Unescape(host_part, Mode::kPath, redaction);
  if (!decoded || !decoded->starts_with('/')) return std::nullopt;
  return std::move(*decoded);
}

std::expected<void, Error> ParseAuthority(std::string_view authority, std::string_view scheme,
                                          const Redaction& redaction, Url& url) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host_part =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto path = scheme == "ldapi" ? LdapiSocketPath(host_part, redaction) : std::nullopt) {
    url.host = std::move(*path);
  } else {
    auto host = ParseHost(host_part, redaction);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
  }
  if (at == std::string_view::npos) return {};
  // One reason for every fault of the user information, which quotes none of it.
  const Error invalid("net/url: invalid userinfo");
  const std::string_view info = authority.substr(0, at);
  if (!ValidUserInfo(info)) return std::unexpected(invalid);
  UserInfo user;
  const std::size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Mode::kUserPassword, redaction);
  if (!name) return std::unexpected(invalid);
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(info.substr(colon + 1), Mode::kUserPassword, redaction);
    if (!password) return std::unexpected(invalid);
    user.password = std::move(*password);
  }
  url.user = std::move(user);
  return {};
}

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":". Anything else before
// the first ':' means there is no scheme at all.
std::expected<std::string_view, Error> SplitScheme(std::string_view text, std::string_view& rest) {
  rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error("missing protocol scheme"));
      rest = text.substr(i + 1);
      return text.substr(0, i);
    }
    return std::string_view();
  }
  return std::string_view();
}

std::expected<Url, Error> ParseReference(std::string_view text, const Redaction& redaction) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::unexpected(Error("net/url: invalid control character in URL"));
  }
  Url url;
  if (text == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest;
  auto scheme = SplitScheme(text, rest);
  if (!scheme) return std::unexpected(scheme.error());
  url.scheme.assign(scheme->begin(), scheme->end());
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986 section 3.3).
      url.opaque.assign(rest);
      return url;
    }
    // RFC 3986 section 4.2: in a relative-path reference the first segment cannot hold a
    // colon, or it would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto parsed = ParseAuthority(authority, url.scheme, redaction, url);
    if (!parsed) return std::unexpected(parsed.error());
  }
  auto path = Unescape(rest, Mode::kPath, redaction);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  return url;
}

// RFC 4516 section 2.1: after the DN come "?" attributes "?" scope "?" filter "?" extensions,
// comma-separated, and a "!" before an extension's type makes it critical: a client that
// does not support it must not use the URL. We support none. An escaped "%21" or "%2C" is
// data, not a marker or a separator (RFC 3986 section 2.2). The type alone names the
// extension, so that its value is not repeated in a log.
std::optional<std::string_view> CriticalExtension(std::string_view raw_query) {
  for (int part = 0; part < 3; ++part) {  // past the attributes, the scope and the filter
    const std::size_t question = raw_query.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    raw_query.remove_prefix(question + 1);
  }
  for (;;) {
    const std::size_t comma = raw_query.find(',');
    const std::string_view extension = raw_query.substr(0, comma);
    if (extension.starts_with('!')) return extension.substr(0, extension.find('='));
    if (comma == std::string_view::npos) return std::nullopt;
    raw_query.remove_prefix(comma + 1);
  }
}

// The user information as RFC 3986 section 3.2.1 places it: in the authority, which follows
// "//" after the scheme and ends at the first '/', '?' or '#', before its last '@'.
std::optional<std::string_view> ExactUserInfo(std::string_view text) {
  std::string_view rest;
  auto scheme = SplitScheme(text, rest);
  if (!scheme || !rest.starts_with("//") || (scheme->empty() && rest.starts_with("///"))) {
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return authority.substr(0, at);
}

// What may be meant as user information in a text that does not parse: everything before the
// text's last '@', from just after the "//" that opens the authority (from the text's start when
// no scheme and "//" open it). A password with a '/', '?' or '#' in it cuts the authority short,
// and a text that is broken before its "//" has no authority at all; both are covered so.
std::optional<std::string_view> LikelyUserInfo(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest;
  std::size_t begin = 0;
  if (SplitScheme(text, rest) && rest.starts_with("//")) begin = text.size() - rest.size() + 2;
  if (begin > at) begin = 0;
  return text.substr(begin, at - begin);
}

Error ParseError(std::string_view text, const Redaction& redaction, const Error& reason) {
  return Errorf("parse {}: {}", Quote(redaction.Text(text)), reason);
}

}  // namespace

std::expected<Url, Error> ParseUrl(std::string_view text) {
  // Only a failure quotes the text, and then the text is no URL whose parts are certain.
  const Redaction redaction{LikelyUserInfo(text)};
  const std::size_t hash = text.find('#');
  const std::string_view reference = text.substr(0, hash);
  auto url = ParseReference(reference, redaction);
  if (!url) return std::unexpected(ParseError(reference, redaction, url.error()));
  if (hash == std::string_view::npos) return url;
  auto fragment = Unescape(text.substr(hash + 1), Mode::kFragment, redaction);
  if (!fragment) return std::unexpected(ParseError(text, redaction, fragment.error()));
  url->fragment = std::move(*fragment);
  return url;
}

std::string RedactedUrl(std::string_view text) {
  const Redaction redaction{ParseUrl(text) ? ExactUserInfo(text) : LikelyUserInfo(text)};
  return redaction.Text(text);
}

HostPort SplitUrlHostPort(std::string_view host_part) {
  HostPort whole{std::string(host_part), ""};
  if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') {
    whole.host = std::string(host_part.substr(1, host_part.size() - 2));
  }
  const std::size_t colon = host_part.rfind(':');
  if (colon == std::string_view::npos) return whole;
  std::string_view host;
  std::size_t after_open = 0;
  std::size_t after_close = 0;
  if (host_part.front() == '[') {
    const std::size_t close = host_part.find(']');
    // The port follows "]:" directly; any other shape has no port to split off.
    if (close == std::string_view::npos || close + 1 != colon) return whole;
    host = host_part.substr(1, close - 1);
    after_open = 1;
    after_close = close + 1;
  } else {
    host = host_part.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return whole;
  }
  if (host_part.find('[', after_open) != std::string_view::npos ||
      host_part.find(']', after_close) != std::string_view::npos) {
    return whole;
  }
  return {std::string(host), std::string(host_part.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<Endpoint, Error> ParseEndpoint(std::string_view text) {
  auto url = ParseUrl(text);
  if (!url) return std::unexpected(MakeResultError(kErrorNetwork, "", url.error().Text()));
  if (url->scheme != "ldap" && url->scheme != "ldaps" && url->scheme != "ldapi") {
    return std::unexpected(
        MakeResultError(kErrorNetwork, "", fmt::format("Unknown scheme '{}'", url->scheme)));
  }
  // A password in the URL would stand in every line that shows the URL, and the client would
  // not use it: the bind name and password have fields of their own.
  if (url->user) {
    const Redaction redaction{ExactUserInfo(text)};
    return std::unexpected(MakeResultError(
        kErrorNetwork, "",
        fmt::format("LDAP URL {} must not carry user information: put the bind name in User and "
                    "its password in Password",
                    Quote(redaction.Text(text)))));
  }
  if (auto critical = CriticalExtension(url->raw_query)) {
    return std::unexpected(
        MakeResultError(kErrorNetwork, "",
                        fmt::format("Unsupported critical extension '{}' in LDAP URL", *critical)));
  }
  HostPort target = SplitUrlHostPort(url->host);
  if (url->scheme == "ldap" || url->scheme == "ldaps") {
    const bool tls = url->scheme == "ldaps";
    if (target.port.empty()) target.port = tls ? "636" : "389";
    return Endpoint{tls ? Endpoint::Kind::kTls : Endpoint::Kind::kTcp, std::move(target.host),
                    std::move(target.port), ""};
  }
  // ldapi
  if (url->host.starts_with('/')) url->path = std::move(url->host);
  if (url->path.empty() || url->path == "/") url->path = "/var/run/slapd/ldapi";
  // The system call takes the path up to its first NUL: the socket reached would be another.
  if (url->path.find('\0') != std::string::npos) {
    return std::unexpected(MakeResultError(
        kErrorNetwork, "", "Socket path in LDAP URL must not contain a NUL octet (%00)"));
  }
  return Endpoint{Endpoint::Kind::kUnix, "", "", std::move(url->path)};
}

}  // namespace quorvane::ldap
