// The table of requests in progress on its own: what a copy with the same client, port and
// Identifier is, by its Request Authenticator and its proof of the secret.
#include "radius/internal/in_progress.h"

#include <memory>
#include <vector>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace quorvane::radius::internal {
namespace {

// A task whose cancellations are counted, as the server's spawned task would see them.
struct Counted {
  explicit Counted(std::uint8_t auth, std::uint16_t port = 40000, std::uint8_t id = 7) {
    task.key = KeyOf({asio::ip::make_address("192.0.2.1"), port}, id);
    task.authenticator.fill(std::byte{auth});
    task.cancel.slot().assign([this](asio::cancellation_type type) {
      if (type == asio::cancellation_type::terminal) ++cancelled;
    });
  }
  Task task;
  int cancelled = 0;
};

TEST(InProgressTableTest, ACopyIsARetransmissionOnlyWithTheSameAuthenticator) {
  InProgressTable table;
  Counted first(1);
  Counted copy(1);
  Counted reused(2);
  Counted other_port(1, 40001);
  Counted other_id(1, 40000, 8);
  EXPECT_TRUE(table.Enter(first.task, false));
  EXPECT_FALSE(table.Enter(copy.task, false));
  EXPECT_FALSE(table.Enter(copy.task, true));  // proof does not make a copy new
  EXPECT_TRUE(table.Enter(reused.task, false));
  EXPECT_TRUE(table.Enter(other_port.task, true));
  EXPECT_TRUE(table.Enter(other_id.task, true));
  // Unproven, the new request went on beside the old; a proven one of another key touched
  // neither.
  EXPECT_EQ(first.cancelled + reused.cancelled, 0);
  EXPECT_FALSE(first.task.abandoned || reused.task.abandoned);
  EXPECT_EQ(table.Size(), 4u);

  table.Leave(first.task);
  EXPECT_TRUE(table.Enter(copy.task, false));  // after its reply, decided again
}

TEST(InProgressTableTest, AProvenNewRequestAbandonsTheOthersOnce) {
  InProgressTable table;
  Counted old(1);
  Counted older(2);
  Counted proven(3);
  Counted later(4);
  ASSERT_TRUE(table.Enter(old.task, false));
  ASSERT_TRUE(table.Enter(older.task, true));
  ASSERT_TRUE(table.Enter(proven.task, true));
  EXPECT_TRUE(old.task.abandoned && older.task.abandoned);
  EXPECT_FALSE(proven.task.abandoned);
  EXPECT_EQ(old.cancelled, 1);
  EXPECT_EQ(older.cancelled, 1);

  // Until its task ends an abandoned request's copies are still retransmissions.
  Counted old_copy(1);
  EXPECT_FALSE(table.Enter(old_copy.task, true));
  ASSERT_TRUE(table.Enter(later.task, true));
  EXPECT_EQ(old.cancelled, 1) << "abandoned twice";
  EXPECT_TRUE(proven.task.abandoned);

  for (Counted* c : {&old, &older, &proven, &later}) table.Leave(c->task);
  EXPECT_EQ(table.Size(), 0u);
}

// A request whose reply waits after its task ended hands its place to the waiting reply.
TEST(InProgressTableTest, AReplacementKeepsTheRequestInProgress) {
  InProgressTable table;
  Counted task(1);
  Counted waiting(1);
  ASSERT_TRUE(table.Enter(task.task, false));
  table.Replace(task.task, waiting.task);
  table.Leave(task.task);  // the task's end leaves nothing now
  EXPECT_EQ(table.Size(), 1u);
  Counted copy(1);
  EXPECT_FALSE(table.Enter(copy.task, false));  // still a retransmission
  Counted proven(2);
  ASSERT_TRUE(table.Enter(proven.task, true));
  EXPECT_TRUE(waiting.task.abandoned);
  EXPECT_EQ(waiting.cancelled, 1);
  EXPECT_EQ(task.cancelled, 0);
  table.Leave(waiting.task);
  table.Leave(proven.task);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace quorvane::radius::internal
