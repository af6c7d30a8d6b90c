// The Duo client against a Duo service of our own over TLS (tests/support/fake_duo.*), which
// checks every request's signature with code of its own and records what arrived.
#include "duo/client.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "https/client.h"
#include "support/fake_duo.h"
#include "support/process.h"
#include "support/run_sync.h"

namespace quorvane::duo {
namespace {

using std::chrono::milliseconds;
using testing::FakeDuo;
using testing::FakeDuoReply;
using testing::FakeDuoRequest;
using testing::kDuoAllow;
using testing::kDuoCheckOk;
using testing::kFakeDuoIKey;
using testing::kFakeDuoSKey;
using testing::RunSync;


// 2012-08-21 17:29:18 UTC, for the injected clock.
const std::chrono::system_clock::time_point kFixedNow{std::chrono::seconds(1345570158)};

// Stands in for the back-off timer: it finishes at once, so tests can record the waits asked for
// without spending the time.
asio::awaitable<void> NoWait() { co_return; }

// Options not set here keep their defaults, including the clock, the timer and the random draw.
// Tests that need fixed values replace them on the returned copy.
DuoClientOptions TestOptions() {
  DuoClientOptions options;
  options.trusted_pem = testing::FakeDuoCaPem();
  options.proxy_env = {};  // direct, whatever the test's environment says
  return options;
}

// Making a client already sends the check call, so the service's record holds one request before
// the first push. The request counts in the tests below include it.
class DuoClientTest : public ::testing::Test {
 protected:
  // Runs the coroutine to its end on io_ and returns its result, so a test can look at a failed
  // check as well as at a client. The timeout is in seconds.
  std::expected<std::shared_ptr<const DuoAuthClient>, Error> Get(
      FakeDuo& duo, std::int32_t timeout = 30, DuoClientOptions options = TestOptions()) {
    return RunSync(io_, GetDuoAuthClient(kFakeDuoIKey, kFakeDuoSKey, duo.ApiHost(), timeout,
                                         std::move(options)));
  }

  // A failure is recorded but does not end the test, because a fatal assertion cannot be used in a
  // function that returns a value. Callers therefore have to check for nullptr before using the
  // client.
  std::shared_ptr<const DuoAuthClient> MustGet(FakeDuo& duo,
                                               DuoClientOptions options = TestOptions()) {
    auto client = Get(duo, 30, std::move(options));
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a client.
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return client ? *client : nullptr;
  }

  std::expected<PushAnswer, Error> Push(const DuoAuthClient& client, std::string_view user) {
    return RunSync(io_, DuoPushAuth(client, user));
  }

  // An empty signature_problem means that the service's own computation agreed with the request.
  // The expectation is not fatal, so each bad request in the list is reported with its index.
  static void ExpectSigned(const std::vector<FakeDuoRequest>& requests) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].signature_problem, "") << "request " << i;
    }
  }

  asio::io_context io_;
};

struct CheckCase {
  const char* what;
  int status;
  const char* body;
  const char* error;  // nullptr: a client
  bool unanswered = false;  // the error says that the service gave no answer
};

