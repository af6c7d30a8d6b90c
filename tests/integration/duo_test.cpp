// The second factor through the binary, as an operator and a NAS see it: the start-up check
// against the Duo service, one push per request that passed the directory checks, and serving
// that goes on while pushes are pending. The binary is the test build that trusts only the
// test CA (quorvane_test_ca); the service is the fake of tests/support/fake_duo.*.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kSecret = "duo-e2e-fake-radius-secret";

class DuoTest : public SlapdSuite {
 protected:
  static ServerConfig Config(const FakeDuo& duo, std::string program = QUORVANE_TEST_CA_BINARY) {
    ServerConfig c;
    c.secret = kSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    c.base_dn = kBaseDn;
    c.user = kServiceDn;
    c.password = kServicePassword;
    c.duo_enabled = true;
    c.duo_ikey = kFakeDuoIKey;
    c.duo_skey = kFakeDuoSKey;
    c.duo_api_host = duo.ApiHost();
    c.program = std::move(program);
    return c;
  }

  // Runs the binary to its end on `config`, which must fail start-up.
  static ProcessResult RunToFailure(const ServerConfig& config) {
    TempDir dir;
    ServerConfig file = config;
    file.listen = fmt::format("127.0.0.1:{}", FreePort(true));
    ProcessOptions options;
    options.args = {"-c", dir.Write("quorvane.gcfg", ConfigText(file))};
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    options.cwd = dir.Path();
    ProcessResult r = RunProgram(config.program, options);
    ExpectNoSecret("standard output", r.out, KnownSecrets(config));
    ExpectNoSecret("standard error", r.err, KnownSecrets(config));
    return r;
  }

  static std::string AccessRequest(std::uint8_t identifier, std::string_view user,
                                   std::string_view password) {
    return EncodeRequest({.identifier = identifier,
                          .user_name = std::string(user),
                          .user_password = std::string(password)},
                         kSecret);
  }

};


std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Lines LastLines(const std::string& text, std::size_t count) {
  Lines lines = StripStamps(text);
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - count);
  return lines;
}

struct StartupCase {
  const char* what;
  int status;
  const char* body;
  const char* fatal;  // the fatal line's text after "Failed to initiate Duo client: "
};

TEST_F(DuoTest, StartUpFailsUnlessTheCheckSaysOk) {
  constexpr StartupCase kCases[] = {
      {"FAIL with message and detail", 401,
       R"({"stat":"FAIL","code":40103,"message":"Invalid signature in request credentials","message_detail":"sig"})",
       "Could not connect to Duo: Invalid signature in request credentials (sig)"},
      {"FAIL without either", 200, R"({"stat":"FAIL"})", "Could not connect to Duo:  ()"},
      {"lower-case ok", 200, R"({"stat":"ok"})", "Could not connect to Duo:  ()"},
      {"HTML page", 502, "<html>Bad gateway</html>",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<'"},
  };
  for (const StartupCase& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
    duo.Script({{c.status, c.body}});
    const ServerConfig config = Config(duo);
    const ProcessResult r = RunToFailure(config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LastLines(Redact(r.err, KnownSecrets(config)), 3),
              (Lines{"Successful connection to LDAP server",
                     "DUO MFA is enabled. Initiating DUO client for API endpoint " + duo.ApiHost(),
                     std::string("Failed to initiate Duo client: ") + c.fatal}));
    const auto requests = duo.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].signature_problem, "");
    EXPECT_EQ(requests[0].target, "/auth/v2/check");
  }
}

TEST_F(DuoTest, StartUpServesAfterAnOkCheck) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.Script({{401, kDuoCheckOk}});  // the status does not matter, the Stat does
  QuorvaneServer server(Config(duo));
  EXPECT_EQ(LastLines(server.Err(), 3),
            (Lines{"Successful connection to LDAP server",
                   "DUO MFA is enabled. Initiating DUO client for API endpoint " + duo.ApiHost(),
                   "Starting server on " + server.Listen()}));
  EXPECT_EQ(duo.Requests().size(), 1u);
}

