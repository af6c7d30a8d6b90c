#include "support/fake_proxy.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quorvane::testing {
namespace {

using asio::ip::tcp;
// Errors come back in the tuple instead of being thrown, so each step can end its tunnel quietly.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// Copies from `from` to `to` until either side fails, then closes both.
asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
  char data[4096];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(data), kAwait);
    if (ec) break;
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(data, n), kAwait);
    if (write_ec) break;
  }
  // Closing both sockets makes the Pump of the other direction fail as well, so the two end
  // together.
  asio::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

}  // namespace

// Holds what the thread and the coroutines use; it must outlive the thread, which the destructor
// of FakeProxy sees to by joining.
class FakeProxy::Impl {
 public:
  Impl() {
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
      // The empty handler swallows an exception, so a tunnel that throws leaves the proxy running.
      asio::co_spawn(io, Serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> Serve(tcp::socket client) {
    std::string head;
    auto [ec, size] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", kAwait);
    if (ec) co_return;
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    // In "CONNECT host.test:443 HTTP/1.1" the spaces are at 7 and 21, so the target is the 13
    // characters from 8, "host.test:443".
    std::size_t first = line.find(' ');
    std::size_t second = line.find(' ', first + 1);
    std::string target;
    if (first != std::string_view::npos && second != std::string_view::npos &&
        line.substr(0, first) == "CONNECT") {
      target = std::string(line.substr(first + 1, second - first - 1));
    }
    std::size_t colon = target.rfind(':');
    // The target stays empty for another method or a malformed line; one without a port is refused
    // in the same way.
    if (target.empty() || colon == std::string::npos) {
      std::string refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(refusal), kAwait);
      co_return;
    }
    {
      std::lock_guard lock(mutex);
      // Recorded before the connect, so a target that ends in 502 is listed too.
      targets.push_back(target);
    }
    auto port = static_cast<unsigned short>(std::atoi(target.c_str() + colon + 1));
    tcp::socket server(io);
    auto [connect_ec] = co_await server.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAwait);
    if (connect_ec) {
      std::string failure = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(failure), kAwait);
      co_return;
    }
    std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [write_ec, n] = co_await asio::async_write(client, asio::buffer(established), kAwait);
    if (write_ec) co_return;
    // The read may go past the blank line. Those bytes are in no socket any more, so they must be
    // forwarded before the pumps start, or they would be lost.
    if (head.size() > size) {  // bytes the client sent after the CONNECT head
      co_await asio::async_write(server, asio::buffer(head.data() + size, head.size() - size),
                                 kAwait);
    }
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions, as both use the sockets held in this frame.
    co_await (Pump(client, server) && Pump(server, client));
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
};

FakeProxy::FakeProxy() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), [](std::exception_ptr) {});
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeProxy::~FakeProxy() {
  // Tunnels are not finished but abandoned: run() returns, and the suspended coroutines go with
  // the io_context, closing their sockets.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeProxy::Targets() const {
  // Returns a copy made under the lock, as the thread may be adding a target.
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace quorvane::testing
