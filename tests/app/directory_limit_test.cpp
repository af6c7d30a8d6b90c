// The bound on directory checks: a slot given back goes to the waiter on its own thread, a
// wait gives up at its limit or when the queue is full, and no slot is lost to a waiter that
// was cancelled or whose context went away.
#include "app/directory_limit.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_sync.h"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
using Outcome = std::optional<std::expected<DirectoryLimit::Slot, DirectoryLimit::Refusal>>;

constexpr auto kLong = std::chrono::hours(1);

// Waits for a slot and keeps what came in `outcome`.
asio::awaitable<void> WaitInto(DirectoryLimit& limit, Outcome& outcome) {
  outcome.emplace(co_await limit.Wait());
}

// Starts WaitInto on `io` and runs `io` until the waiter is queued (it is not run by a thread).
void StartWaiter(asio::io_context& io, DirectoryLimit& limit, Outcome& outcome,
                 asio::cancellation_signal* cancel = nullptr) {
  if (cancel != nullptr) {
    asio::co_spawn(io, WaitInto(limit, outcome),
                   asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(io, WaitInto(limit, outcome), asio::detached);
  }
  io.restart();
  io.poll();
}

bool Refused(const Outcome& outcome, DirectoryLimit::Refusal refusal) {
  return outcome.has_value() && !outcome->has_value() && outcome->error() == refusal;
}

TEST(DirectoryLimitTest, TakesAtMostItsSlotsAndGivesThemBack) {
  DirectoryLimit limit(2, kLong);
  DirectoryLimit::Slot a = limit.TryTake();
  DirectoryLimit::Slot b = limit.TryTake();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(limit.TryTake());
  EXPECT_EQ(limit.InUse(), 2u);
  b.Reset();
  EXPECT_TRUE(limit.TryTake());  // taken and given back at once
  EXPECT_EQ(limit.InUse(), 1u);
}

// Waiting runs the io_context of "a shard" on its own thread; the slot is given back from this
// one.
asio::awaitable<void> WaitOnShard(DirectoryLimit& limit, std::promise<std::thread::id>& resumed) {
  auto slot = co_await limit.Wait();
  EXPECT_TRUE(slot.has_value() && *slot);
  resumed.set_value(std::this_thread::get_id());
}

TEST(DirectoryLimitTest, ASlotGivenBackResumesTheWaiterOnItsOwnThread) {
  DirectoryLimit limit(1, kLong);
  DirectoryLimit::Slot held = limit.TryTake();
  asio::io_context shard;
  auto work = asio::make_work_guard(shard);
  std::promise<std::thread::id> resumed;
  std::promise<void> queued;
  asio::co_spawn(shard, WaitOnShard(limit, resumed), asio::detached);
  // Run after the waiter's start, which goes on to its wait in the queue without a pause.
  asio::post(shard, [&] { queued.set_value(); });
  std::thread thread([&] { shard.run(); });
  queued.get_future().wait();
  EXPECT_EQ(limit.Waiting(), 1u);
  EXPECT_FALSE(limit.TryTake()) << "taken past a waiter";

  held.Reset();
  EXPECT_EQ(resumed.get_future().get(), thread.get_id());
  work.reset();
  thread.join();
  EXPECT_EQ(limit.InUse(), 0u);
  EXPECT_EQ(limit.Waiting(), 0u);
}

TEST(DirectoryLimitTest, AWaiterGivesUpAtItsLimit) {
  DirectoryLimit limit(1, 1ms);
  DirectoryLimit::Slot held = limit.TryTake();
  auto waited = testing::RunSync(limit.Wait());
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), DirectoryLimit::Refusal::kTimedOut);
  EXPECT_EQ(limit.Waiting(), 0u);
  held.Reset();
  EXPECT_EQ(limit.InUse(), 0u);
}

TEST(DirectoryLimitTest, TheQueueHoldsAsManyWaitersAsThereAreSlots) {
  DirectoryLimit limit(2, kLong);
  DirectoryLimit::Slot a = limit.TryTake(), b = limit.TryTake();
  asio::io_context io;
  Outcome first, second, third;
  StartWaiter(io, limit, first);
  StartWaiter(io, limit, second);
  StartWaiter(io, limit, third);
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(Refused(third, DirectoryLimit::Refusal::kQueueFull));
  EXPECT_EQ(limit.Waiting(), 2u);

  a.Reset();
  b.Reset();
  io.restart();
  io.run();
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(limit.InUse(), 2u);
}

