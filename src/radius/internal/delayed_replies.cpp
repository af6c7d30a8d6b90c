#include "radius/internal/delayed_replies.h"

#include <algorithm>
#include <utility>

#include <asio/error.hpp>

namespace quorvane::radius::internal {

namespace {

std::mt19937_64 SeededGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

}  // namespace

DelayedReplies::DelayedReplies(const asio::any_io_executor& executor,
                               std::atomic<std::size_t>& held, std::size_t most)
    : timer_(executor), held_(held), most_(most), jitter_(SeededGenerator()) {}

DelayedReplies::~DelayedReplies() { held_.fetch_sub(heap_.size(), std::memory_order_relaxed); }

DelayedReplies::Clock::time_point DelayedReplies::DueAfter(Clock::time_point received,
                                                           std::chrono::milliseconds delay) {
  const auto tenth = std::chrono::duration_cast<std::chrono::microseconds>(delay).count() / 10;
  std::uniform_int_distribution<std::chrono::microseconds::rep> more(0, tenth);
  return received + delay + std::chrono::microseconds(more(jitter_));
}

bool DelayedReplies::Later(const Waiting& a, const Waiting& b) {
  if (a.due != b.due) return a.due > b.due;
  return a.order > b.order;
}

bool DelayedReplies::Hold(Clock::time_point due, Send send) {
  if (held_.fetch_add(1, std::memory_order_relaxed) >= most_) {
    held_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  try {
    heap_.push_back({due, next_order_++, std::move(send)});
  } catch (...) {
    held_.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
  std::push_heap(heap_.begin(), heap_.end(), Later);
  // The timer is armed for the earliest reply; only a new earliest one moves it.
  if (heap_.front().order == next_order_ - 1) Arm();
  return true;
}

void DelayedReplies::Arm() {
  // Moving the expiry cancels the wait for the earlier one, whose handler then does nothing;
  // one that had already completed still runs and sends only what is due.
  timer_.expires_at(heap_.front().due);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // moved, or being destroyed
    SendDue();
  });
}

void DelayedReplies::SendDue() {
  const Clock::time_point now = Clock::now();
  while (!heap_.empty() && heap_.front().due <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    Waiting due = std::move(heap_.back());
    heap_.pop_back();
    held_.fetch_sub(1, std::memory_order_relaxed);
    due.send();  // may hold again, for later than now
  }
  if (!heap_.empty()) Arm();
}

}  // namespace quorvane::radius::internal
