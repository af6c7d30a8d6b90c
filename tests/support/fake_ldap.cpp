#include "support/fake_ldap.h"

#include <cstddef>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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

}  // namespace quorvane::testing
