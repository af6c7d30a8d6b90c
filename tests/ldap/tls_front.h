// A TLS front for a plain LDAP listener: it accepts TLS on 127.0.0.1 with a certificate and
// key from files and relays each connection's bytes to a TCP port on 127.0.0.1. It runs on a
// thread of its own and, as an OpenSSL server does by default, issues TLS 1.3 session
// tickets (the fixture's slapd resumes no sessions), so clients can be seen to resume.
// The destructor stops the thread and closes every connection.
#pragma once

#include <memory>
#include <string>

namespace quorvane::testing {

class TlsFront {
 public:
  // Throws std::runtime_error when the certificate or key do not load.
  TlsFront(const std::string& cert_file, const std::string& key_file, int target_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int Port() const;
  // Handshakes that resumed a session, and all handshakes, so far.
  long Resumed() const;
  long Handshakes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvane::testing
