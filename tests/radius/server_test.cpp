#include "radius/server.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/nas.h"
#include "support/process.h"
#include "support/radius_client.h"
#include "support/udp_queue.h"

namespace quorvane::radius {
namespace {

using testing::CheckReply;
using testing::EncodeRequest;
using testing::Hex;
using testing::Nas;
using testing::NasRequest;
using testing::RadiusClient;
using testing::RadiusRequest;
using testing::Unhex;

constexpr std::string_view kSecret = "test-secret-not-real";
constexpr auto kNow = std::chrono::milliseconds(0);

// The clients of one secret: the default client only, taking the sources of `networks`.
ClientTable OneSecret(std::string_view secret, ClientNetworks networks = {},
                      bool require_message_authenticator = false) {
  ClientTable table;
  table.SetDefault({.name = {},
                    .secret = std::string(secret),
                    .require_message_authenticator = require_message_authenticator,
                    .limit_proxy_state = false},
                   std::move(networks));
  return table;
}

// Opened by the test; every handler waiting on it then goes on. It stays open.
class Gate {
 public:
  Gate() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Gate() { ::close(fd_); }
  void Open() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(fd_, &one, sizeof one), 8);
  }
  // Each waiter waits on a descriptor of its own, so that no Asio object is shared between
  // pool threads.
  asio::awaitable<void> Wait() {
    asio::posix::stream_descriptor open(co_await asio::this_coro::executor, ::dup(fd_));
    co_await open.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  int fd_;
};

// What the handler saw of each request, in the order the handler was entered.
struct Seen {
  std::uint8_t code;
  std::uint8_t identifier;
  std::string user;
  bool password_decoded;
  std::string password;
  std::string client_text;
  std::string local_text;
  std::string client_name;
  std::thread::id thread;
};

class Recorder {
 public:
  void Enter(const Request& request) {
    auto password = request.UserPassword();
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{
        .code = static_cast<std::uint8_t>(request.packet.code),
        .identifier = request.packet.identifier,
        .user = request.AttributeText(AttributeType::kUserName),
        .password_decoded = password.has_value(),
        .password = password.value_or(""),
        .client_text = request.client_text,
        .local_text = AddressText(request.local_address, request.local_port),
        .client_name = request.client_name,
        .thread = std::this_thread::get_id(),
    });
    changed_.notify_all();
  }
  // Waits, with a bound, until the handler was entered `count` times.
  bool WaitForEntries(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
  }
  std::vector<Seen> SeenSoFar() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // For each Identifier below `count`, whether the handler was entered for it.
  std::vector<bool> EnteredFor(std::size_t count) {
    std::vector<bool> entered(count);
    for (const Seen& seen : SeenSoFar()) {
      if (seen.identifier < count) entered[seen.identifier] = true;
    }
    return entered;
  }
  Gate gate;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// Accepts everyone, rejects user "refused", challenges user "challenged", and holds user "held"
// until the gate opens.
asio::awaitable<void> TestHandler(Recorder* recorder, ReplyWriter& writer, const Request& request) {
  recorder->Enter(request);
  const std::string user = request.AttributeText(AttributeType::kUserName);
  if (user == "held") co_await recorder->gate.Wait();
  Code code = Code::kAccessAccept;
  if (user == "refused") code = Code::kAccessReject;
  if (user == "challenged") code = Code::kAccessChallenge;
  auto written = co_await writer.Write(code);
  EXPECT_TRUE(written.has_value()) << written.error().Text();
}

class ServerTest : public ::testing::Test {
 protected:
  // One pool thread unless told otherwise: tasks then run in the order their datagrams came
  // in, so a reply to a dropped datagram would reach its client before the reply to any
  // datagram sent after it.
  ServerTest() { options_.clients = OneSecret(kSecret); }

  void Start(unsigned threads = 1, std::string listen = "127.0.0.1:0") {
    Listen(std::move(listen));
    Run(threads);
  }
  void Listen(std::string listen) {
    Recorder* recorder = &recorder_;
    auto server = Server::Listen(
        listen,
        [recorder](ReplyWriter& writer, const Request& request) {
          return TestHandler(recorder, writer, request);
        },
        options_);  // a copy: a test may start the server again
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
  }
  void Run(unsigned threads) {
    thread_ = std::thread([this, threads] { ended_ = server_->Run(threads).Text(); });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    server_->Stop();
    thread_.join();
    EXPECT_EQ(ended_, "RADIUS server stopped");
  }
  int Port() const { return server_->LocalEndpoint().port(); }

