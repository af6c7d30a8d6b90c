#include "ldap/internal/name_cache.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"

namespace quorvane::ldap::internal {
namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// One lookup in flight: its answer, once there, and the requests waiting for it. A waiter's
// wake-up is a channel of the waiter's context and is owned by the waiting coroutine alone,
// which lets go of it only under the cache's lock (WakeupHold): the lookup's thread reaches it
// under that lock too, so it never keeps one alive past its coroutine, and never frees one
// after its context (start-up's check runs on a context that ends when the check does).
struct Pending {
  bool done = false;
  LookupAnswer answer;
  std::vector<std::weak_ptr<Wakeup>> waiters;
};

struct Entry {
  std::shared_ptr<const Endpoints> endpoints;  // null until a lookup succeeds
  NameCache::Clock::time_point refresh_at;     // when the answer should be looked up again
  NameCache::Clock::time_point last_started;   // of the latest lookup
  std::shared_ptr<Pending> pending;            // the lookup in flight, if any
};

std::expected<std::shared_ptr<const Endpoints>, Error> ParseNumeric(const std::string& host,
                                                                    const std::string& port,
                                                                    bool& is_name) {
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  is_name = static_cast<bool>(ec);
  if (is_name) return nullptr;
  unsigned value = 0;
  auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (failed != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected(Errorf("dial tcp: address {}: invalid port", port));
  }
  return std::make_shared<const Endpoints>(
      Endpoints{tcp::endpoint(address, static_cast<std::uint16_t>(value))});
}

// Every check dials the same address: each thread keeps its last answer, so that a literal
// address costs no allocation per check.
std::expected<std::shared_ptr<const Endpoints>, Error> Numeric(const std::string& host,
                                                               const std::string& port,
                                                               bool& is_name) {
  struct Last {
    std::string host;
    std::string port;
    bool is_name = false;
    std::expected<std::shared_ptr<const Endpoints>, Error> answer;
  };
  thread_local std::optional<Last> last;
  if (!last || last->host != host || last->port != port) {
    bool name = false;
    auto answer = ParseNumeric(host, port, name);
    last.emplace(Last{host, port, name, std::move(answer)});
  }
  is_name = last->is_name;
  return last->answer;
}

}  // namespace

struct NameCache::State : std::enable_shared_from_this<State> {
  State(Lookup l, Runner r, Settings s)
      : lookup(std::move(l)), runner(std::move(r)), settings(std::move(s)) {}

  // Under the lock: marks a lookup as started; the caller hands the result to Launch after
  // unlocking, so that an inline runner does not run under the lock.
  std::shared_ptr<Pending> Begin(Entry& entry, Clock::time_point now) {
    entry.pending = std::make_shared<Pending>();
    entry.last_started = now;
    return entry.pending;
  }

  // Every lookup starts here. A runner that cannot start one (std::thread throws when the
  // process may make no more threads) ends it at once as a failed lookup: a `pending` mark
  // left behind would keep the name from ever being looked up again, and its waiters waiting.
  void Launch(const std::string& host, const std::string& port, std::shared_ptr<Pending> pending) {
    std::string refusal;
    try {
      runner([self = shared_from_this(), host, port, pending] {
        LookupAnswer answer = self->lookup(host, port);
        self->Finish(host + '\0' + port, pending, std::move(answer));
      });
      return;
    } catch (const std::exception& e) {
      refusal = e.what();
    } catch (...) {
      refusal = "unknown exception";
    }
    Finish(host + '\0' + port, pending, LookupAnswer{{}, "cannot start a lookup: " + refusal});
  }

  void Finish(const std::string& key, const std::shared_ptr<Pending>& pending,
              LookupAnswer answer) {
    std::lock_guard lock(mutex);
    {
      const Clock::time_point now = settings.now();
      Entry& entry = entries[key];
      if (answer.error.empty()) {
        entry.endpoints = std::make_shared<const Endpoints>(answer.endpoints);
        entry.refresh_at = now + settings.refresh_period;
      } else {
        entry.refresh_at = now + settings.retry_period;
      }
      if (entry.pending == pending) entry.pending = nullptr;
      pending->done = true;
      pending->answer = std::move(answer);
    }
    // Under the lock: a waiter still holding its wake-up cannot drop it meanwhile, so the
    // reference taken here is never the last one. try_send only queues the wake-up on the
    // waiter's context.
    for (const auto& waiter : pending->waiters) {
      if (auto wakeup = waiter.lock()) wakeup->try_send(asio::error_code(), true);
    }
    pending->waiters.clear();
  }

  Lookup lookup;
  Runner runner;
  Settings settings;
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;  // by host '\0' port
};

namespace {

// A waiting request's wake-up, released under the cache's lock (see Pending).
class WakeupHold {
 public:
  explicit WakeupHold(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)) {}
  ~WakeupHold() {
    if (wakeup_ == nullptr) return;
    std::lock_guard lock(*mutex_);
    wakeup_.reset();
  }
  WakeupHold(const WakeupHold&) = delete;
  WakeupHold& operator=(const WakeupHold&) = delete;
  // Set under the lock.
  std::shared_ptr<Wakeup>& Get() { return wakeup_; }