TEST_F(DuoClientTest, CheckCallDecidesOnStatOnly) {
  // The error text is the message followed by the detail in brackets, and an absent part leaves
  // its place empty, hence "Could not connect to Duo:  ()". A failure counts as unanswered when
  // the body is not JSON, whatever the status, or when a FAIL comes with a 5xx status. JSON with a
  // member of the wrong type is still an answer.
  constexpr CheckCase kCases[] = {
      {"OK", 200, kDuoCheckOk, nullptr},
      {"OK with status 401", 401, R"({"stat":"OK"})", nullptr},
      {"OK with status 500", 500, R"({"Stat":"OK"})", nullptr},
      {"FAIL with status 200", 200,
       R"({"stat":"FAIL","code":40101,"message":"Missing request credentials","message_detail":"Authorization"})",
       "Could not connect to Duo: Missing request credentials (Authorization)"},
      {"FAIL with status 401, no message", 401, R"({"stat":"FAIL","code":40103})",
       "Could not connect to Duo:  ()"},
      {"FAIL with only a detail", 500, R"({"stat":"FAIL","message_detail":"d"})",
       "Could not connect to Duo:  (d)", true},
      {"lower-case ok is no success", 200, R"({"stat":"ok","message":"m"})",
       "Could not connect to Duo: m ()"},
      {"null body", 200, "null", "Could not connect to Duo:  ()"},
      {"HTML page", 502, "<html>Bad gateway</html>",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<'",
       true},
      {"empty body", 200, "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal",
       true},
      {"wrong-typed member", 200, R"({"stat":"OK","response":{"time":"soon"}})",
       "json: cannot read string value into member Time of type int64"},
  };
  for (const CheckCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // The check call is sent while the client is being made, so each row needs a new client. A new
    // service with it starts the record from nothing.
    FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
    duo.Script({{c.status, c.body}});
    auto client = Get(duo);
    if (c.error == nullptr) {
      EXPECT_TRUE(client.has_value()) << client.error().Text();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().Text(), c.error);
      EXPECT_EQ(IsUnanswered(client.error()), c.unanswered);
    }
    const auto requests = duo.Requests();
    // One request in each row shows that none of these statuses or bodies leads to another
    // attempt.
    ASSERT_EQ(requests.size(), 1u);
    ExpectSigned(requests);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/auth/v2/check");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Kivrel_Radius_Server");
  }
}

struct PushCase {
  const char* what;
  int status;
  const char* body;
  int want;           // 1 approved, 0 not approved, -1 an error
  const char* error;  // when want is -1
  // No answer of the service's: an error that says so, or an answer from an HTTP 5xx.
  bool unanswered = false;
};

TEST_F(DuoClientTest, PushApprovedOnlyByOkAndAllow) {
  // Approval needs stat to be exactly "OK" and result exactly "allow". Member names may be in any
  // case, but values may not, so "Allow" is not approved and "ok" is an error. The status does not
  // change the decision: allow with status 503 is approved, and server_error is set beside it.
  constexpr PushCase kCases[] = {
      {"allow", 200, kDuoAllow, 1, nullptr},
      {"allow with status 401", 401, kDuoAllow, 1, nullptr},
      {"members in other cases", 200, R"({"STAT":"OK","Response":{"Result":"allow"}})", 1, nullptr},
      {"Allow in capitals", 200, R"({"stat":"OK","response":{"result":"Allow"}})", 0, nullptr},
      {"deny", 200,
       R"({"stat":"OK","response":{"result":"deny","status":"deny","status_msg":"Login request denied."}})",
       0, nullptr},
      {"no result", 200, R"({"stat":"OK","response":{}})", 0, nullptr},
      {"no response", 500, R"({"stat":"OK"})", 0, nullptr, true},
      {"allow with status 503", 503, kDuoAllow, 1, nullptr, true},
      {"FAIL with status 503", 503, R"({"stat":"FAIL","message":"m"})", -1,
       "Could not authenticate Duo user: m ()", true},
      {"FAIL", 400,
       R"({"stat":"FAIL","code":40002,"message":"Invalid request parameters","message_detail":"username"})",
       -1, "Could not authenticate Duo user: Invalid request parameters (username)"},
      {"FAIL without message", 200, R"({"stat":"FAIL"})", -1,
       "Could not authenticate Duo user:  ()"},
      {"ok in lower case", 200, R"({"stat":"ok","response":{"result":"allow"}})", -1,
       "Could not authenticate Duo user:  ()"},
      {"null body", 200, "null", -1, "Could not authenticate Duo user:  ()"},
      {"HTML page", 200, "<html></html>", -1,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<'",
       true},
      {"a proxy's page", 407, "<html>Proxy Authentication Required</html>", -1,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<'",
       true},
      {"result a number", 200, R"({"stat":"OK","response":{"result":1}})", -1,
       "json: cannot read number value into member Result of type string"},
      {"array", 200, R"([])", -1, "json: cannot read array value into the reply object"},
  };
  // The rows share one client and one service, so they also show that an error in one call does
  // not carry over into the next.
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  auto client = MustGet(duo);
  ASSERT_NE(client, nullptr);
  // Starts with the check call already counted. Each row must then add exactly one request, which
  // also means that no push is sent again after an error or a 5xx.
  std::size_t seen = duo.Requests().size();
  for (const PushCase& c : kCases) {
    SCOPED_TRACE(c.what);
    duo.Script({{c.status, c.body}});
    auto approved = Push(*client, "ann");
    if (c.want < 0) {
      ASSERT_FALSE(approved.has_value());
      EXPECT_EQ(approved.error().Text(), c.error);
      EXPECT_EQ(IsUnanswered(approved.error()), c.unanswered);
    } else {
      ASSERT_TRUE(approved.has_value()) << approved.error().Text();
      EXPECT_EQ(approved->allowed, c.want == 1);
      EXPECT_EQ(approved->server_error, c.unanswered);
    }
    const auto requests = duo.Requests();
    ASSERT_EQ(requests.size(), seen + 1);
    seen = requests.size();
    const FakeDuoRequest& r = requests.back();
    EXPECT_EQ(r.signature_problem, "");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/auth/v2/auth");
    // The parameters stand in order of their names: device, factor, username.
    EXPECT_EQ(r.body, "device=auto&factor=push&username=ann");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("User-Agent"), "Kivrel_Radius_Server");
  }
}

