#include "metrics/endpoint.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <expected>
#include <new>
#include <thread>
#include <tuple>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/listen_address.h"
#include "base/log.h"
#include "metrics/internal/http.h"

namespace quorvane::metrics {

using asio::ip::tcp;

struct Endpoint::State {
  std::function<std::string()> render;
  EndpointLimits limits;
  tcp::endpoint bound;

  // Touched only on the endpoint's thread, or after it has been joined.
  std::size_t open = 0;                     // connections being served
  asio::steady_timer* slot_wait = nullptr;  // the acceptor's, while every slot is taken
  bool serving = true;                      // false once the thread has ended
  bool accept_failing = false;              // logged once per run of failed accepts

  // Declared after everything the frames it destroys touch.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace internal;  // NOLINT: the layer's own helpers

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// A failed accept (no descriptor or memory free) leaves the connection queued, so trying again
// at once would fail again in a busy loop; a pause lets a descriptor come free meanwhile.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// After an answer that ends the connection, what the client still sends (a body, pipelined
// requests, the rest of a head too large) is read and dropped for at most this long, and the
// close comes after: a close with unread data resets the connection, and the reset may destroy
// the answer before the client has read it (RFC 9112 section 9.6).
constexpr std::chrono::milliseconds kLingerTime{2'000};

// The text exposition format's media type, as Prometheus asks for it.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

// A read of some octets that fails with timed_out once `timer` expires.
asio::awaitable<std::tuple<asio::error_code, std::size_t>> ReadSome(tcp::socket& socket,
                                                                    asio::mutable_buffer into,
                                                                    asio::steady_timer& timer) {
  auto done = co_await (socket.async_read_some(into, kAwait) || timer.async_wait(kAwait));
  if (done.index() == 1) {
    co_return std::tuple(asio::error_code(asio::error::timed_out), std::size_t{0});
  }
  co_return std::get<0>(done);
}

asio::awaitable<asio::error_code> WriteAll(tcp::socket& socket,
                                           std::array<asio::const_buffer, 2> buffers,
                                           asio::steady_timer& timer) {
  auto done = co_await (asio::async_write(socket, buffers, kAwait) || timer.async_wait(kAwait));
  if (done.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(done));
}

// One of the connections being served, counted from its accept to the end of its frame; the
// end frees the slot for the acceptor.
class Slot {
 public:
  explicit Slot(Endpoint::State& state) : state_(&state) { ++state.open; }
  Slot(Slot&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (state_ == nullptr) return;
    --state_->open;
    if (state_->serving && state_->slot_wait != nullptr) state_->slot_wait->cancel();
  }

 private:
  Endpoint::State* state_;
};

// Serves one connection until it ends: the client closes it or asks to, a bound passes, or an
// answer ends it.
asio::awaitable<void> Serve(Endpoint::State& state, tcp::socket socket,
                            [[maybe_unused]] Slot slot) {
  const EndpointLimits& limits = state.limits;
  asio::steady_timer timer(state.io, limits.head_time);
  std::string buffer(limits.max_head, '\0');
  std::size_t filled = 0;
  bool first = true;
  for (;;) {
    // The bound on a head runs from the connection's start for the first request, and for a
    // later one from its first octet, which ends the wait of a kept connection.
    bool head_started = first || filled > 0;
    if (!first) timer.expires_after(head_started ? limits.head_time : limits.idle_time);
    first = false;
    std::size_t scanned = 0;
    std::size_t line_start = 0;
    std::size_t length = 0;
    bool too_large = false;
    for (;;) {
      // Empty lines before a request line are ignored (RFC 9112 section 2.2).
      std::size_t skip = 0;
      while (skip < filled && (buffer[skip] == '\n' || (buffer[skip] == '\r' && skip + 1 < filled &&
                                                        buffer[skip + 1] == '\n'))) {
        skip += buffer[skip] == '\n' ? 1 : 2;
      }
      if (skip > 0) {
        std::memmove(buffer.data(), buffer.data() + skip, filled - skip);
        filled -= skip;
        scanned = 0;
        line_start = 0;
      }
      length = HeadLength(std::string_view(buffer.data(), filled), scanned, line_start);
      if (length > 0) break;
      if (filled == buffer.size()) {
        too_large = true;
        break;
      }
      auto [ec, n] = co_await ReadSome(
          socket, asio::buffer(buffer.data() + filled, buffer.size() - filled), timer);
      // Closed, reset, or too slow: there is nobody to answer.
      if (ec) co_return;
      if (!head_started) {
        head_started = true;
        timer.expires_after(limits.head_time);
      }
      filled += n;
    }

    // The head without its empty line, which starts at `line_start`.
    Answer answer = too_large ? Refuse(Status::kHeadTooLarge)
                              : Decide(std::string_view(buffer.data(), line_start));
    std::string body;
    std::string_view type = kPlainType;
    if (answer.render) {
      try {
        body = state.render();
        type = kMetricsType;
      } catch (const std::exception& e) {
        ProcessLog().Printf("Metrics could not be rendered: {}", e.what());
        answer = Refuse(Status::kInternalError);
      }
    }
    if (!answer.render || answer.status != Status::kOk) {
      body = StatusText(answer.status);
    }
    const std::string head = ResponseHead(answer, type, body.size());
    timer.expires_after(limits.write_time);
    if (answer.head) body.clear();
    const asio::error_code written =
        co_await WriteAll(socket, {asio::buffer(head), asio::buffer(body)}, timer);
    if (written) {
      asio::error_code ignored;
      // A client that stopped reading: drop what the kernel still holds for it at once.
      if (written == asio::error::timed_out) {
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
      }
      co_return;
    }
    if (answer.close) break;
    // What follows the head is the next request, pipelined.
    std::memmove(buffer.data(), buffer.data() + length, filled - length);
    filled -= length;
  }
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  timer.expires_after(kLingerTime);
  for (;;) {
    auto [ec, n] = co_await ReadSome(socket, asio::buffer(buffer), timer);
    if (ec) break;
  }
}

void LogFailure(std::string_view what, std::exception_ptr failure) noexcept {
  if (!failure) return;
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ProcessLog().Printf("Metrics endpoint: {} failed: {}", what, e.what());
    } catch (...) {
      ProcessLog().Printf("Metrics endpoint: {} failed", what);
    }
  } catch (...) {
  }
}

asio::awaitable<void> Accept(Endpoint::State& state, bool pause_first) {
  if (pause_first) {
    asio::steady_timer pause(state.io, kAcceptRetry);
    co_await pause.async_wait(kAwait);
  }
  for (;;) {
    if (state.open >= state.limits.max_connections) {
      // Resumed when a connection ends (its Slot cancels the wait).
      asio::steady_timer wait(state.io, asio::steady_timer::time_point::max());
      struct Waiting {
        Endpoint::State& state;
        ~Waiting() { state.slot_wait = nullptr; }
      } waiting{state};
      state.slot_wait = &wait;
      co_await wait.async_wait(kAwait);
      continue;
    }
    auto [ec, socket] = co_await state.acceptor.async_accept(kAwait);
    if (ec) {
      if (!state.accept_failing) {
        state.accept_failing = true;
        ProcessLog().Printf("Metrics endpoint: accept: {}; trying again", ec.message());
      }
      asio::steady_timer pause(state.io, kAcceptRetry);
      co_await pause.async_wait(kAwait);
      continue;
    }
    state.accept_failing = false;
    try {
      asio::co_spawn(state.io, Serve(state, std::move(socket), Slot(state)),
                     [](std::exception_ptr failure) { LogFailure("a connection", failure); });
    } catch (const std::bad_alloc&) {
      // The connection closes with its socket; the acceptor goes on.
    }
  }
}

// A loop that ended all the same (out of memory for a frame or timer) starts again after a
// pause: the endpoint must not go deaf for want of memory once.
void StartAccepting(Endpoint::State& state, bool pause_first) {
  try {
    asio::co_spawn(state.io, Accept(state, pause_first), [&state](std::exception_ptr failure) {
      if (!failure) return;
      LogFailure("the acceptor", failure);
      StartAccepting(state, true);
    });
  } catch (const std::bad_alloc&) {
    // Scrapes are not worth ending the process for: the endpoint stops accepting, and says so
    // if it can.
    LogFailure("the acceptor", std::current_exception());
  }
}

// "host:port", "[v6]:port" or ":port", as the other listen addresses are written.
std::expected<ListenHostPort, std::string> SplitListen(std::string_view address) {
  auto split = SplitListenAddress(address);
  if (split && !PortInRange(split->port)) return std::unexpected("invalid port");
  return split;
}

// Opens and binds the listening socket. For every local address, one dual-stack socket, or an
// IPv4 one on a host without IPv6.
std::expected<void, Error> Open(tcp::acceptor& acceptor, const ListenHostPort& hp) {
  tcp::endpoint endpoint;
  {
    tcp::resolver resolver(acceptor.get_executor());
    asio::error_code ec;
    const auto results = resolver.resolve(hp.host, hp.port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      if (!ec) ec = asio::error::host_not_found;
      if (hp.host.empty())
        return std::unexpected(Errorf("lookup port {}: {}", hp.port, ec.message()));
      return std::unexpected(Errorf("lookup {}: {}", hp.host, ec.message()));
    }
    endpoint = results.begin()->endpoint();
    if (hp.host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), endpoint.port());
    } else {
      // A name with addresses of both families listens on its IPv4 one.
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          endpoint = entry.endpoint();
          break;
        }
      }
    }
  }
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && hp.host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return std::unexpected(Errorf("socket: {}", ec.message()));
  // A restart binds again while connections of the last run are in TIME_WAIT; a socket that
  // listens on the address still keeps us out.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.protocol() == tcp::v6() && hp.host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return std::unexpected(Errorf("setsockopt: {}", ec.message()));
  acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(Errorf("bind: {}", ec.message()));
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return std::unexpected(Errorf("listen: {}", ec.message()));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Endpoint>, Error> Endpoint::Listen(
    std::string_view listen, std::function<std::string()> render, EndpointLimits limits) {
  auto split = SplitListen(listen);
  if (!split) {
    return std::unexpected(Errorf("listen tcp {}: address {}: {}", listen, listen, split.error()));
  }
  auto state = std::make_unique<State>();
  state->render = std::move(render);
  state->limits = limits;
  if (state->limits.max_head == 0) state->limits.max_head = 1;
  if (state->limits.max_connections == 0) state->limits.max_connections = 1;
  if (auto opened = Open(state->acceptor, *split); !opened) {
    return std::unexpected(Errorf("listen tcp {}: {}", listen, opened.error()));
  }
  asio::error_code ec;
  state->bound = state->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(Errorf("listen tcp {}: getsockname: {}", listen, ec.message()));
  StartAccepting(*state, false);
  try {
    state->thread = std::thread([&io = state->io] {
      FatalOnThrow("the metrics endpoint's thread", [&io] {
        auto work = asio::make_work_guard(io);
        io.run();
      });
    });
  } catch (const std::system_error& e) {
    return std::unexpected(
        Errorf("listen tcp {}: cannot start the serving thread: {}", listen, e.what()));
  }
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(state)));
}

Endpoint::Endpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}

Endpoint::~Endpoint() {
  state_->io.stop();
  state_->thread.join();
  // The frames still waiting are destroyed with the context, closing their sockets; the slots
  // they give back wake nobody.
  state_->serving = false;
}

tcp::endpoint Endpoint::LocalEndpoint() const { return state_->bound; }

}  // namespace quorvane::metrics
