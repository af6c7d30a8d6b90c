// Host names of the directory, resolved off the request path. A name is looked up once, on
// first use (start-up's connection test), and the answer is kept; requests read it with a
// pointer copy under a lock held for nothing else. The rules:
// - a literal IPv4 or IPv6 address is never looked up;
// - an answer is fresh for `refresh_period` (30 s); a request that finds it older still gets
//   it at once and starts one lookup in the background, whose answer replaces it;
// - a failed connect to a looked-up address starts a background lookup too, at most one per
//   `retry_period` (1 s) for a name;
// - the address that answered a connect moves to the front of the answer, so that later
//   connects do not try first an address that refused (localhost's ::1 before 127.0.0.1, say);
// - a failed lookup keeps the previous answer (and is tried again after `retry_period`);
//   without a previous answer, the requests that waited for it get its error, and the next
//   request starts a new lookup;
// - at most one lookup per name runs at a time; requests waiting for a name's first answer
//   share it, and each wait can be cancelled (by `||`) without leaving anything queued.
// Lookups run through `Runner` (by default a thread of their own each), never on a shard. A
// runner that throws instead (no thread can be made) fails that lookup at once, with the
// reason "cannot start a lookup: <what()>", and the rules above take it from there.
// Thread-safe; a NameCache may be destroyed while its lookups still run.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "ldap/internal/deadline.h"

namespace quorvane::ldap::internal {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

struct LookupAnswer {
  Endpoints endpoints;
  std::string error;  // the resolver's wording; empty on success
};

class NameCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Blocking; called on the runner's thread.
  using Lookup = std::function<LookupAnswer(const std::string& host, const std::string& port)>;
  using Runner = std::function<void(std::function<void()> job)>;

  struct Settings {
    Clock::duration refresh_period = std::chrono::seconds(30);
    Clock::duration retry_period = std::chrono::seconds(1);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  NameCache(Lookup lookup, Runner runner, Settings settings);
  ~NameCache();
  NameCache(const NameCache&) = delete;
  NameCache& operator=(const NameCache&) = delete;

  // The addresses for host and port, or "dial tcp: lookup HOST: <reason>". `port` is decimal
  // unless the host is a name (then the resolver reads it).
  // A wait for a first answer ends when `deadline` (if any) passes.
  asio::awaitable<std::expected<std::shared_ptr<const Endpoints>, Error>> Resolve(
      const std::string& host, const std::string& port, Deadline* deadline = nullptr);

  // A connect to every address of a looked-up name failed: the name may have moved.
  void ConnectFailed(const std::string& host, const std::string& port);
  // A connect succeeded on `endpoint`, not the first of the answer it was given.
  void ConnectedTo(const std::string& host, const std::string& port,
                   const asio::ip::tcp::endpoint& endpoint);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// getaddrinfo through Asio's synchronous resolver (addresses of configured families only).
LookupAnswer SystemLookup(const std::string& host, const std::string& port);

// The process's cache: SystemLookup, a thread per lookup, the default periods. Never
// destroyed, so that lookups still running at exit find it.
NameCache& ProcessNameCache();

}  // namespace quorvane::ldap::internal
