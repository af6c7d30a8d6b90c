// The second factor through the binary when the Duo service misbehaves: it rate-limits a
// push (HTTP 429, then answers), answers slowly, never answers the start-up check, or sends
// a page that is not JSON. The binary is the test build that trusts only the test CA
// (quorvane_test_ca); the service is the fake of tests/support/fake_duo.*.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/fake_duo.h"
#include "support/nas.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/request_log.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;
using Requests = std::vector<Lines>;

constexpr std::string_view kSecret = "duo-fault-fake-radius-secret";
constexpr std::string_view kWrongPassword = "not-bobs-password";
constexpr const char* kHtml = "<html><body><h1>502 Bad Gateway</h1></body></html>";

class DuoFaultTest : public SlapdSuite {
 protected:
  static ServerConfig Config(const FakeDuo& duo) {
    ServerConfig c;
    c.secret = kSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    c.duo_enabled = true;
    c.duo_ikey = kFakeDuoIKey;
    c.duo_skey = kFakeDuoSKey;
    c.duo_api_host = duo.ApiHost();
    c.program = QUORVANE_TEST_CA_BINARY;
    return c;
  }

  static std::string AccessRequest(std::uint8_t identifier) {
    return EncodeRequest({.identifier = identifier,
                          .user_name = std::string(kAnn.uid),
                          .user_password = std::string(kAnn.password)},
                         kSecret);
  }

};


// How the service treats the one push of a case.
enum class Service {
  kRateLimitOnce,  // 429 with a body of its own, then the approval
  kSlow,           // holds the push, then approves it a while later
  kHtml,           // a gateway's HTML page
};

struct PushFaultCase {
  const char* what;
  Service service;
  std::size_t pushes;  // push requests the service sees
  int code;            // 2 Access-Accept, 3 Access-Reject
  Lines tail;          // the request log after the password stage's status line
};

TEST_F(DuoFaultTest, PushesOfAMisbehavingServiceDecideTheirRequestAndServingGoesOn) {
  // In this order, so that the later cases show serving going on after the rejected one.
  const PushFaultCase cases[] = {
      {"an HTML page",
       Service::kHtml,
       1,
       3,
       {"Error while performing auth for user ann: DUO auth for user ann failed with error: "
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
        "parsing value - invalid literal; last read: '<'",
        "Writing Access-Reject to {client}"}},
      {"429 once, then approved after the back-off",
       Service::kRateLimitOnce,
       2,
       2,
       {"DUO auth status for user ann: true", "Final auth status for user ann: true",
        "Writing Access-Accept to {client}"}},
      // The push has no time limit of its own but the silence bound of minutes.
      {"a slow approval",
       Service::kSlow,
       1,
       2,
       {"DUO auth status for user ann: true", "Final auth status for user ann: true",
        "Writing Access-Accept to {client}"}},
  };
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.Script({{200, kDuoCheckOk}});
  QuorvaneServer server(Config(duo), {std::string(kWrongPassword)});
  RadiusClient client(server.Port());
  const std::string client_text = fmt::format("127.0.0.1:{}", client.LocalPort());
  std::uint8_t identifier = 0;
  for (const PushFaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = duo.Requests().size();
    switch (c.service) {
      case Service::kRateLimitOnce:
        duo.Script({{429, R"({"stat":"FAIL","code":42901,"message":"Too Many Requests"})"},
                    {200, kDuoAllow}});
        break;
      case Service::kSlow:
        duo.Script({{200, kDuoAllow, /*hold=*/true}});
        break;
      case Service::kHtml:
        duo.Script({{502, kHtml}});
        break;
    }
    // Sent again as a NAS does when its reply is late; a copy that comes while the request is
    // being decided is dropped.
    Nas nas({{&client, AccessRequest(++identifier)}});
    Requests want{{"Handling new request", fmt::format("Checking LDAP auth for {}", kAnn.dn),
                   "LDAP auth status for user ann: true"}};
    for (std::string line : c.tail) {
      const std::size_t at = line.find("{client}");
      if (at != std::string::npos) line.replace(at, 8, client_text);
      want[0].push_back(line);
    }
    if (c.service == Service::kSlow) {
      // The slowness itself: the service holds the push while the server decides a whole other
      // request, bind and all, and the push's request stays unanswered until it answers.
      ASSERT_TRUE(nas.SendUntil([&] {
        return std::vector<bool>{duo.WaitForRequests(before + 1, std::chrono::milliseconds(0))};
      }));
      RadiusClient other(server.Port());
      Nas refusal({{&other, EncodeRequest({.identifier = 1,
                                           .user_name = "bob",
                                           .user_password = std::string(kWrongPassword)},
                                          kSecret)}});
      ASSERT_TRUE(refusal.Exchange()) << "a pending push held up another request";
      EXPECT_EQ(refusal.Problems(kSecret, 3), "");
      EXPECT_EQ(client.Receive(std::chrono::milliseconds(0)), std::nullopt)
          << "the push's request was answered before the push";
      want.push_back({"Handling new request", fmt::format("Checking LDAP auth for {}", kBob.dn),
                      "Error while performing auth for user bob: LDAP auth for user bob failed "
                      "with error: LDAP Result Code 49 \"Invalid Credentials\": ",
                      fmt::format("Writing Access-Reject to 127.0.0.1:{}", other.LocalPort())});
      duo.Release({200, kDuoAllow});
    } else {
      nas.SendAll();
    }
    ASSERT_TRUE(nas.AwaitReplies()) << "request log:\n" << server.Out();
    EXPECT_EQ(nas.Problems(kSecret, c.code), "");
    EXPECT_EQ(NewRequests(server, want), want);

    const std::vector<FakeDuoRequest> requests = duo.Requests();
    ASSERT_EQ(requests.size(), before + c.pushes);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].signature_problem, "");
      EXPECT_EQ(requests[i].target, "/auth/v2/auth");
      EXPECT_EQ(requests[i].body, "device=auto&factor=push&username=ann");
    }
    if (c.service == Service::kRateLimitOnce) {  // the same request again, not a new one
      EXPECT_EQ(requests[before + 1].Header("Date"), requests[before].Header("Date"));
      EXPECT_EQ(requests[before + 1].Header("Authorization"),
                requests[before].Header("Authorization"));
    }
  }
}

