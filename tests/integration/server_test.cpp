// The server binary as a NAS sees it, serving from a private slapd: replies checked by radclient
// and by our own client, the request log line by line, which datagrams are answered and which
// are dropped without a trace. Every server run here also checks, when it is stopped, that no
// secret reached its standard output or standard error.
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kSecret = "e2e-fake-radius-secret";
constexpr std::string_view kVpnFilter = "(&(uid={{username}})(employeeType=vpn))";
constexpr std::string_view kWrongPassword = "not-anns-password";
constexpr std::string_view kAnnDn = "uid=ann,ou=people,dc=quorvane,dc=test";

std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The lines of a request that only binds as ann and passes.
Lines AnnAccepted(const std::string& client) {
  return {"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
          "LDAP auth status for user ann: true", "Final auth status for user ann: true",
          "Writing Access-Accept to " + client};
}

class ServingTest : public SlapdSuite {
 protected:
  static ServerConfig Config(std::string_view group_filter = "") {
    ServerConfig c;
    c.secret = kSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    c.base_dn = kBaseDn;
    c.user = kServiceDn;
    c.password = kServicePassword;
    c.group_filter = group_filter;
    return c;
  }

  // Sends `datagram`, which must go unanswered and unlogged, then at once a good request, whose
  // reply must be the first datagram back. Taken, the first would begin before the good one and
  // need no more work (the good one waits for a bind), so its reply or its log lines would come
  // first: the good reply's arrival, not a wait, proves the drop.
  static void ExpectDropped(QuorvaneServer& server, RadiusClient& client, std::string_view datagram,
                            std::uint8_t good_identifier) {
    const std::string good = EncodeRequest(
        {.identifier = good_identifier, .user_name = "ann", .user_password = "ann-password"},
        kSecret);
    client.Send(datagram);
    client.Send(good);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value()) << "the request after it went unanswered";
    EXPECT_EQ(CheckReply(*reply, good, kSecret), "") << "the dropped datagram was answered";
    EXPECT_EQ(client.Receive(std::chrono::milliseconds(0)), std::nullopt) << "answered";
    EXPECT_EQ(Messages(server.NewRequestLines()),
              AnnAccepted(fmt::format("127.0.0.1:{}", client.LocalPort())));
  }
};

// radclient's output with the HMAC it printed for the reply's Message-Authenticator (the
// last one it prints) replaced by "<hmac>".
std::string MaskedReplyHmac(std::string out) {
  constexpr std::string_view kAttribute = "\tMessage-Authenticator = 0x";
  const std::size_t at = out.rfind(kAttribute);
  if (at == std::string::npos) return out;
  const std::size_t hmac = at + kAttribute.size();
  if (out.size() >= hmac + 33 && out[hmac + 32] == '\n' &&
      out.substr(hmac, 32).find_first_not_of("0123456789abcdef") == std::string::npos) {
    out.replace(hmac, 32, "<hmac>");
  }
  return out;
}

struct RadclientCase {
  const char* what;
  bool group_filter;
  std::string_view user;
  std::string_view password;
  bool message_authenticator;
  std::string_view reply;  // radclient's name of the code it must receive
};

constexpr RadclientCase kRadclientCases[] = {
    {"right password", false, "ann", "ann-password", false, "Access-Accept"},
    {"wrong password", false, "ann", kWrongPassword, false, "Access-Reject"},
    {"right password, signed", false, "ann", "ann-password", true, "Access-Accept"},
    {"wrong password, signed", false, "ann", kWrongPassword, true, "Access-Reject"},
    {"in the group", true, "ann", "ann-password", false, "Access-Accept"},
    {"outside the group", true, "bob", "bob-password", false, "Access-Reject"},
};

std::size_t ThreadsOf(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// One serving thread per CPU of the process's affinity mask, whatever the machine has: with
// two CPUs more, two threads more.
TEST_F(ServingTest, ServingThreadsFollowTheCpusTheProcessMayRunOn) {
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
  }
  if (cpus.size() < 3) GTEST_SKIP() << "needs three CPUs";
  std::vector<std::size_t> threads;
  for (const std::size_t allowed : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(allowed);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t n = 0; n < allowed; ++n) CPU_SET(cpus[n], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);  // the child inherits it
    QuorvaneServer server(Config());
    ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
    // Answered: every serving thread was started before the first datagram was taken.
    RadiusClient client(server.Port());
    const std::string request = EncodeRequest(
        {.identifier = 1, .user_name = "ann", .user_password = "ann-password"}, kSecret);
    client.Send(request);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    threads.push_back(ThreadsOf(server.Pid()));
  }
  EXPECT_EQ(threads[1], threads[0] + 2);
}

