// The server binary at the edge of its network: Proxy-State echoed for the proxies in front of
// it (checked by our client and by radclient), the opt-in source list and required
// Message-Authenticator dropping what they do not allow without a trace, and a start-up short
// of descriptors that says why its directory connect failed.
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/nas.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kSecret = "e2e-fake-radius-secret";
constexpr std::string_view kAnnDn = "uid=ann,ou=people,dc=quorvane,dc=test";
// How long a dropped datagram's reply is waited for before it counts as not sent.
constexpr auto kUnanswered = std::chrono::milliseconds(300);

Lines AnnAccepted(const std::string& client) {
  return {"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
          "LDAP auth status for user ann: true", "Final auth status for user ann: true",
          "Writing Access-Accept to " + client};
}

RadiusRequest Ann(std::uint8_t identifier, bool signed_request = false) {
  return {.identifier = identifier,
          .user_name = "ann",
          .user_password = "ann-password",
          .message_authenticator = signed_request};
}

class SafeguardsTest : public SlapdSuite {
 protected:
  static ServerConfig Config() {
    ServerConfig c;
    c.secret = kSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    return c;
  }

  // Sends `request`, which must go unanswered and unlogged.
  static void ExpectDropped(QuorvaneServer& server, RadiusClient& client,
                            const std::string& request) {
    client.Send(request);
    EXPECT_EQ(client.Receive(kUnanswered), std::nullopt) << "answered";
    EXPECT_EQ(Messages(server.NewRequestLines(0)), Lines{});
  }

  // Sends `request`, which must be accepted for ann.
  static void ExpectAccepted(QuorvaneServer& server, RadiusClient& client,
                             const std::string& request, const std::string& client_text) {
    client.Send(request);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value()) << "unanswered";
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(reply->at(0), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), AnnAccepted(client_text));
  }
};

TEST_F(SafeguardsTest, ProxyStateIsCopiedIntoEveryReplyInOrder) {
  QuorvaneServer server(Config(), {"not-anns-password"});
  RadiusClient client(server.Port());
  struct Case {
    const char* what;
    bool signed_request;
    std::string_view password;
    std::uint8_t code;
  };
  constexpr Case kCases[] = {
      {"accepted", false, "ann-password", 2},
      {"rejected", false, "not-anns-password", 3},
      {"accepted, signed", true, "ann-password", 2},
      {"rejected, signed", true, "not-anns-password", 3},
  };
  // Two Proxy-States around an attribute that is not copied; the second is empty.
  const std::vector<RadiusAttribute> attributes = {
      {33, "proxy-one:7"}, {4, "\x7f\0\0\x01"}, {33, ""}};
  const std::string copied = std::string("\x21\x0d") + "proxy-one:7" + std::string("\x21\x02");
  std::uint8_t identifier = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string request = EncodeRequest({.identifier = ++identifier,
                                               .user_name = "ann",
                                               .user_password = std::string(c.password),
                                               .attributes = attributes,
                                               .message_authenticator = c.signed_request},
                                              kSecret);
    client.Send(request);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(reply->at(0), c.code);
    // After the Message-Authenticator, which stays first and covers them.
    EXPECT_EQ(Hex(reply->substr(38)), Hex(copied));
  }
  // Without Proxy-State the reply is the header and its Message-Authenticator.
  for (const bool signed_request : {false, true}) {
    const std::string request = EncodeRequest(Ann(++identifier, signed_request), kSecret);
    client.Send(request);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
    EXPECT_EQ(reply->size(), 38u);
  }
}

