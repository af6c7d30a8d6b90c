// RADIUS over TLS (RFC 6614) through the binary, against the private slapd: replies on one
// connection verified with the secret "radsec", the request log naming the peer, peers that
// are refused (at accept, in the handshake or after it), framing faults that close the
// connection, Status-Server as a watchdog, start-up failures, and hostile peers beside UDP.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/capture.h"
#include "support/nas.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/radsec_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"
#include "support/test_ca.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kRadSec = "radsec";  // RFC 6614 section 2.3
constexpr std::string_view kUdpSecret = "e2e-fake-radius-secret";
constexpr std::string_view kPeerName = "nas1.radsec.test";

constexpr std::uint8_t kAccessAccept = 2;
constexpr std::uint8_t kAccessReject = 3;
constexpr std::uint8_t kStatusServer = 12;

std::string AnnRequest(std::uint8_t identifier, std::string_view password = "ann-password") {
  return EncodeRequest({.identifier = identifier,
                        .user_name = "ann",
                        .user_password = std::string(password),
                        .message_authenticator = true},
                       kRadSec);
}

std::string StatusServer(std::uint8_t identifier) {
  return EncodeRequest(
      {.code = kStatusServer, .identifier = identifier, .message_authenticator = true}, kRadSec);
}

// The SHA-256 of a certificate's DER, as hex with colons in capitals, as `openssl x509
// -fingerprint -sha256` prints it.
std::string Fingerprint(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char digest[32];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  X509_free(cert);
  std::string text;
  for (unsigned int i = 0; i < size; ++i) text += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return text;
}

// The certificates of the suite: the server's, and the peers' from the client CA.
struct Certificates {
  TestCa server_ca{"Quorvane Server CA"};
  TestCa client_ca{"RadSec Peers CA"};
  TestCa other_ca{"Someone Else's CA"};
  TestCertificate server = server_ca.Issue({"radsec.quorvane.test"});
  TestCertificate peer = client_ca.IssueClient("nas1", {std::string(kPeerName)});
};

class RadSecTest : public SlapdSuite {
 protected:
  static void SetUpTestSuite() {
    SlapdSuite::SetUpTestSuite();
    certs_ = new Certificates();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
    SlapdSuite::TearDownTestSuite();
  }

  // A configuration serving UDP as well as TLS on a free port, its files in `dir_`.
  ServerConfig Config() {
    ServerConfig c;
    c.secret = kUdpSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    c.base_dn = kBaseDn;
    c.user = kServiceDn;
    c.password = kServicePassword;
    radsec_port_ = FreePort(false);
    c.radsec_listen = fmt::format("127.0.0.1:{}", radsec_port_);
    c.radsec_certificate = dir_.Write("server.pem", certs_->server.cert_pem);
    c.radsec_key = dir_.Write("server.key", certs_->server.key_pem);
    c.radsec_client_ca = dir_.Write("peers-ca.pem", certs_->client_ca.Pem());
    c.radsec_peer_names = kPeerName;
    return c;
  }

  std::unique_ptr<QuorvaneServer> Start(const ServerConfig& config) {
    auto server = std::make_unique<QuorvaneServer>(config, Secrets());
    EXPECT_TRUE(server->WaitForOutput("Starting RadSec server on " + config.radsec_listen + "\n"));
    return server;
  }

  // The private keys, which no output may hold.
  std::vector<std::string> Secrets() const {
    return {certs_->server.key_pem.substr(40, 40), certs_->peer.key_pem.substr(40, 40)};
  }

  std::unique_ptr<RadSecClient> Connect(const TestCertificate* certificate = &certs_->peer,
                                        const std::string& source = "") {
    return std::make_unique<RadSecClient>(radsec_port_, certs_->server_ca.Pem(), certificate,
                                          source);
  }

  // Whether a peer on `client` is served: a Status-Server answered with Access-Accept.
  static bool Served(RadSecClient& client) {
    if (!client.Handshake()) return false;
    const std::string status = StatusServer(200);
    if (!client.Send(status)) return false;
    const auto reply = client.Receive();
    if (!reply) return false;
    EXPECT_EQ(CheckReply(*reply, status, kRadSec), "");
    EXPECT_EQ(static_cast<std::uint8_t>((*reply)[0]), kAccessAccept);
    return true;
  }

