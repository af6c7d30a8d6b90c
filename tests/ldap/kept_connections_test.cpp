// The per-thread store of idle connections: what it hands out, what it refuses to keep, and
// that it closes what ended or stayed idle, against a private slapd and a scripted server.
#include "ldap/kept_connections.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/fake_ldap.h"
#include "support/hex.h"
#include "support/process.h"
#include "support/run_sync.h"
#include "support/slapd.h"

namespace quorvane::ldap {
namespace {

using namespace asio::experimental::awaitable_operators;
using quorvane::testing::FakeLdapServer;
using quorvane::testing::FakeStep;
using quorvane::testing::RunSync;

using Kept = std::unique_ptr<Connection>;

// A successful BindResponse to message 1.
std::string BindAnswered() { return quorvane::testing::Unhex("300c02010161070a010004000400"); }

// Opens `url` and binds as kAnn. A failed open is recorded and yields null; a failed bind is
// recorded too, but the connection is still returned. Failures go through ADD_FAILURE because the
// ASSERT_ macros leave with a plain return, which a coroutine may not contain.
asio::awaitable<Kept> OpenAndBind(std::string url) {
  auto connection = co_await Connection::Open(url);
  if (!connection) {
    ADD_FAILURE() << connection.error().Text();
    co_return nullptr;
  }
  auto bound = co_await (*connection)
                   ->SimpleBind(std::string(quorvane::testing::kAnn.dn),
                                std::string(quorvane::testing::kAnn.password));
  if (!bound) ADD_FAILURE() << bound.error().Text();
  co_return std::move(*connection);
}

// Gives a refused bind back as false without failing the test, leaving the verdict to the caller.
// `connection` is held by reference across the suspension, so it must outlive the await.
asio::awaitable<bool> Binds(Connection& connection) {
  auto bound = co_await connection.SimpleBind(std::string(quorvane::testing::kAnn.dn),
                                              std::string(quorvane::testing::kAnn.password));
  co_return bound.has_value();
}

// Waits (up to 10 s of io) until `done` holds.
template <class Done>
asio::awaitable<bool> Eventually(Done done) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Each wait suspends the coroutine, so the io_context can run the closes and timers that `done`
  // is watching for. Once `done` holds it is called again for the return value, so a predicate
  // with side effects must stay true when repeated.
  for (int i = 0; i < 1000 && !done(); ++i) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return done();
}

class KeptConnectionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new quorvane::testing::Slapd(); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  // OpenSSL takes its default CA file and directory from these two variables. Naming slapd's own
  // CA and an empty directory keeps the machine's installed CAs from deciding whether an ldaps
  // connection verifies.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", slapd_->CaFile().c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty_dir_.Path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  // Static because SetUpTestSuite fills it before any fixture object exists; the tests share the
  // one server.
  static quorvane::testing::Slapd* slapd_;
  quorvane::testing::TempDir empty_dir_;
};
quorvane::testing::Slapd* KeptConnectionsTest::slapd_ = nullptr;

TEST_F(KeptConnectionsTest, StoreBelongsToItsThreadAndContext) {
  asio::io_context io, other;
  EXPECT_EQ(KeptConnections::OnThisThread(io.get_executor()), nullptr);
  {
    KeptConnections::Scope scope(io.get_executor(), {});
    EXPECT_NE(KeptConnections::OnThisThread(io.get_executor()), nullptr);
    EXPECT_EQ(KeptConnections::OnThisThread(other.get_executor()), nullptr);
    // The same executor finds no store from another thread. Joining at once keeps `io` and the
    // scope alive until the check has run.
    std::thread([&] {
      EXPECT_EQ(KeptConnections::OnThisThread(io.get_executor()), nullptr);
    }).join();
  }
  EXPECT_EQ(KeptConnections::OnThisThread(io.get_executor()), nullptr);
}