TEST_F(DuoTest, TheServerBinaryTrustsOnlyItsCarriedRoots) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  const ServerConfig config = Config(duo, QUORVANE_BINARY);
  const ProcessResult r = RunToFailure(config);
  EXPECT_EQ(r.exit_status, 1);
  const Lines last = LastLines(r.err, 1);
  ASSERT_EQ(last.size(), 1u);
  const std::string prefix =
      "Failed to initiate Duo client: GET https://" + duo.ApiHost() + "/auth/v2/check: ";
  EXPECT_EQ(last[0].substr(0, prefix.size()), prefix);
  EXPECT_NE(last[0].find("certificate"), std::string::npos) << last[0];
  EXPECT_EQ(duo.Requests().size(), 0u);  // nothing was sent over the untrusted connection
}

struct PushCase {
  const char* what;
  int status;
  const char* body;
  int code;    // 2 Access-Accept, 3 Access-Reject
  Lines tail;  // the request log after the password stage's status line
};

TEST_F(DuoTest, PushDecidesRequestsThatPassedTheDirectory) {
  const PushCase cases[] = {
      {"allowed",
       200,
       kDuoAllow,
       2,
       {"DUO auth status for user ann: true", "Final auth status for user ann: true",
        "Writing Access-Accept to {client}"}},
      {"denied",
       200,
       kDuoDeny,
       3,
       {"DUO auth status for user ann: false", "Reject auth request from user ann",
        "Writing Access-Reject to {client}"}},
      {"failed",
       400,
       R"({"stat":"FAIL","message":"Invalid request parameters","message_detail":"username"})",
       3,
       {"Error while performing auth for user ann: DUO auth for user ann failed with error: Could "
        "not authenticate Duo user: Invalid request parameters (username)",
        "Writing Access-Reject to {client}"}},
  };
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  QuorvaneServer server(Config(duo));
  RadiusClient client(server.Port());
  const std::string client_text = fmt::format("127.0.0.1:{}", client.LocalPort());
  std::uint8_t identifier = 0;
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.what);
    duo.Script({{c.status, c.body}});
    const std::string request = AccessRequest(++identifier, "ann", "ann-password");
    client.Send(request);
    const auto reply = client.Receive(std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(reply->at(0), c.code);
    Lines want{"Handling new request", fmt::format("Checking LDAP auth for {}", kAnn.dn),
               "LDAP auth status for user ann: true"};
    for (const std::string& line : c.tail) want.push_back(Replaced(line, "{client}", client_text));
    EXPECT_EQ(Messages(server.NewRequestLines()), want);
    const FakeDuoRequest push = duo.Requests().back();
    EXPECT_EQ(push.signature_problem, "");
    EXPECT_EQ(push.target, "/auth/v2/auth");
    EXPECT_EQ(push.body, "device=auto&factor=push&username=ann");
  }
}

// Duo.SendClientIp: a Calling-Station-Id that is an IP address goes as ipaddr, but only from a
// request whose Message-Authenticator verified: anyone on the path could rewrite the attribute
// of one without it to an address that Duo trusts.
TEST_F(DuoTest, ClientAddressGoesOnlyFromAnAuthenticatedRequest) {
  constexpr std::uint8_t kCallingStationId = 31;
  struct Case {
    const char* what;
    std::optional<std::string> calling;
    bool message_authenticator;
    std::string body;
  };
  const Case cases[] = {
      {"IPv4", "192.0.2.7", true, "device=auto&factor=push&ipaddr=192.0.2.7&username=ann"},
      {"IPv6, written in its usual form", "2001:DB8:0::1", true,
       "device=auto&factor=push&ipaddr=2001%3Adb8%3A%3A1&username=ann"},
      {"no Message-Authenticator", "192.0.2.7", false, "device=auto&factor=push&username=ann"},
      {"a MAC address", "00-11-22-33-44-55", true, "device=auto&factor=push&username=ann"},
      {"no Calling-Station-Id", std::nullopt, true, "device=auto&factor=push&username=ann"},
  };
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  ServerConfig config = Config(duo);
  config.duo_send_client_ip = true;
  QuorvaneServer server(config);
  RadiusClient client(server.Port());
  std::uint8_t identifier = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    duo.Script({{200, kDuoAllow}});
    RadiusRequest r{.identifier = ++identifier,
                    .user_name = "ann",
                    .user_password = "ann-password",
                    .message_authenticator = c.message_authenticator};
    if (c.calling) r.attributes.push_back({kCallingStationId, *c.calling});
    Nas nas({{&client, EncodeRequest(r, kSecret)}});
    ASSERT_TRUE(nas.Exchange());
    EXPECT_EQ(nas.Problems(kSecret, 2), "");
    EXPECT_EQ(duo.Requests().back().body, c.body);
  }
}

