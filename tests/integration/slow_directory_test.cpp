// The receive loop never waits on a request: with a directory that holds some binds, the
// binary goes on answering others, drops a retransmission of a request still in progress,
// and decides the same datagram again once its reply went out. Requests beyond the bounds on
// requests in flight and on directory checks are dropped unanswered, never rejected.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ldap/ber.h"
#include "support/nas.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/request_log.h"
#include "support/slapd.h"
#include "support/udp_queue.h"

namespace quorvane::testing {
namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// An LDAP server on 127.0.0.1 that answers every simple bind with success, except that a
// bind whose name holds "slow" is held until Release() or Open(). It serves any number of
// connections on a thread of its own, counts the binds it has not yet answered, and knows
// nothing of LDAP but the BindRequest.
class HoldingLdapServer {
 public:
  HoldingLdapServer()
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        release_(io_, asio::steady_timer::time_point::max()) {
    asio::co_spawn(io_, Accept(), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "the fake LDAP server's accept loop threw";
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingLdapServer() {
    io_.stop();
    thread_.join();
  }
  HoldingLdapServer(const HoldingLdapServer&) = delete;
  HoldingLdapServer& operator=(const HoldingLdapServer&) = delete;

  std::string Url() const {
    return fmt::format("ldap://127.0.0.1:{}", acceptor_.local_endpoint().port());
  }

  // Waits (at most 30 s) until `count` slow binds have arrived since the start.
  bool WaitForSlowBinds(int count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return slow_binds_ >= count; });
  }
  int SlowBinds() {
    std::lock_guard lock(mutex_);
    return slow_binds_;
  }

  // Answers every slow bind held now; later ones are held again.
  void Release() {
    asio::post(io_, [this] { release_.cancel(); });
  }
  // Answers every slow bind held now and later ones at once.
  void Open() {
    asio::post(io_, [this] {
      holding_ = false;
      release_.cancel();
    });
  }

  // The most binds that were awaiting their answer at one time. Each holds a connection: the
  // server under test sends one bind per connection.
  int MostUnanswered() {
    std::lock_guard lock(mutex_);
    return most_unanswered_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(socket)), [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "a fake LDAP connection threw";
      });
    }
  }

  // Reads BindRequests until the client closes; the server under test sends one per
  // connection and closes without an UnbindRequest.
  asio::awaitable<void> Serve(tcp::socket socket) {
    std::string buffered;
    char chunk[4096];
    for (;;) {
      ldap::BerReader reader(buffered);
      auto message = reader.Next();
      if (!message) {
        if (buffered.size() > 65536) co_return;
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
        if (ec) co_return;
        buffered.append(chunk, n);
        continue;
      }
      const std::size_t size = buffered.size() - reader.Remaining();
      auto contents = reader.Enter(*message);
      if (!contents) co_return;
      auto id = contents->ReadInteger();
      auto bind = contents->ReadConstructed(ldap::ApplicationTag(0, true));
      if (!id || *id > 127 || !bind) co_return;
      auto version = bind->ReadInteger();
      auto name = bind->ReadOctetString();
      if (!version || !name) co_return;
      const bool slow = name->find("slow") != std::string_view::npos;
      buffered.erase(0, size);
      {
        std::lock_guard lock(mutex_);
        most_unanswered_ = std::max(most_unanswered_, ++unanswered_);
        if (slow) ++slow_binds_;
      }
      if (slow) {
        arrived_.notify_all();
        if (holding_) co_await release_.async_wait(kAwait);
      }
      {
        // Before the answer is written: the server may end this check and start the next
        // one as soon as the answer is out.
        std::lock_guard lock(mutex_);
        --unanswered_;
      }
      // BindResponse, success: RFC 4511 section 4.2.2, as OpenLDAP sends it.
      const std::string response = Unhex(fmt::format("300c 0201{:02x} 6107 0a0100 0400 0400", *id));
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response), kAwait);
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer release_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  int slow_binds_ = 0;
  int unanswered_ = 0;
  int most_unanswered_ = 0;
  bool holding_ = true;  // on the thread
  std::thread thread_;
};

constexpr std::string_view kSecret = "e2e-fake-radius-secret";

using Requests = std::vector<std::vector<std::string>>;

std::vector<std::string> Accepted(std::string_view user, const std::string& client) {
  return {"Handling new request",
          fmt::format("Checking LDAP auth for uid={},ou=people,dc=quorvane,dc=test", user),
          fmt::format("LDAP auth status for user {}: true", user),
          fmt::format("Final auth status for user {}: true", user),
          "Writing Access-Accept to " + client};
}

