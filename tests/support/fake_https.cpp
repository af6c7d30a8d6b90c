#include "support/fake_https.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

namespace quorvane::testing {
namespace {

using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
// Awaiting with this token yields the error code as the first tuple element instead of throwing,
// so the coroutines below end with a plain co_return when a peer goes away.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the request line and the header lines of `head` (which ends with the empty line).
bool ParseHead(std::string_view head, FakeRequest& request) {
  // `head` must end with the empty line, as async_read_until delivers it; the `end + 2` steps rely
  // on each line having its CRLF.
  std::size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  std::size_t first = line.find(' ');
  std::size_t second = line.rfind(' ');
  // Two different spaces are needed around the target. In "GET /a HTTP/1.1" they are at 3 and 6,
  // so the target is the 6 - 3 - 1 = 2 characters "/a". The version after the second space is not
  // checked.
  if (first == std::string_view::npos || second == first) return false;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  head.remove_prefix(end + 2);
  while (!head.empty()) {
    end = head.find("\r\n");
    line = head.substr(0, end);
    head.remove_prefix(end + 2);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // Repeated names stay as separate entries in order of arrival; Header() returns the first.
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(Trim(line.substr(colon + 1))));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Keeps the status line well formed for codes not listed: 302 goes out as "HTTP/1.1 302
      // Status".
      return "Status";
  }
}

// The Content-Length line is written even for an empty body, because on a kept-alive connection it
// tells the client where the reply ends.
std::string Serialize(const FakeReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += reply.body;
  return out;
}

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

FakeResponder Script(std::vector<FakeReply> replies) {
  struct State {
    std::mutex mutex;
    std::vector<FakeReply> replies;
    std::size_t next = 0;
  };
  // Handle() copies the responder for each request, so the position lives behind a shared pointer;
  // with a position per copy, each request would get the first reply.
  auto state = std::make_shared<State>();
  state->replies = std::move(replies);
  return [state](const FakeRequest&) {
    std::lock_guard lock(state->mutex);
    if (state->replies.empty()) return FakeReply::Answer(200, "");
    // The last reply repeats once the script runs out: with two replies, requests 1, 2, 3 and 4
    // get indexes 0, 1, 1 and 1. An empty script is answered above, since size() - 1 would wrap
    // around.
    FakeReply reply = state->replies[std::min(state->next, state->replies.size() - 1)];
    ++state->next;
    return reply;
  };
}

namespace {

// One HTTP/2 connection (RFC 9113) on nghttp2's server session: frames in through Receive,
// frames out through TakeOutput; each whole request goes to `handle`.
class Http2Connection {
 public:
  Http2Connection(FakeHttpsServer::Impl& server, std::size_t number);
  ~Http2Connection() { nghttp2_session_del(session_); }
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Queues the server's SETTINGS frame, which must be the first frame it sends; TakeOutput then
  // delivers it. A `max_streams` of 0 passes zero entries, so the frame is empty and announces no
  // limit.
  bool Start(std::uint32_t max_streams) {
    nghttp2_settings_entry entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams};
    return session_ != nullptr &&
           nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, max_streams ? 1 : 0) == 0;
  }
  // Runs the callbacks below for what the bytes complete, so a responder may be called from inside
  // this call. False means a session error or a failed callback, and the caller drops the
  // connection.
  bool Receive(const char* data, std::size_t size) {
    return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size) >= 0;
  }
  // Drains the session, copying each piece because nghttp2 keeps it valid only until the next send
  // call. Response bodies are pulled through ReadBody here, and streams that finish are erased by
  // OnStreamClose.
  std::string TakeOutput() {
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), n);
    }
    return out;
  }
  bool WantsMore() const {
    return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
  }
  bool closing() const { return closing_; }

 private:
  // One request and its reply while the stream is open. `sent` counts the bytes of `reply_body`
  // already handed to nghttp2.
  struct Stream {
    FakeRequest request;
    std::string reply_body;
    std::size_t sent = 0;
  };

  static Http2Connection& Self(void* user) { return *static_cast<Http2Connection*>(user); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers also come as HEADERS frames but in another category, so they do not start a
    // request; OnHeader adds them to the existing one.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      FakeRequest& request = Self(user).streams_[frame->hd.stream_id].request;
      request.connection = Self(user).number_;
      request.protocol = "h2";
    }
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                      void* user) {
    auto it = Self(user).streams_.find(frame->hd.stream_id);
    if (it == Self(user).streams_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), name_length);
    std::string v(reinterpret_cast<const char*>(value), value_length);
    FakeRequest& request = it->second.request;
    if (n == ":method") {
      request.method = v;
    } else if (n == ":path") {
      request.target = v;
    } else if (n == ":authority") {
      // HTTP/2 carries the host in ":authority"; storing it as "Host" lets a test look it up the
      // same way for both protocols. Other pseudo-headers, such as ":scheme", are left out.
      request.headers.emplace_back("Host", v);
    } else if (n.empty() || n[0] != ':') {
      request.headers.emplace_back(n, v);
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                    size_t length, void* user) {
    auto it = Self(user).streams_.find(stream_id);
    if (it != Self(user).streams_.end()) {
      it->second.request.body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
  }
  // A request is whole when END_STREAM arrives, on HEADERS if it has no body or else on the last
  // DATA frame or the trailers. nghttp2 calls this after the header and data callbacks for that
  // frame, so the request is complete by then.
  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto it = Self(user).streams_.find(frame->hd.stream_id);
    if (it == Self(user).streams_.end()) return 0;
    return Self(user).Respond(session, frame->hd.stream_id, it->second);
  }
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    Self(user).streams_.erase(stream_id);
    return 0;
  }
  // Copies the next piece of the body into nghttp2's buffer. With 20000 bytes and a `length` of
  // 16384, the first call copies 16384 and the second 3616 and sets EOF. An empty body sets EOF on
  // the first call with nothing copied.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, stream.reply_body.size() - stream.sent);
    std::memcpy(buffer, stream.reply_body.data() + stream.sent, n);
    stream.sent += n;
    if (stream.sent == stream.reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int Respond(nghttp2_session* session, int32_t stream_id, Stream& stream);

  FakeHttpsServer::Impl& server_;
  std::size_t number_;
  nghttp2_session* session_ = nullptr;
  // Must keep its elements in place: nghttp2 holds a pointer to a Stream from Respond until the
  // body is sent, and a std::map leaves the other entries where they are on insert and erase.
  std::map<int32_t, Stream> streams_;
  bool closing_ = false;
};

}  // namespace