struct UserCase {
  const char* what;
  // Held as a std::string because it may contain any bytes. That is why the table of these rows is
  // const and not constexpr.
  std::string user;
  const char* body;
};

TEST_F(DuoClientTest, UserNamesOnTheWire) {
  // In the body a blank becomes "+", and other bytes outside the unreserved set become "%" with
  // two capital hex digits. Encoding goes byte by byte, so the two bytes C3 BC give %C3%BC, and FF
  // is sent as %FF though it is not valid UTF-8.
  const UserCase cases[] = {
      {"blank", "ann smith", "device=auto&factor=push&username=ann+smith"},
      {"bytes outside ASCII", "j\xc3\xbcrgen\xff",
       "device=auto&factor=push&username=j%C3%BCrgen%FF"},
      {"reserved characters", "a+b&c=d%e/f?g#h",
       "device=auto&factor=push&username=a%2Bb%26c%3Dd%25e%2Ff%3Fg%23h"},
      {"unreserved kept", "A-z_0.9~", "device=auto&factor=push&username=A-z_0.9~"},
      {"empty", "", "device=auto&factor=push&username="},
  };
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  // This reply also answers the check call, which looks at stat and ignores the push result.
  duo.SetDefault({200, kDuoAllow});
  auto client = MustGet(duo);
  ASSERT_NE(client, nullptr);
  for (const UserCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto approved = Push(*client, c.user);
    ASSERT_TRUE(approved.has_value()) << approved.error().Text();
    EXPECT_TRUE(approved->allowed);
    const FakeDuoRequest r = duo.Requests().back();
    EXPECT_EQ(r.signature_problem, "");  // signed with the blank as %20
    EXPECT_EQ(r.body, c.body);
    // Decoding must give back the same bytes in a single parameter. With "a+b&c=d%e/f?g#h", an
    // unescaped "&" would split the name and start a parameter called c.
    ASSERT_EQ(r.params.count("username"), 1u);
    EXPECT_EQ(r.params.find("username")->second, c.user);
  }
}

TEST_F(DuoClientTest, MixedCaseHostIsWrittenAsConfiguredAndSignedLowerCase) {
  // The service fills in its own port for {port}, as the Host header expected below shows.
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey, "LocalHost:{port}");
  duo.SetDefault({200, kDuoAllow});
  auto client = MustGet(duo);
  ASSERT_NE(client, nullptr);
  auto approved = Push(*client, "ann");
  ASSERT_TRUE(approved.has_value()) << approved.error().Text();
  const auto requests = duo.Requests();
  // The check and the push; the host's spelling has to hold for both.
  ASSERT_EQ(requests.size(), 2u);
  ExpectSigned(requests);  // the service signs with "localhost:<port>"
  for (const FakeDuoRequest& r : requests) {
    EXPECT_EQ(r.Header("Host"), "LocalHost:" + std::to_string(duo.Port()));
  }
}