  static inline Certificates* certs_ = nullptr;
  TempDir dir_;
  int radsec_port_ = 0;
};

TEST_F(RadSecTest, PipelinedRequestsAnsweredOnOneConnectionAndLoggedWithThePeer) {
  auto server = Start(Config());
  auto client = Connect();
  ASSERT_TRUE(client->Handshake());
  // Three requests in one write: the replies come as they are decided, in any order.
  const std::map<std::uint8_t, std::pair<std::string, std::uint8_t>> requests = {
      {1, {AnnRequest(1), kAccessAccept}},
      {2, {AnnRequest(2, "not-anns-password"), kAccessReject}},
      {3,
       {EncodeRequest({.identifier = 3, .user_name = "bob", .user_password = "bob-password"},
                      kRadSec),
        kAccessAccept}},
  };
  std::string all;
  for (const auto& [id, request] : requests) all += request.first;
  ASSERT_TRUE(client->Send(all));
  std::map<std::uint8_t, std::string> replies;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto reply = client->Receive(std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value()) << "reply " << i << " of " << requests.size();
    replies[static_cast<std::uint8_t>((*reply)[1])] = *reply;
  }
  for (const auto& [id, request] : requests) {
    SCOPED_TRACE(static_cast<int>(id));
    ASSERT_TRUE(replies.contains(id));
    EXPECT_EQ(CheckReply(replies[id], request.first, kRadSec), "");
    EXPECT_EQ(static_cast<std::uint8_t>(replies[id][0]), request.second);
  }
  const std::string at = fmt::format("127.0.0.1:{}", client->LocalPort());
  // Request numbers are not unique (milliseconds), and the three run side by side: their
  // lines are compared without their order.
  Lines logged;
  for (const std::string& line : Messages(server->NewRequestLines(3))) {
    if (line == "Handling new request" || line.starts_with("From ") ||
        line.starts_with("Writing ")) {
      logged.push_back(line);
    }
  }
  std::sort(logged.begin(), logged.end());
  const std::string from = "From RadSec peer CN=nas1 at " + at;
  EXPECT_EQ(logged, (Lines{from, from, from, "Handling new request", "Handling new request",
                           "Handling new request", "Writing Access-Accept to " + at,
                           "Writing Access-Accept to " + at, "Writing Access-Reject to " + at}));
}

TEST_F(RadSecTest, StatusServerIsAWatchdogThatNeverReachesTheDirectory) {
  auto server = Start(Config());
  auto client = Connect();
  ASSERT_TRUE(client->Handshake());
  for (std::uint8_t id : {7, 8}) {
    SCOPED_TRACE(static_cast<int>(id));
    const std::string status = StatusServer(id);
    ASSERT_TRUE(client->Send(status));
    const auto reply = client->Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(CheckReply(*reply, status, kRadSec), "");  // with a Message-Authenticator
    EXPECT_EQ(static_cast<std::uint8_t>((*reply)[0]), kAccessAccept);
  }
  // The next request's lines are the first the log holds: the watchdogs left none.
  const std::string request = AnnRequest(9);
  ASSERT_TRUE(client->Send(request));
  const auto reply = client->Receive(std::chrono::seconds(30));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(CheckReply(*reply, request, kRadSec), "");
  const std::string at = fmt::format("127.0.0.1:{}", client->LocalPort());
  EXPECT_EQ(Messages(server->NewRequestLines()),
            (Lines{"Handling new request", "From RadSec peer CN=nas1 at " + at,
                   "Checking LDAP auth for uid=ann,ou=people,dc=quorvane,dc=test",
                   "LDAP auth status for user ann: true", "Final auth status for user ann: true",
                   "Writing Access-Accept to " + at}));
}

// Who is served by a server that takes peers from 127.0.0.1 only, named kPeerName, a name
// matched by the CN of a certificate without names, one matched by a wildcard certificate, or
// the fingerprint of one more certificate.
struct PeerCase {
  const char* what;
  enum class Certificate {
    kPeer,
    kOtherCa,
    kNone,
    kOtherName,
    kCnOnly,
    kCnBesideSan,
    kWildcard,
    kFingerprint
  } certificate;
  const char* source;
  bool served;
};

