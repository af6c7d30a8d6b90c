// The choice of proxy for one HTTPS request, from the proxy variables of the environment.
// Pure functions over a ProxyEnvironment, which holds the variables' values, so that callers
// (and tests) decide what the environment is; safe to call from any thread.
//
// The rules: HTTPS_PROXY, else https_proxy, names the proxy; when neither does, HTTP_PROXY,
// else http_proxy, does, except that this fall-back is refused with an error while
// REQUEST_METHOD is set (a CGI program's environment, where a request's "Proxy:" header shows
// up as HTTP_PROXY). A variable that is unset or empty names nothing. A proxy without a scheme
// is an http:// proxy. Hosts that NO_PROXY, else no_proxy, lists are reached directly, and so
// are "localhost" and the loopback addresses (127.0.0.0/8, ::1); a direct host never meets the
// REQUEST_METHOD refusal.
//
// NO_PROXY is a comma-separated list; blanks around entries are ignored. An entry is "*" (every
// host), a host or domain name (".example.com" and "example.com" both match example.com and
// every name under it; names compare without regard to case), an IP address, or a CIDR range
// ("10.0.0.0/8", "fd00::/8"), each optionally followed by ":port", which then must equal the
// request's port (an IPv6 address with a port goes in brackets: "[::1]:8443"). Names are not
// resolved: a name entry never matches a request to an IP address, nor an address entry a name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::https {

// The values of the variables the choice reads; nullopt for an unset variable.
struct ProxyEnvironment {
  std::optional<std::string> HTTPS_PROXY, https_proxy;
  std::optional<std::string> HTTP_PROXY, http_proxy;
  std::optional<std::string> NO_PROXY, no_proxy;
  std::optional<std::string> REQUEST_METHOD;

  // Reads the variables from this process's environment.
  static ProxyEnvironment FromProcess();
};

// The proxy URL for a request to `host` (a name or an IP address, IPv6 without brackets) on
// `port`, or the empty text for a direct connection. Fails only for the REQUEST_METHOD refusal.
// The URL is the variable's value as it is (libcurl judges it): see CheckProxyUrl in client.h.
[[nodiscard]] std::expected<std::string, Error> ChooseProxy(const ProxyEnvironment& env,
                                                            std::string_view host,
                                                            std::uint16_t port);

// A proxy URL as an error text may show it: its userinfo, well-formed or not, written "***"
// ("http://***@p.test:3128"), since it holds the proxy's password. The userinfo is taken to be
// everything before the URL's last "@" (after "scheme://" when the URL starts with that), so
// that a password holding "@", "/" or ":" is hidden whole. Control characters are left as they
// are: callers quote the result.
[[nodiscard]] std::string HideUserinfo(std::string_view url);

// True when the NO_PROXY list `no_proxy` (or the loopback rule) sends `host`:`port` direct.
[[nodiscard]] bool BypassesProxy(std::string_view no_proxy, std::string_view host,
                                 std::uint16_t port);

}  // namespace quorvane::https
