// A RADIUS over TLS peer for tests (RFC 6614): a TCP connection to the server on loopback, a
// TLS handshake with or without a client certificate, then RADIUS packets written to the
// stream as they are given and read back one by one, each cut off by its Length. Every wait
// is bounded, with poll(2). Not thread-safe; one per connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/test_ca.h"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace quorvane::testing {

class RadSecClient {
 public:
  // Connects to `port` of 127.0.0.1 from `source` (another loopback address such as
  // "127.0.0.2"; empty: the kernel's choice), trusting `server_ca_pem` for the server's
  // certificate (which must name 127.0.0.1), and presenting `certificate` when given. Throws
  // std::runtime_error when the TCP connection fails.
  RadSecClient(int port, const std::string& server_ca_pem, const TestCertificate* certificate,
               const std::string& source = "");
  // The same, offering to resume `session` (from Session() of an earlier client).
  RadSecClient(int port, const std::string& server_ca_pem, const TestCertificate* certificate,
               ssl_session_st* session);
  ~RadSecClient();
  RadSecClient(const RadSecClient&) = delete;
  RadSecClient& operator=(const RadSecClient&) = delete;

  // Completes the handshake; false when it fails or does not end within `limit`. Over TLS 1.3
  // a server that refuses the client's certificate says so only after the client's side of
  // the handshake is done: see Closed().
  bool Handshake(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Writes all of `bytes`; false when the connection fails (then Ended()) or `limit` passes
  // first.
  bool Send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next packet from the server; nullopt when the connection ends or `limit` passes.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the server ends the connection within `limit` (anything it sends meanwhile is
  // kept for Receive()).
  bool Closed(std::chrono::milliseconds limit = std::chrono::seconds(30));
  int LocalPort() const;
  // The session as it stands (over TLS 1.3 its ticket comes after the handshake, with the
  // first data read), for a later client to resume; the caller frees it (SSL_SESSION_free).
  ssl_session_st* Session() const;
  // Whether the handshake resumed the session offered.
  bool Resumed() const;
  // Whether the connection has failed or been closed by the server, as a call has seen.
  bool Ended() const { return ended_; }

 private:
  // Waits for the descriptor to be ready as SSL's last call `result` asks; false when the
  // call failed for good or the deadline passed.
  bool Wait(int result, std::chrono::steady_clock::time_point deadline);
  // Reads what is there (waiting until `deadline`) into buffer_; false at the end or error.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace quorvane::testing
