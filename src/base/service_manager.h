// Readiness and stopping notices to the service manager (the sd_notify datagram protocol).
// When NOTIFY_SOCKET names an AF_UNIX datagram socket, a path or an abstract name written
// with a leading "@", a notice is one datagram of "KEY=value" lines sent there; without the
// variable nothing is sent. Safe from any thread; every call opens its own socket.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"

namespace quorvane {

// Sends `state` ("READY=1", "STOPPING=1") when NOTIFY_SOCKET is set and not empty. Fails with
// the system's reason when the variable is malformed or the datagram cannot be sent.
[[nodiscard]] std::expected<void, Error> NotifyServiceManager(std::string_view state);

}  // namespace quorvane
