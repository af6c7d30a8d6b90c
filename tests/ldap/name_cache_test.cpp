// The rules of the directory's name cache, with a scripted resolver, lookups that run when the
// test says so, and a clock the test moves.
#include "ldap/internal/name_cache.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ldap/internal/deadline.h"
#include "support/run_sync.h"

namespace quorvane::ldap::internal {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::RunSync;
using Resolved = std::expected<std::shared_ptr<const Endpoints>, Error>;

asio::ip::tcp::endpoint At(const char* address, std::uint16_t port) {
  return {asio::ip::make_address(address), port};
}

// Addresses as "a:p,b:p", or the error's text.
std::string Show(const Resolved& r) {
  if (!r) return r.error().Text();
  std::string out;
  for (const auto& e : **r) {
    if (!out.empty()) out += ',';
    out += e.address().to_string() + ":" + std::to_string(e.port());
  }
  return out;
}

class NameCacheTest : public ::testing::Test {
 protected:
  NameCacheTest()
      : cache_(
            [this](const std::string& host, const std::string& port) { return Answer(host, port); },
            [this](std::function<void()> job) {
              // As std::thread's constructor throws when the process can make no more threads.
              if (refused_starts_ > 0) {
                --refused_starts_;
                throw std::system_error(EAGAIN, std::generic_category());
              }
              jobs_.push_back(std::move(job));
            },
            {.refresh_period = 30s, .retry_period = 1s, .now = [this] { return now_; }}) {}

  LookupAnswer Answer(const std::string& host, const std::string& port) {
    asked_.push_back(host + " " + port);
    return next_;
  }

  // Runs the lookups started so far, as their threads would.
  void RunLookups() {
    auto jobs = std::move(jobs_);
    jobs_.clear();
    for (auto& job : jobs) job();
  }

  // Resolves with every lookup it starts run at once. A wait that nothing would ever end
  // fails after a generous bound, and a Resolve that throws fails, instead of the test hanging.
  Resolved ResolveNow(const std::string& host, const std::string& port = "389") {
    asio::io_context io;
    std::optional<Resolved> result;
    auto bounded = [](NameCache& cache, asio::io_context& io, std::string host,
                      std::string port) -> asio::awaitable<Resolved> {
      Deadline bound(io.get_executor(), 30s);
      co_return co_await cache.Resolve(host, port, &bound);
    };
    asio::co_spawn(io, bounded(cache_, io, host, port), [&](std::exception_ptr e, Resolved r) {
      result.emplace(e ? Resolved(std::unexpected(Error("Resolve threw"))) : std::move(r));
    });
    io.poll();
    RunLookups();
    io.restart();
    io.run();
    return std::move(*result);
  }

  NameCache::Clock::time_point now_{std::chrono::hours(1)};
  LookupAnswer next_{{At("192.0.2.1", 389)}, ""};
  std::vector<std::string> asked_;
  std::vector<std::function<void()>> jobs_;
  int refused_starts_ = 0;  // lookups the runner refuses to start, from the next one on
  NameCache cache_;
};

TEST_F(NameCacheTest, LiteralAddressesAreNeverLookedUp) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"127.0.0.1", "389", "127.0.0.1:389"},
      {"::1", "636", "::1:636"},
      {"127.0.0.1", "65536", "dial tcp: address 65536: invalid port"},
      {"127.0.0.1", "ldap", "dial tcp: address ldap: invalid port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host + std::string(":") + c.port);
    EXPECT_EQ(Show(RunSync(cache_.Resolve(c.host, c.port))), c.want);
  }
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(NameCacheTest, AnAnswerServesForTheRefreshPeriodWithoutALookup) {
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.1:389");
  now_ += 29s;
  next_ = {{At("192.0.2.2", 389)}, ""};
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.1:389");
  EXPECT_EQ(asked_, std::vector<std::string>{"dir.example 389"});
}

