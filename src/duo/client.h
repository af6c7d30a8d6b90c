// The Duo Auth API client behind DuoAuthClient: the start-up check call and the push call,
// signed, sent through one shared HTTPS client, repeated with back-off while the service
// answers 429. The client is made once and shared read-only by every request; calls may run
// at the same time from any thread, each resuming on its caller's executor, and this code
// never cancels one. Nothing here writes a log line, and the secret key goes into nothing
// but the signature.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "duo/auth_client.h"
#include "base/error.h"
#include "https/proxy.h"

namespace quorvane::duo {

// What tests may replace. Every default is the real thing, and each must be safe to call
// from several threads at once.
struct DuoClientOptions {
  // The clock read for each call's Date header.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // The wait between attempts; the default is a timer on the caller's executor.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait;
  // The random part of a wait, 0 to 999 ms, drawn afresh for each wait.
  std::function<std::chrono::milliseconds()> jitter;
  // The roots the service's certificate must chain to; empty: the program's DuoRootsPem().
  std::string trusted_pem;
  https::ProxyEnvironment proxy_env = https::ProxyEnvironment::FromProcess();
  // Connections kept open between pushes (https::ClientOptions::max_idle_connections).
  std::size_t max_idle_connections = 32;
};

// The limit of each attempt of the check call: `timeout_seconds` seconds, in 64-bit
// milliseconds; not above zero means none (zero milliseconds).
std::chrono::milliseconds DuoCheckLimit(std::int32_t timeout_seconds);

// A push waits for the user (the service gives up after 60 s), so it has no overall limit;
// a connection that stays silent this long is abandoned all the same.
inline constexpr std::chrono::seconds kDuoPushSilence{120};

// Builds the client and proves it with one check call (GET /auth/v2/check): Stat "OK" gives
// the client; any other Stat, "Could not connect to Duo: %s (%s)" with Message and
// Message_Detail; a failed call, its error unchanged. With `unanswered_check`, a check that
// the service did not answer (Unanswered) gives the client too, its error put there; it must
// outlive the call (await it at once).
asio::awaitable<std::expected<std::shared_ptr<const DuoAuthClient>, Error>> GetDuoAuthClient(
    std::string integration_key, std::string secret_key, std::string api_host,
    std::int32_t timeout_seconds, DuoClientOptions options = {},
    std::optional<Error>* unanswered_check = nullptr);

}  // namespace quorvane::duo
