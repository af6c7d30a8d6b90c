// A reply never overtakes its request's log: when a NAS receives a reply, the line "Writing
// Access-... to <client>" of the request it answers is already in the server's standard output,
// however many requests the serving threads decide and log at once, whether the decision came
// from the directory alone or from a Duo push completed on the request's serving thread.
// Several clients send a few hundred requests at once and retransmit as a NAS does; on each
// reply the test reads standard output (a file) at once.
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
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

constexpr std::string_view kSecret = "log-order-fake-radius-secret";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class LogOrderTest : public SlapdSuite {
 protected:
  static ServerConfig Config() {
    ServerConfig c;
    c.secret = kSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    c.base_dn = kBaseDn;
    c.user = kServiceDn;
    c.password = kServicePassword;
    return c;
  }

  // Sends `per_client` requests (`request` with Identifiers 0, 1, ...) from each of `clients`
  // source ports at once, each sent again as a NAS does (after 2 s, four copies in all, the
  // last waited for 30 s), and expects every one answered with `code`. On each reply, standard
  // output must already hold as many of its client's "Writing <code name> to <client>" lines
  // as the client has had replies: every reply comes from a decision that logged that line.
  static void ExpectEachReplyAfterItsLine(QuorvaneServer& server, int clients, int per_client,
                                          std::string_view user,
                                          const std::optional<std::string>& password,
                                          std::uint8_t code) {
    struct Client {
      std::unique_ptr<RadiusClient> socket;
      std::string line;  // its reply line, as standard output ends it
      std::vector<std::string> requests;
      std::vector<int> copies;
      std::vector<bool> answered;
      std::size_t replies = 0;
    };
    const std::string code_name = code == 2 ? "Access-Accept" : "Access-Reject";
    std::vector<Client> all(clients);
    for (Client& c : all) {
      c.socket = std::make_unique<RadiusClient>(server.Port());
      c.line = fmt::format("Writing {} to 127.0.0.1:{}\n", code_name, c.socket->LocalPort());
      for (int i = 0; i < per_client; ++i) {
        c.requests.push_back(EncodeRequest({.identifier = static_cast<std::uint8_t>(i),
                                            .user_name = std::string(user),
                                            .user_password = password},
                                           kSecret));
      }
      c.copies.assign(per_client, 0);
      c.answered.assign(per_client, false);
    }
    constexpr int kTries = 4;
    const auto send_unanswered = [&] {
      for (Client& c : all) {
        for (int i = 0; i < per_client; ++i) {
          if (c.answered[i] || c.copies[i] == kTries) continue;
          c.socket->Send(c.requests[i]);
          ++c.copies[i];
        }
      }
    };
    std::size_t unanswered = static_cast<std::size_t>(clients) * per_client;
    std::size_t late = 0;
    std::size_t next = 0;
    for (int round = 1; round <= kTries && unanswered != 0; ++round) {
      send_unanswered();
      const auto wait = round == kTries ? std::chrono::seconds(30) : std::chrono::seconds(2);
      const auto until = std::chrono::steady_clock::now() + wait;
      while (unanswered != 0 && std::chrono::steady_clock::now() < until) {
        const auto take = [&](Client& c, const std::string& reply) {
          // Standard output is read first, so that a line written after its reply has the
          // least time to come.
          const std::string out = server.Out();
          ++c.replies;
          if (Count(out, c.line) < c.replies) ++late;
          ASSERT_GE(reply.size(), 2u);
          const auto i = static_cast<std::uint8_t>(reply[1]);
          ASSERT_LT(i, per_client);
          EXPECT_EQ(CheckReply(reply, c.requests[i], kSecret), "");
          EXPECT_EQ(static_cast<std::uint8_t>(reply[0]), code);
          if (!c.answered[i]) {
            c.answered[i] = true;
            --unanswered;
          }
        };
        bool any = false;
        for (Client& c : all) {
          while (auto reply = c.socket->Receive(std::chrono::milliseconds(0))) {
            any = true;
            take(c, *reply);
          }
        }
        if (!any) {
          // Nothing waits: wait for a reply on one client, a millisecond at most.
          next = (next + 1) % all.size();
          if (auto reply = all[next].socket->Receive(std::chrono::milliseconds(1))) {
            take(all[next], *reply);
          }
        }
      }
    }
    EXPECT_EQ(unanswered, 0u) << "requests never answered";
    EXPECT_EQ(late, 0u) << "replies that came before their request's line";
  }
};

TEST_F(LogOrderTest, EachReplyComesAfterItsRequestsLines) {
  QuorvaneServer server(Config());
  // Without a password a request is refused without a bind: the serving threads do little but
  // log and reply, so their flushes meet often.
  ExpectEachReplyAfterItsLine(server, 10, 60, "ann", std::nullopt, 3);
  // With one, each is decided by a bind in the directory.
  ExpectEachReplyAfterItsLine(server, 8, 25, "ann", std::string(kAnn.password), 2);
}

TEST_F(LogOrderTest, EachReplyAfterAPushComesAfterItsRequestsLines) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.Script({{200, kDuoCheckOk}});
  duo.SetDefault({200, kDuoAllow});
  ServerConfig config = Config();
  config.duo_enabled = true;
  config.duo_ikey = kFakeDuoIKey;
  config.duo_skey = kFakeDuoSKey;
  config.duo_api_host = duo.ApiHost();
  config.program = QUORVANE_TEST_CA_BINARY;
  QuorvaneServer server(config);
  ExpectEachReplyAfterItsLine(server, 8, 25, "ann", std::string(kAnn.password), 2);
}

}  // namespace
}  // namespace quorvane::testing