constexpr PeerCase kPeerCases[] = {
    {"the named peer", PeerCase::Certificate::kPeer, "", true},
    {"a certificate of another CA", PeerCase::Certificate::kOtherCa, "", false},
    {"no certificate", PeerCase::Certificate::kNone, "", false},
    {"a name not in PeerNames", PeerCase::Certificate::kOtherName, "", false},
    {"a name in the CN of a certificate without names", PeerCase::Certificate::kCnOnly, "", true},
    {"the CN beside a subjectAltName is not looked at", PeerCase::Certificate::kCnBesideSan, "",
     false},
    {"a wildcard certificate", PeerCase::Certificate::kWildcard, "", true},
    {"the fingerprint of a certificate", PeerCase::Certificate::kFingerprint, "", true},
    {"a source outside Clients", PeerCase::Certificate::kPeer, "127.0.0.2", false},
};

TEST_F(RadSecTest, PeersServedOnlyWithACertificateOfClientCaThatPeerNamesMatch) {
  const TestCertificate other_ca = certs_->other_ca.IssueClient("nas1", {std::string(kPeerName)});
  const TestCertificate other_name = certs_->client_ca.IssueClient("nas2", {"nas2.radsec.test"});
  const TestCertificate cn_only = certs_->client_ca.IssueClient("cn-only.radsec.test");
  const TestCertificate cn_beside_san =
      certs_->client_ca.IssueClient("cn-only.radsec.test", {"elsewhere.radsec.test"});
  const TestCertificate wildcard = certs_->client_ca.IssueClient("wild", {"*.wild.radsec.test"});
  const TestCertificate by_fingerprint = certs_->client_ca.IssueClient("fingerprinted");
  ServerConfig config = Config();
  config.radsec_clients = "127.0.0.1";
  config.radsec_peer_names = fmt::format("{}, cn-only.radsec.test nas9.wild.radsec.test,sha256:{}",
                                         kPeerName, Fingerprint(by_fingerprint.cert_pem));
  auto server = Start(config);
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.what);
    using enum PeerCase::Certificate;
    const TestCertificate* certificate = nullptr;
    switch (c.certificate) {
      case kPeer:
        certificate = &certs_->peer;
        break;
      case kOtherCa:
        certificate = &other_ca;
        break;
      case kNone:
        break;
      case kOtherName:
        certificate = &other_name;
        break;
      case kCnOnly:
        certificate = &cn_only;
        break;
      case kCnBesideSan:
        certificate = &cn_beside_san;
        break;
      case kWildcard:
        certificate = &wildcard;
        break;
      case kFingerprint:
        certificate = &by_fingerprint;
        break;
    }
    auto client = Connect(certificate, c.source);
    EXPECT_EQ(Served(*client), c.served);
    if (!c.served) {
      EXPECT_TRUE(client->Closed());
    }
  }
  // None of the refused ones got as far as a request.
  EXPECT_EQ(Messages(server->NewRequestLines(0)), Lines{});
}

TEST_F(RadSecTest, RevokedCertificateRefusedAndTheCrlFileReadAgainWhenItChanges) {
  const TestCertificate first = certs_->client_ca.IssueClient("first", {std::string(kPeerName)});
  const TestCertificate second = certs_->client_ca.IssueClient("second", {std::string(kPeerName)});
  ServerConfig config = Config();
  config.radsec_client_crl = dir_.Write("peers.crl", certs_->client_ca.Crl({first.cert_pem}));
  auto server = Start(config);
  EXPECT_FALSE(Served(*Connect(&first)));
  EXPECT_TRUE(Served(*Connect(&second)));
  // Written aside and renamed over it, as an operator's tools replace such a file.
  std::filesystem::rename(dir_.Write("peers.crl.new", certs_->client_ca.Crl({second.cert_pem})),
                          config.radsec_client_crl);
  EXPECT_TRUE(Served(*Connect(&first)));
  EXPECT_FALSE(Served(*Connect(&second)));
  // Rewritten in place, the same size: its modification time tells.
  dir_.Write("peers.crl", certs_->client_ca.Crl({first.cert_pem}));
  EXPECT_FALSE(Served(*Connect(&first)));
  EXPECT_TRUE(Served(*Connect(&second)));
}

// Octets that end a connection: no reply, and the server closes it.
struct FramingCase {
  const char* what;
  std::string bytes;
};

