// Start-up of the binary as an operator sees it on standard error: the directory test, the
// second factor's set-up and the listening socket, each ending start-up with one fatal line
// and exit status 1 when it fails; and the listen addresses served once it succeeds.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/version.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/radius_client.h"
#include "support/slapd.h"
#include "support/slapd_suite.h"

namespace quorvane::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kSecret = "e2e-fake-radius-secret";
constexpr std::string_view kWrongServicePassword = "not-the-service-password";
constexpr std::string_view kDuoSecretKey = "fake-duo-secret-key-0123456789abcdefghij";

// Goes on after the inserted text, so a replacement that holds `from` itself is not expanded again
// and the loop ends. `from` must not be empty: an empty one is found at every position, and the
// loop would never end.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The process log up to the directory test, for a file at `path` that passes validation.
Lines ValidatedLines(const std::string& path, bool duo) {
  Lines lines{fmt::format("Quorvane version {}", app::kVersion),
              fmt::format("Documentation and installation instructions: {}", app::kInstallAddress),
              "Parsing config file " + path,
              "Validating RADIUS configuration",
              "RADIUS configuration is valid",
              "Validating LDAP configuration",
              "LDAP configuration is valid"};
  // The tests leave Duo's client time out unset, so a run with Duo on must also log the fallback
  // to the default.
  if (duo) {
    lines.push_back("DUO is enabled. Validating DUO configuration");
    lines.push_back("Duo client time out is not set in config. Fallback to default - 30 sec");
  } else {
    lines.push_back("DUO is disabled. Skip DUO configuration validation");
  }
  return lines;
}

// Config() reads the suite's directory through `slapd_`, so it may be called only once that is
// running, not from a static initializer.
class StartupTest : public SlapdSuite {
 protected:
  // Leaves `listen` to the caller, since each test chooses its own address. The service account is
  // always filled in, and a case changes single fields of the copy it gets.
  static ServerConfig Config() {
    ServerConfig c;
    c.secret = kSecret;
    c.addr = slapd_->LdapUrl();
    c.user_dn = kUserDnTemplate;
    c.base_dn = kBaseDn;
    c.user = kServiceDn;
    c.password = kServicePassword;
    return c;
  }

};


// One run of the binary that must fail: the flags change the base configuration, and `tail` holds
// what the log must say from the directory test on.
struct FailureCase {
  const char* what;
  // "{slapd}": the test directory; "{closed}": ldap:// and "{closed_host}", a loopback address
  // and port where nobody listens.
  const char* addr;
  bool group_filter;
  bool wrong_service_password;
  bool duo;
  bool listen_in_use;
  // The process log after the validation lines; "{addr}" and "{listen}" as configured.
  const char* tail;
};

// A tail has no newline at its end, because the test splits it at each one and would then expect
// an extra empty line. The space that closes the "Invalid Credentials" tail counts, as lines are
// compared exactly.
constexpr FailureCase kFailures[] = {
    {"unreachable directory", "{closed}", false, false, false, false,
     "Checking connection to LDAP server {addr}\n"
     "Failed to connect to LDAP server due to: Error while testing connection to {addr}: Failed "
     "to connect to LDAP server {addr}: LDAP Result Code 200 \"Network Error\": dial tcp "
     "{closed_host}: Connection refused"},
    {"host name taken for the scheme", "localhost:389", false, false, false, false,
     "Checking connection to LDAP server localhost:389\n"
     "Failed to connect to LDAP server due to: Error while testing connection to localhost:389: "
     "Failed to connect to LDAP server localhost:389: LDAP Result Code 200 \"Network Error\": "
     "Unknown scheme 'localhost'"},
    {"IPv4 address without a scheme", "{closed_host}", false, false, false, false,
     "Checking connection to LDAP server {addr}\n"
     "Failed to connect to LDAP server due to: Error while testing connection to {addr}: Failed "
     "to connect to LDAP server {addr}: LDAP Result Code 200 \"Network Error\": parse "
     "\"{addr}\": first path segment in URL cannot contain colon"},
    {"service account refused", "{slapd}", true, true, false, false,
     "Checking connection to LDAP server {addr}\n"
     "Failed to connect to LDAP server due to: Failed to bind to LDAP server {addr} using user "
     "cn=service,dc=quorvane,dc=test: LDAP Result Code 49 \"Invalid Credentials\": "},
    {"listen address in use", "{slapd}", false, false, false, true,
     "Checking connection to LDAP server {addr}\n"
     "Successful connection to LDAP server\n"
     "Starting server on {listen}\n"
     "listen udp {listen}: bind: Address already in use"},
};