TEST_F(DuoClientTest, Status429OnEveryAttemptMakesSevenAttemptsThenDecodesTheLast) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  duo.SetDefault(
      {429, R"({"stat":"FAIL","code":42901,"message":"Too Many Requests","message_detail":"x"})"});
  std::vector<milliseconds> waits;
  // One draw for each of the six waits between seven attempts, with both small and large values so
  // that a jitter added to the wrong wait would show.
  const std::vector<milliseconds> jitters = {milliseconds(7), milliseconds(999),
                                             milliseconds(0), milliseconds(500),
                                             milliseconds(1), milliseconds(998)};
  std::size_t drawn = 0;
  DuoClientOptions options = TestOptions();
  options.now = [] { return kFixedNow; };
  // The lambda keeps a reference to waits, so waits has to outlive the options and the client made
  // from them.
  options.wait = [&waits](milliseconds d) {
    waits.push_back(d);
    return NoWait();
  };
  // The remainder keeps the index in range if more than six draws are made. The comparison of
  // waits below would then fail instead of at() throwing.
  options.jitter = [&] { return jitters.at(drawn++ % jitters.size()); };

  auto client = Get(duo, 30, options);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Text(), "Could not connect to Duo: Too Many Requests (x)");
  // The base starts at 1000 ms and doubles each time, and the jitter is added on top: 1000+7,
  // 2000+999, 4000+0, 8000+500, 16000+1, 32000+998. The jitter does not feed into the next base.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(1007), milliseconds(2999),
                                              milliseconds(4000), milliseconds(8500),
                                              milliseconds(16001), milliseconds(32998)}));
  const auto requests = duo.Requests();
  // Six waits separate seven attempts. No wait follows the last one, whose body becomes the error.
  ASSERT_EQ(requests.size(), 7u);
  ExpectSigned(requests);
  for (const FakeDuoRequest& r : requests) {
    EXPECT_EQ(r.Header("Date"), "Tue, 21 Aug 2012 17:29:18 +0000");
    EXPECT_EQ(r.Header("Authorization"), requests[0].Header("Authorization"));
  }
}

TEST_F(DuoClientTest, Status429ThenAnswerResendsTheSameRequest) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  std::vector<milliseconds> waits;
  DuoClientOptions options = TestOptions();
  options.wait = [&waits](milliseconds d) {
    waits.push_back(d);
    return NoWait();
  };
  options.jitter = [] { return milliseconds(0); };
  auto client = MustGet(duo, options);
  ASSERT_NE(client, nullptr);
  // Scripted after the client exists, so that the 429 meets the push and not the check call.
  duo.Script({{429, R"({"stat":"FAIL","code":42901})"}, {200, kDuoAllow}});
  auto approved = Push(*client, "ann smith");
  ASSERT_TRUE(approved.has_value()) << approved.error().Text();
  EXPECT_TRUE(approved->allowed);
  // With no jitter the single wait is exactly the first base value.
  EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(1000)});
  const auto requests = duo.Requests();
  ASSERT_EQ(requests.size(), 3u);  // the check, then the push twice
  ExpectSigned(requests);
  // Index 0 is the check, 1 the refused push and 2 its repeat. Equal headers and body show that
  // the request is sent again as it was first signed.
  EXPECT_EQ(requests[2].Header("Date"), requests[1].Header("Date"));
  EXPECT_EQ(requests[2].Header("Authorization"), requests[1].Header("Authorization"));
  EXPECT_EQ(requests[2].body, requests[1].body);
}