TEST(SlowDirectoryTest, PendingRequestHoldsNeitherTheLoopNorItsRetransmission) {
  HoldingLdapServer directory;
  ServerConfig config;
  config.secret = kSecret;
  config.addr = directory.Url();
  config.user_dn = kUserDnTemplate;
  QuorvaneServer server(config, {"slow-password", "fast-password"});
  RadiusClient slow_client(server.Port());
  RadiusClient fast_client(server.Port());
  const std::string slow_text = fmt::format("127.0.0.1:{}", slow_client.LocalPort());
  const std::string fast_text = fmt::format("127.0.0.1:{}", fast_client.LocalPort());
  const std::string slow = EncodeRequest(
      {.identifier = 1, .user_name = "slow", .user_password = "slow-password"}, kSecret);
  const std::string fast = EncodeRequest(
      {.identifier = 2, .user_name = "fast", .user_password = "fast-password"}, kSecret);

  slow_client.Send(slow);
  ASSERT_TRUE(directory.WaitForSlowBinds(1));
  slow_client.Send(slow);  // a retransmission: same port, identifier and octets
  fast_client.Send(fast);
  const auto fast_reply = fast_client.Receive();
  ASSERT_TRUE(fast_reply.has_value()) << "a pending request held up another one";
  EXPECT_EQ(CheckReply(*fast_reply, fast, kSecret), "");
  EXPECT_EQ(fast_reply->at(0), 2);
  // The two requests ran side by side: each one's lines in order, the two interleaved anyhow.
  const Requests pending{
      {"Handling new request", "Checking LDAP auth for uid=slow,ou=people,dc=quorvane,dc=test"},
      Accepted("fast", fast_text)};
  EXPECT_EQ(NewRequests(server, pending), pending);
  EXPECT_EQ(slow_client.Receive(std::chrono::milliseconds(0)), std::nullopt)
      << "the held request was answered";
  // The retransmission is taken while the first copy is held; a copy still waiting in the
  // socket when the reply goes out would be a new request.
  ASSERT_TRUE(WaitUntilReceived(server.Port()));

  directory.Release();
  const auto slow_reply = slow_client.Receive();
  ASSERT_TRUE(slow_reply.has_value());
  EXPECT_EQ(CheckReply(*slow_reply, slow, kSecret), "");
  EXPECT_EQ(slow_reply->at(0), 2);
  // One reply for both copies: the next datagram is the answer to a later request.
  const std::string later = EncodeRequest(
      {.identifier = 3, .user_name = "fast", .user_password = "fast-password"}, kSecret);
  slow_client.Send(later);
  const auto later_reply = slow_client.Receive();
  ASSERT_TRUE(later_reply.has_value());
  EXPECT_EQ(CheckReply(*later_reply, later, kSecret), "");
  // The later request's reply came after the held one's, and nothing with it: the copy that
  // arrived while the first was pending was dropped, not answered in turn.
  EXPECT_EQ(slow_client.Receive(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(directory.SlowBinds(), 1) << "the retransmission was decided";
  const Requests released{
      {"LDAP auth status for user slow: true", "Final auth status for user slow: true",
       "Writing Access-Accept to " + slow_text},
      Accepted("fast", slow_text)};
  EXPECT_EQ(NewRequests(server, released), released);

  // After its reply the same datagram is a new request: decided (a bind again) and answered.
  slow_client.Send(slow);
  ASSERT_TRUE(directory.WaitForSlowBinds(2));
  directory.Release();
  const auto again = slow_client.Receive();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *slow_reply);
  EXPECT_EQ(Messages(server.NewRequestLines()), Accepted("slow", slow_text));
}

// "Dropped N requests: B requests in flight, the most that L file descriptors allow"
struct DropLine {
  std::size_t dropped;
  std::size_t in_flight;
  std::size_t descriptors;
};

std::vector<DropLine> DropLines(const std::string& err) {
  std::vector<DropLine> lines;
  for (std::size_t at = 0; (at = err.find("Dropped ", at)) != std::string::npos; ++at) {
    DropLine line{};
    if (std::sscanf(err.c_str() + at,
                    "Dropped %zu requests: %zu requests in flight, the most that %zu file "
                    "descriptors allow\n",
                    &line.dropped, &line.in_flight, &line.descriptors) == 3) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(SlowDirectoryTest, DescriptorLimitDropsRequestsBeyondItAndAnswersNoneWrongly) {
  // Room for the server's own descriptors (a few per CPU) and some requests, and fewer
  // descriptors than requests: each request in flight holds a connection to the directory.
  const unsigned long limit = 256 + 8 * std::thread::hardware_concurrency();
  const std::size_t requests = limit;
  HoldingLdapServer directory;
  ServerConfig config;
  config.secret = kSecret;
  config.addr = directory.Url();
  config.user_dn = kUserDnTemplate;
  config.open_files = limit;
  config.max_concurrent = "100000";  // above the descriptors: this bound alone is reached
  QuorvaneServer server(config, {"slow-password", "fast-password"});

  std::vector<std::unique_ptr<RadiusClient>> clients;
  std::vector<std::string> sent;
  for (std::size_t n = 0; n < requests; ++n) {
    if (n % 256 == 0) clients.push_back(std::make_unique<RadiusClient>(server.Port()));
    sent.push_back(EncodeRequest({.identifier = static_cast<std::uint8_t>(n % 256),
                                  .user_name = "slow",
                                  .user_password = "slow-password"},
                                 kSecret));
    clients.back()->Send(sent.back());
  }
  ASSERT_TRUE(server.WaitForOutput(" file descriptors allow\n")) << server.Err();
  const std::vector<DropLine> first = DropLines(server.Err());
  ASSERT_FALSE(first.empty()) << server.Err();
  const std::size_t bound = first[0].in_flight;
  EXPECT_EQ(first[0].descriptors, limit);
  EXPECT_GT(bound, 0u);
  EXPECT_LT(bound, limit);
  // Every request within the bound reached the directory, and none beyond it.
  ASSERT_TRUE(directory.WaitForSlowBinds(static_cast<int>(bound)))
      << directory.SlowBinds() << " binds of " << bound << " requests in flight";

  directory.Release();
  // Each held request is answered, however slowly.
  std::size_t accepted = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (accepted < bound && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t c = 0; c < clients.size(); ++c) {
      while (auto reply = clients[c]->Receive(std::chrono::milliseconds(10))) {
        const std::size_t n = c * 256 + static_cast<unsigned char>(reply->at(1));
        ASSERT_LT(n, sent.size());
        EXPECT_EQ(CheckReply(*reply, sent[n], kSecret), "");
        EXPECT_EQ(reply->at(0), 2) << "a request was answered with Access-Reject";
        ++accepted;
      }
    }
  }
  EXPECT_EQ(accepted, bound);
  for (auto& client : clients) {
    EXPECT_EQ(client->Receive(std::chrono::milliseconds(0)), std::nullopt)
        << "a request beyond the bound was answered";
  }
  EXPECT_EQ(directory.SlowBinds(), static_cast<int>(bound));
  for (const std::string& line : Messages(server.NewRequestLines(accepted))) {
    EXPECT_EQ(line.find("Error while performing auth"), std::string::npos) << line;
  }
  std::size_t dropped = 0;
  for (const DropLine& line : DropLines(server.Err())) dropped += line.dropped;
  EXPECT_LE(dropped, requests - bound);  // the last second's count may still be on its way

  // The drops end with the load: every client is answered again.
  for (auto& client : clients) {
    const std::string later = EncodeRequest(
        {.identifier = 7, .user_name = "fast", .user_password = "fast-password"}, kSecret);
    client->Send(later);
    const auto reply = client->Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, later, kSecret), "");
    EXPECT_EQ(reply->at(0), 2);
  }
}

