// Several directories in Ldap.Addr, primary first, as an operator and a NAS see them: a check
// moves on past a server that cannot be reached, does not answer in time or answers busy, and
// skips it for 30 s; a user's password goes to one server only once it was sent; start-up
// tries the servers in order; the time limits are validated; and with ReuseConnections a
// check takes a kept connection, replacing one that the directory ended while it was idle.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/fake_ldap.h"
#include "support/nas.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;
using Behaviour = FaultyDirectory::Behaviour;
using Outage = FaultyDirectory::Outage;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kSecret = "failover-fake-radius-secret";
constexpr std::string_view kAnnDn = "uid=ann,ou=people,dc=quorvane,dc=test";
constexpr std::string_view kAuthFailed =
    "Error while performing auth for user ann: LDAP auth for user ann failed with error: ";
constexpr std::string_view kGivingUp = "Giving up on LDAP server ";
// The kept connections of one server and serving thread, at most.
constexpr int kKeptPerThread = 32;
// A wait for a request that pays a time limit of 2 s: a NAS set to retransmit sooner would
// have a copy arrive after the reply, which would be a new request with log lines of its own.
constexpr milliseconds kSlowRetransmit = seconds(10);

ServerConfig Config(std::string addr, bool group_filter = false) {
  ServerConfig c;
  c.secret = kSecret;
  c.addr = std::move(addr);
  c.user_dn = kUserDnTemplate;
  if (group_filter) {
    c.base_dn = kBaseDn;
    c.user = kServiceDn;
    c.password = kServicePassword;
    c.group_filter = "(uid={{username}})";
  }
  return c;
}

std::string Both(const FaultyDirectory& primary, const FaultyDirectory& second) {
  return primary.Url() + " " + second.Url();
}

std::string AnnRequest(std::uint8_t identifier, std::string_view password = "ann-password") {
  return EncodeRequest(
      {.identifier = identifier, .user_name = "ann", .user_password = std::string(password)},
      kSecret);
}

// Sends ann's request as a NAS does, sending it again while no reply comes, and returns the
// code of the reply (0 for none), which is checked against the request.
int Ask(RadiusClient& client, std::uint8_t identifier, milliseconds retransmit_after = seconds(2),
        std::string_view password = "ann-password") {
  const std::string request = AnnRequest(identifier, password);
  Nas nas({{&client, request}}, {.retransmit_after = retransmit_after});
  if (!nas.Exchange()) return 0;
  EXPECT_EQ(CheckReply(nas.Replies(0)[0], request, kSecret), "");
  return static_cast<unsigned char>(nas.Replies(0)[0][0]);
}

Lines Accepted(const std::string& client, bool group_filter = false) {
  Lines lines{"Handling new request"};
  if (group_filter) {
    lines.insert(lines.end(),
                 {"Checking user ann group membership using filter (uid=ann)",
                  "Found one LDAP record that corresponds to provided filter. Consider check "
                  "successful",
                  "LDAP group membership check status for user ann: true"});
  }
  lines.insert(
      lines.end(),
      {fmt::format("Checking LDAP auth for {}", kAnnDn), "LDAP auth status for user ann: true",
       "Final auth status for user ann: true", "Writing Access-Accept to " + client});
  return lines;
}

std::string ClientText(const RadiusClient& client) {
  return fmt::format("127.0.0.1:{}", client.LocalPort());
}

// One request's log: the lines that name a server given up on apart, since where they fall
// among the others is the check's own affair.
struct RequestLog {
  Lines lines;      // all but those
  Lines giving_up;  // "Giving up on LDAP server <url>: <error>"
};

RequestLog Split(const std::vector<RequestLine>& lines) {
  RequestLog log;
  for (const RequestLine& line : lines) {
    (line.message.starts_with(kGivingUp) ? log.giving_up : log.lines).push_back(line.message);
  }
  return log;
}

// Expects `giving_up` to be one line for `url`, its error holding `reason`.
void ExpectGaveUpOn(const Lines& giving_up, const std::string& url, std::string_view reason) {
  ASSERT_EQ(giving_up.size(), 1u) << ::testing::PrintToString(giving_up);
  const std::string prefix = std::string(kGivingUp) + url + ": ";
  EXPECT_TRUE(giving_up[0].starts_with(prefix)) << giving_up[0];
  EXPECT_NE(giving_up[0].find(reason), std::string::npos) << giving_up[0];
}

// How often `text` shows in `in`.
std::size_t Occurrences(const std::string& in, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = in.find(text, at)) != std::string::npos; at += text.size()) {
    ++count;
  }
  return count;
}

// The process-log line for `url` going down, its error holding `reason`.
void ExpectMarkedDown(QuorvaneServer& server, const std::string& url, std::string_view reason) {
  const std::string prefix = "LDAP server " + url + " is marked down for 30 s: ";
  ASSERT_TRUE(server.WaitForOutput(prefix)) << server.Err();
  const std::string err = server.Err();
  EXPECT_EQ(Occurrences(err, prefix), 1u) << err;
  const std::size_t at = err.find(prefix);
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find(reason), std::string::npos) << line;
}

