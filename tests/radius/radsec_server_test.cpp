// The RadSec listener inside the server, in this process: connections spread over the shards
// and each stays on its own, the peer's name reaches the request, a copy of a request in
// progress is dropped, sessions resume only without a CRL, and a server stopped with
// connections open and requests held in flight ends cleanly (the sanitizer builds watch that).
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "radius/server.h"
#include "support/process.h"
#include "support/radius_client.h"
#include "support/radsec_client.h"
#include "support/test_ca.h"

namespace quorvane::radius {
namespace {

using testing::CheckReply;
using testing::EncodeRequest;
using testing::RadSecClient;

struct Entry {
  std::string user;
  std::string client_text;
  std::string peer_certificate;
  std::string secret;
  std::thread::id thread;
};

class Entries {
 public:
  void Add(const Request& request) {
    std::lock_guard lock(mutex_);
    entries_.push_back({request.AttributeText(AttributeType::kUserName), request.client_text,
                        request.peer_certificate, request.secret, std::this_thread::get_id()});
  }
  std::vector<Entry> All() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void End() { ended_.fetch_add(1); }
  int Ended() const { return ended_.load(); }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::atomic<int> ended_{0};  // handlers returned, or whose waits threw
};

// Counts a handler's end, however it ends.
struct EndCount {
  explicit EndCount(Entries* entries) : entries(entries) {}
  ~EndCount() { entries->End(); }
  Entries* entries;
};

// Waits, with a bound, for `done`.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Answers at once, but for "held", which waits until the server stops.
asio::awaitable<void> Handle(Entries* entries, ReplyWriter& writer, const Request& request) {
  const EndCount end(entries);
  entries->Add(request);
  if (request.AttributeText(AttributeType::kUserName) == "held") {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_await writer.Write(Code::kAccessAccept);
}

class RadSecServerTest : public ::testing::Test {
 protected:
  // With `crl`, a ClientCRL that revokes nothing.
  void Start(bool crl = false) {
    const testing::TestCertificate server = server_ca_.Issue({"radsec.test"});
    auto tls = RadSecTls::Load({.certificate = dir_.Write("server.pem", server.cert_pem),
                                .key = dir_.Write("server.key", server.key_pem),
                                .client_ca = dir_.Write("ca.pem", client_ca_.Pem()),
                                .client_crl = crl ? dir_.Write("ca.crl", client_ca_.Crl({})) : ""});
    ASSERT_TRUE(tls.has_value()) << tls.error().Text();
    ServerOptions options;
    options.radsec.emplace();
    options.radsec->listen = "127.0.0.1:0";
    options.radsec->tls = std::move(*tls);
    Entries* entries = &entries_;
    auto listening = Server::Listen(
        "127.0.0.1:0",
        [entries](ReplyWriter& writer, const Request& request) {
          return Handle(entries, writer, request);
        },
        std::move(options));
    ASSERT_TRUE(listening.has_value()) << listening.error().Text();
    server_ = std::move(*listening);
    thread_ = std::thread([this] { ended_ = server_->Run(2).Text(); });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    server_->Stop();
    thread_.join();
    EXPECT_EQ(ended_, "RADIUS server stopped");
  }
  std::unique_ptr<RadSecClient> Connect() {
    return std::make_unique<RadSecClient>(server_->RadSecEndpoint()->port(), server_ca_.Pem(),
                                          &peer_);
  }

  testing::TempDir dir_;
  testing::TestCa server_ca_{"Server CA"};
  testing::TestCa client_ca_{"Peers CA"};
  testing::TestCertificate peer_ = client_ca_.IssueClient("", {"nas.radsec.test"});
  Entries entries_;  // outlives the server, whose task frames point to it
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string ended_;
};

TEST_F(RadSecServerTest, ConnectionsSpreadOverShardsAndEachStaysOnItsOwn) {
  Start();
  std::vector<std::unique_ptr<RadSecClient>> clients;
  std::map<std::string, int> connection_of;  // client_text -> connection
  for (int c = 0; c < 4; ++c) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()->Handshake());
    connection_of[fmt::format("127.0.0.1:{}", clients.back()->LocalPort())] = c;
  }
  for (auto& client : clients) {
    std::string burst;
    std::vector<std::string> requests;
    for (std::uint8_t id = 0; id < 8; ++id) {
      requests.push_back(EncodeRequest({.identifier = id, .user_name = "ok"}, kRadSecSecret));
      burst += requests.back();
    }
    ASSERT_TRUE(client->Send(burst));
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto reply = client->Receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(
          CheckReply(*reply, requests[static_cast<unsigned char>((*reply)[1])], kRadSecSecret), "");
    }
  }
  std::map<int, std::set<std::thread::id>> threads;  // per connection
  for (const Entry& e : entries_.All()) {
    ASSERT_TRUE(connection_of.contains(e.client_text)) << e.client_text;
    EXPECT_EQ(e.peer_certificate, "nas.radsec.test");  // no subject: the first DNS name
    EXPECT_EQ(e.secret, "radsec");
    threads[connection_of[e.client_text]].insert(e.thread);
  }
  ASSERT_EQ(threads.size(), 4u);
  std::set<std::thread::id> all;
  for (const auto& [connection, seen] : threads) {
    EXPECT_EQ(seen.size(), 1u) << "connection " << connection;
    all.insert(seen.begin(), seen.end());
  }
  EXPECT_EQ(all.size(), 2u);  // round robin over both shards
}