TEST_F(StartupTest, FailureEndsStartUpWithOneFatalLine) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.what);
    ServerConfig config = Config();
    const ClosedTcpPort closed;
    const std::string closed_host = fmt::format("127.0.0.1:{}", closed.Port());
    config.addr = Replaced(Replaced(Replaced(c.addr, "{slapd}", slapd_->LdapUrl()), "{closed}",
                                    "ldap://{closed_host}"),
                           "{closed_host}", closed_host);
    if (c.group_filter) config.group_filter = "(uid={{username}})";
    if (c.wrong_service_password) config.password = kWrongServicePassword;
    if (c.duo) {
      config.duo_enabled = true;
      config.duo_ikey = "DIFAKEINTEGRATIONKEY";
      config.duo_skey = kDuoSecretKey;
      config.duo_api_host = "api-fake.example.test";
    }
    // A socket of ours on a loopback port holds the address the server is told to listen on.
    std::optional<RadiusClient> holder;
    // The 1 stands where a server's port goes; nothing is sent through this client, only its own
    // local port counts. `holder` is declared outside the `if` so that the socket stays open while
    // the binary runs.
    if (c.listen_in_use) holder.emplace(1);
    config.listen = fmt::format("127.0.0.1:{}", holder ? holder->LocalPort() : FreePort(true));

    TempDir dir;
    const std::string path = dir.Write("quorvane.gcfg", ConfigText(config));
    ProcessOptions options;
    options.args = {"-c", path};
    options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
    options.cwd = dir.Path();
    const ProcessResult r = RunQuorvane(options);

    std::vector<std::string> secrets = KnownSecrets(config);
    // Added for each case, so the search and the redaction below cover the wrong password
    // whichever one the configuration holds.
    secrets.emplace_back(kWrongServicePassword);
    // Searches the raw output. After Redact() a leaked secret would already be masked and the
    // check could not fail.
    ExpectNoSecret("standard output", r.out, secrets);
    ExpectNoSecret("standard error", r.err, secrets);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    Lines expected = ValidatedLines(path, c.duo);
    const std::string tail =
        Replaced(Replaced(Replaced(c.tail, "{addr}", config.addr), "{listen}", config.listen),
                 "{closed_host}", closed_host);
    // Splits at newlines and keeps the last piece, which has none after it: there find() gives
    // npos, which min() turns into the size. For "a\nb" the pieces start at 0 and 2, then `start`
    // is 4, past the size of 3, and the loop ends.
    for (std::size_t start = 0, end; start <= tail.size(); start = end + 1) {
      end = std::min(tail.find('\n', start), tail.size());
      expected.push_back(tail.substr(start, end - start));
    }
    // Compares the whole log, so a line after the fatal one fails the case just as a missing line
    // does.
    EXPECT_EQ(StripStamps(Redact(r.err, secrets)), expected);
  }
}

// `clients` and `logged` run in parallel: entry i of `logged` is how the server must write the
// address of client i.
struct ListenCase {
  const char* listen;
  std::vector<std::string> clients;  // the hosts requests come from
  std::vector<std::string> logged;   // their address texts, "{port}" for the client's port
};

TEST_F(StartupTest, ListenAddressesServeTheirFamilies) {
  // "{port}" in `listen` is handed on as it stands, and the test learns the port from
  // server.Port(). Without a host the one socket address must serve both families, and an IPv4
  // client must be logged in plain dotted form, not as an IPv6-mapped address.
  const ListenCase cases[] = {
      {"[::1]:{port}", {"::1"}, {"[::1]:{port}"}},
      {":{port}", {"127.0.0.1", "::1"}, {"127.0.0.1:{port}", "[::1]:{port}"}},
  };
  for (const ListenCase& c : cases) {
    SCOPED_TRACE(c.listen);
    ServerConfig config = Config();
    config.listen = c.listen;
    QuorvaneServer server(config);
    for (std::size_t i = 0; i < c.clients.size(); ++i) {
      SCOPED_TRACE(c.clients[i]);
      RadiusClient client(server.Port(), c.clients[i]);
      const std::string request = EncodeRequest(
          {.identifier = 9, .user_name = "ann", .user_password = "ann-password"}, kSecret);
      client.Send(request);
      const auto reply = client.Receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(CheckReply(*reply, request, kSecret), "");
      // Code 2 is Access-Accept in RADIUS.
      EXPECT_EQ(reply->at(0), 2);
      // Taken once per client, so that the last line belongs to the request just answered and not
      // to the previous client's.
      const Lines lines = Messages(server.NewRequestLines());
      // Stops the test here, as back() on an empty vector is undefined.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(),
                "Writing Access-Accept to " +
                    Replaced(c.logged[i], "{port}", std::to_string(client.LocalPort())));
    }
    // Checked after the requests were served: standard error must still hold the start-up lines
    // alone, with none from the requests.
    Lines expected = ValidatedLines(server.ConfigPath(), false);
    expected.push_back("Checking connection to LDAP server " + slapd_->LdapUrl());
    expected.push_back("Successful connection to LDAP server");
    expected.push_back("Starting server on " + server.Listen());
    EXPECT_EQ(StripStamps(server.Err()), expected);
  }
}

}  // namespace
}  // namespace quorvane::testing