// Waits (10 s at most) until the server holds no established connection to `port`: the ends
// the directory sent have reached it.
bool NoneEstablished(const QuorvaneServer& server, int port) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (TcpConnectionsTo(server.Pid(), port, "01") > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(FailoverTest, RefusingPrimaryIsGivenUpOnOnceThenSkipped) {
  FaultyDirectory primary;
  FaultyDirectory second;
  QuorvaneServer server(Config(Both(primary, second)));
  RadiusClient client(server.Port());
  const std::string client_text = ClientText(client);
  ASSERT_EQ(Ask(client, 1), 2);
  EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
  EXPECT_EQ(second.Requests(), 0) << "the second server took a check the primary could";

  primary.Stop();
  ASSERT_EQ(Ask(client, 2), 2);
  const RequestLog first = Split(server.NewRequestLines());
  EXPECT_EQ(first.lines, Accepted(client_text));
  ExpectGaveUpOn(first.giving_up, primary.Url(), "Connection refused");
  ExpectMarkedDown(server, primary.Url(), "Connection refused");

  // Within the 30 s nobody dials the primary again, whichever serving thread takes a request.
  for (std::uint8_t id = 3; id <= 10; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Ask(client, id), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
  }
  EXPECT_EQ(second.Binds(kAnnDn), 9);
  EXPECT_EQ(Occurrences(server.Err(), " is marked down "), 1u) << server.Err();
}

struct UnresponsiveCase {
  const char* what;
  bool drops_connects;      // else it takes them, and never answers
  bool group_filter;        // so that the service account's bind meets the primary first
  std::string_view reason;  // in the line giving up on it; empty: not checked
};

constexpr UnresponsiveCase kUnresponsive[] = {
    {"silent to the service account's bind", false, true, "timeout waiting for response"},
    {"connects dropped, the user's bind", true, false, ""},
    {"connects dropped, the service account's bind", true, true, ""},
};

// The primary costs the first request its time limit and no later one: it is skipped.
TEST(FailoverTest, UnresponsivePrimaryIsWaitedForOnceWithinItsLimit) {
  for (const UnresponsiveCase& c : kUnresponsive) {
    SCOPED_TRACE(c.what);
    FaultyDirectory primary;
    FaultyDirectory second;
    ServerConfig config = Config(Both(primary, second), c.group_filter);
    config.timeout = "2";
    config.connect_timeout = "2";
    QuorvaneServer server(config);
    RadiusClient client(server.Port());
    const std::string client_text = ClientText(client);
    ASSERT_EQ(Ask(client, 1), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text, c.group_filter));

    // After a first request it answered.
    if (!c.drops_connects) {
      primary.Set(Behaviour::kSilent);
    } else if (!primary.Stop(Outage::kDrop)) {
      GTEST_SKIP() << "this kernel answers a connect to a listener whose accept queue is full";
    }
    ASSERT_EQ(Ask(client, 2, kSlowRetransmit), 2);
    const RequestLog first = Split(server.NewRequestLines());
    EXPECT_EQ(first.lines, Accepted(client_text, c.group_filter));
    ExpectGaveUpOn(first.giving_up, primary.Url(), c.reason);
    ExpectMarkedDown(server, primary.Url(), c.reason);

    const int seen = primary.Requests();
    for (std::uint8_t id = 3; id <= 6; ++id) {
      SCOPED_TRACE(id);
      ASSERT_EQ(Ask(client, id), 2);
      EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text, c.group_filter));
    }
    EXPECT_EQ(primary.Requests(), seen) << "the primary was asked within its 30 s down";
  }
}

struct SearchCase {
  const char* what;
  Behaviour search;  // of the primary; its binds are answered
  std::string_view reason;
  bool marked_down;
};

constexpr SearchCase kSearches[] = {
    {"no answer within TimeOut", Behaviour::kSilent, "timeout waiting for response", true},
    {"connection ended after the search was sent", Behaviour::kClose, "unexpected EOF", false},
    {"busy", Behaviour::kBusy, "LDAP Result Code 51 \"Busy\"", true},
};

// The group search carries no password: whatever became of it on the primary, it is made
// again on the next server. The user's bind then goes to the primary unless it is marked down.
TEST(FailoverTest, GroupSearchMovesOnWhateverBecameOfIt) {
  for (const SearchCase& c : kSearches) {
    SCOPED_TRACE(c.what);
    FaultyDirectory primary;
    FaultyDirectory second;
    ServerConfig config = Config(Both(primary, second), true);
    config.timeout = "2";
    QuorvaneServer server(config);
    RadiusClient client(server.Port());
    const std::string client_text = ClientText(client);

    primary.SetForSearches(c.search);
    ASSERT_EQ(Ask(client, 1, kSlowRetransmit), 2);
    const RequestLog log = Split(server.NewRequestLines());
    EXPECT_EQ(log.lines, Accepted(client_text, true));
    ExpectGaveUpOn(log.giving_up, primary.Url(), c.reason);
    EXPECT_EQ(second.Binds(kServiceDn), 1);
    if (c.marked_down) {
      ExpectMarkedDown(server, primary.Url(), c.reason);
      EXPECT_EQ(primary.Binds(kAnnDn), 0);
      EXPECT_EQ(second.Binds(kAnnDn), 1);
    } else {
      EXPECT_EQ(server.Err().find(" is marked down "), std::string::npos) << server.Err();
      EXPECT_EQ(primary.Binds(kAnnDn), 1);
      EXPECT_EQ(second.Binds(kAnnDn), 0);
    }
  }
}

struct FinalCase {
  const char* what;
  Behaviour behaviour;     // of the primary, for the user's bind
  std::string_view error;  // after "... failed with error: "
  bool marked_down;
};

constexpr FinalCase kFinal[] = {
    {"wrong password", Behaviour::kRefuse, "LDAP Result Code 49 \"Invalid Credentials\": ", false},
    {"connection ended after the bind was sent", Behaviour::kClose,
     "unable to read LDAP response packet: unexpected EOF", false},
    {"no answer within TimeOut", Behaviour::kSilent,
     "LDAP Result Code 200 \"Network Error\": ldap: timeout waiting for response", true},
};

