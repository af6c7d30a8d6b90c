// The second factor's seam: the decision asks a DuoAuthClient for a second factor: a push to
// the user's device, a passcode, a phone call or SMS passcodes (/auth/v2/auth). The client is
// made once at start-up when the second factor is enabled and shared read-only by every
// request, so implementations must be safe for concurrent calls.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "duo/reply.h"

namespace quorvane::duo {

// The factor of an auth call, by its wire name.
enum class Factor { kPush, kPasscode, kPhone, kSms };
std::string_view FactorName(Factor factor);  // "push", "passcode", "phone", "sms"

struct AuthCall {
  std::string username;
  Factor factor = Factor::kPush;
  std::string passcode;         // with kPasscode; never logged
  std::string device = "auto";  // for push, phone and sms: "auto" or a device ID
  std::string ipaddr;           // the end user's address for IP-based policies; empty: none
};

// The service's answer to an auth call.
struct AuthAnswer {
  bool allowed = false;
  // It came with an HTTP 5xx status, so it is no answer of the service's to rely on.
  bool server_error = false;
  std::string status;      // "allow", "deny", "fraud", "sent", ...
  std::string status_msg;  // the service's text for the user
};
// The name the push path has always used for it.
using PushAnswer = AuthAnswer;

class DuoAuthClient {
 public:
  virtual ~DuoAuthClient() = default;
  // The answer when the service answered with Stat "OK" (allowed when its Result is "allow");
  // an error when the call failed or the service answered with another Stat.
  virtual asio::awaitable<std::expected<AuthAnswer, Error>> Auth(const AuthCall& call) const = 0;

  // The user's devices (/auth/v2/preauth), in the service's order; fails as Auth does.
  virtual asio::awaitable<std::expected<std::vector<DuoDevice>, Error>> Preauth(
      std::string_view user) const = 0;

  // A push to the user's first device (factor push, device auto).
  asio::awaitable<std::expected<AuthAnswer, Error>> PushAuth(std::string_view user) const {
    AuthCall call;
    call.username = user;
    co_return co_await Auth(call);
  }
};

inline asio::awaitable<std::expected<PushAnswer, Error>> DuoPushAuth(const DuoAuthClient& client,
                                                                     std::string_view user) {
  co_return co_await client.PushAuth(user);
}

// Whether `error` says that the service gave no answer.
inline bool IsUnanswered(const Error& error) { return error.Find<Unanswered>() != nullptr; }

}  // namespace quorvane::duo
