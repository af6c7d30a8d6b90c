// The bound on directory checks in progress at once in the process, over every serving thread
// (Ldap.MaxConcurrent). A request holds a Slot from before its first directory step to the end
// of its bind, so that the directory's connections, and the descriptors and listen queue they
// cost, stay bounded however many requests are in flight.
//
// Taking a free slot is one atomic operation. When none is free, a request may wait in a
// short queue shared by every thread, under a mutex: the path of overload only. The queue
// holds at most as many waiters as there are slots, each for at most `wait_limit`; a slot given
// back goes to the longest waiting, which resumes on the executor it waited on.
//
// Threads: every member is safe from any thread. Lifetimes: the limit must outlive its Slots
// and the contexts its waits run on. A wait whose context is destroyed before it resumes gives
// back the slot it may have been handed, and a wait cancelled (any cancellation type) leaves
// the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvane::app {

class DirectoryLimit {
 public:
  // One slot held; given back when it goes, or at Reset(). Empty when default-made.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Reset();
        limit_ = std::exchange(other.limit_, nullptr);
      }
      return *this;
    }
    ~Slot() { Reset(); }
    explicit operator bool() const { return limit_ != nullptr; }
    void Reset() {
      if (limit_ != nullptr) std::exchange(limit_, nullptr)->GiveBack();
    }

   private:
    friend class DirectoryLimit;
    explicit Slot(DirectoryLimit* limit) : limit_(limit) {}
    DirectoryLimit* limit_ = nullptr;
  };

  enum class Refusal {
    kQueueFull,  // as many waiting as there are slots
    kTimedOut,   // no slot within the wait limit
    kCancelled,  // the wait was cancelled
  };

  DirectoryLimit(std::size_t most, std::chrono::steady_clock::duration wait_limit);
  DirectoryLimit(const DirectoryLimit&) = delete;
  DirectoryLimit& operator=(const DirectoryLimit&) = delete;

  // A free slot, or an empty one when none is free or others are waiting for one.
  Slot TryTake();
  // A slot once one is free; refused at once when the queue is full.
  asio::awaitable<std::expected<Slot, Refusal>> Wait();

  std::size_t Most() const { return most_; }
  std::size_t InUse() const { return in_use_.load(std::memory_order_relaxed); }
  std::size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

  struct Waiter;

 private:
  bool Grab();
  void GiveBack();
  // Under `mutex_`: hands free slots to the longest waiting; the caller posts their wake-ups
  // once it has let go of the mutex.
  void HandOut(std::vector<std::shared_ptr<Waiter>>& woken);
  void Leave(const std::shared_ptr<Waiter>& waiter);  // the guard of a wait

  const std::size_t most_;
  const std::chrono::steady_clock::duration wait_limit_;
  std::atomic<std::size_t> in_use_{0};
  // In the queue or about to enter it. A slot given back reads it after its decrement, and a
  // waiter tries for a slot after raising it, so that no slot is given back unseen by a
  // waiter that has just entered.
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace quorvane::app