TEST_F(SafeguardsTest, RadclientGetsItsProxyStateBack) {
  QuorvaneServer server(Config());
  TempDir dir;
  const std::string secret_file = dir.Write("secret", std::string(kSecret));
  const std::vector<std::string> secrets = KnownSecrets(Config());
  for (const bool signed_request : {false, true}) {
    SCOPED_TRACE(signed_request ? "signed" : "unsigned");
    ProcessOptions options;
    options.args = {"-x",  "-r", "1",         "-t",
                    "10",  "-S", secret_file, fmt::format("127.0.0.1:{}", server.Port()),
                    "auth"};
    options.stdin_data = fmt::format(
        "User-Name = ann\nUser-Password = ann-password\nProxy-State = 0x70726f78792d6f6e65\n"
        "Proxy-State = 0x7a\n{}Response-Packet-Type = Access-Accept\n",
        signed_request ? "Message-Authenticator = 0x00\n" : "");
    const ProcessResult r = RunProgram("radclient", options);
    const std::string out = Redact(r.out, secrets);
    // radclient exits 0 only when the reply verified and was an Access-Accept.
    EXPECT_EQ(r.exit_status, 0) << out << Redact(r.err, secrets);
    const std::size_t received = out.find("Received Access-Accept");
    ASSERT_NE(received, std::string::npos) << out;
    const std::string reply = out.substr(received);
    // Two Proxy-States of 11 and 3 octets.
    EXPECT_NE(reply.find(fmt::format("length {}", 38 + 14)), std::string::npos) << reply;
    const std::size_t first = reply.find("\tProxy-State = 0x70726f78792d6f6e65\n");
    const std::size_t second = reply.find("\tProxy-State = 0x7a\n");
    EXPECT_NE(first, std::string::npos) << reply;
    EXPECT_NE(second, std::string::npos) << reply;
    EXPECT_LT(first, second) << reply;
  }
}

TEST_F(SafeguardsTest, SenderOutsideClientsGetsNothing) {
  ServerConfig config = Config();
  config.listen = ":{port}";  // every address: IPv4 arrives IPv4-mapped on the IPv6 socket
  config.clients = " 127.0.0.2 , ::1/128,192.0.2.0/24";
  QuorvaneServer server(config);
  RadiusClient outside(server.Port(), "127.0.0.1");
  RadiusClient listed(server.Port(), "127.0.0.2");
  RadiusClient listed_v6(server.Port(), "::1");
  ExpectDropped(server, outside, EncodeRequest(Ann(1), kSecret));
  ExpectAccepted(server, listed, EncodeRequest(Ann(2), kSecret),
                 fmt::format("127.0.0.2:{}", listed.LocalPort()));
  ExpectAccepted(server, listed_v6, EncodeRequest(Ann(3), kSecret),
                 fmt::format("[::1]:{}", listed_v6.LocalPort()));
  ExpectDropped(server, outside, EncodeRequest(Ann(4, true), kSecret));
}

// Each client section takes the sources of its own networks with its own secret, and says so
// in the request log; a source that no section names is the default client's (Radius.Secret
// and Radius.Clients), and with no default secret nobody's. A section's secret of 256 octets
// works, and one of 12 or fewer is warned of at start-up.
TEST_F(SafeguardsTest, ClientSectionsTakeTheirSourcesWithTheirOwnSecrets) {
  const std::string nas_secret(256, 'n');
  constexpr std::string_view kShort = "short-secret";
  for (const bool default_secret : {true, false}) {
    SCOPED_TRACE(default_secret ? "with Radius.Secret" : "without Radius.Secret");
    ServerConfig config = Config();
    if (!default_secret) config.secret.clear();
    config.clients = "127.0.0.3";
    config.more_text = fmt::format(
        "[Client \"nas-a\"]\nAddr = 127.0.0.2\nSecret = \"{}\"\n"
        "[Client \"rest\"]\nAddr = 127.0.0.0/8\nSecret = {}\n",
        nas_secret, kShort);
    QuorvaneServer server(config, {nas_secret, std::string(kShort)});
    EXPECT_NE(server.Err().find("Warning: the shared secret of client \"rest\" is 12 octets "
                                "long"),
              std::string::npos)
        << server.Err();
    EXPECT_EQ(server.Err().find("Warning: the shared secret of client \"nas-a\""),
              std::string::npos);

    RadiusClient nas(server.Port(), "127.0.0.1", "127.0.0.2");
    const std::string request = EncodeRequest(Ann(1), nas_secret);
    nas.Send(request);
    const auto reply = nas.Receive();
    ASSERT_TRUE(reply.has_value()) << "unanswered";
    EXPECT_EQ(CheckReply(*reply, request, nas_secret), "");
    EXPECT_EQ(reply->at(0), 2);
    const std::string nas_text = fmt::format("127.0.0.2:{}", nas.LocalPort());
    Lines lines = AnnAccepted(nas_text);
    lines.insert(lines.begin() + 1, "From client \"nas-a\" at " + nas_text);
    EXPECT_EQ(Messages(server.NewRequestLines()), lines);

    // 127.0.0.3 is in Radius.Clients, but the wider section takes it first.
    RadiusClient rest(server.Port(), "127.0.0.1", "127.0.0.3");
    Nas with_default({{&rest, EncodeRequest(Ann(2), kSecret)}});
    ASSERT_TRUE(with_default.Exchange());
    EXPECT_EQ(with_default.Problems(kShort, 3), "") << "the password decoded with another secret";
    Nas with_own({{&rest, EncodeRequest(Ann(3), kShort)}});
    ASSERT_TRUE(with_own.Exchange());
    EXPECT_EQ(with_own.Problems(kShort, 2), "");
    server.NewRequestLines();
  }

  // Where no section names the source: the default client, within Radius.Clients.
  ServerConfig config = Config();
  config.clients = "127.0.0.3";
  config.more_text = "[Client \"nas-a\"]\nAddr = 127.0.0.2\nSecret = nas-a-fake-secret\n";
  QuorvaneServer server(config, {"nas-a-fake-secret"});
  RadiusClient listed(server.Port(), "127.0.0.1", "127.0.0.3");
  ExpectAccepted(server, listed, EncodeRequest(Ann(4), kSecret),
                 fmt::format("127.0.0.3:{}", listed.LocalPort()));
  RadiusClient outside(server.Port(), "127.0.0.1", "127.0.0.4");
  ExpectDropped(server, outside, EncodeRequest(Ann(5), kSecret));

  config.secret.clear();
  QuorvaneServer no_default(config, {"nas-a-fake-secret"});
  RadiusClient nobody(no_default.Port(), "127.0.0.1", "127.0.0.3");
  ExpectDropped(no_default, nobody, EncodeRequest(Ann(6), kSecret));
}