TEST_F(RadSecServerTest, StopsWithConnectionsOpenAndRequestsHeld) {
  Start();
  std::vector<std::unique_ptr<RadSecClient>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()->Handshake());
    // The held request twice: the copy meets the first in the connection's table of requests
    // in progress and is dropped (the tasks of one connection start in the order sent).
    const std::string held = EncodeRequest({.identifier = 1, .user_name = "held"}, kRadSecSecret);
    ASSERT_TRUE(clients.back()->Send(
        held + held + EncodeRequest({.identifier = 2, .user_name = "ok"}, kRadSecSecret)));
    ASSERT_TRUE(clients.back()->Receive().has_value());  // the last, around the held one
  }
  std::size_t held = 0;
  for (const Entry& e : entries_.All()) held += e.user == "held" ? 1 : 0;
  EXPECT_EQ(held, 3u);  // once per connection

  clients.push_back(Connect());  // and one still in its handshake
  server_->Stop();
  thread_.join();
  EXPECT_EQ(ended_, "RADIUS server stopped");
  server_.reset();
  for (auto& client : clients) EXPECT_TRUE(client->Closed());
}

// A request in flight on a connection that closes is abandoned: its handler's wait is
// cancelled, as for a request that the table of requests in progress gives up.
TEST_F(RadSecServerTest, AConnectionThatClosesAbandonsItsRequests) {
  Start();
  auto client = Connect();
  ASSERT_TRUE(client->Handshake());
  ASSERT_TRUE(client->Send(EncodeRequest({.identifier = 1, .user_name = "held"}, kRadSecSecret)));
  ASSERT_TRUE(Eventually([&] { return entries_.All().size() == 1; }));
  EXPECT_EQ(entries_.Ended(), 0);
  client.reset();
  EXPECT_TRUE(Eventually([&] { return entries_.Ended() == 1; }));
}

// A resumed session skips the certificate check, which a CRL must reach at every handshake.
TEST_F(RadSecServerTest, SessionsResumeUnlessThereIsACrl) {
  for (const bool crl : {false, true}) {
    SCOPED_TRACE(crl ? "with ClientCRL" : "without");
    TearDown();
    Start(crl);
    auto first = Connect();
    ASSERT_TRUE(first->Handshake());
    const std::string request = EncodeRequest({.identifier = 1, .user_name = "ok"}, kRadSecSecret);
    ASSERT_TRUE(first->Send(request));
    ASSERT_TRUE(first->Receive().has_value());  // the ticket came before it
    SSL_SESSION* session = first->Session();
    ASSERT_NE(session, nullptr);
    RadSecClient second(server_->RadSecEndpoint()->port(), server_ca_.Pem(), &peer_, session);
    SSL_SESSION_free(session);
    ASSERT_TRUE(second.Handshake());
    EXPECT_EQ(second.Resumed(), !crl);
    // Resumed or not, the peer is served.
    ASSERT_TRUE(second.Send(request));
    const auto reply = second.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kRadSecSecret), "");
  }
}

}  // namespace
}  // namespace quorvane::radius
