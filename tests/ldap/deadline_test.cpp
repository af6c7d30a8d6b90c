// The deadline of a multi-step operation: its timer exists only once a step waits, and a
// step begun when the instant has passed is still started and then ended.
#include "ldap/internal/deadline.h"

#include <chrono>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quorvane::ldap::internal {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, NoStepNoTimer) {
  asio::io_context io;
  Deadline deadline(io.get_executor(), 1h);
  io.poll();
  EXPECT_TRUE(io.stopped());  // nothing was left for the context to wait for
  EXPECT_FALSE(deadline.Expired());
}

TEST(DeadlineTest, AStepBegunAfterTheInstantIsStartedThenEnded) {
  asio::io_context io;
  Deadline deadline(io.get_executor(), 0ms);  // passed by the time the step begins
  bool ended = false;
  {
    auto step = deadline.Guard([&ended] { ended = true; });
    EXPECT_TRUE(step);
    io.run();  // the expiry runs while the step waits
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(deadline.Expired());
  EXPECT_FALSE(deadline.Guard([] {}));  // a later step is not begun at all
}

TEST(DeadlineTest, AnOperationThatEndsFirstLeavesNothingExpired) {
  asio::io_context io;
  bool ended = false;
  {
    Deadline deadline(io.get_executor(), 1h);
    auto step = deadline.Guard([&ended] { ended = true; });
    EXPECT_TRUE(step);
  }
  io.run();  // the cancelled timer's handler, and nothing else
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace quorvane::ldap::internal