// The attributes of type `type` in a reply, in order.
std::vector<std::string> ReplyAttributes(std::string_view reply, std::uint8_t type) {
  std::vector<std::string> found;
  for (std::size_t at = 20; at + 2 <= reply.size();) {
    const std::size_t length = static_cast<unsigned char>(reply[at + 1]);
    if (length < 2 || at + length > reply.size()) break;
    if (static_cast<unsigned char>(reply[at]) == type) {
      found.emplace_back(reply.substr(at + 2, length - 2));
    }
    at += length;
  }
  return found;
}

// Append mode: the factor after the last comma decides the call; text after it that names no
// factor leaves the whole text the password. A passcode never reaches a log line.
TEST_F(DuoTest, AppendModeTakesTheFactorAfterTheLastDelimiter) {
  constexpr std::uint8_t kReplyMessage = 18;
  const std::string devices =
      R"({"stat":"OK","response":{"result":"auth","devices":[)"
      R"({"device":"DTOKEN1","capabilities":["mobile_otp"]},)"
      R"({"device":"DPHONE1","capabilities":["auto","push","sms","phone"]}]}})";
  struct Case {
    const char* what;
    const char* password;
    std::vector<FakeDuoReply> service;  // its replies, in order
    int code;
    std::vector<std::string> bodies;  // the calls the service sees
    std::string line;                 // a line of the request log
  };
  const Case cases[] = {
      {"a passcode", "ann-password,123456", {{200, kDuoAllow}}, 2,
       {"factor=passcode&passcode=123456&username=ann"},
       "Asking DUO for factor passcode of user ann"},
      {"a phone call, in capitals", "ann-password,PHONE", {{200, kDuoAllow}}, 2,
       {"device=auto&factor=phone&username=ann"}, "Asking DUO for factor phone of user ann"},
      {"the first device that can push", "ann-password,push1", {{200, devices}, {200, kDuoAllow}},
       2, {"username=ann", "device=DPHONE1&factor=push&username=ann"},
       "Asking DUO for factor push on device 1 of user ann"},
      {"a second device the user does not have", "ann-password,push2", {{200, devices}}, 3,
       {"username=ann"}, "User ann has no device 2 that can do push: 1 such devices"},
      {"SMS passcodes", "ann-password,sms",
       {{200, R"({"stat":"OK","response":{"result":"deny","status":"sent","status_msg":"New SMS passcodes sent."}})"}},
       3, {"device=auto&factor=sms&username=ann"}, "DUO sent SMS passcodes to user ann"},
      // Five digits are no passcode, and nothing after the comma no factor: all password.
      {"five digits", "ann-password,12345", {}, 3, {},
       "Error while performing auth for user ann: LDAP auth for user ann failed with error: LDAP "
       "Result Code 49 \"Invalid Credentials\": "},
      {"nothing after the comma", "ann-password,", {}, 3, {},
       "Error while performing auth for user ann: LDAP auth for user ann failed with error: LDAP "
       "Result Code 49 \"Invalid Credentials\": "},
      {"no factor: a push", "ann-password", {{200, kDuoAllow}}, 2,
       {"device=auto&factor=push&username=ann"}, "DUO auth status for user ann: true"},
  };
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  ServerConfig config = Config(duo);
  config.duo_append = true;
  QuorvaneServer server(config, {"123456"});
  RadiusClient client(server.Port());
  std::uint8_t identifier = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    duo.Script(c.service);
    const std::size_t before = duo.Requests().size();
    Nas nas({{&client, AccessRequest(++identifier, "ann", c.password)}});
    ASSERT_TRUE(nas.Exchange());
    EXPECT_EQ(nas.Problems(kSecret, static_cast<std::uint8_t>(c.code)), "");
    const Lines lines = Messages(server.NewRequestLines());
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
        << ::testing::PrintToString(lines);
    const std::vector<FakeDuoRequest> requests = duo.Requests();
    std::vector<std::string> bodies;
    for (std::size_t i = before; i < requests.size(); ++i) bodies.push_back(requests[i].body);
    EXPECT_EQ(bodies, c.bodies);
    const std::vector<std::string> messages = ReplyAttributes(nas.Replies(0).front(), kReplyMessage);
    if (std::string_view(c.password).ends_with(",sms")) {
      EXPECT_EQ(messages, std::vector<std::string>{
                              "New SMS passcodes were sent to your phone. Log in again with your "
                              "password, then , and one of the passcodes."});
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

// Challenge mode: a request that passed the directory gets an Access-Challenge whose State its
// answer brings back, with the factor as its User-Password; the State is used once, by the
// same user from the same source, within 120 s (the test build's clock is moved ahead).
TEST_F(DuoTest, ChallengeRoundsNameTheFactorInTheAnswer) {
  constexpr std::uint8_t kState = 24;
  constexpr std::uint8_t kReplyMessage = 18;
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  ServerConfig config = Config(duo);
  config.duo_challenge = true;
  TempDir clock;
  QuorvaneServer server(config, {"654321"},
                        {{"QUORVANE_TEST_CLOCK_AHEAD", clock.Write("ahead", "0")}});
  RadiusClient client(server.Port());
  std::uint8_t identifier = 0;
  // A first round: the State of its Access-Challenge, after checking the reply.
  auto challenge = [&](std::string_view user, std::string_view password) -> std::string {
    Nas nas({{&client, AccessRequest(++identifier, user, password)}});
    EXPECT_TRUE(nas.Exchange());
    EXPECT_EQ(nas.Problems(kSecret, 11), "");
    if (nas.Replies(0).empty()) return "";
    const std::string& reply = nas.Replies(0).front();
    EXPECT_EQ(ReplyAttributes(reply, kReplyMessage),
              std::vector<std::string>{fmt::format(
                  "Duo second factor for {}. Enter a passcode, or push, phone or sms.", user)});
    const std::vector<std::string> states = ReplyAttributes(reply, kState);
    EXPECT_EQ(states.size(), 1u);
    return states.empty() ? "" : states.front();
  };
  auto answer = [&](std::string_view user, std::string_view text, const std::string& state) {
    RadiusRequest r{.identifier = ++identifier,
                    .authenticator = fmt::format("answer-{:09}", identifier),
                    .user_name = std::string(user),
                    .user_password = std::string(text)};
    r.attributes.push_back({kState, state});
    return EncodeRequest(r, kSecret);
  };

  // No push in the first round, and no password check in the second.
  const std::size_t calls = duo.Requests().size();
  std::string state = challenge("ann", "ann-password");
  EXPECT_EQ(duo.Requests().size(), calls);
  Lines first = Messages(server.NewRequestLines());
  EXPECT_EQ(first, (Lines{"Handling new request",
                          fmt::format("Checking LDAP auth for {}", kAnn.dn),
                          "LDAP auth status for user ann: true", "Sending DUO challenge to user ann",
                          fmt::format("Writing Access-Challenge to 127.0.0.1:{}",
                                      client.LocalPort())}));
  duo.Script({{200, kDuoAllow}});
  const std::string passcode = answer("ann", "654321", state);
  Nas accepted({{&client, passcode}});
  ASSERT_TRUE(accepted.Exchange());
  EXPECT_EQ(accepted.Problems(kSecret, 2), "");
  EXPECT_EQ(duo.Requests().back().body, "factor=passcode&passcode=654321&username=ann");
  EXPECT_EQ(Messages(server.NewRequestLines()),
            (Lines{"Handling new request", "Asking DUO for factor passcode of user ann",
                   "DUO auth status for user ann: true", "Final auth status for user ann: true",
                   fmt::format("Writing Access-Accept to 127.0.0.1:{}", client.LocalPort())}));

  // The same answer again, as a NAS whose reply was lost sends it: the kept reply, no call.
  const std::size_t before_copy = duo.Requests().size();
  Nas copy({{&client, passcode}});
  ASSERT_TRUE(copy.Exchange());
  EXPECT_EQ(copy.Problems(kSecret, 2), "");
  EXPECT_EQ(duo.Requests().size(), before_copy);
  server.NewRequestLines();

  // Its State in a new request: used already.
  Nas replay({{&client, answer("ann", "push", state)}});
  ASSERT_TRUE(replay.Exchange());
  EXPECT_EQ(replay.Problems(kSecret, 3), "");
  EXPECT_EQ(duo.Requests().size(), before_copy);
  EXPECT_EQ(Messages(server.NewRequestLines())[1],
            "Error while performing auth for user ann: the State is unknown, expired or used "
            "already");

  // A State given to ann, answered as bob: refused, and gone.
  state = challenge("ann", "ann-password");
  server.NewRequestLines();
  Nas other_user({{&client, answer("bob", "push", state)}});
  ASSERT_TRUE(other_user.Exchange());
  EXPECT_EQ(other_user.Problems(kSecret, 3), "");
  EXPECT_EQ(Messages(server.NewRequestLines())[1],
            "Error while performing auth for user bob: the State was issued to another user or "
            "source");
  EXPECT_EQ(duo.Requests().size(), before_copy);

  // A State given to ann at 127.0.0.1, answered from 127.0.0.2: refused, and gone, so that
  // the answer from 127.0.0.1 after it finds it no more.
  state = challenge("ann", "ann-password");
  server.NewRequestLines();
  RadiusClient elsewhere(server.Port(), "127.0.0.1", "127.0.0.2");
  Nas other_source({{&elsewhere, answer("ann", "push", state)}});
  ASSERT_TRUE(other_source.Exchange());
  EXPECT_EQ(other_source.Problems(kSecret, 3), "");
  EXPECT_EQ(Messages(server.NewRequestLines())[1],
            "Error while performing auth for user ann: the State was issued to another user or "
            "source");
  Nas after_mismatch({{&client, answer("ann", "push", state)}});
  ASSERT_TRUE(after_mismatch.Exchange());
  EXPECT_EQ(after_mismatch.Problems(kSecret, 3), "");
  EXPECT_EQ(Messages(server.NewRequestLines())[1],
            "Error while performing auth for user ann: the State is unknown, expired or used "
            "already");
  EXPECT_EQ(duo.Requests().size(), before_copy);

  // Answered 110 s after its challenge, a State is good; 121 s after, it has expired.
  state = challenge("ann", "ann-password");
  clock.Write("ahead", "110");
  duo.Script({{200, kDuoAllow}});
  Nas in_time({{&client, answer("ann", "654321", state)}});
  ASSERT_TRUE(in_time.Exchange());
  EXPECT_EQ(in_time.Problems(kSecret, 2), "");
  const std::size_t before_late = duo.Requests().size();
  state = challenge("ann", "ann-password");
  clock.Write("ahead", "231");
  server.NewRequestLines();
  Nas late({{&client, answer("ann", "654321", state)}});
  ASSERT_TRUE(late.Exchange());
  EXPECT_EQ(late.Problems(kSecret, 3), "");
  EXPECT_EQ(Messages(server.NewRequestLines())[1],
            "Error while performing auth for user ann: the State is unknown, expired or used "
            "already");
  EXPECT_EQ(duo.Requests().size(), before_late);

  // An answer that names no factor, and a push denied: rejects that say why.
  struct Case {
    const char* answer;
    std::vector<FakeDuoReply> service;
    std::string message;
  };
  const Case cases[] = {
      {"banana", {}, "The answer names no second factor: enter a passcode, or push, phone or sms."},
      {"push", {{200, kDuoDeny}}, "The Duo push was not accepted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    state = challenge("ann", "ann-password");
    duo.Script(c.service);
    Nas refused({{&client, answer("ann", c.answer, state)}});
    ASSERT_TRUE(refused.Exchange());
    EXPECT_EQ(refused.Problems(kSecret, 3), "");
    EXPECT_EQ(ReplyAttributes(refused.Replies(0).front(), kReplyMessage),
              std::vector<std::string>{c.message});
  }
}

// The directory binds " ann" and "ann\u00AD" as ann, but Duo would be asked about another
// name: refused before any work. Letter case is Duo's to decide.
TEST_F(DuoTest, NamesTheDirectoryWouldReadAsAnotherAreRefused) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  QuorvaneServer server(Config(duo));
  RadiusClient client(server.Port());
  std::uint8_t identifier = 0;
  for (const std::string name : {" ann", "ann ", "ann\xc2\xad", "\xef\xbd\x81nn"}) {
    SCOPED_TRACE(name);
    const std::size_t calls = duo.Requests().size();
    Nas nas({{&client, AccessRequest(++identifier, name, "ann-password")}});
    ASSERT_TRUE(nas.Exchange());
    EXPECT_EQ(nas.Problems(kSecret, 3), "");
    const Lines lines = Messages(server.NewRequestLines());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(": the user name is refused: the directory would match it as another "
                            "name (RFC 4518 string preparation)"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(duo.Requests().size(), calls);
  }
  duo.Script({{200, kDuoAllow}});
  Nas capitals({{&client, AccessRequest(++identifier, "ANN", "ann-password")}});
  ASSERT_TRUE(capitals.Exchange());
  EXPECT_EQ(capitals.Problems(kSecret, 2), "");
  EXPECT_EQ(duo.Requests().back().body, "device=auto&factor=push&username=ANN");
}

// Duo.UsernameAttribute: Duo is asked about the attribute of the entry the user's bind
// authenticated, read as the user; an entry without it, or with two values, is refused. A
// group filter that finds the group's entry, not the user's, changes nothing of that.
TEST_F(DuoTest, DuoIsAskedAboutTheAttributeOfTheUsersOwnEntry) {
  constexpr const char* kPosixGroup = "(&(objectClass=posixGroup)(cn=vpn)(memberUid={{username}}))";
  struct Case {
    const char* what;
    const char* attribute;
    const char* group_filter;
    DirectoryUser user;
    std::string typed;
    int code;
    std::string line;  // of the request log
    std::string body;  // of the push; empty: none
  };
  const Case cases[] = {
      {"uid, typed in capitals", "uid", "", kAnn, "ANN", 2, "Using uid ann of user ANN for DUO",
       "device=auto&factor=push&username=ann"},
      {"uid, with a group whose members are named by uid", "uid", kPosixGroup, kAnn, "ann", 2,
       "Using uid ann of user ann for DUO", "device=auto&factor=push&username=ann"},
      {"cn, with that group", "cn", kPosixGroup, kAnn, "ann", 2,
       "Using cn Ann Example of user ann for DUO", "device=auto&factor=push&username=Ann+Example"},
      {"an attribute the entry lacks", "mail", "", kAnn, "ann", 3,
       "Error while performing auth for user ann: LDAP auth for user ann failed with error: The "
       "entry of user ann has 0 values of mail, not one",
       ""},
      {"an attribute with two values", "cn", "", kCarol, "carol", 3,
       "Error while performing auth for user carol: LDAP auth for user carol failed with error: "
       "The entry of user carol has 2 values of cn, not one",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
    ServerConfig config = Config(duo);
    config.duo_username_attribute = c.attribute;
    config.group_filter = c.group_filter;
    QuorvaneServer server(config);
    RadiusClient client(server.Port());
    duo.Script({{200, kDuoAllow}});
    const std::size_t before = duo.Requests().size();
    Nas nas({{&client, AccessRequest(1, c.typed, c.user.password)}});
    ASSERT_TRUE(nas.Exchange());
    EXPECT_EQ(nas.Problems(kSecret, static_cast<std::uint8_t>(c.code)), "");
    const Lines lines = Messages(server.NewRequestLines());
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
        << ::testing::PrintToString(lines);
    const std::vector<FakeDuoRequest> requests = duo.Requests();
    if (c.body.empty()) {
      EXPECT_EQ(requests.size(), before);
    } else {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().body, c.body);
    }
  }
}

// A real peer through a whole challenge round: radclient takes the Access-Challenge (it checks
// the reply's authenticators), and answers with its State.
TEST_F(DuoTest, RadclientCompletesAChallengeRound) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.SetDefault({200, kDuoAllow});
  ServerConfig config = Config(duo);
  config.duo_challenge = true;
  QuorvaneServer server(config);
  TempDir dir;
  const std::string secret_file = dir.Write("secret", std::string(kSecret));
  const std::vector<std::string> secrets = KnownSecrets(config);
  auto radclient = [&](const std::string& attributes) {
    ProcessOptions options;
    options.args = {"-x", "-r", "3", "-t", "5", "-S", secret_file,
                    fmt::format("127.0.0.1:{}", server.Port()), "auth"};
    options.stdin_data = attributes;
    return RunProgram("radclient", options);
  };
  const ProcessResult first = radclient(
      "User-Name = ann\nUser-Password = ann-password\nMessage-Authenticator = 0x00\n"
      "Response-Packet-Type = Access-Challenge\n");
  const std::string out = Redact(first.out, secrets);
  ASSERT_EQ(first.exit_status, 0) << out << Redact(first.err, secrets);
  EXPECT_NE(out.find("Reply-Message = \"Duo second factor for ann. Enter a passcode, or push, "
                     "phone or sms.\""),
            std::string::npos)
      << out;
  const std::size_t at = out.find("State = 0x");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string state = out.substr(at + 8, out.find('\n', at) - at - 8);
  const ProcessResult second =
      radclient("User-Name = ann\nUser-Password = push\nState = " + state +
                "\nMessage-Authenticator = 0x00\nResponse-Packet-Type = Access-Accept\n");
  EXPECT_EQ(second.exit_status, 0) << Redact(second.out, secrets) << Redact(second.err, secrets);
  EXPECT_EQ(duo.Requests().back().body, "device=auto&factor=push&username=ann");
}

TEST_F(DuoTest, NoPushWhenThePasswordFails) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.SetDefault({200, kDuoAllow});
  QuorvaneServer server(Config(duo));
  RadiusClient client(server.Port());
  const std::string request = AccessRequest(1, "ann", "not-anns-password");
  client.Send(request);
  const auto reply = client.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->at(0), 3);
  const Lines lines = Messages(server.NewRequestLines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fmt::format("Writing Access-Reject to 127.0.0.1:{}", client.LocalPort()));
  EXPECT_EQ(duo.Requests().size(), 1u);  // the start-up check only
}

