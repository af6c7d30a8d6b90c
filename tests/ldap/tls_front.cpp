#include "ldap/tls_front.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quorvane::testing {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

template <class From, class To>
asio::awaitable<void> Pump(From& from, To& to) {
  char chunk[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), kAwait);
    if (n > 0) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(chunk, n), kAwait);
      if (write_error) co_return;
    }
    if (ec) co_return;
  }
}

}  // namespace

struct TlsFront::State {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  int port = acceptor.local_endpoint().port();
  int target_port = 0;
  std::atomic<long> handshakes{0};
  std::atomic<long> resumed{0};
  std::thread thread;

  asio::awaitable<void> Relay(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> client(std::move(socket), tls);
    auto [ec] = co_await client.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (ec) co_return;
    ++handshakes;
    if (SSL_session_reused(client.native_handle()) == 1) ++resumed;
    tcp::socket server(io);
    auto [connect_error] =
        co_await server.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                    static_cast<unsigned short>(target_port)),
                                      kAwait);
    if (connect_error) co_return;
    // Without Nagle on both legs, as the client and slapd run theirs.
    asio::error_code ignored;
    client.next_layer().set_option(tcp::no_delay(true), ignored);
    server.set_option(tcp::no_delay(true), ignored);
    // When either side ends, the other pump is cancelled and both sockets close with the frame.
    co_await (Pump(client, server) || Pump(server, client));
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io, Relay(std::move(socket)), asio::detached);
    }
  }
};

TlsFront::TlsFront(const std::string& cert_file, const std::string& key_file, int target_port)
    : state_(std::make_unique<State>()) {
  asio::error_code ec;
  state_->tls.use_certificate_chain_file(cert_file, ec);
  if (!ec) state_->tls.use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("TlsFront: " + ec.message());
  state_->target_port = target_port;
  asio::co_spawn(state_->io, state_->Accept(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

TlsFront::~TlsFront() {
  state_->io.stop();
  state_->thread.join();
}

int TlsFront::Port() const { return state_->port; }
long TlsFront::Resumed() const { return state_->resumed.load(); }
long TlsFront::Handshakes() const { return state_->handshakes.load(); }

}  // namespace quorvane::testing