// Once the user's bind went out, its outcome is the request's: the password goes to no other
// server, whatever the first one did with it.
TEST(FailoverTest, UsersBindOnceSentIsFinal) {
  for (const FinalCase& c : kFinal) {
    SCOPED_TRACE(c.what);
    FaultyDirectory primary;
    FaultyDirectory second;
    ServerConfig config = Config(Both(primary, second));
    config.timeout = "2";
    QuorvaneServer server(config);
    RadiusClient client(server.Port());
    const std::string client_text = ClientText(client);

    primary.Set(c.behaviour);
    ASSERT_EQ(Ask(client, 1, kSlowRetransmit), 3);
    EXPECT_EQ(Messages(server.NewRequestLines()),
              (Lines{"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
                     fmt::format("{}{}", kAuthFailed, c.error),
                     "Writing Access-Reject to " + client_text}));
    EXPECT_EQ(primary.Binds() + second.Binds(), 1) << "the password went to more than one server";
    EXPECT_EQ(second.Binds(), 0);

    primary.Set(Behaviour::kAnswer);
    ASSERT_EQ(Ask(client, 2), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
    if (c.marked_down) {
      ExpectMarkedDown(server, primary.Url(), "timeout waiting for response");
      EXPECT_EQ(primary.Binds(), 1);
      EXPECT_EQ(second.Binds(), 1);
    } else {
      EXPECT_EQ(Occurrences(server.Err(), " is marked down "), 0u) << server.Err();
      EXPECT_EQ(primary.Binds(), 2);
      EXPECT_EQ(second.Binds(), 0);
    }
  }
}

// The same against a real directory: its invalidCredentials ends the check, and the server
// after it, which would take any password, never sees one.
TEST(FailoverTest, WrongPasswordAtARealDirectoryGoesNowhereElse) {
  const Slapd slapd;
  FaultyDirectory second;
  QuorvaneServer server(Config(slapd.LdapUrl() + " " + second.Url()), {"not-anns-password"});
  RadiusClient client(server.Port());
  const std::string client_text = ClientText(client);
  for (std::uint8_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Ask(client, id, seconds(2), "not-anns-password"), 3);
    EXPECT_EQ(Messages(server.NewRequestLines()),
              (Lines{"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
                     fmt::format("{}LDAP Result Code 49 \"Invalid Credentials\": ", kAuthFailed),
                     "Writing Access-Reject to " + client_text}));
  }
  ASSERT_EQ(Ask(client, 4), 2);
  EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
  EXPECT_EQ(second.Requests(), 0);
  EXPECT_EQ(server.Err().find(" is marked down "), std::string::npos) << server.Err();
}

// "ldapi://%2Fdir%2Fsocket" for the socket at "/dir/socket".
std::string LdapiUrl(std::string_view path) {
  std::string url = "ldapi://";
  for (const char c : path) url += c == '/' ? std::string("%2F") : std::string(1, c);
  return url;
}

// Schemes mixed in one list, against a real directory over TLS, its connections kept: a
// local socket that is not there, then slapd's ldaps. The group search and the binds give
// their outcomes as from a single server, and no outcome moves a check on.
TEST(FailoverTest, MixedSchemesServeFromARealDirectory) {
  const Slapd slapd;
  const TempDir dir;
  const std::string missing = LdapiUrl(dir.Path() + "/no-socket");
  ServerConfig config = Config(missing + " " + slapd.LdapsUrl(), true);
  config.group_filter = "(&(uid={{username}})(employeeType=vpn))";
  config.reuse_connections = true;
  QuorvaneServer server(config, {"not-anns-password"},
                        {{"SSL_CERT_FILE", slapd.CaFile()}, {"SSL_CERT_DIR", dir.Path()}});
  RadiusClient client(server.Port());
  const std::string client_text = ClientText(client);
  // "Handling new request", the group check's lines for `user`, then `after`.
  const auto grouped = [](std::string_view user, bool found, const Lines& after) {
    const std::string filter = fmt::format("(&(uid={})(employeeType=vpn))", user);
    Lines lines{"Handling new request",
                fmt::format("Checking user {} group membership using filter {}", user, filter),
                found ? "Found one LDAP record that corresponds to provided filter. Consider "
                        "check successful"
                      : "Found no records using filter " + filter,
                fmt::format("LDAP group membership check status for user {}: {}", user, found)};
    lines.insert(lines.end(), after.begin(), after.end());
    return lines;
  };
  const std::string checking = fmt::format("Checking LDAP auth for {}", kAnnDn);
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    int code;
    Lines lines;
  };
  const Case cases[] = {
      {"accepted", "ann", "ann-password", 2,
       grouped(
           "ann", true,
           {checking, "LDAP auth status for user ann: true", "Final auth status for user ann: true",
            "Writing Access-Accept to " + client_text})},
      {"outside the group", "bob", "bob-password", 3,
       grouped("bob", false,
               {"Reject auth request from user bob", "Writing Access-Reject to " + client_text})},
      {"wrong password", "ann", "not-anns-password", 3,
       grouped(
           "ann", true,
           {checking, fmt::format("{}LDAP Result Code 49 \"Invalid Credentials\": ", kAuthFailed),
            "Writing Access-Reject to " + client_text})},
  };
  std::uint8_t id = 0;
  for (int round = 0; round < 2; ++round) {  // the second on kept connections
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.what, round));
      const std::string request = EncodeRequest(
          {.identifier = ++id, .user_name = c.user, .user_password = c.password}, kSecret);
      Nas nas({{&client, request}});
      ASSERT_TRUE(nas.Exchange());
      EXPECT_EQ(nas.Problems(kSecret, static_cast<std::uint8_t>(c.code)), "");
      const RequestLog log = Split(server.NewRequestLines());
      EXPECT_EQ(log.lines, c.lines);
      // The local socket may have been marked down at start-up already.
      for (const std::string& line : log.giving_up) {
        EXPECT_TRUE(line.starts_with(std::string(kGivingUp) + missing + ": ")) << line;
      }
    }
  }
}

