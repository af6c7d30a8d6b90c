// The server as a real RADIUS-over-TLS peer sees it (RFC 6614): radclient sends over UDP to a
// radsecproxy (or FreeRADIUS, where it is installed), which forwards over TLS, with its own
// client certificate, to the server's RadSec listener, which decides from the test directory.
// radclient verifies each reply as it came back through the proxy; radsecproxy's Status-Server
// watchdog keeps the link up; a proxy whose certificate comes from another CA is never served;
// many requests share one connection.
#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/freeradius_proxy.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radsecproxy.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

constexpr std::string_view kNasSecret = "peer-fake-nas-secret";  // radclient to its proxy
constexpr std::string_view kUdpSecret = "peer-fake-udp-secret";  // the UDP listener's, unused
constexpr std::string_view kWrongPassword = "not-anns-password";

// radclient sending the Access-Requests of `input` (attribute lists, a blank line between
// two) to a proxy's UDP `port`, `parallel` at a time, each up to `tries` copies `timeout`
// seconds apart as a NAS retransmits.
ProcessResult Radclient(int port, std::string input, int tries = 3, int timeout = 5,
                        int parallel = 1) {
  TempDir dir;
  ProcessOptions options;
  options.args = {"-x",
                  "-p",
                  std::to_string(parallel),
                  "-r",
                  std::to_string(tries),
                  "-t",
                  std::to_string(timeout),
                  "-S",
                  dir.Write("secret", std::string(kNasSecret)),
                  fmt::format("127.0.0.1:{}", port),
                  "auth"};
  options.stdin_data = std::move(input);
  return RunProgram("radclient", options);
}

std::string Request(std::string_view user, std::string_view password) {
  return fmt::format("User-Name = {}\nUser-Password = {}\n", user, password);
}

class RadSecPeerTest : public SlapdSuite {
 protected:
  static void SetUpTestSuite() {
    SlapdSuite::SetUpTestSuite();
    pki_ = new RadSecCertificates();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    SlapdSuite::TearDownTestSuite();
  }

  // The server with its RadSec listener on a free port of 127.0.0.1: the certificates of the
  // suite's CA, and only 127.0.0.1 presenting a certificate for kClientName as its peer.
  static ServerConfig Config() {
    ServerConfig c;
    c.secret = kUdpSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    c.radsec_listen = "127.0.0.1:{radsec_port}";
    c.radsec_certificate = pki_->Server().certificate;
    c.radsec_key = pki_->Server().key;
    c.radsec_client_ca = pki_->Server().ca;
    c.radsec_clients = "127.0.0.1";
    c.radsec_peer_names = RadSecCertificates::kClientName;
    return c;
  }

  // A radsecproxy that takes radclient's UDP and forwards it to `server` over TLS with `tls`.
  static RadSecProxyConfig NasProxy(const QuorvaneServer& server, const TlsFiles& tls,
                                    int log_level = 3) {
    return {.secret = std::string(kNasSecret),
            .target_port = server.RadSecPort(),
            .tls = tls,
            .certificate_name_check = true,
            .status_server = true,
            .log_level = log_level};
  }

  static std::vector<std::string> Secrets() {
    std::vector<std::string> secrets = KnownSecrets({});
    secrets.emplace_back(kNasSecret);
    secrets.emplace_back(kUdpSecret);
    secrets.emplace_back(kWrongPassword);
    return secrets;
  }

  static inline RadSecCertificates* pki_ = nullptr;
};

struct DecisionCase {
  std::string_view user;
  std::string_view password;
  std::string_view reply;  // as radclient names the code it received
};

constexpr DecisionCase kDecisionCases[] = {
    {"ann", "ann-password", "Access-Accept"},
    {"ann", kWrongPassword, "Access-Reject"},
    {"bob", "bob-password", "Access-Accept"},
};

// radclient sees each decision as it came back over TLS and through `proxy_port`: it verifies
// the Response Authenticator and the Message-Authenticator the proxy recomputed with its
// secret. The request log names the proxy by its certificate and its TCP address.
void ExpectDecisionsThrough(QuorvaneServer& server, int proxy_port,
                            const std::vector<std::string>& secrets) {
  for (const DecisionCase& c : kDecisionCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.user, c.reply));
    const ProcessResult r = Radclient(proxy_port, Request(c.user, c.password));
    const std::string out = Redact(r.out + r.err, secrets);
    EXPECT_NE(out.find(fmt::format("Received {} Id ", c.reply)), std::string::npos) << out;
    const std::vector<std::string> lines = Messages(server.NewRequestLines());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Handling new request");
    EXPECT_TRUE(lines[1].starts_with(
        fmt::format("From RadSec peer CN={} at 127.0.0.1:", RadSecCertificates::kClientName)))
        << lines[1];
    EXPECT_TRUE(lines.back().starts_with(fmt::format("Writing {} to 127.0.0.1:", c.reply)))
        << lines.back();
  }
}