  // Sends a good request with `identifier` and expects its verified reply to be the next
  // datagram this client gets: nothing was answered in between.
  void ExpectNextReplyIsTo(RadiusClient& client, std::uint8_t identifier) {
    const std::string good = EncodeRequest({.identifier = identifier, .user_name = "ok"}, kSecret);
    client.Send(good);
    auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value()) << "no reply to the good request";
    EXPECT_EQ(CheckReply(*reply, good, kSecret), "");
    EXPECT_FALSE(client.Receive(kNow).has_value());
  }

  ServerOptions options_;  // given to the next Listen()
  Recorder recorder_;      // outlives the server, whose task frames point to it
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string ended_;
};

TEST_F(ServerTest, HandsRequestToHandlerAndSendsVerifiedReply) {
  Start();
  RadiusClient client(Port());
  const std::string request =
      EncodeRequest({.identifier = 7, .user_name = "nemo", .user_password = "arctangent"}, kSecret);
  client.Send(request);
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 38u);  // signed, though the request was not
  EXPECT_EQ((*reply)[0], 2);      // Access-Accept
  EXPECT_EQ(CheckReply(*reply, request, kSecret), "");

  const auto seen = recorder_.SeenSoFar();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].identifier, 7);
  EXPECT_EQ(seen[0].user, "nemo");
  EXPECT_TRUE(seen[0].password_decoded);
  EXPECT_TRUE(seen[0].password == "arctangent");
  EXPECT_EQ(seen[0].client_text, fmt::format("127.0.0.1:{}", client.LocalPort()));
  EXPECT_EQ(seen[0].local_text, fmt::format("127.0.0.1:{}", Port()));
}

// A request of 4096 octets, the largest accepted: 20 + 6 (User-Name "ok  ") + 15 * 255 + 245.
RadiusRequest Largest(std::uint8_t identifier) {
  std::vector<testing::RadiusAttribute> padding(15, {26, std::string(253, 'p')});
  padding.push_back({26, std::string(243, 'q')});
  return {.identifier = identifier, .user_name = "ok  ", .attributes = padding};
}

struct AcceptCase {
  std::string_view name;
  RadiusRequest request;
};

TEST_F(ServerTest, AnswersEveryAcceptedCode) {
  const AcceptCase cases[] = {
      {"Access-Request", {.code = 1, .identifier = 1, .user_name = "ok"}},
      {"Access-Request with Message-Authenticator",
       {.code = 1, .identifier = 2, .user_name = "ok", .message_authenticator = true}},
      {"Access-Request rejected", {.code = 1, .identifier = 3, .user_name = "refused"}},
      {"Access-Request of 4096 octets", Largest(4)},
      {"Status-Server", {.code = 12, .identifier = 5, .message_authenticator = true}},
      {"Accounting-Request", {.code = 4, .identifier = 6, .user_name = "ok"}},
      {"Accounting-Request with Message-Authenticator",
       {.code = 4, .identifier = 7, .user_name = "ok", .message_authenticator = true}},
      {"Disconnect-Request", {.code = 40, .identifier = 8, .user_name = "ok"}},
      {"CoA-Request with Message-Authenticator",
       {.code = 43, .identifier = 9, .user_name = "ok", .message_authenticator = true}},
  };
  Start();
  RadiusClient client(Port());
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = EncodeRequest(c.request, kSecret);
    client.Send(request);
    auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), 38u);  // every reply signed
    EXPECT_EQ((*reply)[0], c.request.user_name == "refused" ? 3 : 2);
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
  }
}

struct DropCase {
  std::string_view name;
  std::string datagram;
};

std::string Altered(std::string datagram, std::size_t at, char value) {
  datagram[at] = value;
  return datagram;
}