struct BusyCase {
  Behaviour behaviour;
  std::string_view result;
};

constexpr BusyCase kBusy[] = {
    {Behaviour::kBusy, "LDAP Result Code 51 \"Busy\""},
    {Behaviour::kUnavailable, "LDAP Result Code 52 \"Unavailable\""},
};

// A server that says it is busy has not checked the password: the check moves on, even for
// the user's bind, and the server is skipped for a while.
TEST(FailoverTest, BusyOrUnavailablePrimaryPassesTheUsersBindOn) {
  for (const BusyCase& c : kBusy) {
    SCOPED_TRACE(c.result);
    FaultyDirectory primary;
    FaultyDirectory second;
    QuorvaneServer server(Config(Both(primary, second)));
    RadiusClient client(server.Port());
    const std::string client_text = ClientText(client);

    primary.Set(c.behaviour);
    ASSERT_EQ(Ask(client, 1), 2);
    const RequestLog first = Split(server.NewRequestLines());
    EXPECT_EQ(first.lines, Accepted(client_text));
    ExpectGaveUpOn(first.giving_up, primary.Url(), c.result);
    ExpectMarkedDown(server, primary.Url(), c.result);
    EXPECT_EQ(primary.Binds(kAnnDn), 1);
    EXPECT_EQ(second.Binds(kAnnDn), 1);

    ASSERT_EQ(Ask(client, 2), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
    EXPECT_EQ(primary.Binds(), 1);
    EXPECT_EQ(second.Binds(), 2);
  }
}

// With one URL nothing is marked down: each request asks the server, and reads as it always has.
TEST(FailoverTest, SingleServerIsNeverSkipped) {
  FaultyDirectory directory;
  QuorvaneServer server(Config(directory.Url()));
  RadiusClient client(server.Port());
  const std::string client_text = ClientText(client);
  directory.Set(Behaviour::kBusy);
  ASSERT_EQ(Ask(client, 1), 3);
  EXPECT_EQ(Messages(server.NewRequestLines()),
            (Lines{"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
                   fmt::format("{}LDAP Result Code 51 \"Busy\": ", kAuthFailed),
                   "Writing Access-Reject to " + client_text}));
  directory.Set(Behaviour::kAnswer);
  ASSERT_EQ(Ask(client, 2), 2);
  EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
  EXPECT_EQ(directory.Binds(), 2);
  EXPECT_EQ(server.Err().find(" is marked down "), std::string::npos) << server.Err();
}

// After its 30 s a server that was marked down is tried again, by one request while the
// others still skip it, and takes the traffic back once it answers.
TEST(FailoverTest, PrimaryThatComesBackIsRetriedByOneRequestThenTakesTheTrafficBack) {
  FaultyDirectory primary;
  FaultyDirectory second;
  QuorvaneServer server(Config(Both(primary, second)));
  RadiusClient client(server.Port());
  RadiusClient others(server.Port());
  const std::string client_text = ClientText(client);
  primary.Stop();
  ASSERT_EQ(Ask(client, 1), 2);
  const RequestLog first = Split(server.NewRequestLines());
  EXPECT_EQ(first.lines, Accepted(client_text));
  ExpectGaveUpOn(first.giving_up, primary.Url(), "Connection refused");
  ExpectMarkedDown(server, primary.Url(), "Connection refused");

  // Back, but holding what it is asked, so that the retrial stays in progress.
  primary.Set(Behaviour::kHold);
  primary.Start();
  std::uint8_t id = 2;
  std::unique_ptr<Nas> retrial;
  const auto deadline = std::chrono::steady_clock::now() + seconds(45);
  while (!retrial && std::chrono::steady_clock::now() < deadline) {
    SCOPED_TRACE(id);
    auto nas = std::make_unique<Nas>(std::vector<NasRequest>{{&client, AnnRequest(id++)}});
    if (nas->SendUntil([&] { return std::vector<bool>{primary.Held() > 0}; })) {
      retrial = std::move(nas);
      break;
    }
    EXPECT_EQ(nas->Problems(kSecret, 2), "");
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
    std::this_thread::sleep_for(milliseconds(500));
  }
  ASSERT_TRUE(retrial) << "the primary was never tried again";

  // Meanwhile every other request still goes to the second server.
  std::vector<NasRequest> burst;
  for (std::uint8_t n = 0; n < 8; ++n) burst.push_back({&others, AnnRequest(n)});
  Nas during(std::move(burst));
  EXPECT_TRUE(during.Exchange());
  EXPECT_EQ(during.Problems(kSecret, 2), "");
  EXPECT_EQ(primary.Held(), 1) << "more than one request retried the primary";
  // Their lines, with the first two of the retrial's among them.
  const RequestLog log = Split(server.NewRequestLines(8));
  EXPECT_EQ(log.giving_up, Lines{});
  const Lines accepted = Accepted(ClientText(others));
  for (const std::string& message : accepted) {
    const bool retrial_too = message == accepted[0] || message == accepted[1];
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), message), retrial_too ? 9 : 8)
        << message;
  }
  EXPECT_EQ(log.lines.size(), 8 * accepted.size() + 2);

  primary.Release();
  ASSERT_TRUE(retrial->AwaitHeldReplies());
  EXPECT_EQ(retrial->Problems(kSecret, 2), "");
  EXPECT_EQ(Messages(server.NewRequestLines()),
            (Lines{"LDAP auth status for user ann: true", "Final auth status for user ann: true",
                   "Writing Access-Accept to " + client_text}));
  const std::string back = "LDAP server " + primary.Url() + " is back\n";
  EXPECT_TRUE(server.WaitForOutput(back)) << server.Err();
  EXPECT_EQ(Occurrences(server.Err(), back), 1u);

  const int second_binds = second.Binds();
  for (int n = 0; n < 4; ++n, ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Ask(client, id), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
  }
  EXPECT_EQ(primary.Binds(), 5);
  EXPECT_EQ(second.Binds(), second_binds);
  EXPECT_EQ(Occurrences(server.Err(), " is marked down "), 1u) << server.Err();
}

