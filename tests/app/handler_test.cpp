// The request handler and the decision against a private slapd: the request log of each
// outcome line by line, the reply code, and the stages' order.
#include "app/handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "https/client.h"
#include "radius/packet.h"
#include "support/capture.h"
#include "support/radius_client.h"
#include "support/run_sync.h"
#include "support/slapd.h"

namespace quorvane::app {
namespace {

using testing::CapturedFile;

// Handle encodes the request with this secret and also stores it in request.secret; the two must
// agree, or the handler could not recover the password the test sent.
constexpr std::string_view kSecret = "handler-test-secret";
// The handler puts the user name in place of {{username}}, so ann is searched for as
// (&(uid=ann)(employeeType=vpn)).
constexpr std::string_view kVpnFilter = "(&(uid={{username}})(employeeType=vpn))";

// Records the reply instead of sending it.
class RecordingWriter : public radius::ReplyWriter {
 public:
  // With `fail` set, a Write still records its reply and then reports a network error, which is
  // how a test plays a send that fails.
  explicit RecordingWriter(bool fail = false) : fail_(fail) {}
  asio::awaitable<std::expected<void, Error>> Write(
      radius::Code code, std::span<const radius::ReplyAttribute> reply_attributes) override {
    // Recorded before the failure is returned, so a test can count the replies that were tried
    // even when none could be sent.
    codes.push_back(code);
    // The span only borrows the caller's attributes, so they are copied here to outlive the call.
    attributes.emplace_back(reply_attributes.begin(), reply_attributes.end());
    if (fail_) co_return std::unexpected(Error("sendto: network is unreachable"));
    co_return std::expected<void, Error>();
  }
  // Index i here and in `attributes` belongs to the same reply, because Write appends to both
  // together.
  std::vector<radius::Code> codes;
  std::vector<std::vector<radius::ReplyAttribute>> attributes;  // of each reply

 private:
  bool fail_;
};

// A second factor that answers from a script.
class ScriptedDuo : public duo::DuoAuthClient {
 public:
  // Takes a whole scripted result, which may be an error; the bool overload below covers the plain
  // allow or deny without a server error.
  explicit ScriptedDuo(std::expected<duo::PushAnswer, Error> answer) : answer_(std::move(answer)) {}
  explicit ScriptedDuo(bool approved) : answer_(Answer(approved, false)) {}
  // Static, so that the bool constructor can call it while answer_ is still being initialized, and
  // a test can build an answer with server_error set.
  static duo::AuthAnswer Answer(bool allowed, bool server_error) {
    duo::AuthAnswer answer;
    answer.allowed = allowed;
    answer.server_error = server_error;
    return answer;
  }
  // Gives the same scripted answer on each call and notes the call first, so a test can tell a
  // stage that was refused from one that was never reached.
  asio::awaitable<std::expected<duo::AuthAnswer, Error>> Auth(
      const duo::AuthCall& call) const override {
    users.emplace_back(call.username);
    calls.push_back(call);
    co_return answer_;
  }
  // Returns `devices`, which is empty unless a test fills it, and leaves no trace in `users` or
  // `calls`.
  asio::awaitable<std::expected<std::vector<duo::DuoDevice>, Error>> Preauth(
      std::string_view) const override {
    co_return devices;
  }
  // Mutable because Auth is const, and the handler holds the client through a pointer to const.
  mutable std::vector<duo::AuthCall> calls;
  std::vector<duo::DuoDevice> devices;
  mutable std::vector<std::string> users;

