#include "ldap/kept_connections.h"

#include <deque>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>

namespace quorvane::ldap {
namespace {

using Clock = std::chrono::steady_clock;

thread_local KeptConnections* this_thread_store = nullptr;

asio::awaitable<void> CloseIdle(std::unique_ptr<Connection> connection) {
  co_await connection->Close();
}

}  // namespace

struct KeptConnections::State {
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  struct ForUrl {
    std::string url;
    std::deque<Idle> idle;  // the oldest first
  };

  State(const asio::any_io_executor& executor, Limits limits)
      : executor(executor),
        context(&asio::query(executor, asio::execution::context)),
        limits(limits),
        timer(executor) {}

  ForUrl* Find(std::string_view url) {
    for (ForUrl& kept : urls) {
      if (kept.url == url) return &kept;
    }
    return nullptr;
  }

  // Closes what stayed idle too long; the time at which the next one will have, if any.
  std::optional<Clock::time_point> Sweep() {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (ForUrl& kept : urls) {
      while (!kept.idle.empty() && now - kept.idle.front().since >= limits.idle) {
        asio::co_spawn(executor, CloseIdle(std::move(kept.idle.front().connection)),
                       asio::detached);
        kept.idle.pop_front();
        --size;
      }
      if (!kept.idle.empty()) {
        const Clock::time_point due = kept.idle.front().since + limits.idle;
        if (!next || due < *next) next = due;
      }
    }
    return next;
  }

  asio::any_io_executor executor;
  asio::execution_context* context;
  Limits limits;
  std::deque<ForUrl> urls;  // a deque, whose elements never move
  std::size_t size = 0;  // connections kept, all URLs
  asio::steady_timer timer;
  bool armed = false;
};

KeptConnections::Scope::Scope(const asio::any_io_executor& executor, Limits limits) {
  delete this_thread_store;
  this_thread_store = new KeptConnections(executor, limits);
}

KeptConnections::Scope::~Scope() {
  delete this_thread_store;
  this_thread_store = nullptr;
}

KeptConnections* KeptConnections::OnThisThread(const asio::any_io_executor& executor) {
  KeptConnections* store = this_thread_store;
  if (store == nullptr || &asio::query(executor, asio::execution::context) != store->state_->context) {
    return nullptr;
  }
  return store;
}

KeptConnections::KeptConnections(const asio::any_io_executor& executor, Limits limits)
    : state_(std::make_shared<State>(executor, limits)) {}

KeptConnections::~KeptConnections() = default;

std::unique_ptr<Connection> KeptConnections::Take(std::string_view url) {
  State::ForUrl* kept = state_->Find(url);
  if (kept == nullptr) return nullptr;
  const Clock::time_point now = Clock::now();
  while (!kept->idle.empty()) {
    State::Idle last = std::move(kept->idle.back());
    kept->idle.pop_back();
    // With nothing left to age, the timer stops too: it would keep an idle context running.
    if (--state_->size == 0 && state_->armed) {
      state_->timer.cancel();
      state_->armed = false;
    }
    // One the idle timer has not come to yet is closed as it would have been.
    if (now - last.since >= state_->limits.idle) {
      asio::co_spawn(state_->executor, CloseIdle(std::move(last.connection)), asio::detached);
      continue;
    }
    if (last.connection->Reusable()) return std::move(last.connection);
    // Ended meanwhile: closed here, with nothing sent on it.
  }
  return nullptr;
}

std::unique_ptr<Connection> KeptConnections::Keep(std::string_view url,
                                                  std::unique_ptr<Connection> connection) {
  State::ForUrl* kept = state_->Find(url);
  if (kept == nullptr) kept = &state_->urls.emplace_back(State::ForUrl{std::string(url), {}});
  if (kept->idle.size() >= state_->limits.per_server) return connection;
  kept->idle.push_back({std::move(connection), Clock::now()});
  ++state_->size;
  if (!state_->armed) ArmIdleTimer();
  return nullptr;
}

std::size_t KeptConnections::Size() const { return state_->size; }

void KeptConnections::ArmIdleTimer() { ArmIdleTimer(state_); }

// Sweeps, then waits for the next connection to come of age while any is kept. The handler
// holds the state weakly: a store that ends first leaves it nothing to do.
void KeptConnections::ArmIdleTimer(const std::shared_ptr<State>& state) {
  std::optional<Clock::time_point> next = state->Sweep();
  state->armed = next.has_value();
  if (!next) return;
  state->timer.expires_at(*next);
  state->timer.async_wait([weak = std::weak_ptr<State>(state)](const asio::error_code& ec) {
    if (ec) return;
    if (std::shared_ptr<State> alive = weak.lock()) ArmIdleTimer(alive);
  });
}

}  // namespace quorvane::ldap