// How a connection to `url`, on 127.0.0.1:`port`, fails when nobody listens there.
std::string Refused(const std::string& url, int port) {
  return fmt::format(
      "Failed to connect to LDAP server {}: LDAP Result Code 200 \"Network Error\": dial tcp "
      "127.0.0.1:{}: Connection refused",
      url, port);
}

// With every server down each is tried, those marked down after the others, and the request
// fails as a single server's failure reads, naming the one tried last; serving goes on.
TEST(FailoverTest, EveryServerDownIsTheLastTriedOnesErrorAndServiceGoesOn) {
  FaultyDirectory first;
  FaultyDirectory last;
  QuorvaneServer server(Config(Both(first, last)));
  RadiusClient client(server.Port());
  const std::string client_text = ClientText(client);
  // The lines of a request that `directory`, tried last, refused.
  const auto rejected = [&](const FaultyDirectory& directory) {
    return Lines{"Handling new request",
                 fmt::format("{}Error while checking user ann: {}", kAuthFailed,
                             Refused(directory.Url(), directory.Port())),
                 "Writing Access-Reject to " + client_text};
  };

  first.Stop();
  ASSERT_EQ(Ask(client, 1), 2);
  RequestLog log = Split(server.NewRequestLines());
  EXPECT_EQ(log.lines, Accepted(client_text));
  ExpectGaveUpOn(log.giving_up, first.Url(), "Connection refused");

  // The first is marked down, so it comes after the last.
  last.Stop();
  ASSERT_EQ(Ask(client, 2), 3);
  log = Split(server.NewRequestLines());
  EXPECT_EQ(log.lines, rejected(first));
  ExpectGaveUpOn(log.giving_up, last.Url(), "Connection refused");

  // Both are marked down: both are tried, in order.
  for (std::uint8_t id = 3; id <= 4; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Ask(client, id), 3);
    log = Split(server.NewRequestLines());
    EXPECT_EQ(log.lines, rejected(last));
    ExpectGaveUpOn(log.giving_up, first.Url(), "Connection refused");
  }

  last.Start();
  ASSERT_EQ(Ask(client, 5), 2) << "service did not recover";
  log = Split(server.NewRequestLines());
  EXPECT_EQ(log.lines, Accepted(client_text));
  ExpectGaveUpOn(log.giving_up, first.Url(), "Connection refused");
}

// The start-up lines about the directories: those that begin "Checking connection to LDAP
// server", "Error while testing connection to" or "Successful connection to LDAP server".
Lines DirectoryTestLines(const std::string& err) {
  Lines lines;
  for (const std::string& line : StripStamps(err)) {
    if (line.starts_with("Checking connection to LDAP server") ||
        line.starts_with("Error while testing connection to") ||
        line.starts_with("Successful connection to LDAP server")) {
      lines.push_back(line);
    }
  }
  return lines;
}

ProcessResult RunOn(const ServerConfig& config, const TempDir& dir) {
  ServerConfig file = config;
  file.listen = fmt::format("127.0.0.1:{}", FreePort(true));
  ProcessOptions options;
  options.args = {"-c", dir.Write("quorvane.gcfg", ConfigText(file))};
  options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
  options.cwd = dir.Path();
  return RunQuorvane(options);
}

std::string LastLine(const std::string& err) {
  const Lines lines = StripStamps(err);
  return lines.empty() ? "" : lines.back();
}

TEST(FailoverStartupTest, DeadFirstServerIsReportedAndTheSecondServes) {
  const ClosedTcpPort closed;
  const std::string dead = fmt::format("ldap://127.0.0.1:{}", closed.Port());
  FaultyDirectory live;
  // A tab separates them as well as a space.
  QuorvaneServer server(Config(dead + "\t" + live.Url()));
  EXPECT_EQ(DirectoryTestLines(server.Err()),
            (Lines{"Checking connection to LDAP server " + dead,
                   fmt::format("Error while testing connection to {}: {}", dead,
                               Refused(dead, closed.Port())),
                   "Checking connection to LDAP server " + live.Url(),
                   "Successful connection to LDAP server"}));
  RadiusClient client(server.Port());
  ASSERT_EQ(Ask(client, 1), 2);
  EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(ClientText(client)));
}

struct SlowStartCase {
  const char* what;
  const char* scheme;
  bool group_filter;   // the start-up check binds as the service account
  bool connect_limit;  // ConnectTimeOut = 2, else TimeOut = 2
  std::string_view reason;
};

constexpr SlowStartCase kSlowStarts[] = {
    // ConnectTimeOut bounds the TLS handshake too.
    {"TLS handshake never answered", "ldaps", false, true, "dial tcp 127.0.0.1:"},
    {"service account's bind never answered", "ldap", true, false, "timeout waiting for response"},
};