TEST(DirectoryLimitTest, ACancelledWaiterLeavesTheQueueAndKeepsNoSlot) {
  for (const bool handed_first : {false, true}) {
    SCOPED_TRACE(handed_first ? "cancelled once handed a slot" : "cancelled while queued");
    DirectoryLimit limit(1, kLong);
    DirectoryLimit::Slot held = limit.TryTake();
    asio::io_context io;
    asio::cancellation_signal cancel;
    Outcome outcome;
    StartWaiter(io, limit, outcome, &cancel);
    if (handed_first) held.Reset();  // its wake-up is queued, not yet run
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    ASSERT_TRUE(outcome.has_value());
    if (handed_first) {
      EXPECT_TRUE(outcome->has_value()) << "a slot handed over is the waiter's";
    } else {
      EXPECT_TRUE(Refused(outcome, DirectoryLimit::Refusal::kCancelled));
    }
    outcome.reset();
    held.Reset();
    EXPECT_EQ(limit.Waiting(), 0u);
    EXPECT_EQ(limit.InUse(), 0u);
    EXPECT_TRUE(limit.TryTake());
  }
}

TEST(DirectoryLimitTest, AContextDestroyedWithItsWaiterGivesTheSlotOn) {
  DirectoryLimit limit(2, kLong);
  DirectoryLimit::Slot held = limit.TryTake(), kept = limit.TryTake();
  auto doomed = std::make_unique<asio::io_context>();
  asio::io_context later;
  Outcome lost, next;
  StartWaiter(*doomed, limit, lost);
  StartWaiter(later, limit, next);
  EXPECT_EQ(limit.Waiting(), 2u);

  held.Reset();  // handed to the first waiter, whose context never runs again
  doomed.reset();
  EXPECT_FALSE(lost.has_value());
  later.restart();
  later.run();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->has_value()) << "the slot went with the destroyed waiter";
  next.reset();
  EXPECT_EQ(limit.InUse(), 1u);

  // A waiter still queued when its context goes leaves the queue.
  held = limit.TryTake();
  doomed = std::make_unique<asio::io_context>();
  StartWaiter(*doomed, limit, lost);
  EXPECT_EQ(limit.Waiting(), 1u);
  doomed.reset();
  EXPECT_EQ(limit.Waiting(), 0u);
  held.Reset();
  kept.Reset();
  EXPECT_EQ(limit.InUse(), 0u);
}

struct Tally {
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> held{0};
  std::atomic<int> full{0};
  std::atomic<int> timed_out{0};
};

// Holds a slot over one turn of its context, as a check holds one over its waits.
asio::awaitable<void> Check(DirectoryLimit& limit, Tally& tally) {
  DirectoryLimit::Slot slot = limit.TryTake();
  if (!slot) {
    auto waited = co_await limit.Wait();
    if (!waited) {
      ++(waited.error() == DirectoryLimit::Refusal::kQueueFull ? tally.full : tally.timed_out);
      co_return;
    }
    slot = std::move(*waited);
  }
  const int now = ++tally.holding;
  for (int seen = tally.most.load(); now > seen && !tally.most.compare_exchange_weak(seen, now);) {
  }
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  --tally.holding;
  ++tally.held;
}

TEST(DirectoryLimitTest, ThreadsTogetherNeverHoldMoreThanItsSlotsNorLoseAWakeUp) {
  constexpr int kThreads = 4, kChecks = 500;
  // A wake-up lost between a slot given back and a waiter queued would show as a wait that
  // runs to its limit.
  DirectoryLimit limit(2, std::chrono::seconds(60));
  Tally tally;
  std::vector<std::unique_ptr<asio::io_context>> shards;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    shards.push_back(std::make_unique<asio::io_context>(1));
    for (int n = 0; n < kChecks; ++n) {
      asio::co_spawn(*shards.back(), Check(limit, tally), asio::detached);
    }
  }
  for (auto& shard : shards) threads.emplace_back([&io = *shard] { io.run(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(tally.most.load(), 2);
  EXPECT_EQ(tally.timed_out.load(), 0);
  EXPECT_EQ(tally.held.load() + tally.full.load(), kThreads * kChecks);
  EXPECT_GT(tally.held.load(), 0);
  EXPECT_EQ(limit.InUse(), 0u);
  EXPECT_EQ(limit.Waiting(), 0u);
}

}  // namespace
}  // namespace quorvane::app
