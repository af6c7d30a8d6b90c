// The second factor under a descriptor limit, through the binary: connections to the Duo
// service that a burst of pushes leaves idle must not take the descriptors that later requests
// need for their directory connections, and a push that finds no descriptor free for its
// connection is dropped unanswered (the NAS sends it again), never rejected. The binary is
// the test build that trusts only the test CA (quorvane_test_ca); the service is the fake of
// tests/support/fake_duo.*, which speaks HTTP/1.1 only, so a pending push holds a connection
// of its own; the directory is the fake of tests/support/fake_ldap.*, which can hold binds.
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_duo.h"
#include "support/fake_ldap.h"
#include "support/nas.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"

namespace quorvane::testing {
namespace {

using Behaviour = FaultyDirectory::Behaviour;

constexpr std::string_view kSecret = "duo-descriptors-fake-radius-secret";
// The Duo client's connections kept idle between pushes (kDuoIdleConnections of the server).
constexpr int kIdleBound = 32;
// A hundred per source port keeps each client socket's replies well within its receive buffer.
constexpr std::size_t kPerClient = 100;

ServerConfig Config(const FaultyDirectory& directory, const FakeDuo& duo) {
  ServerConfig c;
  c.secret = kSecret;
  c.addr = directory.Url();
  c.user_dn = kUserDnTemplate;
  c.duo_enabled = true;
  c.duo_ikey = kFakeDuoIKey;
  c.duo_skey = kFakeDuoSKey;
  c.duo_api_host = duo.ApiHost();
  c.program = QUORVANE_TEST_CA_BINARY;
  return c;
}

std::string AnnRequest(std::uint8_t identifier) {
  return EncodeRequest({.identifier = identifier,
                        .user_name = std::string(kAnn.uid),
                        .user_password = std::string(kAnn.password)},
                       kSecret);
}

// `count` distinct requests of ann's, on clients of their own that `clients` keeps.
std::vector<NasRequest> Burst(std::size_t count, int server_port,
                              std::vector<std::unique_ptr<RadiusClient>>& clients) {
  std::vector<NasRequest> requests;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kPerClient == 0) clients.push_back(std::make_unique<RadiusClient>(server_port));
    requests.push_back({clients.back().get(), AnnRequest(static_cast<std::uint8_t>(i))});
  }
  return requests;
}

// Under 1024 descriptors: a first burst of pushes, each pending on a connection of its own,
// then answered, leaves no more than the bound of connections idle; a second burst whose
// binds the directory holds has every request in flight with its directory connection open
// beside those idle connections, and every one of them is accepted.
TEST(DuoDescriptorsTest, IdleDuoConnectionsLeaveTheDescriptorsThatRequestsNeed) {
  constexpr std::size_t kBurst = 600;
  FaultyDirectory directory;
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.Script({{200, kDuoCheckOk}});
  duo.SetDefault({200, kDuoAllow, /*hold=*/true});
  ServerConfig config = Config(directory, duo);
  config.open_files = 1024;
  // Every bind of the second burst is to be held at once, each with its connection open.
  config.max_concurrent = "100000";
  QuorvaneServer server(config);

  std::vector<std::unique_ptr<RadiusClient>> first_clients;
  Nas first(Burst(kBurst, server.Port(), first_clients), {.last_wait = std::chrono::seconds(60)});
  const auto all_pending = [&] {
    return std::vector<bool>(kBurst, duo.WaitForRequests(1 + kBurst, std::chrono::milliseconds(0)));
  };
  ASSERT_TRUE(first.SendUntil(all_pending)) << duo.Requests().size() - 1 << " pushes of " << kBurst;
  duo.Release({200, kDuoAllow});
  ASSERT_TRUE(first.AwaitHeldReplies());
  EXPECT_EQ(first.Problems(kSecret, 2), "");
  EXPECT_LE(TcpConnectionsTo(server.Pid(), duo.Port()), kIdleBound)
      << "connections left idle after the first burst";

  directory.Set(Behaviour::kHold);
  std::vector<std::unique_ptr<RadiusClient>> second_clients;
  Nas second(Burst(kBurst, server.Port(), second_clients), {.last_wait = std::chrono::seconds(60)});
  // Until every bind is held, or its request was answered (a request refused for want of a
  // descriptor is).
  const auto all_held_or_answered = [&] {
    const std::size_t held = static_cast<std::size_t>(directory.Held());
    return std::vector<bool>(kBurst, held + second.Answers() >= kBurst);
  };
  EXPECT_TRUE(second.SendUntil(all_held_or_answered))
      << directory.Held() << " binds held of " << kBurst;
  EXPECT_EQ(second.Answers(), 0u) << "requests answered while their binds were held";
  EXPECT_LE(TcpConnectionsTo(server.Pid(), duo.Port()), kIdleBound)
      << "connections to Duo beside the binds";
  directory.Release();
  EXPECT_TRUE(second.AwaitHeldReplies());
  EXPECT_EQ(second.Problems(kSecret, 2), "") << "request log:\n" << server.Out().substr(0, 4000);
  EXPECT_LE(TcpConnectionsTo(server.Pid(), duo.Port()), kIdleBound)
      << "connections left idle after the second burst";
}