TEST_F(ServerTest, DropsSilentlyAndGoesOn) {
  const std::string access = EncodeRequest({.identifier = 1, .user_name = "ok"}, kSecret);
  const std::string signed_access =
      EncodeRequest({.identifier = 2, .user_name = "ok", .message_authenticator = true}, kSecret);
  const std::string accounting =
      EncodeRequest({.code = 4, .identifier = 3, .user_name = "ok"}, kSecret);
  const std::string disconnect =
      EncodeRequest({.code = 40, .identifier = 4, .user_name = "ok"}, kSecret);
  const std::string coa = EncodeRequest({.code = 43, .identifier = 5, .user_name = "ok"}, kSecret);
  // A Message-Authenticator of 15 octets, signed over as if it were right.
  std::string short_mac = access + Unhex("5011") + std::string(15, '\0');
  short_mac[3] = static_cast<char>(short_mac.size());
  // Its first 4096 octets are a good request: only a receive that notices the cut drops it.
  const std::string too_large = EncodeRequest(Largest(6), kSecret) + std::string(1, '\0');
  const DropCase cases[] = {
      {"Access-Accept", Altered(access, 0, 2)},
      {"Access-Reject", Altered(access, 0, 3)},
      {"Accounting-Response", Altered(access, 0, 5)},
      {"code 0", Altered(access, 0, 0)},
      {"19 octets", access.substr(0, 19)},
      {"Length beyond the datagram", Altered(access, 3, static_cast<char>(access.size() + 1))},
      {"trailing octet", access + std::string(1, '\0')},
      {"attribute Length 1", Altered(access, 21, 1)},
      {"attribute past the end", Altered(access, 21, 5)},
      {"Accounting-Request, bad authenticator", Altered(accounting, 4, accounting[4] ^ 1)},
      {"Disconnect-Request, bad authenticator", Altered(disconnect, 19, disconnect[19] ^ 1)},
      {"CoA-Request, bad authenticator", Altered(coa, 22, coa[22] ^ 1)},
      {"Message-Authenticator does not verify",
       Altered(signed_access, signed_access.size() - 1, signed_access.back() ^ 1)},
      {"Message-Authenticator of 15 octets", short_mac},
      {"4097 octets, cut to a good request", too_large},
  };
  Start();
  RadiusClient client(Port());
  std::uint8_t next = 100;
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    client.Send(c.datagram);
    ExpectNextReplyIsTo(client, next++);
  }
  EXPECT_EQ(recorder_.SeenSoFar().size(), std::size(cases));  // only the good ones
}

// Each source is served with the secret of the client section whose network matches it most
// specifically; a source that no section names falls to the default client, which takes no
// request without a secret.
TEST_F(ServerTest, PicksTheClientOfTheMostSpecificNetworkAndDropsTheRest) {
  ClientTable clients;
  auto networks = [](std::string_view entry) {
    ClientNetworks n;
    EXPECT_TRUE(n.Add(entry).has_value()) << entry;
    return n;
  };
  ASSERT_TRUE(clients.Add({.name = "loopback", .secret = "loopback-secret"}, networks("127.0.0.0/8"))
                  .has_value());
  ASSERT_TRUE(clients.Add({.name = "second", .secret = "second-secret"}, networks("127.0.0.2"))
                  .has_value());
  options_.clients = clients;  // no default secret: ::1 is nobody's
  Start(1, ":0");
  struct Case {
    const char* source;
    const char* secret;
    const char* name;  // empty: dropped
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback-secret", "loopback"},
      {"127.0.0.2", "second-secret", "second"},
      {"::1", "loopback-secret", ""},
  };
  std::uint8_t identifier = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const bool v6 = std::string_view(c.source).find(':') != std::string_view::npos;
    RadiusClient client(Port(), v6 ? "::1" : "127.0.0.1", c.source);
    client.Send(EncodeRequest(
        {.identifier = ++identifier, .user_name = "ok", .user_password = "pass"}, c.secret));
    const auto reply = client.Receive(std::chrono::milliseconds(*c.name == 0 ? 500 : 10000));
    if (*c.name == 0) {
      EXPECT_EQ(reply, std::nullopt);
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>((*reply)[1]), identifier);
    const std::vector<Seen> seen = recorder_.SeenSoFar();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().client_name, c.name);
    EXPECT_EQ(seen.back().password, "pass") << "decoded with another secret";
  }
}