// radclient verifies the Response Authenticator and the reply's Message-Authenticator, which
// every reply carries, and exits 0 only when the reply verified and had the code named by
// Response-Packet-Type.
TEST_F(ServingTest, RadclientVerifiesAcceptAndReject) {
  QuorvaneServer plain(Config(), {std::string(kWrongPassword)});
  QuorvaneServer grouped(Config(kVpnFilter));
  TempDir dir;
  const std::string secret_file = dir.Write("secret", std::string(kSecret));
  std::vector<std::string> secrets = KnownSecrets(Config());
  secrets.emplace_back(kWrongPassword);
  for (const RadclientCase& c : kRadclientCases) {
    SCOPED_TRACE(c.what);
    const QuorvaneServer& server = c.group_filter ? grouped : plain;
    ProcessOptions options;
    options.args = {"-x",  "-r", "1",         "-t",
                    "10",  "-S", secret_file, fmt::format("127.0.0.1:{}", server.Port()),
                    "auth"};
    options.stdin_data = fmt::format(
        "User-Name = {}\nUser-Password = {}\n{}Response-Packet-Type = {}\n", c.user, c.password,
        c.message_authenticator ? "Message-Authenticator = 0x00\n" : "", c.reply);
    const ProcessResult r = RunProgram("radclient", options);
    const std::string out = Redact(r.out, secrets);
    EXPECT_EQ(r.exit_status, 0) << out << Redact(r.err, secrets);
    EXPECT_EQ(Redact(r.err, secrets), "");

    // The identifier, radclient's port and its request's length vary; the rest is fixed.
    int id = 0, port = 0, length = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "Sent Access-Request Id %d from 0.0.0.0:%d to %*s length %d",
                          &id, &port, &length),
              3)
        << out;
    std::string expected = fmt::format(
        "Sent Access-Request Id {0} from 0.0.0.0:{1} to 127.0.0.1:{2} length {3}\n"
        "\tUser-Name = \"{4}\"\n"
        "\tUser-Password = \"<secret>\"\n"
        "{5}"
        "\tResponse-Packet-Type = {6}\n"
        "\tCleartext-Password = \"<secret>\"\n"
        "Received {6} Id {0} from 127.0.0.1:{2} to 127.0.0.1:{1} length 38\n"
        "\tMessage-Authenticator = 0x<hmac>\n",
        id, port, server.Port(), length, c.user,
        c.message_authenticator ? "\tMessage-Authenticator = 0x00\n" : "", c.reply);
    EXPECT_EQ(MaskedReplyHmac(out), expected);
  }
}

// With Radius.RejectDelay a reject goes out no sooner than the delay after its request came,
// and an accept at once: the reject to a request sent before an accepted one comes after it
// (the delay is long beside one decision, even on a loaded machine).
TEST_F(ServingTest, RejectDelayHoldsBackOnlyTheReject) {
  constexpr std::chrono::seconds kDelay{3};
  ServerConfig config = Config();
  config.reject_delay = "3";
  QuorvaneServer server(config, {std::string(kWrongPassword)});
  std::vector<std::string> secrets = KnownSecrets(config);
  secrets.emplace_back(kWrongPassword);

  TempDir dir;
  ProcessOptions options;
  options.args = {"-r",
                  "1",
                  "-t",
                  "10",
                  "-S",
                  dir.Write("secret", std::string(kSecret)),
                  fmt::format("127.0.0.1:{}", server.Port()),
                  "auth"};
  options.stdin_data =
      fmt::format("User-Name = ann\nUser-Password = {}\nResponse-Packet-Type = Access-Reject\n",
                  kWrongPassword);
  auto start = std::chrono::steady_clock::now();
  const ProcessResult r = RunProgram("radclient", options);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);  // a lower bound only
  EXPECT_EQ(r.exit_status, 0) << Redact(r.out, secrets) << Redact(r.err, secrets);
  EXPECT_NE(r.out.find("Received Access-Reject"), std::string::npos) << Redact(r.out, secrets);

  RadiusClient client(server.Port());
  const std::string wrong = EncodeRequest(
      {.identifier = 1, .user_name = "ann", .user_password = std::string(kWrongPassword)}, kSecret);
  const std::string right = EncodeRequest(
      {.identifier = 2, .user_name = "ann", .user_password = "ann-password"}, kSecret);
  start = std::chrono::steady_clock::now();
  client.Send(wrong);
  client.Send(right);
  const auto accept = client.Receive();
  ASSERT_TRUE(accept.has_value());
  EXPECT_EQ(CheckReply(*accept, right, kSecret), "") << "the reject came first";
  EXPECT_EQ(accept->at(0), 2);
  const auto reject = client.Receive();
  ASSERT_TRUE(reject.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
  EXPECT_EQ(CheckReply(*reject, wrong, kSecret), "");
  EXPECT_EQ(reject->at(0), 3);
}