// A section inherits Radius.RequireMessageAuthenticator unless it says otherwise, and with
// LimitProxyState takes Proxy-State only from a request that proves the secret.
TEST_F(SafeguardsTest, ClientSectionsKeepTheirOwnMessageAuthenticatorRules) {
  constexpr std::uint8_t kProxyState = 33;
  ServerConfig config = Config();
  config.require_message_authenticator = true;
  config.more_text =
      "[Client \"inherits\"]\nAddr = 127.0.0.2\nSecret = inherits-fake-secret\n"
      "[Client \"limits\"]\nAddr = 127.0.0.3\nSecret = limits-fake-secret\n"
      "RequireMessageAuthenticator = false\nLimitProxyState = true\n";
  QuorvaneServer server(config, {"inherits-fake-secret", "limits-fake-secret"});
  RadiusClient inherits(server.Port(), "127.0.0.1", "127.0.0.2");
  ExpectDropped(server, inherits, EncodeRequest(Ann(1), "inherits-fake-secret"));
  RadiusClient limits(server.Port(), "127.0.0.1", "127.0.0.3");
  RadiusRequest proxied = Ann(2);
  proxied.attributes.push_back({kProxyState, "hop"});
  ExpectDropped(server, limits, EncodeRequest(proxied, "limits-fake-secret"));
  struct Case {
    RadiusClient* client;
    const char* secret;
    RadiusRequest request;
  };
  proxied.identifier = 3;
  proxied.message_authenticator = true;
  Case accepted[] = {{&inherits, "inherits-fake-secret", Ann(4, true)},
                     {&limits, "limits-fake-secret", Ann(5)},
                     {&limits, "limits-fake-secret", proxied}};
  for (Case& c : accepted) {
    Nas nas({{c.client, EncodeRequest(c.request, c.secret)}});
    ASSERT_TRUE(nas.Exchange());
    EXPECT_EQ(nas.Problems(c.secret, 2), "") << int{c.request.identifier};
  }
}

TEST_F(SafeguardsTest, RequiredMessageAuthenticatorDropsRequestsWithoutOne) {
  ServerConfig config = Config();
  config.require_message_authenticator = true;
  QuorvaneServer server(config);
  RadiusClient client(server.Port());
  const std::string client_text = fmt::format("127.0.0.1:{}", client.LocalPort());
  ExpectDropped(server, client, EncodeRequest(Ann(1), kSecret));
  ExpectDropped(server, client, EncodeRequest({.code = 12, .identifier = 2}, kSecret));
  std::string wrong = EncodeRequest(Ann(3, true), kSecret);
  wrong.back() ^= 1;
  ExpectDropped(server, client, wrong);
  ExpectAccepted(server, client, EncodeRequest(Ann(4, true), kSecret), client_text);

  TempDir dir;
  const std::string secret_file = dir.Write("secret", std::string(kSecret));
  ProcessOptions options;
  options.args = {
      "-r", "1", "-t", "10", "-S", secret_file, fmt::format("127.0.0.1:{}", server.Port()), "auth"};
  options.stdin_data =
      "User-Name = ann\nUser-Password = ann-password\nMessage-Authenticator = 0x00\n";
  const ProcessResult r = RunProgram("radclient", options);
  EXPECT_EQ(r.exit_status, 0) << Redact(r.out + r.err, KnownSecrets(config));
  EXPECT_NE(r.out.find("Received Access-Accept"), std::string::npos);
}

