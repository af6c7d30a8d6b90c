/*
 * Cuts an address into host and port text without resolving either, and separately bounds numeric
 * ports.
 */
#include "base/listen_address.h"

namespace quorvane {

std::expected<ListenHostPort, std::string> SplitListenAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here too, so the cut below has two brackets to drop.
    if (host.back() != ']') return std::unexpected("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected("too many colons in address");
  }
  // Catches what the outer pair leaves, as in "[[::1]]:80".
  if (host.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected("unexpected bracket in address");
  }
  return ListenHostPort{std::string(host), std::string(address.substr(colon + 1))};
}

bool PortInRange(std::string_view port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return true;
  }
  // The length test runs first, so std::stoul gets at most five digits and cannot overflow.
  return port.size() <= 5 && std::stoul(std::string(port)) <= 65535;
}

}  // namespace quorvane