TEST_F(ServerTest, RetransmissionOfRequestInProgressIsDroppedWhileOthersAreAnswered) {
  Start();  // one thread: a held handler must not hold the thread
  RadiusClient client(Port());
  const std::string held = EncodeRequest({.identifier = 5, .user_name = "held"}, kSecret);
  client.Send(held);
  ASSERT_TRUE(recorder_.WaitForEntries(1));
  client.Send(held);  // the same source, port and identifier: a retransmission
  for (std::uint8_t id = 6; id < 10; ++id) ExpectNextReplyIsTo(client, id);
  EXPECT_EQ(recorder_.SeenSoFar().size(), 5u);  // the retransmission never reached the handler

  recorder_.gate.Open();
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(CheckReply(*reply, held, kSecret), "");
  EXPECT_FALSE(client.Receive(kNow).has_value());  // one reply for both copies

  // After the reply the same datagram is a new request, decided and answered again.
  client.Send(held);
  reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(CheckReply(*reply, held, kSecret), "");
  EXPECT_EQ(recorder_.SeenSoFar().size(), 6u);
}

TEST_F(ServerTest, RetransmissionMeetsItsFirstCopyOnEveryShardCount) {
  // Each shard keeps its own table: a retransmission must reach the shard of its first copy.
  Start(4);
  RadiusClient client(Port());
  std::vector<std::string> held;
  std::vector<NasRequest> requests;
  for (std::uint8_t id = 0; id < 16; ++id) {
    held.push_back(EncodeRequest({.identifier = id, .user_name = "held"}, kSecret));
    requests.push_back({&client, held.back()});
  }
  Nas nas(std::move(requests));
  ASSERT_TRUE(nas.SendUntil([&] { return recorder_.EnteredFor(held.size()); }));
  for (const std::string& request : held) client.Send(request);
  ExpectNextReplyIsTo(client, 100);
  // Every copy is taken while its first one is held.
  ASSERT_TRUE(testing::WaitUntilReceived(Port()));
  EXPECT_EQ(recorder_.SeenSoFar().size(), held.size() + 1);  // no retransmission got through

  recorder_.gate.Open();
  EXPECT_TRUE(nas.AwaitReplies());
  // One reply each, and one entry: more only for a copy that the NAS itself sent again.
  EXPECT_EQ(nas.Problems(kSecret, 2), "");
  EXPECT_LE(recorder_.SeenSoFar().size(), 1 + static_cast<std::size_t>(nas.CopiesSent()))
      << "a retransmission got through";
}

TEST_F(ServerTest, OneClientOnOnePortSpreadsOverEveryShard) {
  constexpr unsigned kShards = 4;
  Start(kShards);
  RadiusClient client(Port());
  // Held, so that no shard finishes one and takes the next: each request stays where it went.
  constexpr std::size_t kRequests = 64;
  std::vector<NasRequest> requests;
  for (std::size_t id = 0; id < kRequests; ++id) {
    requests.push_back(
        {&client, EncodeRequest({.identifier = static_cast<std::uint8_t>(id), .user_name = "held"},
                                kSecret)});
  }
  Nas nas(std::move(requests));
  ASSERT_TRUE(nas.SendUntil([&] { return recorder_.EnteredFor(kRequests); }));
  std::set<std::thread::id> threads;
  for (const Seen& seen : recorder_.SeenSoFar()) threads.insert(seen.thread);
  // A hash of 64 identifiers misses one of 4 shards with odds of about 4 in 10^8.
  EXPECT_EQ(threads.size(), kShards);
  recorder_.gate.Open();
  EXPECT_TRUE(nas.AwaitReplies());
  EXPECT_EQ(nas.Problems(kSecret, 2), "");
}

// Whether this kernel takes a steering program on a group of UDP sockets, as the server asks.
bool KernelTakesSteering() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog program{1, code};
  const bool taken =
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
  ::close(fd);
  return taken;
}

TEST_F(ServerTest, TheKernelSteersEachDatagramToItsShardWhereItCan) {
  // Without the program every request would still be served, passed between the shards'
  // threads, so the spreading and retransmission tests alone cannot tell.
  if (!KernelTakesSteering()) GTEST_SKIP() << "this kernel takes no steering program";
  Start(4);
  RadiusClient client(Port());
  ExpectNextReplyIsTo(client, 1);  // the shards are made
  EXPECT_TRUE(server_->KernelSteers());
  TearDown();
  thread_ = {};
  Start(1);
  RadiusClient alone(Port());
  ExpectNextReplyIsTo(alone, 1);
  EXPECT_FALSE(server_->KernelSteers());  // one shard needs no steering
}