struct LogCase {
  const char* what;
  std::optional<std::string> user;
  std::optional<std::string> password;  // hidden as RFC 2865 section 5.2 says
  std::size_t raw_password_size;        // instead: a User-Password of this many octets
  Lines lines;                          // up to the "Writing ..." line, which the code decides
  std::uint8_t code;
};

Lines GroupPassed(const std::string& user) {
  return {fmt::format("Checking user {0} group membership using filter "
                      "(&(uid={0})(employeeType=vpn))",
                      user),
          "Found one LDAP record that corresponds to provided filter. Consider check successful",
          fmt::format("LDAP group membership check status for user {}: true", user)};
}

Lines Joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(ServingTest, RequestLogOfEachOutcome) {
  QuorvaneServer server(Config(kVpnFilter), {std::string(kWrongPassword)});
  const std::string empty_password_line =
      "Error while performing auth for user ann: LDAP auth for user ann failed with error: LDAP "
      "Result Code 206 \"Empty password not allowed by the client\": ldap: empty password not "
      "allowed by the client";
  const Lines ann_accepted =
      Joined({{"Handling new request"},
              GroupPassed("ann"),
              {fmt::format("Checking LDAP auth for {}", kAnnDn),
               "LDAP auth status for user ann: true", "Final auth status for user ann: true"}});
  // A request without a password cannot pass: no group check is made for it.
  const Lines ann_empty_password = {"Handling new request",
                                    fmt::format("Checking LDAP auth for {}", kAnnDn),
                                    empty_password_line};
  const LogCase cases[] = {
      {"accepted", "ann", "ann-password", 0, ann_accepted, 2},
      {"password cut at its zero octet", "ann", std::string("ann-password\0junk", 17), 0,
       ann_accepted, 2},
      {"refused by the group check",
       "bob",
       "bob-password",
       0,
       {"Handling new request",
        "Checking user bob group membership using filter (&(uid=bob)(employeeType=vpn))",
        "Found no records using filter (&(uid=bob)(employeeType=vpn))",
        "LDAP group membership check status for user bob: false",
        "Reject auth request from user bob"},
       3},
      {"wrong password", "ann", std::string(kWrongPassword), 0,
       Joined({{"Handling new request"},
               GroupPassed("ann"),
               {fmt::format("Checking LDAP auth for {}", kAnnDn),
                "Error while performing auth for user ann: LDAP auth for user ann failed with "
                "error: LDAP Result Code 49 \"Invalid Credentials\": "}}),
       3},
      {"no User-Password", "ann", std::nullopt, 0, ann_empty_password, 3},
      {"User-Password of 15 octets", "ann", std::nullopt, 15, ann_empty_password, 3},
      {"User-Password of 20 octets", "ann", std::nullopt, 20, ann_empty_password, 3},
      {"User-Password of 129 octets", "ann", std::nullopt, 129, ann_empty_password, 3},
  };
  RadiusClient client(server.Port());
  const std::string client_text = fmt::format("127.0.0.1:{}", client.LocalPort());
  std::uint8_t identifier = 0;
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.what);
    RadiusRequest r{.identifier = ++identifier, .user_name = c.user, .user_password = c.password};
    if (c.raw_password_size > 0) r.attributes.push_back({2, std::string(c.raw_password_size, 'x')});
    const std::string request = EncodeRequest(r, kSecret);
    const std::int64_t before = NowMilliseconds();
    client.Send(request);
    const auto reply = client.Receive();
    const std::int64_t after = NowMilliseconds();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(Hex(reply->substr(0, 4)), fmt::format("{:02x}{:02x}0026", c.code, identifier));

    const std::vector<RequestLine> lines = server.NewRequestLines();
    Lines expected = c.lines;
    expected.push_back(fmt::format("Writing {} to {}",
                                   c.code == 2 ? "Access-Accept" : "Access-Reject", client_text));
    EXPECT_EQ(Messages(lines), expected);
    // The request number: the milliseconds since the epoch when handling began.
    for (const RequestLine& line : lines) {
      EXPECT_EQ(line.number, lines.front().number);
      EXPECT_GE(line.number, before);
      EXPECT_LE(line.number, after);
    }
  }
}

struct CodeCase {
  std::uint8_t code;
  const char* name;
  bool authentic;  // false: the Request Authenticator is spoilt after it was computed
};

constexpr CodeCase kCodeCases[] = {
    {12, "Status-Server", true},      {4, "Accounting-Request", true},
    {40, "Disconnect-Request", true}, {43, "CoA-Request", true},
    {4, "Accounting-Request", false}, {40, "Disconnect-Request", false},
    {43, "CoA-Request", false},
};

