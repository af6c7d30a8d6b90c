// The second factor's seam: the decision asks a DuoAuthClient for a push approval. The client
// is made once at start-up when the second factor is enabled and shared read-only by every
// request, so implementations must be safe for concurrent calls.
#pragma once

#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "duo/reply.h"

namespace quorvane::duo {

// The service's answer to a push.
struct PushAnswer {
  bool allowed = false;
  // It came with an HTTP 5xx status, so it is no answer of the service's to rely on.
  bool server_error = false;
};

class DuoAuthClient {
 public:
  virtual ~DuoAuthClient() = default;
  // The answer when the service answered with Stat "OK" (allowed when its Result is "allow");
  // an error when the call failed or the service answered with another Stat.
  virtual asio::awaitable<std::expected<PushAnswer, Error>> PushAuth(
      std::string_view user) const = 0;
};

inline asio::awaitable<std::expected<PushAnswer, Error>> DuoPushAuth(const DuoAuthClient& client,
                                                                     std::string_view user) {
  co_return co_await client.PushAuth(user);
}

// Whether `error` says that the service gave no answer.
inline bool IsUnanswered(const Error& error) { return error.Find<Unanswered>() != nullptr; }

}  // namespace quorvane::duo
