/*
 * Implements DuoAuthClient over HTTPS: it builds signed requests, sends them, repeats them under
 * rate limiting and turns the replies into answers or errors. GetDuoAuthClient fills in missing
 * hooks, creates the HTTPS client and runs Check once before it hands the result out. Check, Auth
 * and Preauth all go through Call, which deals with transport and decoding, and then judge the
 * reply's stat themselves. The client's members are const, so concurrent calls keep their changing
 * state, such as the backoff, in their own coroutines.
 */
#include "duo/client.h"

#include <optional>
#include <random>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "duo/reply.h"
#include "duo/request.h"
#include "duo/roots.h"
#include "https/client.h"

namespace quorvane::duo {

namespace {

using std::chrono::milliseconds;

// The service's rate limiting: waits of 1, 2, 4, ... 32 s, each plus up to a second of
// jitter, so at most seven attempts.
constexpr milliseconds kFirstBackoff{1000};
// This wait is still carried out; Call gives up only when the doubled value, 64000, exceeds it.
constexpr milliseconds kLastBackoff{32000};
constexpr long kTooManyRequests = 429;

asio::awaitable<void> TimerWait(milliseconds duration) {
  // The timer runs on the awaiting coroutine's executor. as_tuple returns the error code as a
  // value, where plain use_awaitable would throw it.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // A cancelled wait ends the wait early; the caller's next step notices the cancellation.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

milliseconds RandomJitter() {
  // One generator per thread: concurrent calls never share its state.
  thread_local std::mt19937 generator{std::random_device{}()};
  // Both bounds are inclusive, so the jitter is 0 to 999 ms.
  std::uniform_int_distribution<int> draw(0, 999);
  return milliseconds(draw(generator));
}

https::Request ToHttps(const DuoRequest& duo) {
  https::Request request{duo.method, duo.url, {}, duo.body};
  for (const auto& [name, value] : duo.headers) request.headers.push_back({name, value});
  return request;
}

class HttpsDuoClient final : public DuoAuthClient {
 public:
  HttpsDuoClient(std::string integration_key, std::string secret_key, std::string api_host,
                 milliseconds check_limit, DuoClientOptions options,
                 std::unique_ptr<https::Client> https)
      : integration_key_(std::move(integration_key)),
        secret_key_(std::move(secret_key)),
        api_host_(std::move(api_host)),
        check_limit_(check_limit),
        options_(std::move(options)),
        https_(std::move(https)) {}

  asio::awaitable<std::expected<void, Error>> Check() const {
    // The check is bounded by a total time, while Auth and Preauth pass a silence limit instead.
    auto answer = co_await Call("GET", "/auth/v2/check", {}, {.total = check_limit_});
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const DuoReply& reply = answer->reply;
    if (reply.stat != "OK") {
      // With a 5xx status the error is marked Unanswered, which lets GetDuoAuthClient keep the
      // client if its caller asked for that. With any other status it stays a plain error, and no
      // client is returned.
      co_return std::unexpected(
          NoAnswerIf(answer->server_error,
                     Errorf("Could not connect to Duo: {} ({})", reply.message.value_or(""),
                            reply.message_detail.value_or(""))));
    }
    co_return std::expected<void, Error>();
  }

  asio::awaitable<std::expected<AuthAnswer, Error>> Auth(const AuthCall& call) const override {
    DuoParams params{{"factor", std::string(FactorName(call.factor))},
                     {"username", call.username}};
    // The passcode and the device exclude each other: a passcode call names no device, and the
    // other factors send no passcode.
    if (call.factor == Factor::kPasscode) {
      params.emplace_back("passcode", call.passcode);
    } else {
      params.emplace_back("device", call.device);
    }
    // Without an address the parameter is left out altogether rather than sent empty.
    if (!call.ipaddr.empty()) params.emplace_back("ipaddr", call.ipaddr);
    auto answer = co_await Call("POST", "/auth/v2/auth", params, {.silence = kDuoPushSilence});
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const DuoReply& reply = answer->reply;
    if (reply.stat != "OK") {
      co_return std::unexpected(
          NoAnswerIf(answer->server_error, Errorf("Could not authenticate Duo user: {} ({})",
                                                  reply.message.value_or(""),
                                                  reply.message_detail.value_or(""))));
    }
    // `allowed` follows the result alone. A 503 reply with stat "OK" and result "allow" gives both
    // allowed and server_error, so callers must look at both fields.
    co_return AuthAnswer{.allowed = reply.result == "allow",
                         .server_error = answer->server_error,
                         .status = reply.status,
                         .status_msg = reply.status_msg};
  }

  asio::awaitable<std::expected<std::vector<DuoDevice>, Error>> Preauth(
      std::string_view user) const override {
    DuoParams params{{"username", std::string(user)}};
    auto answer = co_await Call("POST", "/auth/v2/preauth", params, {.silence = kDuoPushSilence});
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Not const, unlike in Auth, so that the device list can be moved out below.
    DuoReply& reply = answer->reply;
    // A 5xx fails here even with stat "OK", because a plain device list has no field to carry that
    // flag to the caller.
    if (reply.stat != "OK" || answer->server_error) {
      co_return std::unexpected(
          NoAnswerIf(answer->server_error, Errorf("Could not preauthenticate Duo user: {} ({})",
                                                  reply.message.value_or(""),
                                                  reply.message_detail.value_or(""))));
    }
    co_return std::move(reply.devices);
  }

 private:
  // What Call hands back: the decoded reply together with the one fact about the HTTP status that
  // its callers use.
  struct Answer {
    DuoReply reply;
    bool server_error;  // an HTTP 5xx
  };

  // `error`, marked Unanswered when `unanswered`; its text unchanged.
  static Error NoAnswerIf(bool unanswered, Error error) {
    if (!unanswered) return error;
    // The mark is what IsUnanswered looks for; the original error is wrapped so that the new one
    // keeps its cause.
    return Error::WithValue(error.Text(), Unanswered{}).Wrapping(error);
  }

  // One signed request, sent again unchanged (same Date and Authorization) while the service
  // answers 429; the last reply's body is decoded whatever its status. A call that brings back
  // nothing fails with Unanswered, as does a body that is not JSON (DecodeDuoReply).
  asio::awaitable<std::expected<Answer, Error>> Call(std::string_view method,
                                                     std::string_view path, DuoParams params,
                                                     https::Limits limits) const {
    // Built once outside the loop, so now() is read a single time and each repeat sends the same
    // request.
    const https::Request request = ToHttps(BuildDuoRequest(integration_key_, secret_key_, api_host_,
                                                           method, path, params, options_.now()));
    milliseconds backoff = kFirstBackoff;
    for (;;) {
      auto response = co_await https_->Send(request, limits);
      // Only a 429 leads to another attempt; a failed send ends the call at once.
      if (!response) co_return std::unexpected(NoAnswerIf(true, std::move(response.error())));
      // If every attempt gets a 429, the waits run 1000, 2000, up to 32000 ms, six in all. After
      // the seventh send `backoff` is 64000, so the 429 reply itself is decoded and returned, with
      // server_error false.
      if (response->status != kTooManyRequests || backoff > kLastBackoff) {
        auto reply = DecodeDuoReply(response->body);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return Answer{std::move(*reply), response->status >= 500};
      }
      // The jitter is drawn anew for each wait and is not carried into the doubling.
      co_await options_.wait(backoff + options_.jitter());
      backoff *= 2;
    }
  }

  const std::string integration_key_;
  const std::string secret_key_;
  const std::string api_host_;
  const milliseconds check_limit_;
  // Call invokes now, wait and jitter without testing them, so they must be filled in before
  // construction.
  const DuoClientOptions options_;
  const std::unique_ptr<https::Client> https_;
};

}  // namespace

// Zero and negative seconds both give 0; 5 gives 5000. The largest 32-bit count, 2147483647,
// becomes 2147483647000 ms, which milliseconds can hold.
milliseconds DuoCheckLimit(std::int32_t timeout_seconds) {
  if (timeout_seconds <= 0) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::duration<std::int64_t>(timeout_seconds));
}

asio::awaitable<std::expected<std::shared_ptr<const DuoAuthClient>, Error>> GetDuoAuthClient(
    std::string integration_key, std::string secret_key, std::string api_host,
    std::int32_t timeout_seconds, DuoClientOptions options,
    std::optional<Error>* unanswered_check) {
  // Hooks the caller has set are kept, so the clock, the waiting and the jitter can each be
  // replaced separately. This must come before `options` is moved into the client.
  if (!options.wait) options.wait = TimerWait;
  if (!options.jitter) options.jitter = RandomJitter;
  if (!options.now) options.now = std::chrono::system_clock::now;
  https::ClientOptions https_options;
  // The caller's certificates take the place of the built-in roots; the two are not combined.
  https_options.trusted_pem =
      options.trusted_pem.empty() ? std::string(DuoRootsPem()) : options.trusted_pem;
  https_options.proxy_env = options.proxy_env;
  https_options.max_idle_connections = options.max_idle_connections;
  auto https = https::Client::Create(std::move(https_options));
  if (!https) co_return std::unexpected(std::move(https.error()));

  // `options` is given away only here, after the HTTPS settings have been read from it.
  auto client = std::make_shared<const HttpsDuoClient>(
      std::move(integration_key), std::move(secret_key), std::move(api_host),
      DuoCheckLimit(timeout_seconds), std::move(options), std::move(*https));
  auto checked = co_await client->Check();
  // An unanswered check still yields a client, but only if the caller gave somewhere to store the
  // error. With a null pointer any failed check is an error, and after a successful check the
  // caller's variable is left untouched.
  if (!checked && unanswered_check != nullptr && IsUnanswered(checked.error())) {
    *unanswered_check = std::move(checked.error());
    co_return client;
  }
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return client;
}

}  // namespace quorvane::duo
