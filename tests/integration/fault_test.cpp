// Faults of the directory and of the network, staged around the serving binary: a directory
// that stops and comes back, that never answers, that breaks the stream in the ways a broken
// peer does; TLS that does not verify; a reply the kernel refuses to send. Through each, the
// server answers what it can (an Access-Reject with the reason in the request log), holds no
// descriptor past the request, and goes on serving without a restart.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_ldap.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;
using Behaviour = FaultyDirectory::Behaviour;

constexpr std::string_view kSecret = "e2e-fake-radius-secret";
constexpr std::string_view kAnnDn = "uid=ann,ou=people,dc=quorvane,dc=test";
constexpr std::string_view kAuthFailed =
    "Error while performing auth for user ann: LDAP auth for user ann failed with error: ";

ServerConfig Config(const std::string& addr) {
  ServerConfig c;
  c.secret = kSecret;
  c.addr = addr;
  c.user_dn = kUserDnTemplate;
  return c;
}

std::string AnnRequest(std::uint8_t identifier) {
  return EncodeRequest(
      {.identifier = identifier, .user_name = "ann", .user_password = "ann-password"}, kSecret);
}

Lines Accepted(const std::string& client) {
  return {"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
          "LDAP auth status for user ann: true", "Final auth status for user ann: true",
          "Writing Access-Accept to " + client};
}

// The lines of a request refused because the bind failed with `error`.
Lines BindFailed(const std::string& client, std::string_view error) {
  return {"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
          fmt::format("{}{}", kAuthFailed, error), "Writing Access-Reject to " + client};
}

// Sends ann's request and returns the reply's code (0 for none within `limit`), checking the
// reply against the request.
int Ask(RadiusClient& client, std::uint8_t identifier,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::string request = AnnRequest(identifier);
  client.Send(request);
  const auto reply = client.Receive(limit);
  if (!reply) return 0;
  EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
  return static_cast<unsigned char>(reply->at(0));
}

TEST(FaultTest, DirectoryStoppedWhileServingThenBack) {
  FaultyDirectory directory;
  QuorvaneServer server(Config(directory.Url()));
  RadiusClient client(server.Port());
  const std::string client_text = fmt::format("127.0.0.1:{}", client.LocalPort());
  const std::string port_text = directory.Url().substr(std::string_view("ldap://").size());

  ASSERT_EQ(Ask(client, 1), 2);
  EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));

  directory.Stop();
  for (std::uint8_t id = 2; id <= 3; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Ask(client, id), 3) << "a stopped directory must give a reject, at once";
    EXPECT_EQ(Messages(server.NewRequestLines()),
              (Lines{"Handling new request",
                     fmt::format("{}Error while checking user ann: Failed to connect to LDAP "
                                 "server {}: LDAP Result Code 200 \"Network Error\": dial tcp "
                                 "{}: Connection refused",
                                 kAuthFailed, directory.Url(), port_text),
                     "Writing Access-Reject to " + client_text}));
  }

  directory.Start();
  ASSERT_EQ(Ask(client, 4), 2) << "service did not recover";
  EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
}