// With Duo.FailMode = safe, a push the service gives no answer to (a 5xx, a page that is not
// JSON) is decided by the directory alone, with a line that says so; an answer still decides.
TEST_F(DuoFaultTest, SafeModeDecidesByTheDirectoryWhenAPushGetsNoAnswer) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    int code;  // 2 Access-Accept, 3 Access-Reject
    std::string line;
  };
  const std::string failing_open =
      "Failing open for user ann: Duo gave no answer to the push, and Duo.FailMode is safe, so "
      "the directory checks alone decide: ";
  const Case cases[] = {
      {"503 with Duo's failure", 503, R"({"stat":"FAIL","code":50301,"message":"Busy"})", 2,
       failing_open + "Could not authenticate Duo user: Busy ()"},
      {"an HTML page", 200, kHtml, 2,
       failing_open +
           "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
           "while parsing value - invalid literal; last read: '<'"},
      {"denied", 200, kDuoDeny, 3, "DUO auth status for user ann: false"},
      {"Duo's failure", 400, R"({"stat":"FAIL","code":40002,"message":"Invalid request"})", 3,
       "Error while performing auth for user ann: DUO auth for user ann failed with error: Could "
       "not authenticate Duo user: Invalid request ()"},
  };
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.Script({{200, kDuoCheckOk}});
  ServerConfig config = Config(duo);
  config.duo_fail_mode = "SAFE";
  QuorvaneServer server(config);
  RadiusClient client(server.Port());
  std::uint8_t identifier = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    duo.Script({{c.status, c.body}});
    Nas nas({{&client, AccessRequest(++identifier)}});
    ASSERT_TRUE(nas.Exchange()) << "request log:\n" << server.Out();
    EXPECT_EQ(nas.Problems(kSecret, c.code), "");
    const Lines lines = Messages(server.NewRequestLines());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], c.line);
  }
}

