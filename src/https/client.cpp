#include "https/client.h"

namespace quorvane::https {

class Client::Impl {};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::expected<std::unique_ptr<Client>, Error> Client::Create(ClientOptions) {
  return std::unexpected(Error("https: not built yet"));
}

asio::awaitable<std::expected<Response, Error>> Client::Send(Request, Limits) const {
  co_return std::unexpected(Error("https: not built yet"));
}

}  // namespace quorvane::https
