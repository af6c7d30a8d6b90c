#include "support/fake_ldap.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace quorvane::testing {
namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// The size of the first whole TLV in `buffered`, once its definite length is known.
std::optional<std::size_t> FrameSize(const std::string& buffered) {
  if (buffered.size() < 2) return std::nullopt;
  const auto first = static_cast<unsigned char>(buffered[1]);
  if (first < 0x80) return 2 + first;
  const std::size_t count = first & 0x7f;
  if (buffered.size() < 2 + count) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) {
    length = length << 8 | static_cast<unsigned char>(buffered[2 + i]);
  }
  return 2 + count + length;
}

// The message ID of a whole LDAPMessage, when it is a short INTEGER as clients send it.
std::optional<int> MessageId(std::string_view message) {
  std::size_t at = 1;
  if (message.size() < 2) return std::nullopt;
  const auto first = static_cast<unsigned char>(message[at++]);
  if (first >= 0x80) at += first & 0x7f;
  if (message.size() < at + 3 || message[at] != 0x02 || message[at + 1] != 0x01) {
    return std::nullopt;
  }
  return static_cast<unsigned char>(message[at + 2]);
}

}  // namespace

FakeLdapServer::FakeLdapServer(const asio::any_io_executor& executor)
    : acceptor_(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {}

std::string FakeLdapServer::Url() const { return "ldap://127.0.0.1:" + std::to_string(Port()); }

asio::awaitable<void> FakeLdapServer::Serve(std::vector<FakeStep> script) {
  auto [accept_error, socket] = co_await acceptor_.async_accept(kAwait);
  acceptor_.close();
  if (accept_error) co_return;
  std::string buffered;
  char chunk[4096];
  for (const FakeStep& step : script) {
    if (step.kind == FakeStep::Kind::kSend) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.octets), kAwait);
      if (ec) break;
      continue;
    }
    if (step.kind == FakeStep::Kind::kDrain) {
      drained_ += buffered;
      buffered.clear();
    }
    for (;;) {
      if (step.kind == FakeStep::Kind::kReceive) {
        auto size = FrameSize(buffered);
        if (size && buffered.size() >= *size) {
          received_.push_back(buffered.substr(0, *size));
          buffered.erase(0, *size);
          break;
        }
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
      if (step.kind == FakeStep::Kind::kDrain) drained_.append(chunk, n);
      if (step.kind == FakeStep::Kind::kReceive) buffered.append(chunk, n);
      if (ec) {
        saw_eof_ = ec == asio::error::eof;
        co_return;
      }
    }
  }
}

FaultyDirectory::FaultyDirectory() : acceptor_(io_) {
  acceptor_ = tcp::acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, Accept(), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "the fake directory's accept loop threw";
  });
  thread_ = std::thread([this] {
    auto work = asio::make_work_guard(io_);
    io_.run();
  });
}

FaultyDirectory::~FaultyDirectory() {
  OnThread(&FaultyDirectory::CloseAll);
  io_.stop();
  thread_.join();
  if (holder_ >= 0) ::close(holder_);
}

std::string FaultyDirectory::Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

void FaultyDirectory::OnThread(void (FaultyDirectory::*step)()) {
  std::promise<void> done;
  asio::post(io_, [&] {
    (this->*step)();
    done.set_value();
  });
  done.get_future().wait();
}

void FaultyDirectory::CloseAll() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& weak : connections_) {
    if (auto socket = weak.lock()) socket->close(ignored);
  }
  connections_.clear();
}

void FaultyDirectory::Stop() {
  OnThread(&FaultyDirectory::CloseAll);
  // SO_REUSEADDR, as the acceptor had: the closed connections leave the port in TIME_WAIT.
  holder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(holder_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(holder_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("the stopped directory's port could not be held: ") +
                             std::strerror(errno));
  }
}

void FaultyDirectory::Listen() {
  acceptor_ = tcp::acceptor(
      io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port_)));
  asio::co_spawn(io_, Accept(), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "the fake directory's accept loop threw";
  });
}

void FaultyDirectory::Start() {
  ::close(holder_);
  holder_ = -1;
  OnThread(&FaultyDirectory::Listen);
}

bool FaultyDirectory::WaitForRequests(int count) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_ >= count; });
}

int FaultyDirectory::Held() {
  std::lock_guard lock(mutex_);
  return held_;
}

void FaultyDirectory::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  asio::post(io_, [this] { release_.cancel(); });
}

asio::awaitable<void> FaultyDirectory::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    connections_.push_back(shared);
    asio::co_spawn(io_, Serve(std::move(shared)), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a fake directory connection threw";
    });
  }
}

asio::awaitable<void> FaultyDirectory::Serve(std::shared_ptr<tcp::socket> socket) {
  std::string buffered;
  char chunk[4096];
  for (;;) {
    auto size = FrameSize(buffered);
    if (!size || buffered.size() < *size) {
      if (buffered.size() > 65536) co_return;
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), kAwait);
      if (ec) co_return;
      buffered.append(chunk, n);
      continue;
    }
    const std::optional<int> id = MessageId(std::string_view(buffered).substr(0, *size));
    buffered.erase(0, *size);
    // The behaviour is taken before the arrival is told, so that a test which changes it once
    // it sees the request cannot change how this request is treated.
    const Behaviour behaviour = behaviour_.load();
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      if (behaviour == Behaviour::kHold) ++held_;
    }
    arrived_.notify_all();
    if (behaviour == Behaviour::kHold) {
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (released_) break;
        }
        co_await release_.async_wait(kAwait);  // cancelled by Release()
      }
    }
    if (const long delay = delay_ms_.load(); behaviour == Behaviour::kAnswer && delay > 0) {
      asio::steady_timer timer(io_, std::chrono::milliseconds(delay));
      co_await timer.async_wait(kAwait);
    }
    std::string reply;
    switch (behaviour) {
      case Behaviour::kAnswer:
      case Behaviour::kHold:
        // BindResponse, success (RFC 4511 section 4.2.2), as OpenLDAP sends it.
        reply = std::string("\x30\x0c\x02\x01", 4) + static_cast<char>(id.value_or(0)) +
                std::string("\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 9);
        break;
      case Behaviour::kSilent:
        continue;
      case Behaviour::kClose:
        co_return;
      case Behaviour::kGarbage:
        reply = "not an LDAP message";
        break;
      case Behaviour::kHugeLength:
        reply = std::string("\x30\x84\x7f\xff\xff\xff\x02\x01", 8);
        break;
    }
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(reply), kAwait);
    if (ec) co_return;
  }
}

}  // namespace quorvane::testing