// Every accepted request is decided like an Access-Request. The codes whose Request
// Authenticator is computed over the packet cannot carry a usable hidden password, so they
// come without one and are refused for the empty password.
TEST_F(ServingTest, OtherRequestCodesAreDecidedWhenAuthentic) {
  QuorvaneServer server(Config());
  RadiusClient client(server.Port());
  const std::string client_text = fmt::format("127.0.0.1:{}", client.LocalPort());
  std::uint8_t identifier = 100;
  for (const CodeCase& c : kCodeCases) {
    SCOPED_TRACE(fmt::format("{}, {}", c.name, c.authentic ? "authentic" : "not authentic"));
    const bool status_server = c.code == 12;
    RadiusRequest r{.code = c.code, .identifier = ++identifier, .user_name = "ann"};
    if (status_server) r.user_password = "ann-password";
    std::string request = EncodeRequest(r, kSecret);
    if (!c.authentic) {
      request[19] ^= 1;
      ExpectDropped(server, client, request, ++identifier);
      continue;
    }
    client.Send(request);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(reply->at(0), status_server ? 2 : 3);
    EXPECT_EQ(Messages(server.NewRequestLines()),
              status_server
                  ? AnnAccepted(client_text)
                  : (Lines{"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
                           "Error while performing auth for user ann: LDAP auth for user ann "
                           "failed with error: LDAP Result Code 206 \"Empty password not "
                           "allowed by the client\": ldap: empty password not allowed by the "
                           "client",
                           "Writing Access-Reject to " + client_text}));
  }
}

// A request of `size` octets for ann with her password, filled up with Vendor-Specific
// attributes (which the server does not read).
std::string RequestOfSize(std::size_t size, std::uint8_t identifier) {
  RadiusRequest r{.identifier = identifier, .user_name = "ann", .user_password = "ann-password"};
  std::size_t left = size - EncodeRequest(r, kSecret).size();
  while (left > 0) {
    std::size_t attribute = std::min<std::size_t>(left, 255);
    if (left - attribute == 1) attribute -= 2;  // leave room for one more whole attribute
    r.attributes.push_back({26, std::string(attribute - 2, 'v')});
    left -= attribute;
  }
  return EncodeRequest(r, kSecret);
}

struct DropCase {
  const char* what;
  std::string_view hex;  // the datagram; empty for the rows built below
};

constexpr DropCase kDropCases[] = {
    {"19 octets", "01 01 0013 00112233445566778899aabbccddee"},
    {"code of a reply", "02 02 0014 00112233445566778899aabbccddeeff"},
    {"unassigned code", "63 03 0014 00112233445566778899aabbccddeeff"},
    {"Length above the size", "01 04 0015 00112233445566778899aabbccddeeff"},
    {"Length below the size", "01 05 0014 00112233445566778899aabbccddeeff 00"},
    {"attribute Length 1", "01 06 0016 00112233445566778899aabbccddeeff 0101"},
    {"attribute Length 0", "01 07 0016 00112233445566778899aabbccddeeff 0100"},
    {"attribute past the end", "01 08 0017 00112233445566778899aabbccddeeff 010561"},
    {"one octet left over", "01 09 0015 00112233445566778899aabbccddeeff 01"},
    {"wrong Message-Authenticator", ""},
    {"Length 4097 over 4097 octets", ""},
    {"4097 octets whose first 4096 are a good request", ""},
};

TEST_F(ServingTest, DropsWhatFailsTheAcceptanceRulesWithoutATrace) {
  QuorvaneServer server(Config());
  RadiusClient client(server.Port());
  std::uint8_t good_identifier = 200;
  for (const DropCase& c : kDropCases) {
    SCOPED_TRACE(c.what);
    std::string datagram = Unhex(c.hex);
    const std::string_view what = c.what;
    if (what == "wrong Message-Authenticator") {
      datagram = EncodeRequest({.identifier = 10,
                                .user_name = "ann",
                                .user_password = "ann-password",
                                .message_authenticator = true},
                               kSecret);
      datagram.back() ^= 1;
    } else if (what == "Length 4097 over 4097 octets") {
      datagram = RequestOfSize(4097, 11);
    } else if (what == "4097 octets whose first 4096 are a good request") {
      datagram = RequestOfSize(4096, 12) + "v";
    }
    ExpectDropped(server, client, datagram, ++good_identifier);
  }

  // The largest datagram accepted, next to the two of one octet more above.
  const std::string largest = RequestOfSize(4096, 13);
  ASSERT_EQ(largest.size(), 4096u);
  client.Send(largest);
  const auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(CheckReply(*reply, largest, kSecret), "");
  EXPECT_EQ(reply->at(0), 2);
}

}  // namespace
}  // namespace quorvane::testing