class FakeHttpsServer::Impl {
 public:
  // Binds to port 0, so the system picks a free port, which the server's constructor reads back.
  // Listening starts here, so clients can connect as soon as construction is done. Asio throws if
  // the certificate, key or bind fails.
  Impl(const TestCertificate& certificate, bool http2, std::uint32_t max_streams)
      : http2(http2), max_streams(max_streams) {
    tls.use_certificate_chain(asio::buffer(certificate.cert_pem));
    tls.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls.native_handle(), &Impl::SelectProtocol, this);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  }

  // ALPN (RFC 7301): h2 when offered and enabled, else http/1.1.
  static int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_length,
                            const unsigned char* in, unsigned int in_length, void* self) {
    // ALPN lists hold a length byte before each name, so `want[0] + 1` is the size of the whole
    // one-name list: 3 for h2, 9 for http/1.1. They are static because the selected pointer can
    // refer into them after this function returns.
    static const unsigned char kHttp2[] = {2, 'h', '2'};
    static const unsigned char kHttp1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    for (const unsigned char* want : {static_cast<Impl*>(self)->http2 ? kHttp2 : kHttp1, kHttp1}) {
      unsigned char* selected = nullptr;
      if (SSL_select_next_proto(&selected, out_length, want, want[0] + 1, in, in_length) ==
          OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      }
    }
    // With no common protocol the handshake goes on without ALPN, and Serve then falls back to
    // HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      std::size_t number;
      {
        std::lock_guard lock(mutex);
        // Numbers start at 1 and are given at accept, before the TLS handshake, so a connection
        // whose handshake fails still counts.
        number = ++connections;
      }
      asio::co_spawn(io, Serve(std::move(socket), number), [](std::exception_ptr) {});
    }
  }

  // Records `request` and asks the responder what to do.
  FakeReply Handle(FakeRequest request) {
    FakeResponder respond;
    {
      std::lock_guard lock(mutex);
      respond = responder;
    }
    FakeReply reply = respond ? respond(request) : FakeReply::Answer(200, "");
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
    }
    arrived.notify_all();
    return reply;
  }

  // Owns the stream for the whole connection. The protocol loops borrow it by reference, and when
  // they return the stream is destroyed, which closes the socket.
  asio::awaitable<void> Serve(tcp::socket socket, std::size_t number) {
    Stream stream(std::move(socket), tls);
    auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (handshake) co_return;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
    if (std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
      co_await ServeHttp2(stream, number);
    } else {
      co_await ServeHttp1(stream, number);
    }
  }

  // `buffer` outlives each request because a read can bring in more than was asked for: the start
  // of the body, or the next request. Each pass removes just the bytes it used.
  asio::awaitable<void> ServeHttp1(Stream& stream, std::size_t number) {
    std::string buffer;
    for (;;) {
      auto [ec, head_size] =
          co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", kAwait);
      if (ec) co_return;
      FakeRequest request;
      request.connection = number;
      request.protocol = "http/1.1";
      if (!ParseHead(std::string_view(buffer).substr(0, head_size), request)) co_return;
      buffer.erase(0, head_size);
      // A missing Content-Length gives an empty string, which strtoul turns into 0, so the request
      // has no body.
      std::size_t length = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
      if (buffer.size() < length) {
        auto [body_ec, n] =
            co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                      asio::transfer_at_least(length - buffer.size()), kAwait);
        if (body_ec) co_return;
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      bool close = EqualFold(request.Header("Connection"), "close");

      FakeReply reply = Handle(std::move(request));
      // No wake-up is lost between the check and the wait: both run on the server thread, and
      // Release() sets the flag before posting the cancel to that same thread. The loop rechecks
      // the flag after each wake-up.
      while (reply.action == FakeReply::Action::kAnswerAtRelease && !Released()) {
        co_await release.async_wait(kAwait);  // cancelled by Release()
      }
      // For a reply held until Release(), the delay starts after the release.
      if (reply.delay.count() > 0) {
        asio::steady_timer delay(io, reply.delay);
        co_await delay.async_wait(kAwait);
      }
      switch (reply.action) {
        case FakeReply::Action::kAnswer:
        case FakeReply::Action::kAnswerAtRelease: {
          auto [write_ec, n] =
              co_await asio::async_write(stream, asio::buffer(Serialize(reply)), kAwait);
          if (write_ec || close) co_return;
          break;
        }
        case FakeReply::Action::kHold:
          // Reading is how a client's close is noticed. Bytes that arrive meanwhile are not
          // parsed, so further requests on this connection are not recorded.
          for (;;) {  // until the client goes or the server stops
            auto [read_ec, n] =
                co_await asio::async_read(stream, asio::dynamic_buffer(buffer), kAwait);
            if (read_ec) co_return;
          }
        case FakeReply::Action::kClose:
          co_return;
      }
    }
  }

  asio::awaitable<void> ServeHttp2(Stream& stream, std::size_t number) {
    Http2Connection connection(*this, number);
    if (!connection.Start(max_streams)) co_return;
    char data[16384];
    for (;;) {
      // Output goes first in each round: the opening SETTINGS before any read, then the
      // acknowledgements and responses that the last Receive queued. The closing check comes after
      // the write, so frames already queued still go out.
      std::string out = connection.TakeOutput();
      if (!out.empty()) {
        auto [write_ec, n] = co_await asio::async_write(stream, asio::buffer(out), kAwait);
        if (write_ec) co_return;
      }
      if (connection.closing() || !connection.WantsMore()) co_return;
      auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(data), kAwait);
      if (read_ec || !connection.Receive(data, n)) co_return;
    }
  }

  bool Released() {
    std::lock_guard lock(mutex);
    return released;
  }

  // Destroyed in reverse: the acceptor before the io_context (and the coroutines' streams in
  // it), the TLS context last.
  const bool http2;
  const std::uint32_t max_streams;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Used as a signal, not a clock: its expiry is out of reach, so waits on it end by cancellation.
  asio::steady_timer release{io, asio::steady_timer::time_point::max()};
  std::thread thread;

  // Guards the members below it, which test threads and the server thread both use.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  FakeResponder responder;
  std::vector<FakeRequest> requests;
  std::size_t connections = 0;
  bool released = false;
};

