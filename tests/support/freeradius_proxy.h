// FreeRADIUS as a NAS's proxy towards a RADIUS-over-TLS server (RFC 6614): a private instance
// that takes RADIUS over UDP from 127.0.0.1 and proxies every Access-Request over TLS, with a
// client certificate, to a home server on 127.0.0.1. FreeRADIUS is installed for the
// benchmarks, not for the tests: a test asks Installed() first. Not thread-safe; the process
// is killed by PID when the object dies.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/process.h"
#include "support/radsecproxy.h"

namespace quorvane::testing {

struct FreeRadiusProxyConfig {
  std::string secret;   // the UDP side's shared secret; the TLS side's is "radsec"
  int target_port = 0;  // the home server's TLS port on 127.0.0.1
  TlsFiles tls;         // the client certificate and key, and the CA of the server's
};

class FreeRadiusProxy {
 public:
  static bool Installed();

  // Starts FreeRADIUS in the foreground on a free UDP port and returns once it is ready to
  // process requests; it connects to the home server at the first request. Throws
  // std::runtime_error with its log when it does not start.
  explicit FreeRadiusProxy(FreeRadiusProxyConfig config);
  ~FreeRadiusProxy();
  FreeRadiusProxy(const FreeRadiusProxy&) = delete;
  FreeRadiusProxy& operator=(const FreeRadiusProxy&) = delete;

  int Port() const { return port_; }  // its UDP port on 127.0.0.1
  pid_t Pid() const { return child_->Pid(); }
  std::string Log() const { return child_->Out() + child_->Err(); }  // names no secret

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace quorvane::testing
