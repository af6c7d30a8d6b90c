// The second factor's seam: the decision asks a DuoAuthClient for a push approval. The client
// is made once at start-up when the second factor is enabled and shared read-only by every
// request, so implementations must be safe for concurrent calls.
#pragma once

#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"

namespace quorvane::duo {

class DuoAuthClient {
 public:
  virtual ~DuoAuthClient() = default;
  // True when the user approved the push, false when the service answered and did not allow;
  // an error when the call failed or the service answered with a failure status.
  virtual asio::awaitable<std::expected<bool, Error>> PushAuth(std::string_view user) const = 0;
};

inline asio::awaitable<std::expected<bool, Error>> DuoPushAuth(const DuoAuthClient& client,
                                                               std::string_view user) {
  co_return co_await client.PushAuth(user);
}

}  // namespace quorvane::duo