// Every pending push holds sockets on both sides.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST_F(DuoTest, ServingGoesOnWhileAThousandPushesArePending) {
  constexpr std::size_t kPending = 1000;
  // A hundred per source port keeps each client socket's replies well within its receive buffer.
  constexpr std::size_t kPerClient = 100;
  RaiseOpenFileLimit();
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.Script({{200, kDuoCheckOk}});
  duo.SetDefault({200, kDuoAllow, /*hold=*/true});
  ServerConfig config = Config(duo);
  // The thousand binds come in one burst; here they are not to wait on the bound on directory
  // checks, which drops what a slow (sanitized) build cannot bind within its short wait.
  config.max_concurrent = "100000";
  QuorvaneServer server(config);

  std::vector<std::unique_ptr<RadiusClient>> clients;
  std::vector<NasRequest> requests;
  for (std::size_t i = 0; i < kPending / kPerClient; ++i) {
    clients.push_back(std::make_unique<RadiusClient>(server.Port()));
    for (std::size_t id = 0; id < kPerClient; ++id) {
      requests.push_back(
          {clients[i].get(), AccessRequest(static_cast<std::uint8_t>(id), "ann", "ann-password")});
    }
  }
  // Sent as a NAS does until every push is pending: a copy of a request whose push is pending
  // is dropped, so only a datagram lost on its way is decided again. A thousand binds and TLS
  // handshakes take a while on a busy machine.
  Nas nas(std::move(requests), {.last_wait = std::chrono::seconds(60)});
  const auto all_pending = [&] {
    return std::vector<bool>(kPending,
                             duo.WaitForRequests(1 + kPending, std::chrono::milliseconds(0)));
  };
  ASSERT_TRUE(nas.SendUntil(all_pending)) << duo.Requests().size() - 1 << " pushes of " << kPending;

  // With every push pending, a request that fails the directory is still answered.
  RadiusClient other(server.Port());
  const std::string refused = AccessRequest(7, "bob", "not-bobs-password");
  other.Send(refused);
  const auto refusal = other.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(CheckReply(*refusal, refused, kSecret), "");
  EXPECT_EQ(refusal->at(0), 3);
  EXPECT_EQ(duo.Requests().size(), 1 + kPending);

  duo.Release({200, kDuoAllow});
  EXPECT_TRUE(nas.AwaitReplies());
  EXPECT_EQ(nas.Problems(kSecret, 2), "");  // every request accepted
}

}  // namespace
}  // namespace quorvane::testing