// A service that gives no answer at all: the start-up check is logged and serving goes on,
// and each push is decided by the directory; a wrong password is still refused.
TEST_F(DuoFaultTest, SafeModeServesWhenTheServiceCannotBeReached) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  ServerConfig config = Config(duo);
  const std::string closed = fmt::format("127.0.0.1:{}", FreePort(false));
  config.duo_api_host = closed;
  config.duo_fail_mode = "safe";
  QuorvaneServer server(config, {std::string(kWrongPassword)});
  ASSERT_TRUE(server.WaitForOutput("Starting server on"));
  const std::string err = server.Err();
  EXPECT_NE(err.find("Duo gave no answer to the check call, serving anyway since Duo.FailMode "
                     "is safe: GET https://" +
                     closed + "/auth/v2/check: "),
            std::string::npos)
      << err;
  RadiusClient client(server.Port());
  Nas accepted({{&client, AccessRequest(1)}});
  ASSERT_TRUE(accepted.Exchange());
  EXPECT_EQ(accepted.Problems(kSecret, 2), "");
  const Lines lines = Messages(server.NewRequestLines());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3].substr(0, 80),
            "Failing open for user ann: Duo gave no answer to the push, and Duo.FailMode is s");
  Nas refused({{&client, EncodeRequest({.identifier = 2,
                                        .user_name = std::string(kAnn.uid),
                                        .user_password = std::string(kWrongPassword)},
                                       kSecret)}});
  ASSERT_TRUE(refused.Exchange());
  EXPECT_EQ(refused.Problems(kSecret, 3), "");
}

// In safe mode a start-up check that times out is an outage, not wrong keys: it is logged and
// the server serves, deciding pushes as the service answers them.
TEST_F(DuoFaultTest, SafeModeServesAfterAStartUpCheckThatTimedOut) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.Script({{200, kDuoCheckOk, /*hold=*/true}});
  duo.SetDefault({200, kDuoAllow});
  ServerConfig config = Config(duo);
  config.duo_fail_mode = "safe";
  config.duo_timeout = "1";
  QuorvaneServer server(config);
  ASSERT_TRUE(server.WaitForOutput("Starting server on"));
  const std::string prefix = "Duo gave no answer to the check call, serving anyway since "
                             "Duo.FailMode is safe: GET https://" +
                             duo.ApiHost() + "/auth/v2/check: Operation timed out after ";
  EXPECT_NE(server.Err().find(prefix), std::string::npos) << server.Err();
  RadiusClient client(server.Port());
  Nas nas({{&client, AccessRequest(1)}});
  ASSERT_TRUE(nas.Exchange());
  EXPECT_EQ(nas.Problems(kSecret, 2), "");
  const Lines lines = Messages(server.NewRequestLines());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "DUO auth status for user ann: true");
  duo.Release({200, kDuoCheckOk});
}

TEST_F(DuoFaultTest, AStartUpCheckThatIsNeverAnsweredEndsStartUpAtItsTimeOut) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.Script({{200, kDuoCheckOk, /*hold=*/true}});
  ServerConfig config = Config(duo);
  config.listen = fmt::format("127.0.0.1:{}", FreePort(true));
  TempDir dir;
  ProcessOptions options;
  // ConfigText ends with the Duo section.
  options.args = {"-c", dir.Write("quorvane.gcfg", ConfigText(config) + "TimeOut = 1\n")};
  options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
  options.cwd = dir.Path();
  const ProcessResult r = RunProgram(config.program, options);
  ExpectNoSecret("standard output", r.out, KnownSecrets(config));
  ExpectNoSecret("standard error", r.err, KnownSecrets(config));

  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  const Lines lines = StripStamps(Redact(r.err, KnownSecrets(config)));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "DUO MFA is enabled. Initiating DUO client for API endpoint " + duo.ApiHost());
  // libcurl's own words, with the milliseconds it measured.
  const std::string& fatal = lines.back();
  const std::string prefix = "Failed to initiate Duo client: GET https://" + duo.ApiHost() +
                             "/auth/v2/check: Operation timed out after ";
  const std::string suffix = " milliseconds with 0 bytes received";
  ASSERT_GT(fatal.size(), prefix.size() + suffix.size()) << fatal;
  EXPECT_EQ(fatal.substr(0, prefix.size()), prefix);
  EXPECT_EQ(fatal.substr(fatal.size() - suffix.size()), suffix);
  const std::string ms = fatal.substr(prefix.size(), fatal.size() - prefix.size() - suffix.size());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;

  const std::vector<FakeDuoRequest> requests = duo.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/auth/v2/check");
  EXPECT_EQ(requests[0].signature_problem, "");
}

}  // namespace
}  // namespace quorvane::testing