// The requests that lines "Dropped N requests: C directory checks in progress and W waiting,
// the most that Ldap.MaxConcurrent allows" count.
std::size_t DirectoryDrops(const std::string& err) {
  std::size_t total = 0;
  for (std::size_t at = 0; (at = err.find("Dropped ", at)) != std::string::npos; ++at) {
    std::size_t dropped = 0, in_progress = 0, waiting = 0;
    int end = 0;
    if (std::sscanf(err.c_str() + at,
                    "Dropped %zu requests: %zu directory checks in progress and %zu waiting, %n",
                    &dropped, &in_progress, &waiting, &end) == 3 &&
        err.compare(at + end, 39, "the most that Ldap.MaxConcurrent allows") == 0) {
      total += dropped;
      EXPECT_EQ(in_progress, 2u);
    }
  }
  return total;
}

TEST(SlowDirectoryTest, ChecksBeyondMaxConcurrentAreDroppedAndTheirRetransmissionsAccepted) {
  constexpr std::size_t kBound = 2, kRequests = 6;
  HoldingLdapServer directory;
  ServerConfig config;
  config.secret = kSecret;
  config.addr = directory.Url();
  config.user_dn = kUserDnTemplate;
  config.max_concurrent = "2";
  QuorvaneServer server(config, {"slow-password"});
  RadiusClient client(server.Port());
  std::vector<NasRequest> requests;
  for (std::size_t n = 0; n < kRequests; ++n) {
    requests.push_back({&client, EncodeRequest({.identifier = static_cast<std::uint8_t>(n),
                                                .user_name = fmt::format("slow-{}", n),
                                                .user_password = "slow-password"},
                                               kSecret)});
  }
  Nas nas(std::move(requests), {.retransmit_after = std::chrono::seconds(1), .tries = 5});
  nas.SendAll();
  // Two checks hold the directory; two requests wait for them and give up, two find the
  // queue full.
  ASSERT_TRUE(directory.WaitForSlowBinds(kBound));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (DirectoryDrops(server.Err()) < kRequests - kBound &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(DirectoryDrops(server.Err()), kRequests - kBound) << server.Err();
  EXPECT_EQ(directory.SlowBinds(), static_cast<int>(kBound));
  EXPECT_EQ(client.Receive(std::chrono::milliseconds(0)), std::nullopt)
      << "a request was answered while the directory held every check";

  // Once the directory answers, every request is accepted: the held ones, and the dropped
  // ones when the access server sends them again.
  directory.Open();
  EXPECT_TRUE(nas.AwaitReplies());
  EXPECT_EQ(nas.Problems(kSecret, 2), "");
  EXPECT_EQ(directory.MostUnanswered(), static_cast<int>(kBound));
  for (const std::string& line : Messages(server.NewRequestLines(kRequests))) {
    EXPECT_EQ(line.find("Error while performing auth"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quorvane::testing