// A first server that takes the connection and never answers costs start-up its limit (not
// the default minute, which would outlast the wait for the server to listen); the second,
// plain one, serves.
TEST(FailoverStartupTest, SilentFirstServerIsBoundedByItsLimit) {
  for (const SlowStartCase& c : kSlowStarts) {
    SCOPED_TRACE(c.what);
    FaultyDirectory silent;
    silent.Set(Behaviour::kSilent);
    const std::string first = fmt::format("{}://127.0.0.1:{}", c.scheme, silent.Port());
    FaultyDirectory live;
    ServerConfig config = Config(first + " " + live.Url(), c.group_filter);
    (c.connect_limit ? config.connect_timeout : config.timeout) = "2";
    QuorvaneServer server(config);
    const Lines err = StripStamps(server.Err());
    const auto checking =
        std::find(err.begin(), err.end(), "Checking connection to LDAP server " + first);
    ASSERT_NE(checking, err.end()) << server.Err();
    ASSERT_NE(checking + 1, err.end());
    // The failure's own line names the server (a failed bind reads as it does alone).
    const std::string& failure = *(checking + 1);
    EXPECT_NE(failure.find(first), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    const Lines tested = DirectoryTestLines(server.Err());
    ASSERT_GE(tested.size(), 2u);
    EXPECT_EQ(Lines(tested.end() - 2, tested.end()),
              (Lines{"Checking connection to LDAP server " + live.Url(),
                     "Successful connection to LDAP server"}));
    EXPECT_EQ(silent.Connections(), 1);
    RadiusClient client(server.Port());
    ASSERT_EQ(Ask(client, 1), 2);
    const RequestLog log = Split(server.NewRequestLines());
    EXPECT_EQ(log.lines, Accepted(ClientText(client), c.group_filter));
  }
}

TEST(FailoverStartupTest, EveryServerDeadEndsStartUpNamingTheLast) {
  const ClosedTcpPort first;
  const ClosedTcpPort last;
  const std::string first_url = fmt::format("ldap://127.0.0.1:{}", first.Port());
  const std::string last_url = fmt::format("ldap://127.0.0.1:{}", last.Port());
  TempDir dir;
  const ProcessResult r = RunOn(Config(first_url + " " + last_url), dir);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  const Lines tested = DirectoryTestLines(r.err);
  ASSERT_GE(tested.size(), 3u) << r.err;
  EXPECT_EQ(Lines(tested.begin(), tested.begin() + 3),
            (Lines{"Checking connection to LDAP server " + first_url,
                   fmt::format("Error while testing connection to {}: {}", first_url,
                               Refused(first_url, first.Port())),
                   "Checking connection to LDAP server " + last_url}));
  EXPECT_EQ(LastLine(r.err),
            fmt::format("Failed to connect to LDAP server due to: Error while testing connection "
                        "to {}: {}",
                        last_url, Refused(last_url, last.Port())));
}

struct BadUrlCase {
  const char* second;       // after a good first URL
  const char* shown;        // as the line shows it
  std::string_view reason;  // how the line ends
};

constexpr BadUrlCase kBadUrls[] = {
    {"127.0.0.1:389", "127.0.0.1:389",
     R"(parse "127.0.0.1:389": first path segment in URL cannot contain colon)"},
    {"ldap://cn=x:fake-url-password@127.0.0.1:38x9", "ldap://***@127.0.0.1:38x9",
     R"(parse "ldap://***@127.0.0.1:38x9": invalid port ":38x9" after host)"},
};

TEST(FailoverStartupTest, BadLaterUrlFailsValidation) {
  FaultyDirectory first;
  for (const BadUrlCase& c : kBadUrls) {
    SCOPED_TRACE(c.second);
    TempDir dir;
    const ServerConfig config = Config(first.Url() + " " + c.second);
    const ProcessResult r = RunOn(config, dir);
    std::vector<std::string> secrets = KnownSecrets(config);
    secrets.emplace_back("fake-url-password");
    ExpectNoSecret("standard error", r.err, secrets);
    EXPECT_EQ(r.exit_status, 1);
    const std::string last = LastLine(Redact(r.err, secrets));
    const std::string prefix = fmt::format(
        "Config validation failed: Failed to validate LDAP configuration - Addr entry \"{}\" is "
        "invalid: ",
        c.shown);
    EXPECT_TRUE(last.starts_with(prefix)) << last;
    EXPECT_TRUE(last.ends_with(c.reason)) << last;
    EXPECT_EQ(r.err.find("Checking connection"), std::string::npos) << "a directory was dialled";
  }
  EXPECT_EQ(first.Connections(), 0);
}

struct LimitCase {
  const char* key;
  const char* value;
  bool valid;
};

constexpr LimitCase kLimits[] = {
    {"ConnectTimeOut", "-1", false}, {"ConnectTimeOut", "3601", false},
    {"ConnectTimeOut", "0", true},   {"ConnectTimeOut", "3600", true},
    {"TimeOut", "-1", false},        {"TimeOut", "3601", false},
    {"TimeOut", "0", true},          {"TimeOut", "3600", true},
};

// The limits take whole seconds from 0 to an hour; a file that passes validation goes on to
// the directory test, which fails here, since nobody listens.
TEST(FailoverConfigTest, TimeLimitsOutsideAnHourAreRefused) {
  const ClosedTcpPort closed;
  const std::string url = fmt::format("ldap://127.0.0.1:{}", closed.Port());
  for (const LimitCase& c : kLimits) {
    SCOPED_TRACE(fmt::format("{} = {}", c.key, c.value));
    ServerConfig config = Config(url);
    (std::string_view(c.key) == "TimeOut" ? config.timeout : config.connect_timeout) = c.value;
    TempDir dir;
    const ProcessResult r = RunOn(config, dir);
    EXPECT_EQ(r.exit_status, 1);
    const std::string last = LastLine(r.err);
    if (c.valid) {
      EXPECT_NE(r.err.find("LDAP configuration is valid\n"), std::string::npos) << r.err;
      EXPECT_EQ(last, fmt::format("Failed to connect to LDAP server due to: Error while testing "
                                  "connection to {}: {}",
                                  url, Refused(url, closed.Port())));
    } else {
      EXPECT_EQ(last, fmt::format("Config validation failed: Failed to validate LDAP "
                                  "configuration - {} must be between 0 and 3600",
                                  c.key));
    }
  }
}

struct KeptEndCase {
  const char* what;
  bool group_filter;
  bool reset;  // the directory aborts the idle connections, else closes them
};

constexpr KeptEndCase kKeptEnds[] = {
    {"closed, the user's bind alone", false, false},
    {"closed, with the group check", true, false},
    {"reset, the user's bind alone", false, true},
    {"reset, with the group check", true, true},
};

// One serving thread, so that every check meets the connections the one before kept.
TEST(FailoverReuseTest, KeptConnectionServesLaterChecksAndOneEndedIdleIsReplaced) {
  for (const KeptEndCase& c : kKeptEnds) {
    SCOPED_TRACE(c.what);
    const bool group_filter = c.group_filter;
    FaultyDirectory primary;
    FaultyDirectory second;
    ServerConfig config = Config(Both(primary, second), group_filter);
    config.reuse_connections = true;
    config.cpus = 1;
    QuorvaneServer server(config);
    RadiusClient client(server.Port());
    const std::string client_text = ClientText(client);
    // Counted once the first check has opened the connection it keeps: the directory accepts
    // connections in order, so the start-up check's is counted by then too, however late the
    // fake got to it.
    ASSERT_EQ(Ask(client, 1), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text, group_filter));
    const int opened = primary.Connections();
    const int service_binds = primary.Binds(kServiceDn);
    constexpr int kRequests = 20;
    for (std::uint8_t id = 2; id <= kRequests; ++id) {
      SCOPED_TRACE(id);
      ASSERT_EQ(Ask(client, id), 2);
      EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text, group_filter));
    }
    EXPECT_EQ(primary.Connections(), opened) << "the checks opened a connection each";
    EXPECT_EQ(primary.Binds(kAnnDn), kRequests);
    EXPECT_EQ(primary.Binds(kServiceDn) - service_binds, group_filter ? kRequests - 1 : 0)
        << "a check on a kept connection begins with a bind";

    // The directory ends the connections it holds idle; the next check finds its one ended
    // and takes a fresh one, to the same server.
    primary.CloseConnections(c.reset);
    ASSERT_TRUE(NoneEstablished(server, primary.Port()));
    const int before = primary.Connections();
    ASSERT_EQ(Ask(client, kRequests + 1), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text, group_filter));
    EXPECT_EQ(primary.Connections(), before + 1);
    EXPECT_EQ(second.Connections(), 0) << "an ended kept connection was taken for a server failure";
    EXPECT_EQ(server.Err().find(" is marked down "), std::string::npos) << server.Err();
  }
}

