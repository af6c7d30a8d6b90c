// The replies waiting out a delay, on their own: sent in the order of their due times and no
// sooner, bounded by one count shared between shards, dropped unsent with their shard.
#include "radius/internal/delayed_replies.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quorvane::radius::internal {
namespace {

using Clock = DelayedReplies::Clock;
using std::chrono::milliseconds;

// What the sends did, and which functions were destroyed without being run.
struct Log {
  std::vector<std::string> sent;
  std::vector<Clock::time_point> sent_at;
  std::vector<std::string> dropped;
};

// A send that notes when it ran, or that it was destroyed unrun.
class Noting {
 public:
  Noting(Log& log, std::string name) : log_(&log), name_(std::move(name)) {}
  Noting(Noting&& other) noexcept
      : log_(std::exchange(other.log_, nullptr)), name_(std::move(other.name_)) {}
  ~Noting() {
    if (log_ != nullptr) log_->dropped.push_back(name_);
  }
  void operator()() noexcept {
    log_->sent.push_back(name_);
    log_->sent_at.push_back(Clock::now());
    log_ = nullptr;
  }

 private:
  Log* log_;
  std::string name_;
};

TEST(DelayedRepliesTest, SendsInTheOrderOfDueTimesAndNoSooner) {
  asio::io_context io;
  std::atomic<std::size_t> held{0};
  DelayedReplies delayed(io.get_executor(), held, 16);
  Log log;
  const Clock::time_point start = Clock::now();
  struct Case {
    const char* name;
    milliseconds after;
  };
  // Held out of order; a later one moves the timer earlier, and equal times keep their order.
  const Case cases[] = {{"c", milliseconds(300)},
                        {"a", milliseconds(100)},
                        {"b1", milliseconds(200)},
                        {"b2", milliseconds(200)},
                        {"now", milliseconds(0)}};
  for (const Case& c : cases) ASSERT_TRUE(delayed.Hold(start + c.after, Noting(log, c.name)));
  EXPECT_EQ(held.load(), std::size(cases));
  io.run();  // until the last is sent: the timer is the only work
  EXPECT_EQ(log.sent, (std::vector<std::string>{"now", "a", "b1", "b2", "c"}));
  EXPECT_TRUE(log.dropped.empty());
  const milliseconds due[] = {milliseconds(0), milliseconds(100), milliseconds(200),
                              milliseconds(200), milliseconds(300)};
  for (std::size_t i = 0; i < log.sent_at.size(); ++i) {
    SCOPED_TRACE(log.sent[i]);
    EXPECT_GE(log.sent_at[i] - start, due[i]);  // a lower bound only
  }
  EXPECT_EQ(held.load(), 0u);
  EXPECT_EQ(delayed.Size(), 0u);
}

// The sender of a reply that found the send buffer full holds it again, from inside its send.
TEST(DelayedRepliesTest, ASendMayHoldAgain) {
  asio::io_context io;
  std::atomic<std::size_t> held{0};
  DelayedReplies delayed(io.get_executor(), held, 1);
  Log log;
  struct Again {
    DelayedReplies* delayed;
    Log* log;
    int left;
    void operator()() noexcept {
      log->sent.push_back(std::to_string(left));
      if (left > 0) {
        EXPECT_TRUE(delayed->Hold(Clock::now() + milliseconds(1), Again{delayed, log, left - 1}));
      }
    }
  };
  // The bound is 1: the count of one being sent is given back before its send runs.
  ASSERT_TRUE(delayed.Hold(Clock::now(), Again{&delayed, &log, 2}));
  io.run();
  EXPECT_EQ(log.sent, (std::vector<std::string>{"2", "1", "0"}));
  EXPECT_EQ(held.load(), 0u);
}

TEST(DelayedRepliesTest, TheBoundCountsEveryShardAndRefusesBeyondIt) {
  asio::io_context io;
  std::atomic<std::size_t> held{0};
  DelayedReplies first(io.get_executor(), held, 2);
  DelayedReplies second(io.get_executor(), held, 2);
  Log log;
  const Clock::time_point due = Clock::now() + milliseconds(50);
  EXPECT_TRUE(first.Hold(due, Noting(log, "first")));
  EXPECT_TRUE(second.Hold(due, Noting(log, "second")));
  EXPECT_FALSE(first.Hold(due, Noting(log, "refused")));  // the caller sends it now
  EXPECT_FALSE(second.Hold(due, Noting(log, "refused too")));
  EXPECT_EQ(log.dropped, (std::vector<std::string>{"refused", "refused too"}));
  EXPECT_EQ(held.load(), 2u);
  io.run();
  EXPECT_EQ(std::set<std::string>(log.sent.begin(), log.sent.end()),
            (std::set<std::string>{"first", "second"}));
  // Sent, they make room again.
  EXPECT_EQ(held.load(), 0u);
  EXPECT_TRUE(first.Hold(Clock::now(), Noting(log, "later")));
  io.restart();
  io.run();
  EXPECT_EQ(log.sent.back(), "later");
}

TEST(DelayedRepliesTest, WhatWaitsIsDroppedUnsentWithIt) {
  asio::io_context io;
  std::atomic<std::size_t> held{0};
  Log log;
  {
    DelayedReplies delayed(io.get_executor(), held, 16);
    ASSERT_TRUE(delayed.Hold(Clock::now() + std::chrono::hours(1), Noting(log, "late")));
    ASSERT_TRUE(delayed.Hold(Clock::now() + std::chrono::hours(2), Noting(log, "later")));
    io.poll();  // the timer armed, nothing due
  }
  EXPECT_EQ(held.load(), 0u);
  io.run();  // the cancelled wait's handler finds nothing to do
  EXPECT_TRUE(log.sent.empty());
  EXPECT_EQ(std::set<std::string>(log.dropped.begin(), log.dropped.end()),
            (std::set<std::string>{"late", "later"}));
}

TEST(DelayedRepliesTest, DueAfterTheDelayWithUpToATenthMoreAtRandom) {
  asio::io_context io;
  std::atomic<std::size_t> held{0};
  DelayedReplies delayed(io.get_executor(), held, 16);
  const Clock::time_point received = Clock::now();
  for (const milliseconds delay : {milliseconds(1000), milliseconds(60000)}) {
    SCOPED_TRACE(delay.count());
    std::set<Clock::duration> seen;
    for (int i = 0; i < 100; ++i) {
      const Clock::duration after = delayed.DueAfter(received, delay) - received;
      EXPECT_GE(after, delay);
      EXPECT_LE(after, delay + delay / 10);
      seen.insert(after);
    }
    EXPECT_GT(seen.size(), 50u) << "no jitter";  // 100 draws from 10^5 values or more
  }
}

}  // namespace
}  // namespace quorvane::radius::internal