TEST_F(NameCacheTest, NamesAreKeptPerHostAndPort) {
  ResolveNow("dir.example", "389");
  ResolveNow("dir.example", "636");
  ResolveNow("other.example", "389");
  ResolveNow("dir.example", "636");
  EXPECT_EQ(asked_,
            (std::vector<std::string>{"dir.example 389", "dir.example 636", "other.example 389"}));
}

TEST_F(NameCacheTest, WaitersForAFirstAnswerShareOneLookup) {
  asio::io_context io;
  std::vector<Resolved> results;
  const std::string host = "dir.example", port = "389";  // outlive the spawned waits
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, cache_.Resolve(host, port),
                   [&](std::exception_ptr, Resolved r) { results.push_back(std::move(r)); });
  }
  io.poll();
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(jobs_.size(), 1u);
  RunLookups();
  io.restart();
  io.run();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(Show(r), "192.0.2.1:389");
  EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(NameCacheTest, AStaleAnswerIsServedWhileOneLookupReplacesIt) {
  ResolveNow("dir.example");
  now_ += 30s;
  next_ = {{At("192.0.2.2", 389), At("2001:db8::2", 389)}, ""};
  // Two requests find the answer stale: both get it at once, one lookup starts.
  EXPECT_EQ(Show(RunSync(cache_.Resolve("dir.example", "389"))), "192.0.2.1:389");
  EXPECT_EQ(Show(RunSync(cache_.Resolve("dir.example", "389"))), "192.0.2.1:389");
  ASSERT_EQ(jobs_.size(), 1u);
  RunLookups();
  EXPECT_EQ(Show(RunSync(cache_.Resolve("dir.example", "389"))), "192.0.2.2:389,2001:db8::2:389");
  EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(NameCacheTest, AFailedFirstLookupFailsItsWaitersAndTheNextRequestLooksAgain) {
  next_ = {{}, "Host not found (authoritative)"};
  EXPECT_EQ(Show(ResolveNow("nowhere.example")),
            "dial tcp: lookup nowhere.example: Host not found (authoritative)");
  next_ = {{At("192.0.2.3", 389)}, ""};
  EXPECT_EQ(Show(ResolveNow("nowhere.example")), "192.0.2.3:389");
  EXPECT_EQ(asked_.size(), 2u);
}

// A lookup that cannot start fails as a lookup does: its waiter gets the reason at once,
// nothing is left pending, and the next request looks the name up.
TEST_F(NameCacheTest, AFirstLookupThatCannotStartFailsAtOnceAndTheNextRequestLooksAgain) {
  refused_starts_ = 1;
  EXPECT_EQ(
      Show(ResolveNow("dir.example")),
      "dial tcp: lookup dir.example: cannot start a lookup: Resource temporarily unavailable");
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.1:389");
  EXPECT_EQ(asked_, std::vector<std::string>{"dir.example 389"});
}

// The background lookups (a stale answer's refresh, the one after a failed connect) start the
// same way: one that cannot start keeps the answer and is tried again after the retry period.
TEST_F(NameCacheTest, ABackgroundLookupThatCannotStartIsTriedAgainAfterTheRetryPeriod) {
  ResolveNow("dir.example");
  now_ += 30s;
  refused_starts_ = 1;
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.1:389");  // the refresh cannot start
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.1:389");  // within the retry period
  now_ += 1s;
  next_ = {{At("192.0.2.8", 389)}, ""};
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.1:389");  // the refresh, in the background
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.8:389");

  now_ += 1s;
  refused_starts_ = 1;
  EXPECT_NO_THROW(cache_.ConnectFailed("dir.example", "389"));
  EXPECT_TRUE(jobs_.empty());
  cache_.ConnectFailed("dir.example", "389");  // within the retry period
  EXPECT_TRUE(jobs_.empty());
  now_ += 1s;
  next_ = {{At("192.0.2.9", 389)}, ""};
  cache_.ConnectFailed("dir.example", "389");
  ASSERT_EQ(jobs_.size(), 1u);
  RunLookups();
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.9:389");
  EXPECT_EQ(asked_.size(), 3u);
}

TEST_F(NameCacheTest, AFailedRefreshKeepsTheAnswerAndRetriesAfterTheRetryPeriod) {
  ResolveNow("dir.example");
  now_ += 30s;
  next_ = {{}, "Temporary failure in name resolution"};
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.1:389");
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.1:389");  // within the retry period
  EXPECT_EQ(asked_.size(), 2u);
  now_ += 1s;
  next_ = {{At("192.0.2.4", 389)}, ""};
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.1:389");  // the retry, in the background
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.4:389");
  EXPECT_EQ(asked_.size(), 3u);
}

TEST_F(NameCacheTest, AFailedConnectLooksTheNameUpAgainAtMostOncePerRetryPeriod) {
  ResolveNow("dir.example");
  next_ = {{At("192.0.2.5", 389)}, ""};
  cache_.ConnectFailed("dir.example", "389");  // the first lookup was less than 1 s ago
  ASSERT_EQ(jobs_.size(), 0u);
  now_ += 1s;
  cache_.ConnectFailed("dir.example", "389");
  cache_.ConnectFailed("dir.example", "389");  // while that lookup runs
  ASSERT_EQ(jobs_.size(), 1u);
  RunLookups();
  cache_.ConnectFailed("dir.example", "389");  // the lookup just now
  EXPECT_TRUE(jobs_.empty());
  EXPECT_EQ(Show(ResolveNow("dir.example")), "192.0.2.5:389");
  cache_.ConnectFailed("127.0.0.1", "389");  // an address: nothing to look up
  cache_.ConnectFailed("unknown.example", "389");
  EXPECT_TRUE(jobs_.empty());
  EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(NameCacheTest, TheAddressThatAnsweredMovesToTheFrontUntilTheNextAnswer) {
  next_ = {{At("::1", 389), At("127.0.0.1", 389), At("192.0.2.6", 389)}, ""};
  ResolveNow("localhost");
  cache_.ConnectedTo("localhost", "389", At("192.0.2.6", 389));
  EXPECT_EQ(Show(ResolveNow("localhost")), "192.0.2.6:389,::1:389,127.0.0.1:389");
  cache_.ConnectedTo("localhost", "389", At("192.0.2.7", 389));  // not in the answer
  cache_.ConnectedTo("other.example", "389", At("::1", 389));
  EXPECT_EQ(Show(ResolveNow("localhost")), "192.0.2.6:389,::1:389,127.0.0.1:389");
  now_ += 30s;  // a refreshed answer comes in the resolver's order
  ResolveNow("localhost");
  EXPECT_EQ(Show(ResolveNow("localhost")), "::1:389,127.0.0.1:389,192.0.2.6:389");
  EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(NameCacheTest, ACancelledWaitReturnsAtOnceAndTheLookupStillFillsTheCache) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  std::optional<std::size_t> winner;
  auto race = [](NameCache& cache, asio::io_context& io) -> asio::awaitable<std::size_t> {
    asio::steady_timer soon(io, 1ms);
    auto first =
        co_await (cache.Resolve("dir.example", "389") || soon.async_wait(asio::use_awaitable));
    co_return first.index();
  };
  asio::co_spawn(io, race(cache_, io), [&](std::exception_ptr, std::size_t i) { winner = i; });
  io.run();  // ends once the timer has won: nothing of the wait is left on the context
  EXPECT_EQ(winner, 1u);
  ASSERT_EQ(jobs_.size(), 1u);
  RunLookups();
  EXPECT_EQ(Show(RunSync(cache_.Resolve("dir.example", "389"))), "192.0.2.1:389");
  EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(NameCacheTest, AWaitEndsWhenItsDeadlinePassesAndTheLookupStillFillsTheCache) {
  asio::io_context io;
  std::optional<Resolved> result;
  auto wait = [](NameCache& cache, asio::io_context& io) -> asio::awaitable<Resolved> {
    Deadline deadline(io.get_executor(), 1ms);
    co_return co_await cache.Resolve("dir.example", "389", &deadline);
  };
  asio::co_spawn(io, wait(cache_, io), [&](std::exception_ptr, Resolved r) { result = r; });
  io.run();  // ends once the deadline has ended the wait
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(Show(*result), "dial tcp: lookup dir.example: Channel cancelled");
  ASSERT_EQ(jobs_.size(), 1u);
  RunLookups();
  EXPECT_EQ(Show(RunSync(cache_.Resolve("dir.example", "389"))), "192.0.2.1:389");
  EXPECT_EQ(asked_.size(), 1u);
}

// A waiter's wake-up belongs to its context: a lookup that ends after that context is gone
// (start-up's check runs on a context of its own) must not touch it. Under ASan, a wake-up
// kept and released by the lookup is a use after free of the context's channel service.
TEST_F(NameCacheTest, ALookupThatOutlivesTheWaitersContextLeavesItAlone) {
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "wait ended by its deadline" : "wait cancelled by ||");
    const std::string host = by_deadline ? "late.example" : "gone.example";
    {
      asio::io_context io;
      bool ended = false;
      auto wait = [](NameCache& cache, asio::io_context& io, std::string host,
                     bool by_deadline) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        if (by_deadline) {
          Deadline deadline(io.get_executor(), 1ms);
          co_await cache.Resolve(host, "389", &deadline);
        } else {
          asio::steady_timer soon(io, 1ms);
          co_await (cache.Resolve(host, "389") || soon.async_wait(asio::use_awaitable));
        }
      };
      asio::co_spawn(io, wait(cache_, io, host, by_deadline),
                     [&](std::exception_ptr) { ended = true; });
      io.run();
      ASSERT_TRUE(ended);
    }  // the waiter's context is destroyed with the lookup still running
    ASSERT_EQ(jobs_.size(), 1u);
    RunLookups();
    EXPECT_EQ(Show(RunSync(cache_.Resolve(host, "389"))), "192.0.2.1:389");
  }
}

