// Challenge mode's memory: States used once, bound to their user and source, gone after their
// life, bounded; and the replies kept for retransmitted answers.
#include "app/challenges.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::app {
namespace {

using Clock = std::chrono::steady_clock;

// A clock the test moves.
struct TestClock {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  ChallengeClock Reader() {
    return [this] { return now; };
  }
};

const asio::ip::address kNas = asio::ip::make_address("192.0.2.10");
const asio::ip::address kOtherNas = asio::ip::make_address("192.0.2.11");

TEST(ChallengesTest, AStateIsTakenBackOnceByItsUserAndSource) {
  TestClock clock;
  Challenges challenges(1000, clock.Reader());
  using R = Challenges::Redeemed;
  struct Case {
    const char* what;
    std::string user;
    asio::ip::address source;
    R first;
  };
  const Case cases[] = {
      {"its user and source", "ann", kNas, R::kOk},
      {"another user", "bob", kNas, R::kMismatch},
      {"the user in other letters", "ANN", kNas, R::kMismatch},
      {"another source", "ann", kOtherNas, R::kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> state = challenges.Issue("ann", kNas);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->size(), Challenges::kStateSize);
    EXPECT_EQ(challenges.Redeem(*state, c.user, c.source), c.first);
    // Tried once, whatever came of it.
    EXPECT_EQ(challenges.Redeem(*state, "ann", kNas), R::kUnknown);
  }
  EXPECT_EQ(challenges.Redeem("not a state", "ann", kNas), R::kUnknown);
  EXPECT_EQ(challenges.Redeem(std::string(Challenges::kStateSize, '\0'), "ann", kNas),
            R::kUnknown);
  EXPECT_EQ(challenges.Pending(), 0u);
}

TEST(ChallengesTest, AStateLivesTwoMinutes) {
  TestClock clock;
  Challenges challenges(1000, clock.Reader());
  const std::string kept = *challenges.Issue("ann", kNas);
  const std::string late = *challenges.Issue("ann", kNas);
  clock.now += Challenges::kChallengeLife - std::chrono::seconds(1);
  EXPECT_EQ(challenges.Redeem(kept, "ann", kNas), Challenges::Redeemed::kOk);
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(challenges.Redeem(late, "ann", kNas), Challenges::Redeemed::kUnknown);
  EXPECT_EQ(challenges.Pending(), 0u);
}

TEST(ChallengesTest, StatesNeverRepeatAndThePendingAreBounded) {
  TestClock clock;
  Challenges challenges(1000, clock.Reader());
  std::set<std::string> states;
  for (int i = 0; i < 1000; ++i) {
    std::optional<std::string> state = challenges.Issue("ann", kNas);
    ASSERT_TRUE(state.has_value()) << i;
    EXPECT_TRUE(states.insert(*state).second);
  }
  EXPECT_FALSE(challenges.Issue("ann", kNas).has_value()) << "the 1001st";
  EXPECT_EQ(challenges.Pending(), 1000u);
  // One taken back makes room for one; the expired make room for all.
  ASSERT_EQ(challenges.Redeem(*states.begin(), "ann", kNas), Challenges::Redeemed::kOk);
  EXPECT_TRUE(challenges.Issue("ann", kNas).has_value());
  EXPECT_FALSE(challenges.Issue("ann", kNas).has_value());
  clock.now += Challenges::kChallengeLife;
  EXPECT_TRUE(challenges.Issue("ann", kNas).has_value());
  EXPECT_EQ(challenges.Pending(), 1u);
}

TEST(ChallengesTest, ThreadsIssueAndRedeemAtOnce) {
  Challenges challenges(100000);
  std::vector<std::thread> threads;
  std::atomic<int> redeemed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto state = challenges.Issue("ann", kNas);
        if (state && challenges.Redeem(*state, "ann", kNas) == Challenges::Redeemed::kOk) {
          ++redeemed;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(redeemed.load(), 8000);
}

TEST(AnswerRepliesTest, AReplyIsKeptThirtySecondsForItsRequestOnly) {
  TestClock clock;
  AnswerReplies replies(1000, clock.Reader());
  const std::string key = AnswerReplies::Key(kNas, 40000, 7, "0123456789abcdef");
  replies.Put(key, {true, ""});
  ASSERT_TRUE(replies.Get(key).has_value());
  EXPECT_TRUE(replies.Get(key)->accepted);
  for (const std::string& other : {AnswerReplies::Key(kNas, 40001, 7, "0123456789abcdef"),
                                   AnswerReplies::Key(kNas, 40000, 8, "0123456789abcdef"),
                                   AnswerReplies::Key(kNas, 40000, 7, "0123456789abcdeF"),
                                   AnswerReplies::Key(kOtherNas, 40000, 7, "0123456789abcdef")}) {
    EXPECT_FALSE(replies.Get(other).has_value());
  }
  clock.now += AnswerReplies::kLife;
  EXPECT_FALSE(replies.Get(key).has_value());
}

}  // namespace
}  // namespace quorvane::app