TEST_F(DuoClientTest, RealBackOffWaitsOnATimerAndResends) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  // Here the check call itself is refused first, so the client comes into being only after the
  // second attempt.
  duo.Script({{429, R"({"stat":"FAIL"})"}, {200, kDuoCheckOk}});
  DuoClientOptions options = TestOptions();
  auto client = Get(duo, 30, options);  // the default timer and random draw
  EXPECT_TRUE(client.has_value()) << client.error().Text();
  const auto requests = duo.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The real wait lasts at least a second and Date counts in seconds, so a request signed anew
  // would carry a later date and a different signature.
  EXPECT_EQ(requests[1].Header("Authorization"), requests[0].Header("Authorization"));
}

TEST_F(DuoClientTest, CheckCallEndsAtItsTimeLimitAgainstASilentService) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  // With hold set the service takes the request but leaves it without a reply, so only the
  // client's own limit can end the call.
  duo.SetDefault({200, kDuoCheckOk, /*hold=*/true});
  auto client = Get(duo, 1);
  ASSERT_FALSE(client.has_value());
  const auto* failure = client.error().Find<https::CurlFailure>();
  ASSERT_NE(failure, nullptr) << client.error().Text();
  EXPECT_EQ(failure->code, 28);  // CURLE_OPERATION_TIMEDOUT
  // A time-out is not tried again.
  EXPECT_EQ(duo.Requests().size(), 1u);
}

TEST_F(DuoClientTest, TransportErrorEndsTheCallAtOnce) {
  std::vector<milliseconds> waits;
  DuoClientOptions options = TestOptions();
  options.wait = [&waits](milliseconds d) {
    waits.push_back(d);
    return NoWait();
  };
  // No service is started in this test; the port is one that nothing should be listening on.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort(false));
  auto client =
      RunSync(io_, GetDuoAuthClient(kFakeDuoIKey, kFakeDuoSKey, closed, 30, std::move(options)));
  ASSERT_FALSE(client.has_value());
  const std::string prefix = "GET https://" + closed + "/auth/v2/check: ";
  // The error text opens with the method and the URL. What follows is not compared, and the cause
  // is checked by its code instead.
  EXPECT_EQ(client.error().Text().substr(0, prefix.size()), prefix);
  const auto* failure = client.error().Find<https::CurlFailure>();
  ASSERT_NE(failure, nullptr) << client.error().Text();
  EXPECT_EQ(failure->code, 7);  // CURLE_COULDNT_CONNECT
  EXPECT_TRUE(IsUnanswered(client.error()));
  // An empty list means that no back-off took place: a failed connection ends the call, unlike a
  // 429.
  EXPECT_TRUE(waits.empty());
}

struct LimitCase {
  std::int32_t seconds;
  std::int64_t millis;
};

TEST(DuoCheckLimitTest, SecondsInSixtyFourBitMillisecondsAndNoneBelowOne) {
  // The largest input gives 2147483647 * 1000 = 2147483647000, which does not fit in 32 bits, so
  // the multiplication has to be done in 64. Zero and negative seconds all give 0, down to the
  // smallest 32-bit value.
  constexpr LimitCase kCases[] = {
      {1, 1000},
      {30, 30000},
      {0, 0},
      {-1, 0},
      {std::numeric_limits<std::int32_t>::min(), 0},
      {std::numeric_limits<std::int32_t>::max(), 2147483647000},
  };
  for (const LimitCase& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(DuoCheckLimit(c.seconds).count(), c.millis);
  }
}

TEST_F(DuoClientTest, FailedCallLeavesTheClientUsable) {
  FakeDuo duo(kFakeDuoIKey, kFakeDuoSKey);
  auto client = MustGet(duo);
  ASSERT_NE(client, nullptr);
  // Set after the check call has been answered, so the unreadable body goes to the first push and
  // the approval to the second.
  duo.Script({{200, "not json"}, {200, kDuoAllow}});
  EXPECT_FALSE(Push(*client, "ann").has_value());
  auto approved = Push(*client, "ann");
  ASSERT_TRUE(approved.has_value()) << approved.error().Text();
  EXPECT_TRUE(approved->allowed);
}

}  // namespace
}  // namespace quorvane::duo