TEST_F(ServerTest, ASecondServerCannotShareTheAddressOfOneServing) {
  // The shards' sockets share one port among themselves; no other socket may join them.
  for (const std::string listen : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(listen);
    Start(3, listen);
    RadiusClient client(Port());
    ExpectNextReplyIsTo(client, 1);
    const std::string taken = fmt::format("{}{}", listen.substr(0, listen.size() - 1), Port());
    auto second =
        Server::Listen(taken,
                       [](ReplyWriter&, const Request&) -> asio::awaitable<void> { co_return; });
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(),
              fmt::format("listen udp {}: bind: Address already in use", taken));
    for (std::uint8_t id = 2; id < 20; ++id) ExpectNextReplyIsTo(client, id);  // all to us
    TearDown();
    thread_ = {};
  }
}

TEST_F(ServerTest, SameIdentifierFromAnotherPortIsNoRetransmission) {
  Start();
  RadiusClient first(Port());
  RadiusClient second(Port());
  const std::string held = EncodeRequest({.identifier = 9, .user_name = "held"}, kSecret);
  first.Send(held);
  ASSERT_TRUE(recorder_.WaitForEntries(1));
  second.Send(held);
  ASSERT_TRUE(recorder_.WaitForEntries(2));
  recorder_.gate.Open();
  for (RadiusClient* client : {&first, &second}) {
    auto reply = client->Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, held, kSecret), "");
  }
}

TEST_F(ServerTest, DatagramsQueuedBeforeServingAreAllAnswered) {
  // More than the receive loop takes in one round, all waiting when it starts, and nothing
  // arriving afterwards that could wake it.
  constexpr std::size_t kQueued = 100;
  Listen("127.0.0.1:0");
  RadiusClient client(Port());
  std::vector<NasRequest> requests;
  for (std::size_t id = 0; id < kQueued; ++id) {
    requests.push_back(
        {&client,
         EncodeRequest({.identifier = static_cast<std::uint8_t>(id), .user_name = "ok"}, kSecret)});
  }
  Nas nas(std::move(requests));
  nas.SendAll();
  Run(1);
  // Every one taken before a retransmission could wake the loop.
  ASSERT_TRUE(recorder_.WaitForEntries(kQueued));
  EXPECT_TRUE(nas.AwaitReplies());
  EXPECT_EQ(nas.Problems(kSecret, 2), "");  // verified, and no more replies than copies sent
}

TEST_F(ServerTest, ManyClientsOnAPoolEachGetTheirReplies) {
  Start(4);
  std::vector<std::unique_ptr<RadiusClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<RadiusClient>(Port()));
  std::vector<NasRequest> requests;
  for (int id = 0; id < 32; ++id) {
    for (const auto& client : clients) {
      requests.push_back({client.get(), EncodeRequest({.identifier = static_cast<std::uint8_t>(id),
                                                       .user_name = "ok",
                                                       .message_authenticator = id % 2 == 0},
                                                      kSecret)});
    }
  }
  Nas nas(std::move(requests));
  EXPECT_TRUE(nas.Exchange());
  EXPECT_EQ(nas.Problems(kSecret, 2), "");  // verified, and no more replies than copies sent
}

TEST_F(ServerTest, EmptyHostListensOnIpv4AndIpv6) {
  Start(1, ":0");
  struct Peer {
    std::string host;
    std::string text;  // the address text the handler gets, without the port
  };
  const Peer peers[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.host);
    RadiusClient client(Port(), peer.host);
    const std::string request = EncodeRequest({.identifier = 1, .user_name = "ok"}, kSecret);
    client.Send(request);
    auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    const Seen seen = recorder_.SeenSoFar().back();
    EXPECT_EQ(seen.client_text, fmt::format("{}:{}", peer.text, client.LocalPort()));
    EXPECT_EQ(seen.local_text, fmt::format("{}:{}", peer.text, Port()));
  }
}