TEST(DescriptorShortStartUpTest, FailedSocketSaysTooManyOpenFiles) {
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer probes memory through a pipe of its own; out of descriptors, it
  // reports every virtual call as one on an invalid object before the socket() is reached.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // Start-up's directory test with fewer and fewer descriptors: where its socket() fails,
  // the fatal line carries the system's reason.
  TempDir dir;
  const std::string config_path = dir.Write("quorvane.gcfg",
                                            "[Radius]\nListen = 127.0.0.1:1812\n"
                                            "Secret = fake-secret\n[Ldap]\n"
                                            "Addr = ldap://127.0.0.1:1\n"
                                            "UserDn = uid={{username}},dc=example\n");
  int socket_failures = 0;
  for (unsigned long limit = 4; limit <= 16; ++limit) {
    SCOPED_TRACE(limit);
    ProcessOptions options;
    options.args = {"-c", config_path};
    options.open_files = limit;
    const ProcessResult r = RunQuorvane(options);
    EXPECT_EQ(r.exit_status, 1) << "signal " << r.signal << "\n" << r.err;  // never abort()
    EXPECT_EQ(r.err.find("Operation aborted"), std::string::npos) << r.err;
    if (r.err.find("dial tcp 127.0.0.1:1: socket: Too many open files\n") != std::string::npos) {
      ++socket_failures;
    }
  }
  EXPECT_GT(socket_failures, 0);
}

TEST_F(SafeguardsTest, ATightDescriptorLimitServesOnFewerThreadsOrSaysWhatItNeeds) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // From a limit that cannot serve one serving thread to one that serves a few: every start
  // either serves or ends with its fatal line and exit status 1, never by a signal.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cpus = CPU_COUNT(&set);
  TempDir dir;
  int failed = 0;
  int served = 0;
  for (unsigned long limit = 24; limit <= 96; limit += 8) {
    SCOPED_TRACE(limit);
    ServerConfig config = Config();
    const int port = FreePort(true);
    config.listen = fmt::format("127.0.0.1:{}", port);
    ProcessOptions options;
    options.args = {"-c", dir.Write(fmt::format("limit-{}.gcfg", limit), ConfigText(config))};
    options.open_files = limit;
    Child child(QUORVANE_BINARY, options);
    ASSERT_TRUE(child.WaitFor("Starting server on"));
    RadiusClient client(port);
    const std::string request = EncodeRequest(
        {.identifier = 1, .user_name = "ann", .user_password = "ann-password"}, kSecret);
    auto [reply, ended] = SendUntilAnsweredOrEnded(client, request, child);
    if (reply) {
      ++served;
      EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
      // 32 descriptors are kept for the process's own use beside a few open at start, and a
      // serving thread needs 20: 64 serve one thread.
      if (limit == 64 && cpus > 1) {
        EXPECT_NE(child.Err().find(fmt::format(
                      "Serving on 1 of the {} CPUs: the limit of 64 file descriptors serves no "
                      "more threads\n",
                      cpus)),
                  std::string::npos)
            << child.Err();
      }
      continue;
    }
    if (!ended) ended = child.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value()) << "neither served nor ended";
    ++failed;
    EXPECT_EQ(ended->exit_status, 1) << "signal " << ended->signal;
    EXPECT_NE(ended->err.find(fmt::format("listen udp 127.0.0.1:{}: too few file descriptors: the "
                                          "limit of {} leaves ",
                                          port, limit)),
              std::string::npos)
        << ended->err;
    EXPECT_NE(ended->err.find("a serving thread needs 20 (4 of its own and room for 16 requests "
                              "in flight); raise the limit (ulimit -n, LimitNOFILE=)\n"),
              std::string::npos)
        << ended->err;
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace quorvane::testing