 private:
  std::shared_ptr<std::mutex> mutex_;  // the cache's, sharing its state's lifetime
  std::shared_ptr<Wakeup> wakeup_;
};

}  // namespace

NameCache::NameCache(Lookup lookup, Runner runner, Settings settings)
    : state_(std::make_shared<State>(std::move(lookup), std::move(runner), std::move(settings))) {}

NameCache::~NameCache() = default;

asio::awaitable<std::expected<std::shared_ptr<const Endpoints>, Error>> NameCache::Resolve(
    const std::string& host, const std::string& port, Deadline* deadline) {
  bool is_name = false;
  auto numeric = Numeric(host, port, is_name);
  if (!is_name) co_return numeric;

  std::string key = host + '\0' + port;
  std::shared_ptr<Pending> started;
  std::shared_ptr<Pending> awaited;
  std::optional<WakeupHold> hold;  // before `step`, which refers to the wake-up
  Wakeup* wakeup = nullptr;
  std::shared_ptr<const Endpoints> known;
  const auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(state_->mutex);
    const Clock::time_point now = state_->settings.now();
    Entry& entry = state_->entries[key];
    known = entry.endpoints;
    if (known == nullptr || now >= entry.refresh_at) {
      if (entry.pending == nullptr) started = state_->Begin(entry, now);
      if (known == nullptr) {
        awaited = entry.pending;
        hold.emplace(std::shared_ptr<std::mutex>(state_, &state_->mutex));
        hold->Get() = std::make_shared<Wakeup>(executor, 1);
        wakeup = hold->Get().get();
        awaited->waiters.push_back(hold->Get());
      }
    }
  }
  if (started != nullptr) state_->Launch(host, port, started);
  if (known != nullptr) co_return known;

  // A cancelled wait ends here at once; the lookup goes on and fills the entry for others.
  std::optional<Deadline::Step> step;
  if (deadline != nullptr) {
    step.emplace(deadline->Guard([wakeup] { wakeup->cancel(); }));
    if (!*step) co_return std::unexpected(Errorf("dial tcp: lookup {}: {}", host, "timed out"));
  }
  auto [ec, done] = co_await wakeup->async_receive(kAwait);
  if (ec) co_return std::unexpected(Errorf("dial tcp: lookup {}: {}", host, ec.message()));
  LookupAnswer answer;
  {
    std::lock_guard lock(state_->mutex);
    answer = awaited->answer;
  }
  if (!answer.error.empty()) {
    co_return std::unexpected(Errorf("dial tcp: lookup {}: {}", host, answer.error));
  }
  co_return std::make_shared<const Endpoints>(std::move(answer.endpoints));
}

void NameCache::ConnectFailed(const std::string& host, const std::string& port) {
  std::shared_ptr<Pending> started;
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->entries.find(host + '\0' + port);
    if (found == state_->entries.end() || found->second.pending != nullptr) return;
    const Clock::time_point now = state_->settings.now();
    if (now < found->second.last_started + state_->settings.retry_period) return;
    started = state_->Begin(found->second, now);
  }
  state_->Launch(host, port, std::move(started));
}

void NameCache::ConnectedTo(const std::string& host, const std::string& port,
                            const tcp::endpoint& endpoint) {
  std::shared_ptr<const Endpoints> replaced;  // freed after the lock is released
  std::lock_guard lock(state_->mutex);
  auto found = state_->entries.find(host + '\0' + port);
  if (found == state_->entries.end() || found->second.endpoints == nullptr) return;
  const Endpoints& known = *found->second.endpoints;
  auto at = std::find(known.begin(), known.end(), endpoint);
  if (at == known.end() || at == known.begin()) return;
  auto reordered = std::make_shared<Endpoints>(known);
  std::rotate(reordered->begin(), reordered->begin() + (at - known.begin()),
              reordered->begin() + (at - known.begin()) + 1);
  replaced = std::exchange(found->second.endpoints, std::move(reordered));
}

LookupAnswer SystemLookup(const std::string& host, const std::string& port) {
  asio::io_context io;  // the synchronous resolve calls getaddrinfo on this thread
  tcp::resolver resolver(io);
  asio::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return LookupAnswer{{}, ec.message()};
  LookupAnswer answer;
  for (const auto& result : results) answer.endpoints.push_back(result.endpoint());
  if (answer.endpoints.empty()) answer.error = "no such host";
  return answer;
}

NameCache& ProcessNameCache() {
  static NameCache* const cache = new NameCache(
      SystemLookup,
      [](std::function<void()> job) {
        std::thread([job = std::move(job)] { FatalOnThrow("a name lookup", job); }).detach();
      },
      {});
  return *cache;
}

}  // namespace quorvane::ldap::internal
