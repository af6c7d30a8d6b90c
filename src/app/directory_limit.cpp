#include "app/directory_limit.h"

#include <algorithm>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvane::app {

struct DirectoryLimit::Waiter {
  asio::any_io_executor executor;
  // The waiting frame's timer while it waits; touched only on `executor`'s thread.
  asio::steady_timer* timer = nullptr;
  bool granted = false;  // under the limit's mutex: a slot is the waiter's
};

namespace {

// Wakes each waiter on its own executor. When its context is destroyed before the wake-up
// runs, the handler goes with it, holding nothing but the record: the slot is the waiter's,
// and the frame gives it back as it is destroyed in turn.
void Wake(std::vector<std::shared_ptr<DirectoryLimit::Waiter>>& woken);

}  // namespace

DirectoryLimit::DirectoryLimit(std::size_t most, std::chrono::steady_clock::duration wait_limit)
    : most_(most), wait_limit_(wait_limit) {}

bool DirectoryLimit::Grab() {
  std::size_t n = in_use_.load();
  while (n < most_) {
    if (in_use_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

DirectoryLimit::Slot DirectoryLimit::TryTake() {
  // Not ahead of those already waiting: under overload every request takes its turn.
  if (waiting_.load() != 0) return Slot();
  return Grab() ? Slot(this) : Slot();
}

void DirectoryLimit::GiveBack() {
  in_use_.fetch_sub(1);
  if (waiting_.load() == 0) return;
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    HandOut(woken);
  }
  Wake(woken);
}

void DirectoryLimit::HandOut(std::vector<std::shared_ptr<Waiter>>& woken) {
  while (!queue_.empty() && Grab()) {
    std::shared_ptr<Waiter> waiter = std::move(queue_.front());
    queue_.pop_front();
    waiting_.fetch_sub(1);
    waiter->granted = true;
    woken.push_back(std::move(waiter));
  }
}

void DirectoryLimit::Leave(const std::shared_ptr<Waiter>& waiter) {
  waiter->timer = nullptr;
  bool give_back = false;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      give_back = true;
    } else if (auto it = std::find(queue_.begin(), queue_.end(), waiter); it != queue_.end()) {
      queue_.erase(it);
      waiting_.fetch_sub(1);
    }
  }
  if (give_back) GiveBack();
}

asio::awaitable<std::expected<DirectoryLimit::Slot, DirectoryLimit::Refusal>>
DirectoryLimit::Wait() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, wait_limit_);
  auto waiter = std::make_shared<Waiter>();
  waiter->executor = executor;
  waiter->timer = &timer;
  // Leaves the queue on every way out of a wait, also when the frame is destroyed unresumed
  // with its context, or thrown out of by a cancellation; a slot handed over meanwhile goes
  // back. Armed once the waiter is queued.
  struct Guard {
    DirectoryLimit& limit;
    std::shared_ptr<Waiter> waiter;
    bool armed = false;
    ~Guard() {
      if (armed) limit.Leave(waiter);
    }
  } guard{*this, waiter};
  enum class Entry { kTaken, kFull, kQueued } entry;
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    waiting_.fetch_add(1);
    // Slots given back just before the increment was seen go to those already waiting first.
    HandOut(woken);
    if (queue_.empty() && Grab()) {
      entry = Entry::kTaken;
    } else if (queue_.size() >= most_) {
      entry = Entry::kFull;
    } else {
      queue_.push_back(waiter);
      guard.armed = true;
      entry = Entry::kQueued;
    }
    if (entry != Entry::kQueued) waiting_.fetch_sub(1);
  }
  Wake(woken);
  if (entry == Entry::kTaken) co_return Slot(this);
  if (entry == Entry::kFull) co_return std::unexpected(Refusal::kQueueFull);

  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  waiter->timer = nullptr;
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    // Handed a slot, it is taken even when the time ran out or a cancellation came meanwhile.
    granted = waiter->granted;
    if (granted) guard.armed = false;
  }
  if (granted) co_return Slot(this);
  // Only a cancellation ends the wait early: a waiter handed a slot is woken after `granted`.
  co_return std::unexpected(ec == asio::error::operation_aborted ? Refusal::kCancelled
                                                                 : Refusal::kTimedOut);
}

namespace {

void Wake(std::vector<std::shared_ptr<DirectoryLimit::Waiter>>& woken) {
  for (std::shared_ptr<DirectoryLimit::Waiter>& waiter : woken) {
    const asio::any_io_executor executor = waiter->executor;
    asio::post(executor, [waiter = std::move(waiter)] {
      if (waiter->timer != nullptr) waiter->timer->cancel();
    });
  }
}

}  // namespace

}  // namespace quorvane::app
