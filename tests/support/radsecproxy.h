// RADIUS over TLS (RFC 6614) peers for tests: radsecproxy run privately on loopback, and the
// certificates that it and the server present, made with the openssl command line when a test
// runs. A radsecproxy takes RADIUS over UDP from a test's client (radclient) and forwards it
// over TLS with its client certificate, as a NAS's proxy towards a RadSec server does.
// Not thread-safe; each process is killed by PID when its object dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace quorvane::testing {

// One party's TLS files (PEM): its certificate, its private key, and the CA bundle that its
// peer's certificate must chain to.
struct TlsFiles {
  std::string certificate;
  std::string key;
  std::string ca;
};

// A throwaway PKI in a temporary directory, EC P-256, valid for a week: a CA that signs a
// server certificate (subjectAltName DNS localhost and IP 127.0.0.1, serverAuth) and a client
// certificate (CN and subjectAltName DNS kClientName, clientAuth); and an unrelated CA that
// signs a client certificate of the same names, which the first CA's peers must refuse.
// Construction throws std::runtime_error with openssl's output when a command fails.
class RadSecCertificates {
 public:
  static constexpr std::string_view kClientName = "nas.quorvane.test";

  RadSecCertificates();

  const TlsFiles& Server() const { return server_; }  // ca: the CA, for the client's check
  const TlsFiles& Client() const { return client_; }  // ca: the CA, for the server's check
  // From the other CA; its ca is still the first CA, so that only the server refuses.
  const TlsFiles& Stranger() const { return stranger_; }
  const std::string& OtherCa() const { return other_ca_; }

 private:
  TempDir dir_;
  TlsFiles server_, client_, stranger_;
  std::string other_ca_;
};

// UDP in from 127.0.0.1, out over TLS to 127.0.0.1:target_port.
struct RadSecProxyConfig {
  // The UDP side's shared secret; the TLS side's is "radsec" (RFC 6614 section 2.3).
  std::string secret;
  int target_port = 0;
  TlsFiles tls;  // the proxy's client certificate and key, and the CA of the server's
  // The server's certificate must name 127.0.0.1 (radsecproxy's CertificateNameCheck).
  bool certificate_name_check = true;
  // Status-Server (RFC 5997) sent to the server whenever the link is idle, as its watchdog;
  // unanswered ones mark the server down.
  bool status_server = true;
  int log_level = 3;  // radsecproxy's -d: 3 logs listeners and connections, 5 every packet
};

class RadSecProxy {
 public:
  // Starts radsecproxy in the foreground on a free UDP port and returns once it listens and
  // has logged its TLS connection to the target up (a connection that the target refuses after
  // the handshake, as a TLS 1.3 server may, is logged up as well). Throws std::runtime_error
  // with its log when it never gets there.
  explicit RadSecProxy(RadSecProxyConfig config);
  ~RadSecProxy();
  RadSecProxy(const RadSecProxy&) = delete;
  RadSecProxy& operator=(const RadSecProxy&) = delete;

  int Port() const { return port_; }  // its UDP port on 127.0.0.1
  pid_t Pid() const { return child_->Pid(); }
  // Its log (standard error) so far, with the UDP side's secret replaced by "<secret>".
  std::string Log() const;
  // Waits until `text` shows in its log (true), or it ends or `limit` passes (false).
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  RadSecProxyConfig config_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// radsecproxy's configuration file for `config`, listening on 127.0.0.1:`port`.
std::string RadSecProxyConfigText(const RadSecProxyConfig& config, int port);

}  // namespace quorvane::testing