TEST_F(RadSecPeerTest, RadclientThroughRadsecproxyGetsTheDecision) {
  QuorvaneServer server(Config(), Secrets());
  RadSecProxy nas(NasProxy(server, pki_->Client()));
  ExpectDecisionsThrough(server, nas.Port(), Secrets());
}

// FreeRADIUS's own RADIUS-over-TLS client (a home server with proto = tcp and a tls block), as
// a site that proxies to the server over TLS runs it.
TEST_F(RadSecPeerTest, RadclientThroughFreeradiusGetsTheDecision) {
  if (!FreeRadiusProxy::Installed()) GTEST_SKIP() << "FreeRADIUS is not installed";
  QuorvaneServer server(Config(), Secrets());
  FreeRadiusProxy nas({.secret = std::string(kNasSecret),
                       .target_port = server.RadSecPort(),
                       .tls = pki_->Client()});
  ExpectDecisionsThrough(server, nas.Port(), Secrets());
}

// radsecproxy carries the requests of all its clients over its one TLS connection, many in
// flight at once: each reply must go back to its own request, in whatever order the server
// decides them. radclient exits 0 only when every reply had its request's
// Response-Packet-Type.
TEST_F(RadSecPeerTest, ManyRequestsInFlightOnTheProxysConnectionGetTheirOwnReplies) {
  QuorvaneServer server(Config(), Secrets());
  RadSecProxy nas(NasProxy(server, pki_->Client()));
  constexpr std::size_t kRequests = 30;
  std::string input;
  for (std::size_t i = 0; i < kRequests; ++i) {
    const DecisionCase& c = kDecisionCases[i % std::size(kDecisionCases)];
    input += Request(c.user, c.password) + fmt::format("Response-Packet-Type = {}\n\n", c.reply);
  }
  const ProcessResult r = Radclient(nas.Port(), input, 3, 10, static_cast<int>(kRequests));
  const std::string out = Redact(r.out + r.err, Secrets());
  EXPECT_EQ(r.exit_status, 0) << out;
  std::set<std::string> peers;
  for (const std::string& line : Messages(server.NewRequestLines(kRequests))) {
    if (line.starts_with("From RadSec peer ")) peers.insert(line);
  }
  EXPECT_EQ(peers.size(), 1u) << "one TLS connection, one peer address and port";
}

// radsecproxy sends Status-Server (RFC 5997) over the idle link, about every 30 s, and takes
// the server for dead when it goes unanswered: once one was answered, requests still pass.
TEST_F(RadSecPeerTest, StatusServerWatchdogKeepsTheLinkUp) {
  QuorvaneServer server(Config(), Secrets());
  RadSecProxy nas(NasProxy(server, pki_->Client(), 5));
  ASSERT_TRUE(
      nas.WaitForLog("clientwr: sending Status-Server to 127.0.0.1", std::chrono::seconds(120)))
      << nas.Log();
  ASSERT_TRUE(
      nas.WaitForLog("replyh: got status server response from 127.0.0.1", std::chrono::seconds(60)))
      << nas.Log();
  const ProcessResult r = Radclient(nas.Port(), Request("ann", "ann-password"));
  const std::string out = Redact(r.out + r.err, Secrets());
  EXPECT_NE(out.find("Received Access-Accept Id "), std::string::npos) << out;
}

// The server's ClientCA did not sign the proxy's certificate: the handshake fails, so no
// request is ever taken, and radclient gets no answer however often it retransmits.
TEST_F(RadSecPeerTest, ClientCertificateOfAnotherCaGetsNoAnswer) {
  QuorvaneServer server(Config(), Secrets());
  RadSecProxy stranger(NasProxy(server, pki_->Stranger()));
  const ProcessResult r = Radclient(stranger.Port(), Request("ann", "ann-password"), 2, 2);
  const std::string out = Redact(r.out + r.err, Secrets());
  EXPECT_NE(r.exit_status, 0) << out;
  EXPECT_EQ(out.find("Received "), std::string::npos) << out;
  EXPECT_NE(stranger.Log().find("connection to server 127.0.0.1 lost"), std::string::npos)
      << stranger.Log();
  EXPECT_EQ(server.Out().find("Handling new request"), std::string::npos) << server.Out();
}

}  // namespace
}  // namespace quorvane::testing