 private:
  std::expected<duo::PushAnswer, Error> answer_;
};

// What a test sees of one request: the log lines in order and the codes of the replies that the
// handler tried to write.
struct Outcome {
  std::vector<std::string> lines;  // stamps and request prefix removed
  // Empty when the handler dropped the request without a reply.
  std::vector<radius::Code> codes;
};

// Each Handle call builds its own request, log file, handler and writer, so only the slapd and a
// Duo script that the test reuses carry state from one request to the next.
class HandlerTest : public ::testing::Test {
 protected:
  // One slapd serves the whole suite. Its entries are shared, so a test that changed them would
  // alter what the other tests find.
  static void SetUpTestSuite() { slapd_ = new testing::Slapd(); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  // The test directory, unless `addr` names another.
  static LdapConnection Directory(
      std::string group_filter = "", std::string addr = "",
      std::string service_password = std::string(testing::kServicePassword)) {
    // An empty `addr` stands for the suite's slapd, which must be running by then. An empty
    // `group_filter` turns the group stage off, so the request goes straight to the password
    // check.
    return LdapConnection(addr.empty() ? slapd_->LdapUrl() : addr,
                          std::string(testing::kUserDnTemplate), std::string(testing::kBaseDn),
                          std::string(testing::kServiceDn), std::move(service_password),
                          std::move(group_filter));
  }

  // Hands one Access-Request from 127.0.0.1:50000 to a handler and collects what it did.
  static Outcome Handle(LdapConnection directory, std::optional<std::string> user,
                        std::optional<std::string> password,
                        std::shared_ptr<const duo::DuoAuthClient> duo = nullptr,
                        bool fail_send = false, bool duo_fail_open = false) {
    // An empty optional for the user or the password leaves that attribute out of the packet,
    // while an empty string sends it without content; the tests tell the two apart.
    testing::RadiusRequest r;
    r.identifier = 7;
    r.user_name = std::move(user);
    r.user_password = std::move(password);
    // The password travels hidden under kSecret, as a NAS would send it, so the handler's own
    // decoding is part of what is tested.
    std::string bytes = testing::EncodeRequest(r, kSecret);

    radius::Request request;
    const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
    // The request gets its own copy of the bytes and is parsed from that copy, so whatever the
    // packet refers to lives as long as the request does.
    request.datagram.assign(first, first + bytes.size());
    // value() throws if the packet does not parse, so a badly encoded request fails the test here
    // instead of reaching the handler.
    request.packet = radius::Parse(request.datagram).value();
    request.secret = kSecret;
    request.client_address = asio::ip::make_address("127.0.0.1");
    request.client_port = 50000;
    // Must match the address and port above; the handler's \"Writing ... to\" line is compared
    // with this text.
    request.client_text = "127.0.0.1:50000";

    CapturedFile out;
    // Only fail_open varies between tests. With append off, a comma in a password has no special
    // meaning, and with challenge off one request gets the final decision.
    RequestHandler handler(std::move(directory), std::move(duo), out.Fd(), kDefaultMaxConcurrent,
                           DuoPolicy{.fail_open = duo_fail_open,
                                     .send_client_ip = false,
                                     .append = false,
                                     .delimiter = ',',
                                     .challenge = false,
                                     .username_attribute = {}});
    RecordingWriter writer(fail_send);
    // Runs the coroutine to its end before returning, so the log and the recorded replies are
    // complete when they are read below.
    testing::RunSync(handler.HandleRequest(writer, request));

    Outcome outcome{{}, writer.codes};
    for (const std::string& line : testing::StripStamps(out.Text())) {
      // " [Request-<number>]" and then the message.
      const std::size_t close = line.find(']');
      // \" [Request-\" is 10 characters long, so the number starts at index 10. In \"
      // [Request-17]x\" the bracket is at 12 and so is the first non-digit, which passes; \"
      // [Request-]x\" has its bracket at 10 and fails for want of a digit.
      const bool prefixed = line.starts_with(" [Request-") && close != std::string::npos &&
                            close > 10 && line.find_first_not_of("0123456789", 10) == close;
      EXPECT_TRUE(prefixed) << line;
      // A line without the prefix is kept whole, so the comparison in the test shows it as well.
      outcome.lines.push_back(prefixed ? line.substr(close + 1) : line);
    }
    return outcome;
  }

  static testing::Slapd* slapd_;
};

testing::Slapd* HandlerTest::slapd_ = nullptr;

using Lines = std::vector<std::string>;

// With no group filter and no Duo client the password check is the only stage. Comparing the whole
// log also proves that the stages left out write no line.
TEST_F(HandlerTest, RightPasswordIsAccepted) {
  Outcome o = Handle(Directory(), "ann", "ann-password");
  EXPECT_EQ(o.lines, (Lines{
                         "Handling new request",
                         "Checking LDAP auth for uid=ann,ou=people,dc=quorvane,dc=test",
                         "LDAP auth status for user ann: true",
                         "Final auth status for user ann: true",
                         "Writing Access-Accept to 127.0.0.1:50000",
                     }));
  EXPECT_EQ(o.codes, std::vector{radius::Code::kAccessAccept});
}

// The bind name is made from the template without a search, so an unknown user is refused by the
// same bind, with the same result code 49, as a wrong password.
TEST_F(HandlerTest, RefusedPasswordsAreErrorsWithTheirChain) {
  struct Case {
    const char* what;
    std::optional<std::string> user;
    std::optional<std::string> password;
    const char* bind_name;
    // Ends in a colon and a blank because the server's own message, which comes last in the chain,
    // is empty.
    const char* error_line;
  };
  const Case cases[] = {
      {"wrong password", "ann", "not-anns-password", "uid=ann,ou=people,dc=quorvane,dc=test",
       "Error while performing auth for user ann: LDAP auth for user ann failed with error: "
       "LDAP Result Code 49 \"Invalid Credentials\": "},
      {"unknown user", "nobody", "whatever", "uid=nobody,ou=people,dc=quorvane,dc=test",
       "Error while performing auth for user nobody: LDAP auth for user nobody failed with "
       "error: LDAP Result Code 49 \"Invalid Credentials\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Handle(Directory(), c.user, c.password);
    EXPECT_EQ(o.lines, (Lines{
                           "Handling new request",
                           std::string("Checking LDAP auth for ") + c.bind_name,
                           c.error_line,
                           "Writing Access-Reject to 127.0.0.1:50000",
                       }));
    EXPECT_EQ(o.codes, std::vector{radius::Code::kAccessReject});
  }
}

// A directory that counts the connections made to it and accepts none of them.
class UntouchedDirectory {
 public:
  // Non-blocking, so that accept4 in Connections returns at once when the queue is empty instead
  // of hanging the test.
  UntouchedDirectory() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the initialization of `a`, so the kernel picks a free one, and
    // getsockname below reads it back for Url.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Once the socket listens, the kernel completes connections into the queue by itself. A
    // handler that connects therefore leaves a trace, though nobody accepts it; up to about 16 can
    // wait.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  ~UntouchedDirectory() { ::close(fd_); }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  // The connections that reached the accept queue since the last call.
  int Connections() {
    int count = 0;
    // Takes connections until accept4 fails on the empty queue. This also resets the count, so
    // each call reports only what came after the one before.
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(fd);
      ++count;
    }
    return count;
  }

 private:
  int fd_;
  int port_ = 0;
};

// Only opens and closes a connection. The listener never answers, so anything that waited for an
// LDAP response would not finish here.
asio::awaitable<bool> ConnectAndClose(LdapConnection directory) {
  auto connection = co_await directory.Connect();
  if (!connection) co_return false;
  co_await (*connection)->Close();
  co_return true;
}

TEST_F(HandlerTest, RequestsThatCannotPassMakeNoDirectoryWork) {
  // With or without a group filter: its search would be wasted, and an empty name must never
  // reach a bind. Each of these a sender without the shared secret can make.
  const std::string empty_password_error =
      "Error while performing auth for user ann: LDAP auth for user ann failed with error: "
      "LDAP Result Code 206 \"Empty password not allowed by the client\": "
      "ldap: empty password not allowed by the client";
  // The bind name is logged before the empty password is refused. The same lines are expected with
  // a group filter set, so the refusal also has to come before the group stage.
  const Lines refused_password = {
      "Handling new request",
      "Checking LDAP auth for uid=ann,ou=people,dc=quorvane,dc=test",
      empty_password_error,
      "Writing Access-Reject to 127.0.0.1:50000",
  };
  // A missing and an empty name read the same here: nothing stands between \"user\" and the colon,
  // and no bind name is ever built.
  const Lines no_name = {
      "Handling new request",
      "Error while performing auth for user : the request has no user name",
      "Writing Access-Reject to 127.0.0.1:50000",
  };
  struct Case {
    const char* what;
    std::optional<std::string> user;
    std::optional<std::string> password;
    // Refers to one of the two lists above, which have to stay alive as long as the cases do.
    const Lines& lines;
  };
  const Case cases[] = {
      {"no User-Password", "ann", std::nullopt, refused_password},
      {"an empty password", "ann", "", refused_password},
      {"no User-Name", std::nullopt, "ann-password", no_name},
      {"an empty User-Name", "", "ann-password", no_name},
      {"neither", std::nullopt, std::nullopt, no_name},
  };
  UntouchedDirectory untouched;
  // Both filters run over all five cases, ten requests in all, against the same listener.
  for (const std::string& filter : {std::string(), std::string(kVpnFilter)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, group filter '{}'", c.what, filter));
      LdapConnection directory = Directory(filter, untouched.Url());
      // This client would approve, so if the handler asked it, `users` would hold a name.
      auto push = std::make_shared<ScriptedDuo>(true);
      Outcome o = Handle(directory, c.user, c.password, push);
      EXPECT_EQ(o.lines, c.lines);
      EXPECT_EQ(o.codes, std::vector{radius::Code::kAccessReject});
      // Also empties the queue, so a connection made in one case cannot be counted in the next.
      EXPECT_EQ(untouched.Connections(), 0);
      EXPECT_TRUE(push->users.empty());
    }
  }
  // The directory is reachable: a check that can pass is made there.
  LdapConnection directory = Directory("", untouched.Url());
  // The counterpart to the zeros above: one real connection must count as one, or a listener that
  // could not be reached would let the loop pass for nothing.
  EXPECT_TRUE(testing::RunSync(ConnectAndClose(directory)));
  EXPECT_EQ(untouched.Connections(), 1);
}

// Bob sends his right password and is still refused. His log has no \"Checking LDAP auth\" line,
// which shows that the password was not tried after the group check had failed.
TEST_F(HandlerTest, GroupCheckComesFirstAndRefusesWithoutBindingAsTheUser) {
  Outcome in = Handle(Directory(std::string(kVpnFilter)), "ann", "ann-password");
  EXPECT_EQ(in.lines,
            (Lines{
                "Handling new request",
                "Checking user ann group membership using filter (&(uid=ann)(employeeType=vpn))",
                "Found one LDAP record that corresponds to provided filter. Consider check "
                "successful",
                "LDAP group membership check status for user ann: true",
                "Checking LDAP auth for uid=ann,ou=people,dc=quorvane,dc=test",
                "LDAP auth status for user ann: true",
                "Final auth status for user ann: true",
                "Writing Access-Accept to 127.0.0.1:50000",
            }));
  EXPECT_EQ(in.codes, std::vector{radius::Code::kAccessAccept});

  Outcome out = Handle(Directory(std::string(kVpnFilter)), "bob", "bob-password");
  EXPECT_EQ(out.lines,
            (Lines{
                "Handling new request",
                "Checking user bob group membership using filter (&(uid=bob)(employeeType=vpn))",
                "Found no records using filter (&(uid=bob)(employeeType=vpn))",
                "LDAP group membership check status for user bob: false",
                "Reject auth request from user bob",
                "Writing Access-Reject to 127.0.0.1:50000",
            }));
  EXPECT_EQ(out.codes, std::vector{radius::Code::kAccessReject});

  // Without the placeholder the filter matches every vpn entry, not just ann's. More than one
  // record counts as no membership, so a filter has to single out one entry.
  Outcome several = Handle(Directory("(employeeType=vpn)"), "ann", "ann-password");
  EXPECT_EQ(several.lines, (Lines{
                               "Handling new request",
                               "Checking user ann group membership using filter "
                               "(employeeType=vpn)",
                               "Found more than one record using filter (employeeType=vpn)",
                               "LDAP group membership check status for user ann: false",
                               "Reject auth request from user ann",
                               "Writing Access-Reject to 127.0.0.1:50000",
                           }));
}

// Characters with a meaning in filters must reach the server as a backslash and two hex digits.
// The star in a*b is 0x2a, giving a\\2ab; left bare it would be a wildcard and match axb too.
TEST_F(HandlerTest, FilterSyntaxInUserNamesMatchesOnlyLiterally) {
  struct Case {
    std::string user;
    const char* filter;
    bool member;
    // The log escapes the name in its own way, apart from the filter: a NUL is \\00 in the filter
    // but \\x00 in the log.
    const char* logged = nullptr;  // the user name in the log line; nullptr: as it came
  };
  // The length 4 keeps the NUL that a plain C string would lose. \"\\xff\" and \"ann\" are
  // separate literals because the a would otherwise be read as a further hex digit.
  const Case cases[] = {
      {"a*b", "(&(uid=a\\2ab)(employeeType=vpn))", true},  // not axb as well
      {"*", "(&(uid=\\2a)(employeeType=vpn))", false},
      {"x(y)z", "(&(uid=x\\28y\\29z)(employeeType=vpn))", true},
      {"back\\slash", "(&(uid=back\\5cslash)(employeeType=vpn))", true},
      {"ann)(uid=*", "(&(uid=ann\\29\\28uid=\\2a)(employeeType=vpn))", false},
      {std::string("ann\0", 4), "(&(uid=ann\\00)(employeeType=vpn))", false, "ann\\x00"},
      {"\xff"
       "ann",
       "(&(uid=\\ffann)(employeeType=vpn))", false, "\\xffann"},
      {"{{username}}", "(&(uid={{username}})(employeeType=vpn))", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // The password does not matter: only the first three lines are compared, and these are written
    // before any bind as the user.
    Outcome o = Handle(Directory(std::string(kVpnFilter)), c.user, "irrelevant");
    ASSERT_GE(o.lines.size(), 3u);
    const std::string logged = c.logged != nullptr ? c.logged : c.user;
    EXPECT_EQ(o.lines[1], "Checking user " + logged + " group membership using filter " + c.filter);
    // The exact count matters here: a*b is a member only because the escaped filter finds one
    // record, where a wildcard would find two and fail the check.
    EXPECT_EQ(o.lines[2], c.member ? "Found one LDAP record that corresponds to provided filter. "
                                     "Consider check successful"
                                   : std::string("Found no records using filter ") + c.filter);
  }
}

// The template lacks its closing parenthesis, so for ann it becomes (uid=ann. The \"Checking
// user\" line still appears, unlike in the next test, where the service bind itself fails.
TEST_F(HandlerTest, MalformedGroupFilterFailsEveryRequestAfterTheServiceBind) {
  Outcome o = Handle(Directory("(uid={{username}}"), "ann", "ann-password");
  EXPECT_EQ(o.lines, (Lines{
                         "Handling new request",
                         "Checking user ann group membership using filter (uid=ann",
                         "Error while performing auth for user ann: LDAP group membership check "
                         "for user ann failed with error: Error while searching for user ann "
                         "using filter (uid=ann: LDAP Result Code 201 \"Filter Compile Error\": "
                         "ldap: unexpected end of filter",
                         "Writing Access-Reject to 127.0.0.1:50000",
                     }));
}

// The result code 49 is the one a wrong user password gives; only the words \"group membership
// check\" in the chain tell the operator that the service account is at fault. No filter line is
// logged, because the bind comes first.
TEST_F(HandlerTest, ServiceAccountThatCannotBindFailsTheGroupStage) {
  LdapConnection directory =
      Directory(std::string(kVpnFilter), "", "not-the-service-password");
  Outcome o = Handle(directory, "ann", "ann-password");
  EXPECT_EQ(o.lines, (Lines{
                         "Handling new request",
                         "Error while performing auth for user ann: LDAP group membership check "
                         "for user ann failed with error: LDAP Result Code 49 \"Invalid "
                         "Credentials\": ",
                         "Writing Access-Reject to 127.0.0.1:50000",
                     }));
}

// Goes through the four ends of the stage: approved, denied, failed with an error, and not
// reached.
TEST_F(HandlerTest, PushStageRunsLastAndOnlyAfterThePassword) {
  auto allow = std::make_shared<ScriptedDuo>(true);
  Outcome approved = Handle(Directory(), "ann", "ann-password", allow);
  EXPECT_EQ(approved.lines, (Lines{
                                "Handling new request",
                                "Checking LDAP auth for uid=ann,ou=people,dc=quorvane,dc=test",
                                "LDAP auth status for user ann: true",
                                "DUO auth status for user ann: true",
                                "Final auth status for user ann: true",
                                "Writing Access-Accept to 127.0.0.1:50000",
                            }));
  EXPECT_EQ(allow->users, std::vector<std::string>{"ann"});

  auto deny = std::make_shared<ScriptedDuo>(false);
  Outcome denied = Handle(Directory(), "ann", "ann-password", deny);
  EXPECT_EQ(denied.lines, (Lines{
                              "Handling new request",
                              "Checking LDAP auth for uid=ann,ou=people,dc=quorvane,dc=test",
                              "LDAP auth status for user ann: true",
                              "DUO auth status for user ann: false",
                              "Reject auth request from user ann",
                              "Writing Access-Reject to 127.0.0.1:50000",
                          }));

  auto failing = std::make_shared<ScriptedDuo>(
      std::unexpected(Error("Could not authenticate Duo user: bad user (no such user)")));
  Outcome failed = Handle(Directory(), "ann", "ann-password", failing);
  EXPECT_EQ(failed.lines[3],
            "Error while performing auth for user ann: DUO auth for user ann failed with error: "
            "Could not authenticate Duo user: bad user (no such user)");
  EXPECT_EQ(failed.codes, std::vector{radius::Code::kAccessReject});

  // Uses the client of the first request again, which already holds one name; a second push would
  // make it two.
  Handle(Directory(), "ann", "wrong", allow);
  EXPECT_EQ(allow->users.size(), 1u) << "no push after a refused password";
}

// A push that libcurl could not connect is refused, unless it lacked a descriptor for its
// socket: our own exhaustion, so the request goes unanswered and the NAS sends it again.
TEST_F(HandlerTest, PushWithoutADescriptorIsDroppedNotRejected) {
  constexpr std::string_view kFailure =
      "POST https://127.0.0.1:9/auth/v2/auth: Failed to connect to 127.0.0.1 port 9 after 0 ms: "
      "Couldn't connect to server";
  struct Case {
    bool no_descriptor;
    std::string last_line;
    // An empty list means that no reply was written at all, not even a reject.
    std::vector<radius::Code> codes;
  };
  // Both cases carry the same text and the same curl code. The flag alone decides between a reject
  // and silence, so the handler cannot be judging by the message.
  const Case cases[] = {
      {false, "Writing Access-Reject to 127.0.0.1:50000", {radius::Code::kAccessReject}},
      {true,
       fmt::format("Dropped the request of user ann: DUO auth for user ann failed with error: {}",
                   kFailure),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_descriptor);
    // The CurlFailure rides along as the error's value, where the handler can look it up without
    // parsing the text.
    auto duo = std::make_shared<ScriptedDuo>(std::unexpected(
        Error::WithValue(std::string(kFailure), https::CurlFailure{7, c.no_descriptor})));
    Outcome o = Handle(Directory(), "ann", "ann-password", duo);
    ASSERT_FALSE(o.lines.empty());
    EXPECT_EQ(o.lines.back(), c.last_line);
    EXPECT_EQ(o.codes, c.codes);
  }
}

// In safe mode only a push that the service did not answer is skipped, and never one that our
// own exhaustion failed: an attacker who exhausts them must not skip the second factor.
TEST_F(HandlerTest, SafeModeSkipsOnlyAPushTheServiceDidNotAnswer) {
  const std::string unreachable =
      "POST https://127.0.0.1:9/auth/v2/auth: Failed to connect to 127.0.0.1 port 9 after 0 ms: "
      "Couldn't connect to server";
  // Builds two levels: an outer error marked Unanswered around an inner one that holds the
  // CurlFailure. The handler needs both, the first to see that safe mode may apply and the second
  // to see whether a descriptor was lacking.
  auto no_answer = [](const std::string& text, https::CurlFailure failure) {
    return std::make_shared<ScriptedDuo>(std::unexpected(
        Error::WithValue(text, duo::Unanswered{}).Wrapping(Error::WithValue(text, failure))));
  };
  // The reason follows the colon: the error's text, or \"an HTTP 5xx status\" when an answer came
  // with server_error set.
  const std::string skipped = "Failing open for user ann: Duo gave no answer to the push, and "
                              "Duo.FailMode is safe, so the directory checks alone decide: ";
  struct Case {
    const char* what;
    std::shared_ptr<ScriptedDuo> duo;
    bool fail_open;
    std::string line;  // the line after the password check's
    std::vector<radius::Code> codes;
  };
  // The first two cases differ only in the mode. The last two are real answers from Duo, a denial
  // and an error without the Unanswered mark, and safe mode must not turn either into an accept.
  const Case cases[] = {
      {"unreachable, safe", no_answer(unreachable, {7}), true, skipped + unreachable,
       {radius::Code::kAccessAccept}},
      {"unreachable, secure", no_answer(unreachable, {7}), false,
       "Error while performing auth for user ann: DUO auth for user ann failed with error: " +
           unreachable,
       {radius::Code::kAccessReject}},
      {"HTTP 5xx with an answer, safe",
       std::make_shared<ScriptedDuo>(ScriptedDuo::Answer(false, true)),
       true, skipped + "an HTTP 5xx status", {radius::Code::kAccessAccept}},
      {"denied, safe", std::make_shared<ScriptedDuo>(false), true,
       "DUO auth status for user ann: false", {radius::Code::kAccessReject}},
      {"a failure with Duo's answer, safe",
       std::make_shared<ScriptedDuo>(
           std::unexpected(Error("Could not authenticate Duo user: bad user (no such user)"))),
       true,
       "Error while performing auth for user ann: DUO auth for user ann failed with error: "
       "Could not authenticate Duo user: bad user (no such user)",
       {radius::Code::kAccessReject}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Handle(Directory(), "ann", "ann-password", c.duo, false, c.fail_open);
    // Stops this test before index 3 is read, should the handler have logged too little.
    ASSERT_GE(o.lines.size(), 4u);
    EXPECT_EQ(o.lines[3], c.line);
    EXPECT_EQ(o.codes, c.codes);
  }
  // No descriptor for the push's connection: dropped, in safe mode too.
  Outcome o = Handle(Directory(), "ann", "ann-password",
                     no_answer(unreachable, {7, /*no_descriptor=*/true}), false, true);
  EXPECT_EQ(o.codes, std::vector<radius::Code>{});
  ASSERT_FALSE(o.lines.empty());
  EXPECT_EQ(o.lines.back(),
            "Dropped the request of user ann: DUO auth for user ann failed with error: " +
                unreachable);
}

TEST_F(HandlerTest, FailedSendIsTheLastLine) {
  // The password is right, so the failure can come only from the reply.
  Outcome o = Handle(Directory(), "ann", "ann-password", nullptr, /*fail_send=*/true);
  ASSERT_FALSE(o.lines.empty());
  EXPECT_EQ(o.lines.back(),
            "Encountered error when responding to request: sendto: network is unreachable");
  // One code: the handler does not try again or send a different reply after a failed send.
  EXPECT_EQ(o.codes.size(), 1u);
}

TEST_F(HandlerTest, UnreachableDirectoryIsAnErrorOfTheStage) {
  const testing::ClosedTcpPort closed;
  LdapConnection directory = Directory("", "ldap://127.0.0.1:" + std::to_string(closed.Port()));
  // Handle gets a copy of the connection settings, so directory.addr can still be read for the
  // expected text below.
  Outcome o = Handle(directory, "ann", "ann-password");
  ASSERT_EQ(o.lines.size(), 3u);
  const std::string prefix =
      "Error while performing auth for user ann: LDAP auth for user ann "
      "failed with error: Error while checking user ann: Failed to connect "
      "to LDAP server " +
      directory.addr + ": LDAP Result Code 200 \"Network Error\": ";
  // Only the start is compared, since the rest is the network error's own wording, which may
  // differ between systems.
  EXPECT_EQ(o.lines[1].substr(0, prefix.size()), prefix);
  EXPECT_EQ(o.lines[2], "Writing Access-Reject to 127.0.0.1:50000");
}

// Inserted text is not searched again, so a user named {{username}} stays as typed. In the last
// case the match is the inner placeholder, and the braces left around it stay as they are.
TEST(ReplaceUsernameTest, EveryPlaceholderOnceLeftToRight) {
  EXPECT_EQ(ReplaceUsername("uid={{username}},o={{username}}", "ann"), "uid=ann,o=ann");
  EXPECT_EQ(ReplaceUsername("uid={{username}}", "{{username}}"), "uid={{username}}");
  EXPECT_EQ(ReplaceUsername("cn=fixed", "ann"), "cn=fixed");
  EXPECT_EQ(ReplaceUsername("{{user{{username}}name}}", "x"), "{{userxname}}");
}

}  // namespace
}  // namespace quorvane::app