// The wait for a silent directory is bounded by the response time limit (a minute) and holds
// up nobody else; when it ends, the request is refused and its connection is gone from the
// server's descriptors.
TEST(FaultTest, SilentDirectoryIsWaitedForBoundedlyAndLeavesNoDescriptor) {
  FaultyDirectory directory;
  QuorvaneServer server(Config(directory.Url()));
  RadiusClient client(server.Port());
  RadiusClient other(server.Port());
  const std::string client_text = fmt::format("127.0.0.1:{}", client.LocalPort());
  ASSERT_EQ(Ask(client, 1), 2);
  server.NewRequestLines();
  ASSERT_TRUE(directory.WaitForRequests(1));
  const ProcessFigures before = FiguresOf(server.Pid());

  directory.Set(Behaviour::kSilent);
  const std::string request = AnnRequest(2);
  client.Send(request);
  ASSERT_TRUE(directory.WaitForRequests(2));
  EXPECT_EQ(Messages(server.NewRequestLines(1, "Checking LDAP auth for ")),
            (Lines{"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn)}));
  EXPECT_EQ(FiguresOf(server.Pid()).descriptors, before.descriptors + 1)
      << "the pending bind holds one socket";

  // The silent connection stays silent; new ones are answered, at once.
  directory.Set(Behaviour::kAnswer);
  ASSERT_EQ(Ask(other, 1), 2) << "a request waiting for the directory held up another";
  EXPECT_EQ(Messages(server.NewRequestLines()),
            Accepted(fmt::format("127.0.0.1:{}", other.LocalPort())));

  const auto reply = client.Receive(std::chrono::seconds(120));
  ASSERT_TRUE(reply.has_value()) << "the wait for the directory has no end";
  EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
  EXPECT_EQ(reply->at(0), 3);
  EXPECT_EQ(Messages(server.NewRequestLines()),
            (Lines{fmt::format("{}LDAP Result Code 200 \"Network Error\": ldap: timeout waiting "
                               "for response",
                               kAuthFailed),
                   "Writing Access-Reject to " + client_text}));
  // The connection is closed before the reply is written, so none is left now.
  const ProcessFigures after = FiguresOf(server.Pid());
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(Ask(client, 3), 2);
}

struct BrokenReplyCase {
  const char* what;
  Behaviour behaviour;
  std::string_view error;  // after "... failed with error: "
};

constexpr BrokenReplyCase kBrokenReplies[] = {
    {"closed mid-operation", Behaviour::kClose,
     "unable to read LDAP response packet: unexpected EOF"},
    {"garbage instead of BER", Behaviour::kGarbage,
     "unable to read LDAP response packet: message does not begin with a SEQUENCE (first octet "
     "0x6e)"},
    {"a huge length announced", Behaviour::kHugeLength,
     "unable to read LDAP response packet: length exceeds the limit of 16777216 octets"},
};

TEST(FaultTest, BrokenRepliesAreRefusalsAndServiceGoesOn) {
  FaultyDirectory directory;
  QuorvaneServer server(Config(directory.Url()));
  RadiusClient client(server.Port());
  const std::string client_text = fmt::format("127.0.0.1:{}", client.LocalPort());
  ASSERT_EQ(Ask(client, 1), 2);
  server.NewRequestLines();
  const int descriptors = FiguresOf(server.Pid()).descriptors;
  std::uint8_t id = 1;
  for (const BrokenReplyCase& c : kBrokenReplies) {
    SCOPED_TRACE(c.what);
    directory.Set(c.behaviour);
    EXPECT_EQ(Ask(client, ++id), 3);
    EXPECT_EQ(Messages(server.NewRequestLines()), BindFailed(client_text, c.error));
    EXPECT_EQ(FiguresOf(server.Pid()).descriptors, descriptors);
    directory.Set(Behaviour::kAnswer);
    EXPECT_EQ(Ask(client, ++id), 2);
    EXPECT_EQ(Messages(server.NewRequestLines()), Accepted(client_text));
  }
}

// TLS that cannot be set up ends start-up with the directory test's fatal line: the server
// never serves without the transport it was told to use.
class TlsFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new Slapd(/*other_host=*/true); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  static Slapd* slapd_;
};

Slapd* TlsFailureTest::slapd_ = nullptr;

// The control for the failures below: with the test CA trusted, ldaps serves.
TEST_F(TlsFailureTest, TrustedCertificateServes) {
  TempDir dir;
  QuorvaneServer server(Config(slapd_->LdapsUrl()), {},
                        {{"SSL_CERT_FILE", slapd_->CaFile()}, {"SSL_CERT_DIR", dir.Path()}});
  RadiusClient client(server.Port());
  EXPECT_EQ(Ask(client, 1), 2);
  EXPECT_EQ(Messages(server.NewRequestLines()),
            Accepted(fmt::format("127.0.0.1:{}", client.LocalPort())));
}

struct TlsCase {
  const char* what;
  const char* url;         // "{ldaps}", "{other}" or "{plain}": slapd's listeners
  bool trust_test_ca;      // else no root is trusted at all
  std::string_view error;  // after "tls: "
};

constexpr TlsCase kTlsCases[] = {
    {"certificate from an unknown authority", "{ldaps}", false,
     "certificate verify failed (SSL routines): self-signed certificate in certificate chain"},
    {"certificate for another host", "{other}", true,
     "certificate verify failed (SSL routines): IP address mismatch"},
    // slapd closes a connection that opens with a TLS ClientHello on its plain port.
    {"a plain server spoken to with TLS", "{plain}", true, "stream truncated"},
};

TEST_F(TlsFailureTest, StartUpEndsWithTheTlsReason) {
  TempDir dir;
  const std::string no_roots = dir.Write("no-roots.pem", "");
  const std::string plain_port = slapd_->LdapUrl().substr(slapd_->LdapUrl().rfind(':') + 1);
  for (const TlsCase& c : kTlsCases) {
    SCOPED_TRACE(c.what);
    const std::string_view which = c.url;
    const std::string url = which == "{ldaps}"   ? slapd_->LdapsUrl()
                            : which == "{other}" ? slapd_->OtherHostLdapsUrl()
                                                 : "ldaps://127.0.0.1:" + plain_port;
    ServerConfig config = Config(url);
    config.listen = fmt::format("127.0.0.1:{}", FreePort(true));
    const std::string path = dir.Write("quorvane.gcfg", ConfigText(config));
    ProcessOptions options;
    options.args = {"-c", path};
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    options.env["SSL_CERT_FILE"] = c.trust_test_ca ? slapd_->CaFile() : no_roots;
    options.env["SSL_CERT_DIR"] = dir.Path();
    const ProcessResult r = RunQuorvane(options);
    ExpectNoSecret("standard error", r.err, KnownSecrets(config));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::string last_line = fmt::format(
        "Failed to connect to LDAP server due to: Error while testing connection to {0}: Failed "
        "to connect to LDAP server {0}: LDAP Result Code 200 \"Network Error\": tls: {1}\n",
        url, c.error);
    ASSERT_GE(r.err.size(), last_line.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last_line.size()), last_line);
  }
}

// A datagram from UDP port 0 (sent through a raw socket, which needs CAP_NET_RAW): the kernel
// takes it, and refuses the reply with EINVAL, as it would a reply to any address it cannot
// send to. The failure is the request's last line, and the server serves the next request.
TEST(FaultTest, ReplyThatCannotBeSentIsTheLastLineAndServiceGoesOn) {
  const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (raw < 0 && (errno == EPERM || errno == EACCES)) {
    GTEST_SKIP() << "sending from port 0 needs a raw socket (CAP_NET_RAW)";
  }
  ASSERT_GE(raw, 0);
  FaultyDirectory directory;
  QuorvaneServer server(Config(directory.Url()));

  const std::string request = AnnRequest(1);
  std::string datagram(sizeof(udphdr), '\0');
  udphdr header{};
  header.source = 0;
  header.dest = htons(static_cast<std::uint16_t>(server.Port()));
  header.len = htons(static_cast<std::uint16_t>(sizeof header + request.size()));
  header.check = 0;  // none, which IPv4 allows (RFC 768)
  std::memcpy(datagram.data(), &header, sizeof header);
  datagram += request;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto sent = ::sendto(raw, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(raw);
  ASSERT_EQ(sent, static_cast<ssize_t>(datagram.size()));
  ASSERT_TRUE(server.WaitForOutput("Encountered error when responding to request"));
  EXPECT_EQ(Messages(server.NewRequestLines()),
            (Lines{"Handling new request", fmt::format("Checking LDAP auth for {}", kAnnDn),
                   "LDAP auth status for user ann: true", "Final auth status for user ann: true",
                   "Writing Access-Accept to 127.0.0.1:0",
                   fmt::format("Encountered error when responding to request: write udp "
                               "127.0.0.1:{}->127.0.0.1:0: Invalid argument",
                               server.Port())}));

  RadiusClient client(server.Port());
  EXPECT_EQ(Ask(client, 2), 2);
  EXPECT_EQ(Messages(server.NewRequestLines()),
            Accepted(fmt::format("127.0.0.1:{}", client.LocalPort())));
}

}  // namespace
}  // namespace quorvane::testing
