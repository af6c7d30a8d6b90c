#include "base/drop_log.h"

#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/log.h"

namespace quorvane {

struct DropLog::State {
  std::function<std::string()> reason;
  std::mutex mutex;
  std::size_t dropped = 0;
  std::chrono::steady_clock::time_point last{};
  bool armed = false;

  // Under `mutex`. A line that cannot be made (no memory) keeps its count for the next.
  void Flush(std::chrono::steady_clock::time_point now) noexcept {
    try {
      ProcessLog().Printf("Dropped {} requests: {}", dropped, reason());
    } catch (...) {
      return;
    }
    dropped = 0;
    last = now;
  }
};

DropLog::DropLog(std::function<std::string()> reason) : state_(std::make_shared<State>()) {
  state_->reason = std::move(reason);
}

void DropLog::Count(const asio::any_io_executor& timer_executor) noexcept {
  std::lock_guard lock(state_->mutex);
  ++state_->dropped;
  const auto now = std::chrono::steady_clock::now();
  if (now - state_->last >= std::chrono::seconds(1)) {
    state_->Flush(now);
    return;
  }
  if (state_->armed) return;
  // The rest of this second's drops are told when it has passed; without memory for the
  // timer, by the next drop after it.
  try {
    auto timer = std::make_shared<asio::steady_timer>(timer_executor,
                                                      state_->last + std::chrono::seconds(1));
    timer->async_wait([timer, state = state_](const asio::error_code& ec) {
      std::lock_guard lock(state->mutex);
      state->armed = false;
      if (!ec && state->dropped > 0) state->Flush(std::chrono::steady_clock::now());
    });
    state_->armed = true;
  } catch (...) {
  }
}

}  // namespace quorvane