TEST_F(ServerTest, RadclientAcceptsReplies) {
  Start(2);
  testing::TempDir dir;
  const std::string secret_file = dir.Write("secret", std::string(kSecret));
  struct RadclientCase {
    std::string_view name;
    std::string_view command;
    std::string_view input;
  };
  constexpr RadclientCase kCases[] = {
      {"plain Access-Request", "auth", "User-Name = ok\nUser-Password = test-password\n"},
      {"signed Access-Request", "auth",
       "User-Name = ok\nUser-Password = test-password\nMessage-Authenticator = 0x00\n"},
      {"Status-Server", "status", "Message-Authenticator = 0x00\n"},
  };
  for (const RadclientCase& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ProcessOptions options;
    options.args = {"-r",
                    "1",
                    "-t",
                    "10",
                    "-S",
                    secret_file,
                    fmt::format("127.0.0.1:{}", Port()),
                    std::string(c.command)};
    options.stdin_data = c.input;
    auto result = testing::RunProgram("radclient", options);
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Received Access-Accept"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(kSecret), std::string::npos);
  }
}

TEST_F(ServerTest, ProxyStateIsEchoedInOrder) {
  // RFC 2865 section 5.33: copied unmodified and in order, after a Message-Authenticator.
  const std::string proxy_state = Unhex("2105616263 21037a");  // "abc", then "z"
  Start();
  RadiusClient client(Port());
  for (const bool signed_request : {false, true}) {
    SCOPED_TRACE(signed_request ? "with Message-Authenticator" : "without");
    const std::string request = EncodeRequest({.identifier = 1,
                                               .user_name = "ok",
                                               .attributes = {{33, "abc"}, {18, "hi"}, {33, "z"}},
                                               .message_authenticator = signed_request},
                                              kSecret);
    client.Send(request);
    auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(Hex(reply->substr(38)), Hex(proxy_state));
  }
}

TEST_F(ServerTest, RequiredMessageAuthenticatorDropsAccessAndStatusRequestsWithoutOne) {
  options_.clients = OneSecret(kSecret, {}, /*require_message_authenticator=*/true);
  Start();
  RadiusClient client(Port());
  struct Case {
    std::string_view name;
    RadiusRequest request;
    bool answered;
  };
  const Case cases[] = {
      {"Access-Request without", {.identifier = 1, .user_name = "ok"}, false},
      {"Access-Request with",
       {.identifier = 2, .user_name = "ok", .message_authenticator = true},
       true},
      {"Status-Server without", {.code = 12, .identifier = 3}, false},
      {"Status-Server with", {.code = 12, .identifier = 4, .message_authenticator = true}, true},
      // Its Request Authenticator already proves the secret (RFC 2866 section 3).
      {"Accounting-Request without", {.code = 4, .identifier = 5, .user_name = "ok"}, true},
  };
  std::uint8_t witness = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = EncodeRequest(c.request, kSecret);
    client.Send(request);
    if (c.answered) {
      auto reply = client.Receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    }
    // A signed request sent after it is answered first: nothing came for a dropped one.
    const std::string next = EncodeRequest(
        {.identifier = witness++, .user_name = "ok", .message_authenticator = true}, kSecret);
    client.Send(next);
    auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, next, kSecret), "");
  }
  EXPECT_EQ(recorder_.SeenSoFar().size(), 3u + std::size(cases));
}

struct ClientsCase {
  std::string_view entries;
  bool answered;  // a request from 127.0.0.1, to a socket listening on every address
};

TEST_F(ServerTest, SourcesOutsideClientsGetNothing) {
  constexpr ClientsCase kCases[] = {
      {"127.0.0.0/8", true},          {"127.0.0.1", true},
      {"::ffff:127.0.0.1", true},     {"0.0.0.0/0", true},
      {"127.0.0.2", false},           {"10.0.0.0/8, 192.0.2.0/24", false},
      {"::ffff:10.0.0.0/104", false},
  };
  for (const ClientsCase& c : kCases) {
    SCOPED_TRACE(c.entries);
    // ::1, from which a request follows each case's: its reply comes after any to 127.0.0.1.
    ClientNetworks clients;
    ASSERT_TRUE(clients.Add("::1").has_value());
    const std::string_view entries = c.entries;
    for (std::size_t start = 0; start < entries.size();) {
      const std::size_t comma = std::min(entries.find(", ", start), entries.size());
      auto added = clients.Add(entries.substr(start, comma - start));
      ASSERT_TRUE(added.has_value()) << added.error();
      start = comma + 2;
    }
    options_.clients = OneSecret(kSecret, clients);
    Start(1, ":0");
    RadiusClient outside(Port(), "127.0.0.1");
    RadiusClient witness(Port(), "::1");
    const std::string request = EncodeRequest({.identifier = 1, .user_name = "ok"}, kSecret);
    outside.Send(request);
    witness.Send(request);
    ASSERT_TRUE(witness.Receive().has_value());
    auto reply = outside.Receive(c.answered ? std::chrono::seconds(10) : kNow);
    EXPECT_EQ(reply.has_value(), c.answered);
    if (reply) {
      EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    }
    TearDown();  // the next case listens anew
  }
}