// The answer wakes the waiter while the lookup's thread still runs; the waiter's context may
// end as soon as the waiter has its answer, before that thread returns (start-up's check).
TEST_F(NameCacheTest, AWaiterWhoseContextEndsRightAfterItsAnswerIsSafe) {
  for (int round = 0; round < 200; ++round) {
    const std::string host = "race" + std::to_string(round) + ".example";
    const std::string port = "389";  // Resolve keeps references to both
    std::thread lookup;
    {
      asio::io_context io;
      std::optional<Resolved> result;
      asio::co_spawn(io, cache_.Resolve(host, port),
                     [&](std::exception_ptr, Resolved r) { result = std::move(r); });
      io.poll();  // the wait is queued, the lookup handed to the runner
      ASSERT_EQ(jobs_.size(), 1u);
      auto job = std::move(jobs_.front());
      jobs_.clear();
      lookup = std::thread(std::move(job));
      io.run();  // ends when the answer has arrived; the context goes at once
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(Show(*result), "192.0.2.1:389");
    }
    lookup.join();
  }
}

TEST(SystemLookupTest, FindsLocalhostAndReportsAnUnknownName) {
  LookupAnswer local = SystemLookup("localhost", "389");
  EXPECT_EQ(local.error, "");
  ASSERT_FALSE(local.endpoints.empty());
  for (const auto& e : local.endpoints) {
    EXPECT_TRUE(e.address().is_loopback()) << e.address().to_string();
    EXPECT_EQ(e.port(), 389);
  }
  // RFC 6761 section 6.4: "invalid." never resolves.
  LookupAnswer none = SystemLookup("nowhere.invalid", "389");
  EXPECT_NE(none.error, "");
  EXPECT_TRUE(none.endpoints.empty());
}

}  // namespace
}  // namespace quorvane::ldap::internal
