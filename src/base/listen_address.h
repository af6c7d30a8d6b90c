// A listen address as the configuration writes it: "host:port", "[v6]:port" or ":port" (every
// local address). Shared by every listener: RADIUS over UDP and TLS, and the metrics endpoint.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvane {

struct ListenHostPort {
  std::string host;  // empty: every local address
  std::string port;
};

// The port follows the last colon; a host with a colon of its own must be bracketed, and
// brackets stand nowhere else. Unlike a URL's host part, a listen address that does not split
// cleanly is an error ("missing port in address", "missing ']' in address", ...).
std::expected<ListenHostPort, std::string> SplitListenAddress(std::string_view address);

// False for a port written in digits beyond 65535; a service name or an empty port is left to
// the resolver.
bool PortInRange(std::string_view port);

}  // namespace quorvane