// With a reject delay: an Access-Reject waits out the delay after its request's task has ended,
// still in the table of requests in progress; every other reply goes out at once.
class RejectDelayTest : public ServerTest {
 protected:
  // Long enough that the replies sent at once come before it on a loaded machine.
  static constexpr std::chrono::seconds kDelay{3};
  RejectDelayTest() { options_.reject_delay = kDelay; }

  static std::string Refused(std::uint8_t identifier) {
    return EncodeRequest({.identifier = identifier, .user_name = "refused"}, kSecret);
  }
  // The next reply: it must answer `request` with `code`.
  static void ExpectReply(RadiusClient& client, const std::string& request, std::uint8_t code) {
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value()) << "no reply";
    EXPECT_EQ(static_cast<std::uint8_t>((*reply)[1]), static_cast<std::uint8_t>(request[1]))
        << "a reply to another request came first";
    EXPECT_EQ(static_cast<std::uint8_t>((*reply)[0]), code);
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
  }
};

TEST_F(RejectDelayTest, OnlyARejectWaitsAndForNoLessThanTheDelay) {
  Start();
  RadiusClient client(Port());
  const std::string refused = Refused(1);
  const std::string accepted = EncodeRequest({.identifier = 2, .user_name = "ok"}, kSecret);
  const std::string challenged =
      EncodeRequest({.identifier = 3, .user_name = "challenged"}, kSecret);
  const auto sent = std::chrono::steady_clock::now();
  client.Send(refused);
  client.Send(accepted);
  client.Send(challenged);
  // Both come while the reject waits, in whichever order.
  std::set<std::uint8_t> at_once;
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    const auto identifier = static_cast<std::uint8_t>((*reply)[1]);
    ASSERT_NE(identifier, 1) << "the reject did not wait";
    EXPECT_EQ(CheckReply(*reply, identifier == 2 ? accepted : challenged, kSecret), "");
    EXPECT_EQ(static_cast<std::uint8_t>((*reply)[0]), identifier == 2 ? 2 : 11);
    at_once.insert(identifier);
  }
  EXPECT_EQ(at_once, (std::set<std::uint8_t>{2, 3}));
  ExpectReply(client, refused, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay);  // a lower bound only
}

TEST_F(RejectDelayTest, ACopyWhileTheRejectWaitsIsDroppedBeforeAnyHandler) {
  Start();  // one shard: its tasks run in the order their datagrams came
  RadiusClient client(Port());
  const std::string refused = Refused(5);
  client.Send(refused);
  ExpectNextReplyIsTo(client, 6);  // the reject waits now
  client.Send(refused);            // the NAS retransmits
  ExpectNextReplyIsTo(client, 7);  // the copy was taken in before this one
  EXPECT_EQ(recorder_.SeenSoFar().size(), 3u) << "the copy reached the handler";
  ExpectReply(client, refused, 3);

  // Once the reject went out, the same datagram is a new request, decided and answered again.
  client.Send(refused);
  ExpectReply(client, refused, 3);
  EXPECT_EQ(recorder_.SeenSoFar().size(), 4u);
  EXPECT_FALSE(client.Receive(kNow).has_value());
}

TEST_F(RejectDelayTest, AProvenNewRequestAbandonsTheWaitingReject) {
  Start();
  RadiusClient client(Port());
  const std::string abandoned = Refused(5);
  const std::string witness = Refused(6);
  // The client gave up on request 5 and reused its Identifier for one that proves the secret.
  const std::string reused = EncodeRequest({.identifier = 5,
                                            .authenticator = "fedcba9876543210",
                                            .user_name = "ok",
                                            .message_authenticator = true},
                                           kSecret);
  client.Send(abandoned);
  client.Send(witness);
  client.Send(reused);
  ExpectReply(client, reused, 2);
  ExpectReply(client, witness, 3);
  // Held a delay after the abandoned one had come due (it was received a delay earlier, and
  // the jitter is a tenth of it), this reject is sent after it would have been.
  const std::string later = Refused(7);
  client.Send(later);
  ExpectReply(client, later, 3);
  EXPECT_FALSE(client.Receive(kNow).has_value());
  EXPECT_EQ(recorder_.SeenSoFar().size(), 4u);
}

