// A deadline for an operation made of steps that each wait (a name's addresses, a connect, a
// TLS handshake, a request's exchange), kept by one timer and no coroutine of its own: when it
// passes, the step waiting then is ended (its waits complete with operation_aborted) and
// Expired() tells why. A `||` race against a timer does the same at the cost of two coroutines
// and their cancellation state. The timer is set only by the first Guard(): an operation whose
// steps all finish without waiting (a local connect that succeeds at once) costs no timer.
// The timer's handler may run on another thread of the context than the steps, so it shares a
// control block with them under a lock. Exact on a context run
// by one thread, as each shard's is; on a context run by several threads, an expiry that falls
// between Guard() and the start of the step's wait is noticed only when that wait ends. A
// Deadline belongs to one coroutine and lives in its frame.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace quorvane::ldap::internal {

class Deadline {
  struct State;

 public:
  // While a Step lives, the expiry of its deadline runs its `cancel`. Declare it after what
  // `cancel` touches, so that it ends first.
  class [[nodiscard]] Step {
   public:
    ~Step();
    Step(Step&&) = default;
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    // False when the deadline had passed already: nothing was kept, do not wait.
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Deadline;
    explicit Step(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The deadline is `limit` from now, whenever the timer is set.
  Deadline(const asio::any_io_executor& executor, std::chrono::milliseconds limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // `cancel` must not throw; it may run on the timer's thread, under the deadline's lock.
  Step Guard(std::function<void()> cancel);
  bool Expired() const;

 private:
  asio::any_io_executor executor_;
  std::chrono::steady_clock::time_point expiry_;
  std::shared_ptr<State> state_;  // null until the first Guard()
};

}  // namespace quorvane::ldap::internal
