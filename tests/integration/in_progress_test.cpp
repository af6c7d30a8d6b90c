// The requests the server has in progress, as a network access server meets them while a push
// waits on the user's phone: a retransmission is dropped and gets no second push; a new
// request that reuses the Identifier (RFC 5080 section 2.2.2) is decided beside the old one,
// unless it proves the shared secret with a Message-Authenticator, when it replaces the old
// one, which gets no reply; and beyond Radius.MaxInFlight requests are dropped, with a
// process-log line that names the bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_duo.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

constexpr std::string_view kSecret = "in-progress-fake-radius-secret";
constexpr auto kRetransmitAfter = std::chrono::seconds(2);
constexpr int kTries = 5;

class InProgressTest : public SlapdSuite {
 protected:
  void SetUp() override {
    duo_.Script({{200, kDuoCheckOk}});
    duo_.SetDefault({200, kDuoAllow, /*hold=*/true});
  }

  ServerConfig Config() const {
    ServerConfig c;
    c.secret = kSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    c.duo_enabled = true;
    c.duo_ikey = kFakeDuoIKey;
    c.duo_skey = kFakeDuoSKey;
    c.duo_api_host = duo_.ApiHost();
    c.program = QUORVANE_TEST_CA_BINARY;
    return c;
  }

  // Sends `request` until the fake service has seen `pushes` pushes in all, as a NAS
  // retransmits a request that went unanswered.
  void SendUntilPushed(RadiusClient& client, const std::string& request, std::size_t pushes) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
      client.Send(request);
      if (duo_.WaitForRequests(1 + pushes, kRetransmitAfter)) return;
    }
    FAIL() << "push " << pushes << " never arrived";
  }

  std::size_t Pushes() const { return duo_.Requests().size() - 1; }

  FakeDuo duo_{kFakeDuoIKey, kFakeDuoSKey};
};

std::string Ann(std::uint8_t identifier, std::string authenticator, bool signed_request = false) {
  return EncodeRequest({.identifier = identifier,
                        .authenticator = std::move(authenticator),
                        .user_name = "ann",
                        .user_password = "ann-password",
                        .message_authenticator = signed_request},
                       kSecret);
}

// A request refused at once (no password), sent until answered; its reply.
std::string Probe(RadiusClient& client, std::uint8_t identifier) {
  const std::string probe = EncodeRequest({.identifier = identifier, .user_name = "ann"}, kSecret);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    client.Send(probe);
    const auto deadline = std::chrono::steady_clock::now() + kRetransmitAfter;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto reply = client.Receive(kRetransmitAfter);
      if (!reply) break;
      if (CheckReply(*reply, probe, kSecret).empty()) return *reply;
      ADD_FAILURE() << "a reply before the probe's: " << Hex(*reply);
    }
  }
  ADD_FAILURE() << "the probe was never answered";
  return "";
}

// Up to `count` replies, each within 30 s of the one before.
std::vector<std::string> Replies(RadiusClient& client, std::size_t count) {
  std::vector<std::string> replies;
  while (replies.size() < count) {
    auto reply = client.Receive(std::chrono::seconds(30));
    if (!reply) break;
    replies.push_back(std::move(*reply));
  }
  return replies;
}

std::size_t Count(const std::vector<std::string>& messages, std::string_view message) {
  std::size_t n = 0;
  for (const std::string& m : messages) n += m == message;
  return n;
}

TEST_F(InProgressTest, ARetransmissionWhileThePushIsPendingIsDropped) {
  QuorvaneServer server(Config());
  RadiusClient client(server.Port());
  RadiusClient other(server.Port());
  const std::string request = Ann(1, "retransmitted-0a");
  SendUntilPushed(client, request, 1);
  client.Send(request);  // the same octets from the same port: a retransmission
  // The same Identifier reaches the same serving thread: once a request after the copy is
  // answered there, the copy has met the first in its table.
  Probe(other, 1);
  duo_.Release({200, kDuoAllow});
  const auto reply = client.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
  EXPECT_EQ(reply->at(0), 2);
  Probe(client, 2);  // and no second reply before it
  EXPECT_EQ(Pushes(), 1u);
}