// A push whose connection finds no descriptor free (the server's soft limit lowered while the
// request's bind is held) is dropped: no reply, one request-log line, one process-log line.
// Sent again once descriptors are free, the request is accepted, by Duo. In either fail mode:
// the server's own exhaustion is never Duo's silence, so it never fails open.
TEST(DuoDescriptorsTest, APushThatFindsNoDescriptorIsDroppedAndTheRetransmissionAccepted) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes an object's memory through a pipe the first time it meets the
  // object's type; with no descriptor free it tells a sound object as one of no type.
  GTEST_SKIP() << "the sanitizer runtime of the server needs descriptors of its own";
#endif
  for (const char* fail_mode : {"secure", "safe"}) {
    SCOPED_TRACE(fail_mode);
    FaultyDirectory directory;
    FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
    duo.Script({{200, kDuoCheckOk}});
    duo.SetDefault({200, kDuoAllow, /*hold=*/true});
    ServerConfig config = Config(directory, duo);
    config.duo_fail_mode = fail_mode;
    QuorvaneServer server(config);

    // A pending push takes the start-up check's idle connection, so the next push needs a new
    // one.
    RadiusClient pending_client(server.Port());
    Nas pending({{&pending_client, AnnRequest(1)}});
    ASSERT_TRUE(pending.SendUntil(
        [&] { return std::vector<bool>{duo.WaitForRequests(2, std::chrono::milliseconds(0))}; }));
    ASSERT_LE(TcpConnectionsTo(server.Pid(), duo.Port()), 1) << "a connection to Duo left idle";

    directory.Set(Behaviour::kHold);
    RadiusClient client(server.Port());
    Nas nas({{&client, AnnRequest(2)}});
    ASSERT_TRUE(nas.SendUntil([&] { return std::vector<bool>{directory.Held() >= 1}; }));
    // Every descriptor the server opens next fails with EMFILE.
    rlimit saved{};
    ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    const rlimit lowered{3, saved.rlim_max};
    ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
    directory.Release();
    const bool dropped = server.WaitForOutput(
        "Dropped 1 requests: no file descriptor free for a connection to Duo\n");
    ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &saved, nullptr), 0) << server.Err();
    ASSERT_TRUE(dropped) << server.Err();
    EXPECT_EQ(client.Receive(std::chrono::milliseconds(0)), std::nullopt)
        << "a dropped request answered";

    const std::vector<std::string> lines =
        Messages(server.NewRequestLines(1, "Dropped the request of user ann: "));
    // libcurl's own words, with the milliseconds it took.
    const std::string prefix = fmt::format(
        "Dropped the request of user ann: DUO auth for user ann failed with error: POST "
        "https://{}/auth/v2/auth: Failed to connect to 127.0.0.1 port {} after ",
        duo.ApiHost(), duo.Port());
    const std::string suffix = " ms: Couldn't connect to server";
    int drop_lines = 0;
    for (const std::string& line : lines) {
      if (!line.starts_with("Dropped ")) continue;
      ++drop_lines;
      EXPECT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
    }
    EXPECT_EQ(drop_lines, 1);
    for (const std::string& line : lines) {
      EXPECT_FALSE(line.starts_with("Writing Access-Reject")) << line;
      EXPECT_FALSE(line.starts_with("Writing Access-Accept")) << line;
    }

    // Sent again as a NAS does: decided afresh, with descriptors free, by a push that is
    // answered; never by the directory alone.
    duo.Release({200, kDuoAllow});
    EXPECT_TRUE(nas.AwaitReplies());
    EXPECT_EQ(nas.Problems(kSecret, 2), "") << "request log:\n" << server.Out();
    EXPECT_GE(nas.Copies(0), 2);
    EXPECT_TRUE(pending.AwaitReplies());
    EXPECT_EQ(pending.Problems(kSecret, 2), "");
    EXPECT_EQ(server.Out().find("Failing open"), std::string::npos) << server.Out();
  }
}

}  // namespace
}  // namespace quorvane::testing
