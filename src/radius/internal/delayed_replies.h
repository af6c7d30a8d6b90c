// Replies that must not go out before a time: an Access-Reject waits out Radius.RejectDelay
// (draft-ietf-radext-deprecating-radius: a reject answered at once tells an attacker at once
// that a guess failed, and how long the check took). A shard keeps one DelayedReplies: one
// timer, armed for the earliest reply, and a heap of the replies by their due time. A request
// whose reply waits here has ended (its task, its slot among the requests in flight); what
// waits is its encoded reply and whatever the transport needs to send it.
//
// Waiting replies are bounded over every shard by one count: beyond it Hold() refuses, and the
// caller sends at once, so that rejects of requests that cost nothing to make (no secret, no
// directory) cannot pile up without end.
//
// Threads: used by its shard's thread only, except for the shared count. Replies still waiting
// when it is destroyed are dropped: their functions are destroyed unrun. It must be destroyed
// before the context of its executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace quorvane::radius::internal {

// The most replies that wait at once in a process.
inline constexpr std::size_t kMaxDelayedReplies = 65536;

class DelayedReplies {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one reply. It must not throw: nothing is left to tell a failure to but the log.
  using Send = std::move_only_function<void() noexcept>;

  // `held`: the replies waiting over every DelayedReplies that shares it, at most `most`.
  DelayedReplies(const asio::any_io_executor& executor, std::atomic<std::size_t>& held,
                 std::size_t most);
  ~DelayedReplies();
  DelayedReplies(const DelayedReplies&) = delete;
  DelayedReplies& operator=(const DelayedReplies&) = delete;

  // `received` plus `delay`, plus up to a tenth of `delay` more at random, so that the moment
  // a reply goes out tells nothing of when its request was decided.
  Clock::time_point DueAfter(Clock::time_point received, std::chrono::milliseconds delay);

  // Runs `send` on the executor once `due` has come, in the order of due times. False when the
  // bound is reached: `send` is dropped unrun, and the caller sends its reply now.
  bool Hold(Clock::time_point due, Send send);

  std::size_t Size() const { return heap_.size(); }

 private:
  struct Waiting {
    Clock::time_point due;
    std::uint64_t order;  // among equal due times, the first held goes first
    Send send;
  };
  static bool Later(const Waiting& a, const Waiting& b);
  void Arm();
  void SendDue();

  asio::steady_timer timer_;
  std::atomic<std::size_t>& held_;
  const std::size_t most_;
  std::vector<Waiting> heap_;  // a min-heap by Later()
  std::uint64_t next_order_ = 0;
  std::mt19937_64 jitter_;
};

}  // namespace quorvane::radius::internal