TEST_F(InProgressTest, ANewRequestWithoutProofIsDecidedBesideTheOld) {
  // Anyone who can forge the client's address can send it, so it cancels nothing.
  QuorvaneServer server(Config());
  RadiusClient client(server.Port());
  const std::string first = Ann(1, "first-request-0a", /*signed_request=*/true);
  const std::string second = Ann(1, "second-request-b");
  SendUntilPushed(client, first, 1);
  SendUntilPushed(client, second, 2);
  duo_.Release({200, kDuoAllow});
  const std::vector<std::string> replies = Replies(client, 2);
  ASSERT_EQ(replies.size(), 2u);
  std::vector<bool> answered(2);
  for (const std::string& reply : replies) {
    EXPECT_EQ(reply.at(0), 2);
    answered[0] = answered[0] || CheckReply(reply, first, kSecret).empty();
    answered[1] = answered[1] || CheckReply(reply, second, kSecret).empty();
  }
  EXPECT_EQ(answered, std::vector<bool>({true, true}));
  Probe(client, 2);
  const std::vector<std::string> lines = Messages(server.NewRequestLines(3));
  EXPECT_EQ(Count(lines, "DUO auth status for user ann: true"), 2u);
}

TEST_F(InProgressTest, ANewRequestThatProvesTheSecretAbandonsTheOld) {
  QuorvaneServer server(Config());
  RadiusClient client(server.Port());
  const std::string old = Ann(1, "given-up-on-0001");
  const std::string replacing = Ann(1, "replacing-000002", /*signed_request=*/true);
  SendUntilPushed(client, old, 1);
  SendUntilPushed(client, replacing, 2);
  duo_.Release({200, kDuoAllow});
  const auto reply = client.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(CheckReply(*reply, replacing, kSecret), "");
  EXPECT_EQ(reply->at(0), 2);
  Probe(client, 2);  // nothing for the old request before the probe's reply
  // Its lines end where its push was cancelled: one push decided, one reply each.
  const std::vector<std::string> lines = Messages(server.NewRequestLines(2));
  EXPECT_EQ(Count(lines, "Handling new request"), 3u);
  EXPECT_EQ(Count(lines, "LDAP auth status for user ann: true"), 2u);
  EXPECT_EQ(Count(lines, "DUO auth status for user ann: true"), 1u);
  EXPECT_EQ(Pushes(), 2u);
  EXPECT_EQ(server.Err().find("RADIUS request task failed"), std::string::npos) << server.Err();
}

// The requests that lines "Dropped N requests: B requests in flight, <bound>" count.
std::size_t Dropped(const std::string& err, std::string_view bound) {
  std::size_t total = 0;
  for (std::size_t at = 0; (at = err.find("Dropped ", at)) != std::string::npos; ++at) {
    std::size_t dropped = 0;
    std::size_t in_flight = 0;
    int end = 0;
    if (std::sscanf(err.c_str() + at, "Dropped %zu requests: %zu requests in flight, %n", &dropped,
                    &in_flight, &end) == 2 &&
        err.compare(at + end, bound.size(), bound) == 0) {
      total += dropped;
      EXPECT_EQ(in_flight, 2u);
    }
  }
  return total;
}

TEST_F(InProgressTest, RequestsBeyondMaxInFlightAreDroppedAndToldOf) {
  ServerConfig config = Config();
  config.max_in_flight = "2";
  QuorvaneServer server(config);
  RadiusClient client(server.Port());
  std::vector<std::string> requests;
  for (std::uint8_t id = 0; id < 4; ++id) {
    requests.push_back(Ann(id, fmt::format("{:016}", id)));
  }
  SendUntilPushed(client, requests[0], 1);
  SendUntilPushed(client, requests[1], 2);
  client.Send(requests[2]);
  client.Send(requests[3]);
  // The second drop is told within a second of the first.
  constexpr std::string_view kBound = "the most that MaxInFlight allows\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Dropped(server.Err(), kBound) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Dropped(server.Err(), kBound), 2u) << server.Err();
  EXPECT_EQ(Pushes(), 2u);

  // Once the pushes are decided, the retransmissions of the dropped ones are served.
  duo_.Release({200, kDuoAllow});
  EXPECT_EQ(Replies(client, 2).size(), 2u);
  for (std::size_t n = 2; n < 4; ++n) {
    SendUntilPushed(client, requests[n], 1 + n);
    const auto reply = client.Receive(std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, requests[n], kSecret), "");
  }
}

}  // namespace
}  // namespace quorvane::testing