namespace {

Http2Connection::Http2Connection(FakeHttpsServer::Impl& server, std::size_t number)
    : server_(server), number_(number) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
  // The session keeps its own copy of the callbacks, so the table can be freed right after. If
  // creation fails, `session_` stays null and Start() returns false.
  if (nghttp2_session_server_new(&session_, callbacks, this) != 0) session_ = nullptr;
  nghttp2_session_callbacks_del(callbacks);
}

// Called from OnFrame, inside Receive. A held stream stays open unanswered while others on the
// connection go on; kClose ends the whole connection, other streams included. A failure code makes
// Receive return false.
int Http2Connection::Respond(nghttp2_session* session, int32_t stream_id, Stream& stream) {
  FakeReply reply = server_.Handle(stream.request);
  switch (reply.action) {
    case FakeReply::Action::kHold:
      return 0;
    case FakeReply::Action::kClose:
      closing_ = true;
      return 0;
    case FakeReply::Action::kAnswer:
    case FakeReply::Action::kAnswerAtRelease:
      break;
  }
  // The body moves into the stream because ReadBody runs later, from TakeOutput, when `reply` is
  // gone.
  stream.reply_body = std::move(reply.body);
  std::string status = std::to_string(reply.status);
  std::string length = std::to_string(stream.reply_body.size());
  std::vector<std::pair<std::string, std::string>> fields = {{":status", status},
                                                             {"content-length", length}};
  for (auto& [name, value] : reply.headers) {
    std::string lower;
    // HTTP/2 field names must be lowercase, while a responder may write them in any case.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields.emplace_back(lower, value);
  }
  std::vector<nghttp2_nv> nva;
  // `nva` points into the strings of `fields`, so it is filled in a second loop, once `fields` has
  // stopped growing; a reallocation would move the strings and leave the pointers dangling.
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider;
  provider.source.ptr = &stream;
  provider.read_callback = &ReadBody;
  return nghttp2_submit_response(session, stream_id, nva.data(), nva.size(), &provider) == 0
             ? 0
             : NGHTTP2_ERR_CALLBACK_FAILURE;
}

}  // namespace