TEST_F(RadSecTest, FramingFaultsCloseTheConnectionAndCutPacketsAreServed) {
  const std::string header_19 = std::string("\x01\x05\x00\x13", 4) + std::string(15, 'x');
  const std::string header_4097 = std::string("\x01\x06\x10\x01", 4) + std::string(60, 'x');
  const std::string forged = EncodeRequest({.identifier = 7,
                                            .user_name = "ann",
                                            .user_password = "ann-password",
                                            .message_authenticator = true},
                                           "not-the-radsec-secret");
  std::string reply_code = AnnRequest(8);
  reply_code[0] = '\x02';  // an Access-Accept is no request
  const FramingCase cases[] = {
      {"Length 19", header_19},
      {"Length 4097", header_4097},
      {"a Message-Authenticator that does not verify", forged},
      {"a reply's code", reply_code},
  };
  auto server = Start(Config());
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Connect();
    ASSERT_TRUE(client->Handshake());
    ASSERT_TRUE(client->Send(c.bytes));
    // A good request behind it is never read.
    client->Send(AnnRequest(9));
    EXPECT_EQ(client->Receive(), std::nullopt);
    EXPECT_TRUE(client->Closed());
  }
  EXPECT_EQ(Messages(server->NewRequestLines(0)), Lines{});

  // One request in three writes, the first too short for a Length, the second into the
  // attributes; then two more with the cut between them.
  auto client = Connect();
  ASSERT_TRUE(client->Handshake());
  const std::string request = AnnRequest(10);
  for (const std::string_view piece :
       {std::string_view(request).substr(0, 3), std::string_view(request).substr(3, 22),
        std::string_view(request).substr(25)}) {
    ASSERT_TRUE(client->Send(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate reads, likely
  }
  const auto reply = client->Receive(std::chrono::seconds(30));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(CheckReply(*reply, request, kRadSec), "");
  const std::string status_a = StatusServer(11);
  const std::string status_b = StatusServer(12);
  const std::string both = status_a + status_b;
  ASSERT_TRUE(client->Send(std::string_view(both).substr(0, status_a.size() + 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(client->Send(std::string_view(both).substr(status_a.size() + 2)));
  for (const std::string* status : {&status_a, &status_b}) {
    const auto answer = client->Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(CheckReply(*answer, *status, kRadSec), "");
  }
}

struct StartupCase {
  const char* what;
  const char* file;     // which file of the configuration is replaced
  const char* content;  // its new text; nullptr: no such file
  bool listen_taken;
  const char* last_line;  // "{path}" the file's path, "{cert}" the certificate's, "{listen}"
};

constexpr StartupCase kStartupCases[] = {
    {"missing certificate", "Certificate", nullptr, false,
     "Failed to set up RadSec: RadSec Certificate {path}: open: No such file or directory"},
    {"certificate that is not PEM", "Certificate", "not a certificate\n", false,
     "Failed to set up RadSec: RadSec Certificate {path}: no PEM certificate"},
    {"key of another certificate", "Key", "", false,
     "Failed to set up RadSec: RadSec Key {path}: does not match the certificate in {cert}"},
    {"missing client CA", "ClientCA", nullptr, false,
     "Failed to set up RadSec: RadSec ClientCA {path}: open: No such file or directory"},
    {"Listen taken", "", nullptr, true, "listen tcp {listen}: bind: Address already in use"},
};

TEST_F(RadSecTest, StartUpFailsWithOneLineNamingTheFile) {
  const TestCertificate another = certs_->server_ca.Issue({"another.quorvane.test"});
  for (const StartupCase& c : kStartupCases) {
    SCOPED_TRACE(c.what);
    ServerConfig config = Config();
    config.listen = fmt::format("127.0.0.1:{}", FreePort(true));
    std::string* file = std::string_view(c.file) == "Certificate" ? &config.radsec_certificate
                        : std::string_view(c.file) == "Key"       ? &config.radsec_key
                        : std::string_view(c.file) == "ClientCA"  ? &config.radsec_client_ca
                                                                  : nullptr;
    if (file != nullptr && c.content == nullptr) *file = dir_.Path() + "/absent.pem";
    if (file != nullptr && c.content != nullptr) {
      *file = dir_.Write("replaced.pem", *c.content ? c.content : another.key_pem);
    }
    // A listening socket of ours holds the address.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.listen_taken) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(radsec_port_));
      ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(holder, 1), 0);
    }
    const std::string path = dir_.Write("quorvane.gcfg", ConfigText(config));
    ProcessOptions options;
    options.args = {"-c", path};
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    options.cwd = dir_.Path();
    const ProcessResult r = RunQuorvane(options);
    ::close(holder);
    std::vector<std::string> secrets = KnownSecrets(config);
    for (const std::string& s : Secrets()) secrets.push_back(s);
    secrets.push_back(another.key_pem.substr(40, 40));
    ExpectNoSecret("standard output", r.out, secrets);
    ExpectNoSecret("standard error", r.err, secrets);
    EXPECT_EQ(r.exit_status, 1);
    const Lines lines = StripStamps(r.err);
    ASSERT_FALSE(lines.empty());
    std::string want = c.last_line;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{path}", file ? *file : ""},
                                   {"{cert}", config.radsec_certificate},
                                   {"{listen}", config.radsec_listen}}) {
      for (std::size_t at; (at = want.find(from)) != std::string::npos;)
        want.replace(at, from.size(), to);
    }
    EXPECT_EQ(lines.back(), want);
  }
}