TEST_F(RejectDelayTest, AWaitingRejectHoldsNoSlotInFlight) {
  options_.max_in_flight = 1;
  Start();
  RadiusClient client(Port());
  const std::string refused = Refused(1);
  client.Send(refused);
  // On one shard the receive loop takes the next datagram only once this task has ended.
  ASSERT_TRUE(recorder_.WaitForEntries(1));
  const std::string accepted = EncodeRequest({.identifier = 2, .user_name = "ok"}, kSecret);
  client.Send(accepted);
  ExpectReply(client, accepted, 2);  // decided in the only slot, while the reject waits
  ExpectReply(client, refused, 3);
}

TEST_F(RejectDelayTest, BeyondTheBoundARejectGoesOutAtOnce) {
  options_.max_delayed_replies = 1;
  Start();
  RadiusClient client(Port());
  const std::string waiting = Refused(1);
  const std::string beyond = Refused(2);
  const auto sent = std::chrono::steady_clock::now();
  client.Send(waiting);
  client.Send(beyond);
  ExpectReply(client, beyond, 3);
  ExpectReply(client, waiting, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay);
}

TEST_F(RejectDelayTest, WaitingRejectsAreDroppedWhenTheServerStops) {
  options_.reject_delay = std::chrono::seconds(60);
  Start();
  RadiusClient client(Port());
  client.Send(Refused(1));
  ExpectNextReplyIsTo(client, 2);  // the reject waits now
  TearDown();
  EXPECT_FALSE(client.Receive(kNow).has_value());
}

TEST(ClientNetworksTest, MatchesAddressesAndRanges) {
  struct Case {
    std::string_view entry;
    std::string_view address;
    bool contained;
  };
  constexpr Case kCases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "::1", true},
      {"::/0", "192.0.2.1", true},  // as ::ffff:192.0.2.1
      {"::ffff:0:0/96", "198.51.100.4", true},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.address, c.entry));
    ClientNetworks networks;
    ASSERT_TRUE(networks.Add(c.entry).has_value());
    EXPECT_EQ(networks.Contains(asio::ip::make_address(std::string(c.address))), c.contained);
  }
}

struct ListenCase {
  std::string_view listen;
  std::string_view error;
};

TEST(ServerListenTest, FailsAtOnceWithTheReason) {
  // A port held by a socket of our own.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  const std::string busy = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  const std::string busy_error = fmt::format("listen udp {}: bind: Address already in use", busy);
  const ListenCase cases[] = {
      {busy, busy_error},
      {"127.0.0.1", "listen udp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"::1:1812", "listen udp ::1:1812: address ::1:1812: too many colons in address"},
      {"[::1:1812", "listen udp [::1:1812: address [::1:1812: missing ']' in address"},
      {"127.0.0.1:65536", "listen udp 127.0.0.1:65536: address 65536: invalid port"},
  };
  for (const ListenCase& c : cases) {
    SCOPED_TRACE(c.listen);
    auto server =
        Server::Listen(c.listen,
                       [](ReplyWriter&, const Request&) -> asio::awaitable<void> { co_return; });
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().Text(), c.error);
  }
  ::close(fd);
}

TEST(AddressTextTest, JoinsHostAndPort) {
  struct Case {
    std::string_view address;
    std::string_view text;
  };
  constexpr Case kCases[] = {
      {"192.0.2.1", "192.0.2.1:1812"},
      {"2001:db8::1", "[2001:db8::1]:1812"},
      {"::1", "[::1]:1812"},
      {"::ffff:192.0.2.1", "192.0.2.1:1812"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    const asio::ip::udp::endpoint endpoint(asio::ip::make_address(std::string(c.address)), 1812);
    EXPECT_EQ(AddressText(endpoint), c.text);
  }
}

}  // namespace
}  // namespace quorvane::radius