FakeHttpsServer::FakeHttpsServer(TestCertificate certificate, bool http2, std::uint32_t max_streams)
    : impl_(std::make_unique<Impl>(certificate, http2, max_streams)) {
  port_ = impl_->acceptor.local_endpoint().port();
  // Accept is spawned before the thread starts, because run() returns at once when the io_context
  // has no work.
  asio::co_spawn(impl_->io, impl_->Accept(), [](std::exception_ptr) {});
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Joining after the stop ensures that no handler is running when Impl and the suspended coroutines
// are destroyed. Requests still held are dropped without an answer.
FakeHttpsServer::~FakeHttpsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

void FakeHttpsServer::SetResponder(FakeResponder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

// Lasting: the flag is not reset, so later kAnswerAtRelease requests do not wait. The cancel is
// posted because an asio timer must not be used from two threads at once.
void FakeHttpsServer::Release() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->released = true;
  }
  asio::post(impl_->io, [impl = impl_.get()] { impl->release.cancel(); });
}

std::string FakeHttpsServer::Url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

// Returns a copy made under the lock, so the caller can read it while more requests arrive.
std::vector<FakeRequest> FakeHttpsServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpsServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Counts requests since the server started, not since the last call, so it returns true at once if
// enough are already stored. At the limit the result is whatever the condition then says.
bool FakeHttpsServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace quorvane::testing
