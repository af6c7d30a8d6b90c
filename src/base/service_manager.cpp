/*
 * Sends one datagram to the socket that NOTIFY_SOCKET names and reports a failure as an Error that
 * carries that name. The address is built from the variable's text, and the socket is opened, used
 * for a single send and closed within the call.
 */
#include "base/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvane {

std::expected<void, Error> NotifyServiceManager(std::string_view state) {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr || *variable == '\0') return {};
  const std::string_view name(variable);
  if (name.front() != '/' && name.front() != '@') {
    return std::unexpected(Errorf("notify {}: not a unix socket path or abstract name", name));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name that fills sun_path exactly still passes, because the explicit length below makes a
  // terminating NUL unnecessary.
  if (name.size() > sizeof address.sun_path) {
    return std::unexpected(Errorf("notify {}: socket name too long", name));
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name starts with a NUL octet and is exactly as long as the name, with no
  // terminating NUL (unix(7)).
  if (name.front() == '@') address.sun_path[0] = '\0';
  // Trailing zeros would count as part of an abstract name, so "@ab" gives the offset of sun_path
  // plus exactly 3.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errorf("notify {}: socket: {}", name, std::strerror(errno)));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  // Saved first because close() may overwrite errno.
  const int send_errno = errno;
  ::close(fd);
  if (sent < 0) {
    return std::unexpected(Errorf("notify {}: sendto: {}", name, std::strerror(send_errno)));
  }
  return {};
}

}  // namespace quorvane
