/*
 * Decides whether a request goes direct or through a proxy, and which one. ChooseProxy settles the
 * bypass question first through BypassesProxy and reads the proxy variables only when the host is
 * not direct. BypassesProxy parses the host into an Address once, applies the loopback rule, then
 * hands the list to EntryMatches entry by entry, which splits off the port and tests the rest as a
 * range, an address or a name, in that order. HideUserinfo stands apart and serves error texts.
 * The helpers pass views into the caller's strings, so those must outlive the call.
 */
#include "https/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"

namespace quorvane::https {
namespace {

std::optional<std::string> Getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The first of the values that is set and not empty.
const std::string* FirstSet(const std::optional<std::string>& a,
                            const std::optional<std::string>& b) {
  // An empty first value falls through to the second. The result points into the argument, so it
  // lives only as long as that optional.
  if (a && !a->empty()) return &*a;
  if (b && !b->empty()) return &*b;
  return nullptr;
}

// An IPv4 or IPv6 address as 4 or 16 octets.
struct Address {
  int family = 0;  // AF_INET or AF_INET6
  // An IPv4 address fills the first four octets and leaves the others zero, so whole arrays can be
  // compared once the families agree.
  std::array<unsigned char, 16> octets{};
  int Bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise; the bound leaves room in
  // the buffer for the terminator.
  if (text.empty() || text.size() >= 64) return std::nullopt;
  char buffer[64];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address a;
  if (inet_pton(AF_INET, buffer, a.octets.data()) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, buffer, a.octets.data()) == 1) {
    a.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return a;
}

bool PrefixMatches(const Address& network, int prefix, const Address& a) {
  if (network.family != a.family || prefix < 0 || prefix > a.Bits()) return false;
  int whole = prefix / 8;
  if (std::memcmp(network.octets.data(), a.octets.data(), whole) != 0) return false;
  int rest = prefix % 8;
  // Needed for more than speed: with prefix 128, whole is 16 and the index below would run past
  // the array.
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (network.octets[whole] & mask) == (a.octets[whole] & mask);
}

bool IsLoopback(std::string_view host, const std::optional<Address>& address) {
  if (address) {
    if (address->family == AF_INET) return address->octets[0] == 127;
    static const Address kIpv6Loopback = *ParseAddress("::1");
    return address->octets == kIpv6Loopback.octets;
  }
  return EqualFold(host, "localhost");
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}


// Splits "host", "host:port", "[v6]" or "[v6]:port"; an entry with more than one colon and
// no brackets is a bare IPv6 address or range. False when the port is not a number.
bool SplitEntry(std::string_view entry, std::string_view& host, std::optional<int>& port) {
  std::string_view rest;
  // The entry must not be empty, since front() reads its first character; BypassesProxy skips
  // empty ones.
  if (entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    rest = entry.substr(close + 1);
  } else if (std::size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == entry.npos) {
    host = entry.substr(0, colon);
    rest = entry.substr(colon);
  } else {
    host = entry;
  }
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() == 1) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), value);
  // from_chars stops at the first character that is no digit and accepts a minus sign, so "80a" is
  // caught by the end check and "-1" by the range check.
  if (ec != std::errc() || end != rest.data() + rest.size() || value < 0 || value > 65535) {
    return false;
  }
  port = value;
  return true;
}

bool EntryMatches(std::string_view entry, std::string_view host,
                  const std::optional<Address>& address, std::uint16_t port) {
  std::string_view entry_host;
  std::optional<int> entry_port;
  if (!SplitEntry(entry, entry_host, entry_port)) return false;
  if (entry_port && *entry_port != port) return false;
  // An entry such as ":443" ends here; front() below relies on a host that is not empty.
  if (entry_host.empty()) return false;

  if (std::size_t slash = entry_host.find('/'); slash != std::string_view::npos) {
    if (!address) return false;
    std::optional<Address> network = ParseAddress(entry_host.substr(0, slash));
    std::string_view bits = entry_host.substr(slash + 1);
    int prefix = -1;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (!network || ec != std::errc() || end != bits.data() + bits.size()) return false;
    return PrefixMatches(*network, prefix, *address);
  }
  // Parsed octets are compared, not text, so "0:0:0:0:0:0:0:1" and "::1" are the same address.
  if (std::optional<Address> entry_address = ParseAddress(entry_host)) {
    return address && entry_address->family == address->family &&
           entry_address->octets == address->octets;
  }
  // Without this, the suffix test below would let an entry "0.1" match the host 10.0.0.1.
  if (address) return false;
  std::string_view domain = entry_host;
  if (domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty()) return false;
  if (EqualFold(host, domain)) return true;
  // The character before the suffix must be a dot: for "example.com", "a.example.com" matches and
  // "notexample.com" does not. The size test keeps the index from wrapping below zero.
  return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
         EqualFold(host.substr(host.size() - domain.size()), domain);
}

// The length of "scheme://" (RFC 3986 section 3.1) at the start of `url`, or 0.
std::size_t SchemeLength(std::string_view url) {
  std::size_t end = url.find("://");
  if (end == std::string_view::npos || end == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return 0;
  }
  for (std::size_t i = 1; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return end + 3;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment env;
  env.HTTPS_PROXY = Getenv("HTTPS_PROXY");
  env.https_proxy = Getenv("https_proxy");
  env.HTTP_PROXY = Getenv("HTTP_PROXY");
  env.http_proxy = Getenv("http_proxy");
  env.NO_PROXY = Getenv("NO_PROXY");
  env.no_proxy = Getenv("no_proxy");
  env.REQUEST_METHOD = Getenv("REQUEST_METHOD");
  return env;
}

std::string HideUserinfo(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t start = SchemeLength(url.substr(0, at));
  std::string shown(url.substr(0, start));
  shown += "***";
  shown += url.substr(at);
  return shown;
}

bool BypassesProxy(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  std::optional<Address> address = ParseAddress(host);
  if (IsLoopback(host, address)) return true;
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string_view entry = Trim(no_proxy.substr(0, comma));
    // Advances before the tests below, so that skipping an empty entry still moves on and the loop
    // ends.
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (EntryMatches(entry, host, address, port)) return true;
  }
  return false;
}

std::expected<std::string, Error> ChooseProxy(const ProxyEnvironment& env, std::string_view host,
                                              std::uint16_t port) {
  const std::string* no_proxy = FirstSet(env.NO_PROXY, env.no_proxy);
  if (BypassesProxy(no_proxy ? std::string_view(*no_proxy) : std::string_view(), host, port)) {
    return std::string();
  }
  const std::string* proxy = FirstSet(env.HTTPS_PROXY, env.https_proxy);
  if (proxy == nullptr) {
    proxy = FirstSet(env.HTTP_PROXY, env.http_proxy);
    // Reached only when neither HTTPS variable names a proxy; an empty REQUEST_METHOD counts as
    // unset.
    if (proxy != nullptr && env.REQUEST_METHOD && !env.REQUEST_METHOD->empty()) {
      return std::unexpected(
          Error("proxy: refusing HTTP_PROXY for an HTTPS request while REQUEST_METHOD is set"));
    }
  }
  if (proxy == nullptr) return std::string();
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

}  // namespace quorvane::https
