#include "support/fake_https.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <exception>

namespace quorvane::testing {
namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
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
  std::size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  std::size_t first = line.find(' ');
  std::size_t second = line.rfind(' ');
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
      return "Status";
  }
}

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
  auto state = std::make_shared<State>();
  state->replies = std::move(replies);
  return [state](const FakeRequest&) {
    std::lock_guard lock(state->mutex);
    if (state->replies.empty()) return FakeReply::Answer(200, "");
    FakeReply reply = state->replies[std::min(state->next, state->replies.size() - 1)];
    ++state->next;
    return reply;
  };
}

class FakeHttpsServer::Impl {
 public:
  explicit Impl(const TestCertificate& certificate) {
    tls.use_certificate_chain(asio::buffer(certificate.cert_pem));
    tls.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      std::size_t number;
      {
        std::lock_guard lock(mutex);
        number = ++connections;
      }
      asio::co_spawn(io, Serve(std::move(socket), number), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket, std::size_t number) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (handshake) co_return;
    std::string buffer;
    for (;;) {
      auto [ec, head_size] =
          co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", kAwait);
      if (ec) co_return;
      FakeRequest request;
      request.connection = number;
      if (!ParseHead(std::string_view(buffer).substr(0, head_size), request)) co_return;
      buffer.erase(0, head_size);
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

      switch (reply.action) {
        case FakeReply::Action::kAnswer: {
          auto [write_ec, n] =
              co_await asio::async_write(stream, asio::buffer(Serialize(reply)), kAwait);
          if (write_ec || close) co_return;
          break;
        }
        case FakeReply::Action::kHold:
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

  // Destroyed in reverse: the acceptor before the io_context (and the coroutines' streams in
  // it), the TLS context last.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  FakeResponder responder;
  std::vector<FakeRequest> requests;
  std::size_t connections = 0;
};

FakeHttpsServer::FakeHttpsServer(TestCertificate certificate)
    : impl_(std::make_unique<Impl>(certificate)) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), [](std::exception_ptr) {});
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeHttpsServer::~FakeHttpsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

void FakeHttpsServer::SetResponder(FakeResponder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

std::string FakeHttpsServer::Url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<FakeRequest> FakeHttpsServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpsServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool FakeHttpsServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace quorvane::testing
