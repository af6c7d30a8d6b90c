// The HTTPS client: one libcurl multi handle, and so one pool of connections, for every call
// made through a Client. The process makes one Client and shares it; calls may come from any
// thread and any executor at the same time.
//
// A call is a coroutine. While it is pending it holds an easy handle and its coroutine frame,
// never a thread: the Client's one thread drives every transfer, and each call resumes on the
// executor of the coroutine that awaits it (that executor must run its handlers one at a time:
// a strand or a one-thread io_context). Connections stay open after a call for later calls;
// HTTP/2 is offered through ALPN, so concurrent calls share one connection where the server
// speaks it (as many as the server allows on one; a call that finds every connection full gets
// a new one and never waits for a stream), HTTP/1.1 otherwise. At most max_idle_connections
// stay open unused; a call that ends beyond them closes the connection that has been idle
// longest, so that the descriptors a Client holds are its pending calls' and that many more.
//
// Lifetimes: the Client must outlive the calls awaiting it, or be destroyed while they are
// pending, in which case they resume with an error. An io_context may also be destroyed while
// calls of its coroutines are pending: they are dropped without resuming, and their transfers
// end.
//
// Trust: the server's chain must end in one of `trusted_pem`'s certificates and its
// certificate must name the URL's host; the operating system's store and the variables
// SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE play no part, and nothing switches
// verification off. Only https URLs are fetched; redirects are not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "https/proxy.h"

namespace quorvane::https {

struct Header {
  std::string name, value;
};

// One HTTP request, sent as given.
struct Request {
  std::string method;           // "GET" or "POST" (any other token is sent as the method)
  std::string url;              // "https://host[:port]/path[?query]"; the host is used as written
  std::vector<Header> headers;  // sent in this order; the client adds only Host and the framing
                                // of the body (Content-Length), nothing else
  std::string body;             // sent when not empty, or when the method is "POST"
};

struct Response {
  long status = 0;  // the HTTP status code
  std::string body;
};

struct Limits {
  // Bounds the whole call, from its start through connecting, TLS and sending to the last
  // byte of the reply. Not above zero: no bound.
  std::chrono::milliseconds total{0};
  // Abandons a call that makes no progress for this long: connecting (TCP, proxy, TLS) must
  // finish within it, and afterwards the call fails once its transfer has averaged below one
  // byte per second for this long (a reply that is not coming). Counted in whole seconds,
  // rounded up; libcurl measures the average over its last few seconds, so a silent call ends
  // up to about five seconds after this. Not above zero: no bound.
  std::chrono::milliseconds silence{0};
};

struct ClientOptions {
  std::string trusted_pem;                // the roots a server's chain may end in, PEM certificates
  std::size_t max_body = 1 << 20;         // a longer reply body fails the call
  std::size_t max_idle_connections = 32;  // kept open between calls; at least 1
  ProxyEnvironment proxy_env = ProxyEnvironment::FromProcess();
};

// Carried by the Error of a call that libcurl failed: its CURLcode (28 for a time limit, 60 for
// a certificate that does not verify, ...). Decide on it, never on the text.
struct CurlFailure {
  int code;
  // The process had no file descriptor free (EMFILE, ENFILE) for the call's socket, or for
  // the name resolver that libcurl starts for it: our own exhaustion, not the server's fault.
  bool no_descriptor = false;
  // libcurl, or the TLS library under it, could not allocate (CURLE_OUT_OF_MEMORY, a system
  // call's ENOMEM, or any failure while the process was short of memory): our own exhaustion
  // too.
  bool out_of_memory = false;
};

// Fails when libcurl would refuse `proxy` (a URL that ChooseProxy gave) as a proxy: it does not
// parse as a URL or its scheme is none of http, https, socks, socks4, socks4a, socks5, socks5h.
// The error text, "proxy: invalid proxy URL %q: reason", shows the URL through HideUserinfo,
// never the password (libcurl's own text would show the URL whole).
[[nodiscard]] std::expected<void, Error> CheckProxyUrl(const std::string& proxy);

class Client {
 public:
  // Fails when `trusted_pem` holds no certificate or libcurl cannot be set up.
  static std::expected<std::unique_ptr<Client>, Error> Create(ClientOptions options);

  ~Client();  // ends every pending call with an error and stops the thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the reply whatever its status. The error texts are libcurl's
  // own (its error buffer), after "METHOD URL: ", and "reply body exceeds N bytes" for a body
  // over max_body, "proxy: ..." for a refused proxy choice or proxy URL. Cancellation (e.g. the
  // loser of `||`) ends the transfer and fails the call.
  asio::awaitable<std::expected<Response, Error>> Send(Request request, Limits limits) const;

  class Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::https