struct KeptErrorCase {
  const char* what;
  Behaviour behaviour;
  std::string_view error;  // after "... failed with error: "
};

constexpr KeptErrorCase kKeptErrors[] = {
    {"wrong password", Behaviour::kRefuse, "LDAP Result Code 49 \"Invalid Credentials\": "},
    {"busy", Behaviour::kBusy, "LDAP Result Code 51 \"Busy\": "},
    {"ended after the bind was sent", Behaviour::kClose,
     "unable to read LDAP response packet: unexpected EOF"},
};

// A check that fails closes its connection, kept one or not; the next check opens a new one.
TEST(FailoverReuseTest, KeptConnectionIsClosedAfterAnError) {
  FaultyDirectory directory;
  ServerConfig config = Config(directory.Url());
  config.reuse_connections = true;
  config.cpus = 1;
  QuorvaneServer server(config);
  RadiusClient client(server.Port());
  const std::string client_text = ClientText(client);
  std::uint8_t id = 0;
  for (const KeptErrorCase& c : kKeptErrors) {
    SCOPED_TRACE(c.what);
    directory.Set(Behaviour::kAnswer);
    ASSERT_EQ(Ask(client, ++id), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
    EXPECT_EQ(TcpConnectionsTo(server.Pid(), directory.Port()), 1);

    directory.Set(c.behaviour);
    const int opened = directory.Connections();
    ASSERT_EQ(Ask(client, ++id), 3);
    EXPECT_EQ(Messages(server.NewRequestLines()),
              (Lines{"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
                     fmt::format("{}{}", kAuthFailed, c.error),
                     "Writing Access-Reject to " + client_text}));
    EXPECT_EQ(directory.Connections(), opened) << "the check did not take the kept connection";
    EXPECT_EQ(TcpConnectionsTo(server.Pid(), directory.Port()), 0);
  }
}

// Every check of a burst holds a connection at once; afterwards at most kKeptPerThread stay
// open, and the next burst takes those before it opens more.
TEST(FailoverReuseTest, KeptConnectionsAreCappedPerServerAndThread) {
  FaultyDirectory directory;
  ServerConfig config = Config(directory.Url());
  config.reuse_connections = true;
  config.cpus = 1;
  QuorvaneServer server(config);
  RadiusClient client(server.Port());
  constexpr int kBurst = kKeptPerThread + 4;
  // One check first: once it is answered, the directory has counted the start-up check's
  // connection too (it accepts in order), and the one kept.
  ASSERT_EQ(Ask(client, 200), 2);
  server.NewRequestLines();
  int kept = TcpConnectionsTo(server.Pid(), directory.Port());
  ASSERT_EQ(kept, 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<NasRequest> requests;
    for (int n = 0; n < kBurst; ++n) {
      requests.push_back({&client, AnnRequest(static_cast<std::uint8_t>(round * kBurst + n))});
    }
    const int opened = directory.Connections();
    const int held = directory.Held();
    directory.HoldAgain();
    directory.Set(Behaviour::kHold);
    Nas nas(std::move(requests));
    ASSERT_TRUE(nas.SendUntil(
        [&] { return std::vector<bool>(kBurst, directory.Held() - held >= kBurst); }));
    directory.Release();
    EXPECT_TRUE(nas.AwaitHeldReplies());
    EXPECT_EQ(nas.Problems(kSecret, 2), "");
    server.NewRequestLines(kBurst);
    EXPECT_EQ(directory.Connections() - opened, kBurst - kept)
        << "the burst did not take the connections kept before it";
    kept = TcpConnectionsTo(server.Pid(), directory.Port());
    EXPECT_LE(kept, kKeptPerThread);
    EXPECT_GE(kept, 1);
  }
}

// Rejects while the directory restarts are the requests it cut off or refused, each logged
// with its error; a request that comes once it is back is accepted, whatever kept connection
// its check meets: every one the directory ended is replaced. Kept connections, ended or not,
// stay within the cap per serving thread.
TEST(FailoverReuseTest, DirectoryRestartedUnderLoadCostsOnlyTheChecksItCut) {
  FaultyDirectory directory;
  ServerConfig config = Config(directory.Url());
  config.reuse_connections = true;
  QuorvaneServer server(config);
  const int threads = CpusOfTest();
  std::vector<std::unique_ptr<RadiusClient>> clients;
  for (int c = 0; c < 4; ++c) clients.push_back(std::make_unique<RadiusClient>(server.Port()));
  std::uint8_t next_id = 0;
  // `per_client` requests from each client, every one with its own Identifier.
  const auto requests = [&](int per_client) {
    std::vector<NasRequest> out;
    for (int n = 0; n < per_client; ++n, ++next_id) {
      for (auto& client : clients) out.push_back({client.get(), AnnRequest(next_id)});
    }
    return out;
  };

  // Requests held together leave the serving threads several connections each.
  {
    directory.Set(Behaviour::kHold);
    Nas nas(requests(16));
    const int size = static_cast<int>(nas.Size());
    ASSERT_TRUE(nas.SendUntil([&] { return std::vector<bool>(size, directory.Held() >= size); }));
    directory.Release();
    EXPECT_TRUE(nas.AwaitHeldReplies());
    EXPECT_EQ(nas.Problems(kSecret, 2), "");
    server.NewRequestLines(nas.Answers());
    directory.Set(Behaviour::kAnswer);
  }
  // Every serving thread is at work now: what the process holds beside its directory
  // connections.
  const int others =
      FiguresOf(server.Pid()).descriptors - TcpConnectionsTo(server.Pid(), directory.Port());

  // The restart amid a stream of requests, each answered after 20 ms: some are cut off, some
  // find the port refusing, and those sent once it listens again find the connections kept
  // from before it ended.
  {
    directory.SetDelay(milliseconds(20));
    Nas nas(requests(48));
    const std::size_t stop_at = nas.Size() / 3, start_at = 2 * nas.Size() / 3;
    for (std::size_t r = 0; r < nas.Size(); ++r) {
      if (r == stop_at) directory.Stop();
      if (r == start_at) directory.Start();
      nas.SendOne(r);
      if (r % 8 == 7) std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(nas.AwaitReplies());
    directory.SetDelay(milliseconds(0));
    std::size_t rejects = 0;
    for (std::size_t r = 0; r < nas.Size(); ++r) {
      SCOPED_TRACE(r);
      for (const std::string& reply : nas.Replies(r)) {
        EXPECT_EQ(CheckReply(reply, nas.Datagram(r), kSecret), "");
        rejects += reply[0] == 3;
        if (r >= start_at) {
          EXPECT_EQ(reply[0], 2) << "rejected once the directory was back";
        }
      }
    }
    std::size_t errors = 0, reject_lines = 0;
    for (const std::string& line : Messages(server.NewRequestLines(nas.Answers()))) {
      errors += line.starts_with(kAuthFailed);
      reject_lines += line.starts_with("Writing Access-Reject");
      EXPECT_FALSE(line.starts_with("Reject auth request")) << line;
    }
    EXPECT_EQ(reject_lines, rejects);
    EXPECT_EQ(errors, rejects) << "a reject without its error";
  }

  // A restart between bursts ends every kept connection before any check takes one.
  directory.Stop();
  directory.Start();
  ASSERT_TRUE(NoneEstablished(server, directory.Port()));
  {
    Nas nas(requests(16));
    EXPECT_TRUE(nas.Exchange());
    EXPECT_EQ(nas.Problems(kSecret, 2), "") << "a check took a kept connection the directory ended";
    for (const std::string& line : Messages(server.NewRequestLines(nas.Answers()))) {
      EXPECT_FALSE(line.starts_with(kAuthFailed)) << line;
    }
  }

  const int connections = TcpConnectionsTo(server.Pid(), directory.Port());
  EXPECT_LE(connections, kKeptPerThread * threads);
  EXPECT_LE(FiguresOf(server.Pid()).descriptors, others + kKeptPerThread * threads);
}

}  // namespace
}  // namespace quorvane::testing