// A raw TCP connection to the TLS port that sends `bytes` and then nothing.
class SilentPeer {
 public:
  SilentPeer(int port, std::string_view bytes)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (connected_ && !bytes.empty()) {
      connected_ = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(bytes.size());
    }
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  bool Connected() const { return connected_; }
  // Whether the server ends the connection within `limit`.
  bool Closed(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(RadSecTest, StalledAndSilentPeersDoNotHoldUpUdp) {
  auto server = Start(Config());
  // Connections that never finish a handshake: silent, or a ClientHello cut short.
  std::vector<std::unique_ptr<SilentPeer>> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(std::make_unique<SilentPeer>(
        radsec_port_,
        i % 2 == 0 ? std::string_view() : std::string_view("\x16\x03\x01\x02\x00", 5)));
    ASSERT_TRUE(silent.back()->Connected());
  }
  // A peer that sends watchdogs with large Proxy-States (each echoed in its reply) and never
  // reads a reply, until the server closes its connection; bounded at 64 MiB sent.
  auto stalled = Connect();
  ASSERT_TRUE(stalled->Handshake());
  std::atomic<bool> stalled_closed{false};
  std::size_t sent = 0;
  std::thread flood([&] {
    RadiusRequest status{.code = kStatusServer, .message_authenticator = true};
    for (int i = 0; i < 15; ++i) status.attributes.push_back({33, std::string(250, 'p')});
    for (std::size_t n = 0; sent < (64u << 20); ++n) {
      status.identifier = static_cast<std::uint8_t>(n);
      const std::string request = EncodeRequest(status, kRadSec);
      // A write that only times out leaves Ended() false, and the test fails below.
      if (!stalled->Send(request, std::chrono::seconds(60))) {
        stalled_closed = stalled->Ended();
        return;
      }
      sent += request.size();
    }
  });
  // Meanwhile, UDP requests as a NAS sends them are all answered.
  std::vector<std::unique_ptr<RadiusClient>> clients;
  std::vector<NasRequest> requests;
  for (std::uint8_t id = 0; id < 16; ++id) {
    if (id % 4 == 0) clients.push_back(std::make_unique<RadiusClient>(server->Port()));
    requests.push_back(
        {clients.back().get(),
         EncodeRequest({.identifier = id, .user_name = "ann", .user_password = "ann-password"},
                       kUdpSecret)});
  }
  Nas nas(std::move(requests));
  EXPECT_TRUE(nas.Exchange());
  EXPECT_EQ(nas.Problems(kUdpSecret, kAccessAccept), "");
  flood.join();
  EXPECT_TRUE(stalled_closed) << sent << " octets sent and the connection still open";
  // And the silent ones are closed at the handshake's limit.
  for (auto& peer : silent) EXPECT_TRUE(peer->Closed(std::chrono::seconds(60)));
  // A new peer is served all along.
  EXPECT_TRUE(Served(*Connect()));
}

}  // namespace
}  // namespace quorvane::testing
