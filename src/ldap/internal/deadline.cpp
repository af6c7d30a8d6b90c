#include "ldap/internal/deadline.h"

#include <mutex>
#include <utility>

#include <asio/steady_timer.hpp>

namespace quorvane::ldap::internal {

struct Deadline::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  std::mutex mutex;
  asio::steady_timer timer;
  std::function<void()> cancel;  // the step waiting now, if any
  bool expired = false;
};

Deadline::Deadline(const asio::any_io_executor& executor, std::chrono::milliseconds limit)
    : executor_(executor), expiry_(std::chrono::steady_clock::now() + limit) {}

Deadline::~Deadline() {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->mutex);
  state_->timer.cancel();
}

Deadline::Step Deadline::Guard(std::function<void()> cancel) {
  if (state_ == nullptr) {
    // Also when the instant has passed already: the handler then runs once the step waits,
    // so that, as with a timer set from the start, a step begun before the expiry was
    // noticed is started and then ended, never skipped.
    state_ = std::make_shared<State>(executor_);
    state_->timer.expires_at(expiry_);
    state_->timer.async_wait([state = state_](asio::error_code ec) {
      if (ec) return;  // cancelled: the operation ended first
      std::lock_guard lock(state->mutex);
      state->expired = true;
      if (state->cancel) state->cancel();
    });
  }
  std::function<void()> previous;  // released after the lock
  std::lock_guard lock(state_->mutex);
  if (state_->expired) return Step(nullptr);
  previous = std::exchange(state_->cancel, std::move(cancel));
  return Step(state_);
}

Deadline::Step::~Step() {
  if (state_ == nullptr) return;
  std::function<void()> cancel;
  std::lock_guard lock(state_->mutex);
  cancel = std::move(state_->cancel);
  state_->cancel = nullptr;
}

bool Deadline::Expired() const {
  if (state_ == nullptr) return false;
  std::lock_guard lock(state_->mutex);
  return state_->expired;
}

}  // namespace quorvane::ldap::internal