TEST_F(KeptConnectionsTest, HandsOutTheLastKeptForItsUrlUpToTheCap) {
  asio::io_context io;
  KeptConnections::Scope scope(io.get_executor(), {.per_server = 2});
  KeptConnections& kept = *KeptConnections::OnThisThread(io.get_executor());
  // The three URLs share one store, so each round has to take out everything it kept; the size
  // check after the loop confirms that.
  for (const std::string& url : {slapd_->LdapUrl(), slapd_->LdapsUrl(), slapd_->LdapiUrl()}) {
    SCOPED_TRACE(url);
    RunSync(io, [&]() -> asio::awaitable<void> {
      Kept first = co_await OpenAndBind(url);
      Kept second = co_await OpenAndBind(url);
      Kept third = co_await OpenAndBind(url);
      // Noted before the moves below empty the unique_ptrs, and used only to tell which connection
      // comes back.
      Connection* first_seen = first.get();
      Connection* second_seen = second.get();
      Connection* third_seen = third.get();
      // Null means the store took the connection over. With per_server = 2 the first two go in,
      // while the third stays with the caller, who has to close it.
      EXPECT_EQ(kept.Keep(url, std::move(first)), nullptr);
      EXPECT_EQ(kept.Keep(url, std::move(second)), nullptr);
      Kept refused = kept.Keep(url, std::move(third));  // beyond the cap: given back
      EXPECT_EQ(refused.get(), third_seen);
      co_await refused->Close();
      EXPECT_EQ(kept.Take("ldap://127.0.0.1:1"), nullptr);

      Kept taken = kept.Take(url);
      EXPECT_EQ(taken.get(), second_seen);
      // A kept connection takes a new bind at once: no handshake over ldaps.
      EXPECT_TRUE(co_await Binds(*taken));
      EXPECT_FALSE(taken->ResumedTls());
      // `second` is already out, so `first` is next: last in, first out. The temporary unique_ptr
      // destroys it at the end of the statement, which leaves nothing for the next Take.
      EXPECT_EQ(kept.Take(url).get(), first_seen);
      EXPECT_EQ(kept.Take(url), nullptr);
      co_await taken->Close();
    }());
  }
  EXPECT_EQ(kept.Size(), 0u);
}

TEST_F(KeptConnectionsTest, OneThatEndedWhileIdleIsNotHandedOut) {
  asio::io_context io;
  KeptConnections::Scope scope(io.get_executor(), {});
  KeptConnections& kept = *KeptConnections::OnThisThread(io.get_executor());
  FakeLdapServer server(io.get_executor());
  const std::string url = server.Url();
  // The server answers one bind and then closes the connection.
  std::vector<FakeStep> script = {{FakeStep::Kind::kReceive, ""},
                                  {FakeStep::Kind::kSend, BindAnswered()}};
  RunSync(io, [&]() -> asio::awaitable<void> {
    // The && runs both sides at once and ends when both have, since the server must answer while
    // the client is waiting for its bind.
    Kept connection = co_await (server.Serve(std::move(script)) && OpenAndBind(url));
    EXPECT_NE(connection, nullptr);
    if (connection == nullptr) co_return;
    EXPECT_EQ(kept.Keep(url, std::move(connection)), nullptr);
    // Its end reaches this side a moment after the close.
    EXPECT_TRUE(co_await Eventually([&] {
      // Until the close is noticed, Take may still hand the connection out; putting it back lets
      // the next round try the same one. After a null the store is empty, so Eventually's repeated
      // call gives null again.
      Kept again = kept.Take(url);
      if (again == nullptr) return true;
      again = kept.Keep(url, std::move(again));
      return false;
    }));
    EXPECT_EQ(kept.Size(), 0u);
  }());
}

TEST_F(KeptConnectionsTest, OneIdleTooLongIsClosed) {
  asio::io_context io;
  KeptConnections::Scope scope(io.get_executor(), {.idle = std::chrono::milliseconds(100)});
  KeptConnections& kept = *KeptConnections::OnThisThread(io.get_executor());
  FakeLdapServer server(io.get_executor());
  const std::string url = server.Url();
  // The server answers one bind, then reads until the client closes.
  std::vector<FakeStep> script = {{FakeStep::Kind::kReceive, ""},
                                  {FakeStep::Kind::kSend, BindAnswered()},
                                  {FakeStep::Kind::kDrain, ""}};
  RunSync(io, [&]() -> asio::awaitable<void> {
    // An asio awaitable does not start until it is awaited, so the server begins only at the &&
    // below, side by side with the client.
    auto served = server.Serve(std::move(script));
    auto client = [&]() -> asio::awaitable<void> {
      Kept connection = co_await OpenAndBind(url);
      EXPECT_EQ(kept.Keep(url, std::move(connection)), nullptr);
      // Polls Size rather than Take, because Take would itself empty the store and hide whether
      // the 100 ms idle limit did.
      EXPECT_TRUE(co_await Eventually([&] { return kept.Size() == 0; }));
    };
    co_await (std::move(served) && client());
    EXPECT_TRUE(server.SawEof());
    EXPECT_EQ(server.Drained(), "");  // closed without an UnbindRequest
  }());
}

}  // namespace
}  // namespace quorvane::ldap
