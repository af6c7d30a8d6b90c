// The byte streams under an LDAP connection: TCP, TLS over TCP, and unix stream sockets, and
// how each is dialled. Only connection.cpp includes this. A Transport belongs to one
// coroutine at a time and lives on the executor it was dialled on.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>

#include "base/error.h"
#include "ldap/internal/deadline.h"

namespace quorvane::ldap::internal {

class Transport {
 public:
  virtual ~Transport() = default;

  virtual asio::awaitable<std::tuple<asio::error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<std::tuple<asio::error_code, std::size_t>> Write(
      asio::const_buffer data) = 0;
  // Ends the TLS session by sending close_notify, without waiting for the peer's; nothing
  // for the other transports.
  virtual asio::awaitable<asio::error_code> Shutdown() = 0;
  virtual asio::error_code Close() = 0;
  // Ends the pending reads and writes with operation_aborted and shuts the socket down both
  // ways, so that the reads and writes that a composed operation (a TLS handshake) or the
  // caller start next fail at once too. It may run on another thread than the stream's
  // operations (it goes through the reactor's lock, as the cancellation of a `||` race
  // does), never concurrently with Close().
  virtual void Cancel() = 0;
  // True when the TLS handshake resumed an earlier connection's session.
  virtual bool Resumed() const { return false; }
  // Without waiting: whether anything arrived on an idle stream (its end, an error, or octets
  // nobody asked for). Each means the stream is no longer fit for a new request.
  virtual bool EndPending() = 0;

  // Whether the three calls below serve (the plain and unix streams; not TLS, whose records
  // need its own reads and writes).
  virtual bool CanTry() const { return false; }
  // Without waiting: sends what the socket takes now (possibly nothing).
  virtual std::tuple<asio::error_code, std::size_t> TrySend(asio::const_buffer data);
  // Without waiting: what has arrived, eof, or an error; nothing when nothing has arrived.
  virtual std::optional<std::tuple<asio::error_code, std::size_t>> TryRead(
      asio::mutable_buffer buffer);
  // Waits until something can be read (or the wait is cancelled).
  virtual asio::awaitable<std::tuple<asio::error_code>> WaitReadable();
};

using DialResult = std::expected<std::unique_ptr<Transport>, Error>;

// Errors carry the platform's wording, prefixed as "dial tcp 127.0.0.1:389: ...". Names are
// looked up through the process's NameCache (name_cache.h); every wait can be cancelled.
// Each waits under `deadline` (the opening's bound); it and the texts passed must outlive the
// call (the caller awaits it at once).
asio::awaitable<DialResult> DialTcp(const std::string& host, const std::string& port,
                                    Deadline& deadline);
// TLS with the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR apply), the
// certificate checked against `host` (as an IP address when it is one), SNI for names only,
// no client certificate. The session is resumed when an earlier connection to the same host
// name (or address) and port, under the same trusted roots, left one; otherwise, and when the
// server declines it, the handshake is a full one.
asio::awaitable<DialResult> DialTls(const std::string& host, const std::string& port,
                                    Deadline& deadline);
// Drops the kept sessions, so that the next handshakes are full ones (for benchmarks).
void ForgetTlsSessions();
asio::awaitable<DialResult> DialUnix(const std::string& path, Deadline& deadline);

}  // namespace quorvane::ldap::internal
