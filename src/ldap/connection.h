// A connection to an LDAP server (RFC 4511): opened from an ldap, ldaps or ldapi URL, one
// simple bind, subtree searches, and a close that sends no UnbindRequest.
//
// Every operation is a coroutine on the caller's executor; there is no thread or task of the
// connection's own. Responses are read while a request waits for them: a message whose ID no
// request waits for is written to the process log ("Received unexpected message %d, %v") with
// a dump on standard output, and skipped; a Notice of Disconnection (RFC 4511 section 4.4.1)
// is reported so too, then fails the waiting request with the notice's result and closes the
// connection to further requests. A response for the request's ID of a type that does not
// answer it (for a bind anything but a BindResponse; for a search anything but an entry, a
// reference or SearchResultDone) fails the request with code 205 ("ldap: unexpected
// SearchResultDone in reply to a bind") and closes the connection to further requests; an
// IntermediateResponse is skipped. A Connection serves one coroutine at a time and must not be
// moved while an operation runs; a cancelled operation (the loser of `||`) leaves it either
// usable or, when a request went out only in part, closed to further requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "ldap/message.h"

namespace quorvane::ldap {

struct Endpoint;
namespace internal {
class Deadline;
class Transport;
}  // namespace internal

struct Options {
  // Bounds the whole opening: name resolution, connecting and the TLS handshake.
  std::chrono::milliseconds open_timeout = std::chrono::seconds(60);
  // Bounds each request from sending it to its last response; expiry fails the operation with
  // code 200 "ldap: timeout waiting for response" and closes the connection to later requests.
  std::chrono::milliseconds response_timeout = std::chrono::seconds(60);
  const Logger* process_log = nullptr;  // ProcessLog() when null; must outlive the connection
  int dump_fd = 1;                      // where dumps of unexpected messages go (via LogWriter)
};

// How far the last bind or search on a connection got, for a caller that decides whether
// another server may be asked: one that never received the whole request cannot have acted on
// it, while one that did may have (a bind may have counted the password) even without an answer.
struct Exchange {
  bool written = false;    // the whole request went out
  bool answered = false;   // its response arrived (for a search, SearchResultDone), any code
  bool timed_out = false;  // the response bound expired
};

struct SearchResult {
  std::vector<std::string> entry_dns;   // one per SearchResultEntry, in the order received
  std::vector<std::vector<EntryAttribute>> entry_attributes;  // of each entry, alike
  std::vector<std::string> references;  // the first URL of each SearchResultReference
};

class Connection {
 public:
  // Fails with an LDAP error of code 200: ParseEndpoint's message (a URL that does not parse,
  // has an unknown scheme, carries user information or a critical extension, or is an ldapi
  // URL whose socket path holds a NUL), or the network or TLS layer's message (also when
  // open_timeout passes).
  static asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Open(
      std::string_view url, Options options = {});
  // The same from a URL already parsed (ParseEndpoint); fails only as the opening does.
  static asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Open(
      std::shared_ptr<const Endpoint> endpoint, Options options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A BindRequest (version 3, simple authentication, no controls) with the next message ID.
  // An empty password fails with code 206 and sends nothing.
  asio::awaitable<std::expected<void, Error>> SimpleBind(std::string name, std::string password);

  // A wholeSubtree search under `base_dn` that asks for all attributes and no limits. A filter
  // that does not compile fails with code 201 and sends nothing.
  asio::awaitable<std::expected<SearchResult, Error>> Search(std::string base_dn,
                                                             std::string filter);
  // The same with a scope and the attributes asked for (none: all).
  asio::awaitable<std::expected<SearchResult, Error>> Search(std::string base_dn,
                                                             std::string filter, Scope scope,
                                                             std::vector<std::string> attributes);

  // RFC 4532's "Who am I?": the authorization identity of the connection's bind ("dn:..."
  // or "u:...", or empty for an anonymous one).
  asio::awaitable<std::expected<std::string, Error>> WhoAmI();

  // Sends close_notify on TLS, then closes the socket. A failure is written, its text alone,
  // to the process log. Later requests fail with code 200 "ldap: connection closed".
  asio::awaitable<void> Close();

  // True for an ldaps connection whose TLS handshake resumed an earlier session.
  bool ResumedTls() const;

  const Exchange& LastExchange() const { return exchange_; }

  // Without waiting: whether an idle connection can take a new request. Not when its closing
  // began, nor when anything arrived since its last response (its end, say, or a Notice of
  // Disconnection): it is then closed to further requests, and Close() sends nothing on it.
  bool Reusable();

 private:
  Connection(std::unique_ptr<internal::Transport> transport, Options options);

  // Each wait of these is bounded by `deadline`, whose timer is set only when one is needed.
  asio::awaitable<std::expected<void, Error>> Send(std::string request,
                                                   internal::Deadline& deadline);
  asio::awaitable<std::expected<Message, Error>> Receive(std::int32_t id,
                                                         internal::Deadline& deadline);
  const Logger& ProcessLogger() const;
  void ReportUnexpected(std::int64_t id, std::string_view raw) const;

  std::unique_ptr<internal::Transport> transport_;
  Options options_;
  std::string buffer_;  // octets received and not yet handed out
  std::int32_t next_id_ = 1;
  Exchange exchange_;
  bool closing_ = false;  // Close() began, or the stream broke: no more requests
  bool broken_ = false;   // the stream failed; no TLS shutdown is attempted on it
  bool closed_ = false;
};

}  // namespace quorvane::ldap
