#include "app/config.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/directory.h"
#include "support/capture.h"
#include "support/process.h"

namespace quorvane::app {
namespace {

auto Tie(const Config& c) {
  return std::tie(c.Radius.Listen, c.Radius.Secret, c.Radius.Clients,
                  c.Radius.RequireMessageAuthenticator, c.Radius.MaxInFlight, c.Ldap.Addr,
                  c.Ldap.UserDn, c.Ldap.BaseDn, c.Ldap.User, c.Ldap.Password, c.Ldap.GroupFilter,
                  c.Ldap.MaxConcurrent, c.Ldap.ConnectTimeOut, c.Ldap.TimeOut,
                  c.Ldap.ReuseConnections, c.Duo.Enabled, c.Duo.APIHost, c.Duo.SKey, c.Duo.IKey,
                  c.Duo.TimeOut, c.Duo.FailMode, c.Duo.SendClientIp,
                  c.Duo.Append, c.Duo.Delimiter, c.Duo.Challenge, c.Duo.UsernameAttribute);
}

TEST(ReadConfigFileTest, FillsEverySectionMatchingNamesWithoutCase) {
  testing::TempDir dir;
  const std::string path = dir.Write("config.gcfg",
                                     "; Quorvane\n"
                                     "[RADIUS]\n"
                                     "listen = 127.0.0.1:1812\n"
                                     "Secret = \"not;a-real\" ; comment\n"
                                     "clients = 10.0.0.0/8, 2001:db8::/32\n"
                                     "RequireMessageAuthenticator = yes\n"
                                     "maxinflight = 10000\n"
                                     "[ldap]\n"
                                     "Addr = ldap://127.0.0.1:3389\n"
                                     "USERDN = \"uid={{username}},ou=people\\\\,x,dc=example\"\n"
                                     "BaseDn = dc=example\n"
                                     "User = cn=reader,dc=example\n"
                                     "Password = fake-password\n"
                                     "GroupFilter = (&(uid={{username}})(memberOf=cn=vpn))\n"
                                     "maxconcurrent = 64\n"
                                     "ConnectTimeOut = 3\n"
                                     "timeout = 10\n"
                                     "ReuseConnections = true\n"
                                     "[Duo]\n"
                                     "Enabled\n"
                                     "apihost = api-test.example.com\n"
                                     "SKey = fake-skey\n"
                                     "IKey = fake-ikey\n"
                                     "timeout = 0x1e\n"
                                     "FailMode = Safe\n"
                                     "SendClientIp = on\n"
                                     "Append = yes\n"
                                     "Delimiter = \"|\"\n"
                                     "Challenge = true\n"
                                     "UsernameAttribute = uid\n");
  auto config = ReadConfigFile(path);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  Config want;
  want.Radius = {"127.0.0.1:1812", "not;a-real", "10.0.0.0/8, 2001:db8::/32", true, 10000};
  want.Ldap = {"ldap://127.0.0.1:3389",
               "uid={{username}},ou=people\\,x,dc=example",
               "dc=example",
               "cn=reader,dc=example",
               "fake-password",
               "(&(uid={{username}})(memberOf=cn=vpn))",
               64,
               3,
               10,
               true};
  want.Duo = {true, "api-test.example.com", "fake-skey", "fake-ikey", 30, "Safe", true, true, "|", true, "uid"};
  EXPECT_EQ(Tie(*config), Tie(want));
}

// Client sections in file order, each with its own settings; RequireMessageAuthenticator, where
// a section leaves it out, is the Radius section's, so a section never weakens it.
TEST(ReadConfigFileTest, ClientSectionsAndRadSecAreRead) {
  testing::TempDir dir;
  const std::string path = dir.Write("config.gcfg",
                                     "[Radius]\n"
                                     "RequireMessageAuthenticator = true\n"
                                     "RejectDelay = 2\n"
                                     "[Client \"nas-1\"]\n"
                                     "Addr = 10.0.0.1, 10.0.1.0/24\n"
                                     "Secret = nas-1-fake-secret\n"
                                     "LimitProxyState = yes\n"
                                     "[client \"Wifi controller\"]\n"
                                     "addr = 2001:db8::/32\n"
                                     "secret = wifi-fake-secret\n"
                                     "RequireMessageAuthenticator = false\n"
                                     "[RadSec]\n"
                                     "Listen = 127.0.0.1:2083\n"
                                     "Certificate = server.pem\n"
                                     "Key = server.key\n"
                                     "ClientCA = peers.pem\n"
                                     "ClientCRL = peers.crl\n"
                                     "Clients = 10.2.0.0/16\n"
                                     "PeerNames = nas.example.org\n");
  auto config = ReadConfigFile(path);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->Radius.RejectDelay, 2);
  ASSERT_EQ(config->Clients.size(), 2u);
  EXPECT_EQ(config->Clients[0].Name, "nas-1");
  EXPECT_EQ(config->Clients[0].Addr, "10.0.0.1, 10.0.1.0/24");
  EXPECT_EQ(config->Clients[0].Secret, "nas-1-fake-secret");
  EXPECT_EQ(config->Clients[0].RequireMessageAuthenticator, std::nullopt);
  EXPECT_TRUE(config->Clients[0].LimitProxyState);
  EXPECT_EQ(config->Clients[1].Name, "Wifi controller");
  EXPECT_EQ(config->Clients[1].RequireMessageAuthenticator, std::optional<bool>(false));
  EXPECT_EQ(std::tie(config->RadSec.Listen, config->RadSec.Certificate, config->RadSec.Key,
                     config->RadSec.ClientCA, config->RadSec.ClientCRL, config->RadSec.Clients,
                     config->RadSec.PeerNames),
            std::tie("127.0.0.1:2083", "server.pem", "server.key", "peers.pem", "peers.crl",
                     "10.2.0.0/16", "nas.example.org"));

  auto table = ClientsOf(*config);
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  const radius::Client* nas = table->Find(asio::ip::make_address("10.0.1.9"));
  ASSERT_NE(nas, nullptr);
  EXPECT_EQ(nas->name, "nas-1");
  EXPECT_TRUE(nas->require_message_authenticator);
  EXPECT_TRUE(nas->limit_proxy_state);
  const radius::Client* wifi = table->Find(asio::ip::make_address("2001:db8::7"));
  ASSERT_NE(wifi, nullptr);
  EXPECT_FALSE(wifi->require_message_authenticator);
  EXPECT_FALSE(wifi->limit_proxy_state);
  // No Radius.Secret: a source that no section names is nobody's.
  EXPECT_EQ(table->Find(asio::ip::make_address("192.0.2.1")), nullptr);
}

TEST(ReadConfigFileTest, EmptyFileGivesEmptyRecord) {
  testing::TempDir dir;
  auto config = ReadConfigFile(dir.Write("empty.gcfg", ""));
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(Tie(*config), Tie(Config{}));
}

struct ReadErrorCase {
  std::string_view text;
  std::string_view error;
};

constexpr ReadErrorCase kReadErrors[] = {
    {"[Radius]\nPort = 1812\n",
     "warning:\ncan't store data at section \"Radius\", variable \"Port\"\n"},
    {"[Ldap]\nuser-dn = uid={{username}}\n",
     "warning:\ncan't store data at section \"Ldap\", variable \"user-dn\"\n"},
    {"[Duo]\nEnabled = Maybe\n",
     "failed to parse bool `maybe` at section \"Duo\", variable \"Enabled\""},
    {"[Duo]\nTimeOut = 30s\n",
     "failed to parse \"30s\" as int: extra characters \"s\" at section \"Duo\", variable "
     "\"TimeOut\""},
    {"[Duo]\nTimeOut = 4294967296\n",
     "failed to parse \"4294967296\" as int: integer overflow on token 4294967296 at section "
     "\"Duo\", variable \"TimeOut\""},
    {"[Radius]\nSecret\n",
     "blank value not supported for type at section \"Radius\", variable \"Secret\""},
};

TEST(ReadConfigFileTest, PassesTheReadersErrorOn) {
  testing::TempDir dir;
  for (const ReadErrorCase& c : kReadErrors) {
    SCOPED_TRACE(c.text);
    auto config = ReadConfigFile(dir.Write("config.gcfg", std::string(c.text)));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Text(), c.error);
  }
}

Config Valid() {
  Config c;
  c.Radius = {":1812", "fake-radius-secret", "", false};
  c.Ldap.Addr = "ldap://127.0.0.1:3389";
  c.Ldap.UserDn = "uid={{username}},dc=example";
  return c;
}

constexpr std::string_view kRadiusChecked[] = {"Validating RADIUS configuration",
                                               "RADIUS configuration is valid"};
constexpr std::string_view kLdapChecked[] = {"Validating LDAP configuration",
                                             "LDAP configuration is valid"};

struct ValidateCase {
  const char* what;
  void (*change)(Config&);
  std::string_view last_lines;  // after the lines of the checks that passed, '|' between lines
  int passed;  // 0: none, 1: RADIUS, 2: RADIUS and LDAP; -1: its first line, the rest given
  std::string_view error;       // empty: valid
  std::int32_t time_out;        // Duo.TimeOut afterwards
};

// A client section with the given name, networks and secret.
ClientSection Section(std::string name, std::string addr, std::string secret) {
  return {.Name = std::move(name),
          .Addr = std::move(addr),
          .Secret = std::move(secret),
          .RequireMessageAuthenticator = std::nullopt,
          .LimitProxyState = false};
}

constexpr ValidateCase kValidateCases[] = {
    {"valid", [](Config&) {}, "DUO is disabled. Skip DUO configuration validation", 2, "", 0},
    {"client sections, and no Radius.Secret",
     [](Config& c) {
       c.Radius.Secret.clear();
       c.Clients = {Section("nas-1", "10.0.0.1", "nas-1-fake-secret"),
                    Section("Wifi", "10.1.0.0/16, 2001:db8::/32", "wifi-fake-secret")};
     },
     "DUO is disabled. Skip DUO configuration validation", 2, "", 0},
    {"client section without Addr",
     [](Config& c) { c.Clients = {Section("nas-1", " , ", "nas-1-fake-secret")}; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Client \"nas-1\": Addr is required", 0},
    {"client section without Secret",
     [](Config& c) { c.Clients = {Section("nas-1", "10.0.0.1", "")}; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Client \"nas-1\": Secret is required", 0},
    {"client section Addr entry not an address",
     [](Config& c) { c.Clients = {Section("nas-1", "10.0.0.1, nas", "nas-1-fake-secret")}; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Client \"nas-1\" Addr entry \"nas\" is invalid: "
     "not an IPv4 or IPv6 address",
     0},
    {"two client sections with one network",
     [](Config& c) {
       c.Clients = {Section("a", "10.0.0.0/8, 10.0.0.1", "a-fake-secret-1"),
                    Section("b", "10.0.0.1/32", "b-fake-secret-1")};
     },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - client sections \"a\" and \"b\" both list "
     "10.0.0.1/32",
     0},
    {"client section named as the TLS peers are",
     [](Config& c) { c.Clients = {Section("RadSec", "10.0.0.1", "nas-1-fake-secret")}; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Client section name \"RadSec\" is reserved", 0},
    {"client sections whose names differ in letter case only",
     [](Config& c) {
       c.Clients = {Section("nas", "10.0.0.1", "nas-fake-secret-1"),
                    Section("NAS", "10.0.0.2", "nas-fake-secret-2")};
     },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Client sections \"nas\" and \"NAS\" differ only "
     "in letter case",
     0},
    {"short secrets",
     [](Config& c) {
       c.Radius.Secret = "twelve-octet";
       c.Clients = {Section("nas-1", "10.0.0.1", "short")};
     },
     "Warning: the shared secret of Radius.Secret is 12 octets long; a secret of 12 octets or "
     "fewer can be found offline from one request and its reply, so use 16 or more random ones|"
     "Warning: the shared secret of client \"nas-1\" is 5 octets long; a secret of 12 octets or "
     "fewer can be found offline from one request and its reply, so use 16 or more random ones|"
     "RADIUS configuration is valid|Validating LDAP configuration|LDAP configuration is valid|"
     "DUO is disabled. Skip DUO configuration validation",
     -1, "", 0},
    {"RejectDelay above a minute", [](Config& c) { c.Radius.RejectDelay = 61; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - RejectDelay must be between 0 and 60", 0},
    {"RadSec without ClientCA",
     [](Config& c) { c.RadSec = {"127.0.0.1:2083", "cert.pem", "key.pem", "", "", "", ""}; },
     "Validating RadSec configuration", 1,
     "Failed to validate RadSec configuration - ClientCA is required", 0},
    {"RadSec with neither Clients nor PeerNames",
     [](Config& c) { c.RadSec = {"127.0.0.1:2083", "cert.pem", "key.pem", "ca.pem", "", " ", ""}; },
     "Validating RadSec configuration", 1,
     "Failed to validate RadSec configuration - Clients or PeerNames is required: over TLS the "
     "shared secret is public, so without them anyone with a certificate from ClientCA could try "
     "passwords",
     0},
    {"RadSec with PeerNames",
     [](Config& c) {
       c.RadSec = {"127.0.0.1:2083", "cert.pem", "key.pem", "ca.pem", "", "", "nas.example.org"};
     },
     "Validating RadSec configuration|RadSec configuration is valid|Validating LDAP "
     "configuration|LDAP configuration is valid|DUO is disabled. Skip DUO configuration "
     "validation",
     1, "", 0},
    {"no Listen", [](Config& c) { c.Radius.Listen.clear(); }, "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Listen is required", 0},
    {"blank Listen", [](Config& c) { c.Radius.Listen = " "; },
     "DUO is disabled. Skip DUO configuration validation", 2, "", 0},
    {"no Secret", [](Config& c) { c.Radius.Secret.clear(); }, "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Secret is required", 0},
    {"Clients of every form",
     [](Config& c) {
       c.Radius.Clients = " 10.0.0.0/8,192.0.2.7 ,\t2001:db8::/32, ::1, 0.0.0.0/0, ::/0 ";
     },
     "DUO is disabled. Skip DUO configuration validation", 2, "", 0},
    {"blank Clients", [](Config& c) { c.Radius.Clients = "  "; },
     "DUO is disabled. Skip DUO configuration validation", 2, "", 0},
    {"Clients entry not an address", [](Config& c) { c.Radius.Clients = "10.0.0.1, nas.example"; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Clients entry \"nas.example\" is invalid: "
     "not an IPv4 or IPv6 address",
     0},
    {"Clients entry empty", [](Config& c) { c.Radius.Clients = "10.0.0.1,,10.0.0.2"; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Clients entry \"\" is invalid: not an IPv4 or "
     "IPv6 address",
     0},
    {"Clients IPv4 prefix too long", [](Config& c) { c.Radius.Clients = "10.0.0.0/33"; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Clients entry \"10.0.0.0/33\" is invalid: "
     "the prefix length is not a number from 0 to 32",
     0},
    {"Clients IPv6 prefix not a number", [](Config& c) { c.Radius.Clients = "2001:db8::/x"; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Clients entry \"2001:db8::/x\" is invalid: "
     "the prefix length is not a number from 0 to 128",
     0},
    {"Clients range with host bits", [](Config& c) { c.Radius.Clients = "10.1.2.3/8"; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Clients entry \"10.1.2.3/8\" is invalid: "
     "the address has bits set beyond its first 8",
     0},
    {"Clients entry with a zone", [](Config& c) { c.Radius.Clients = "fe80::1%eth0"; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - Clients entry \"fe80::1%eth0\" is invalid: "
     "not an IPv4 or IPv6 address",
     0},
    {"negative MaxInFlight", [](Config& c) { c.Radius.MaxInFlight = -1; },
     "Validating RADIUS configuration", 0,
     "Failed to validate RADIUS configuration - MaxInFlight must not be negative", 0},
    {"no Addr", [](Config& c) { c.Ldap.Addr.clear(); }, "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - Addr is required", 0},
    {"no UserDn", [](Config& c) { c.Ldap.UserDn.clear(); }, "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - UserDn is required", 0},
    {"negative MaxConcurrent", [](Config& c) { c.Ldap.MaxConcurrent = -1; },
     "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - MaxConcurrent must not be negative", 0},
    {"negative ConnectTimeOut", [](Config& c) { c.Ldap.ConnectTimeOut = -1; },
     "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - ConnectTimeOut must be between 0 and 3600", 0},
    {"TimeOut above an hour", [](Config& c) { c.Ldap.TimeOut = 3601; },
     "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - TimeOut must be between 0 and 3600", 0},
    {"bounds at their limits",
     [](Config& c) {
       c.Ldap.ConnectTimeOut = 1;
       c.Ldap.TimeOut = 3600;
     },
     "DUO is disabled. Skip DUO configuration validation", 2, "", 0},
    {"several URLs, schemes mixed, blanks around",
     [](Config& c) {
       c.Ldap.Addr = " ldap://dc1.example:389\tLDAPS://dc2.example  ldapi:///run/slapd/ldapi ";
     },
     "DUO is disabled. Skip DUO configuration validation", 2, "", 0},
    // The second URL is at fault, named with its user information hidden.
    {"several URLs, one that does not open",
     [](Config& c) { c.Ldap.Addr = "ldap://dc1.example dc2.example:389 ldap://dc3.example"; },
     "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - Addr entry \"dc2.example:389\" is invalid: LDAP "
     "Result Code 200 \"Network Error\": Unknown scheme 'dc2.example'",
     0},
    {"several URLs, one with user information",
     [](Config& c) { c.Ldap.Addr = "ldap://dc1.example ldap://reader:fake-pw@dc2.example"; },
     "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - Addr entry \"ldap://***@dc2.example\" is invalid: "
     "LDAP Result Code 200 \"Network Error\": LDAP URL \"ldap://***@dc2.example\" must not "
     "carry user information: put the bind name in User and its password in Password",
     0},
    // A single URL is opened by the connection check, which tells what is wrong with it.
    {"one URL that does not open", [](Config& c) { c.Ldap.Addr = "dc1.example:389"; },
     "DUO is disabled. Skip DUO configuration validation", 2, "", 0},
    {"GroupFilter alone", [](Config& c) { c.Ldap.GroupFilter = "(uid={{username}})"; },
     "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - GroupFilter specified but User is not. User is "
     "required when GroupFilter is not empty",
     0},
    {"GroupFilter without Password",
     [](Config& c) {
       c.Ldap.GroupFilter = "(uid={{username}})";
       c.Ldap.User = "cn=reader";
       c.Ldap.BaseDn = "dc=example";
     },
     "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - GroupFilter specified but Password is not. "
     "Password is required when GroupFilter is not empty",
     0},
    {"GroupFilter without BaseDn",
     [](Config& c) {
       c.Ldap.GroupFilter = "(uid={{username}})";
       c.Ldap.User = "cn=reader";
       c.Ldap.Password = "fake-password";
     },
     "Validating LDAP configuration", 1,
     "Failed to validate LDAP configuration - GroupFilter specified but BaseDn is not. BaseDn is "
     "required when GroupFilter is not empty",
     0},
    {"Duo disabled skips its keys", [](Config& c) { c.Duo.APIHost = "api.example.com"; },
     "DUO is disabled. Skip DUO configuration validation", 2, "", 0},
    {"Duo without IKey",
     [](Config& c) {
       c.Duo.Enabled = true;
       c.Duo.SKey = "fake-skey";
       c.Duo.APIHost = "api.example.com";
     },
     "DUO is enabled. Validating DUO configuration", 2,
     "Failed to validate DUO configuration - IKey is required", 0},
    {"Duo without SKey",
     [](Config& c) {
       c.Duo.Enabled = true;
       c.Duo.IKey = "fake-ikey";
       c.Duo.APIHost = "api.example.com";
     },
     "DUO is enabled. Validating DUO configuration", 2,
     "Failed to validate DUO configuration - SKey is required", 0},
    {"Duo without APIHost",
     [](Config& c) {
       c.Duo.Enabled = true;
       c.Duo.IKey = "fake-ikey";
       c.Duo.SKey = "fake-skey";
     },
     "DUO is enabled. Validating DUO configuration", 2,
     "Failed to validate DUO configuration - APIHost is required", 0},
    {"Duo time-out default",
     [](Config& c) {
       c.Duo = {true, "api.example.com", "fake-skey", "fake-ikey", 0, "", false, false, "", false, ""};
     },
     "DUO is enabled. Validating DUO configuration|"
     "Duo client time out is not set in config. Fallback to default - 30 sec",
     2, "", 30},
    {"Duo negative time-out kept",
     [](Config& c) {
       c.Duo = {true, "api.example.com", "fake-skey", "fake-ikey", -5, "", false, false, "", false, ""};
     },
     "DUO is enabled. Validating DUO configuration", 2, "", -5},
    {"Duo Delimiter of two characters",
     [](Config& c) {
       c.Duo = {true, "api.example.com", "fake-skey", "fake-ikey", 5, "", false, true, ",,", false, ""};
     },
     "DUO is enabled. Validating DUO configuration", 2,
     "Failed to validate DUO configuration - Delimiter must be one character", 5},
    {"Duo UsernameAttribute with a UserDn that is no DN and no BaseDn",
     [](Config& c) {
       c.Ldap.UserDn = "{{username}}@example.org";
       c.Duo = {true, "api.example.com", "fake-skey", "fake-ikey", 5, "", false, false, "", false,
                "sAMAccountName"};
     },
     "DUO is enabled. Validating DUO configuration", 2,
     "Failed to validate DUO configuration - UsernameAttribute specified but Ldap.BaseDn is not. "
     "Ldap.BaseDn is required when UsernameAttribute is set and UserDn is not a DN",
     5},
    {"Duo FailMode neither secure nor safe",
     [](Config& c) {
       c.Duo = {true, "api.example.com", "fake-skey", "fake-ikey", 5, "open", false, false, "", false, ""};
     },
     "DUO is enabled. Validating DUO configuration", 2,
     "Failed to validate DUO configuration - FailMode must be secure or safe", 5},
};

TEST(ValidateTest, WritesProgressAndStopsAtTheFirstFailedCheck) {
  for (const ValidateCase& c : kValidateCases) {
    SCOPED_TRACE(c.what);
    Config config = Valid();
    c.change(config);
    testing::CapturedLog log;
    auto valid = config.Validate(log.Log());

    std::vector<std::string> want;
    if (c.passed < 0) want.emplace_back(kRadiusChecked[0]);  // the lines that follow it given
    if (c.passed >= 1)
      want.insert(want.end(), std::begin(kRadiusChecked), std::end(kRadiusChecked));
    if (c.passed >= 2) want.insert(want.end(), std::begin(kLdapChecked), std::end(kLdapChecked));
    for (std::size_t start = 0; start <= c.last_lines.size();) {
      std::size_t end = std::min(c.last_lines.find('|', start), c.last_lines.size());
      want.emplace_back(c.last_lines.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(log.Lines(), want);
    EXPECT_EQ(valid.has_value() ? "" : valid.error().Text(), c.error);
    EXPECT_EQ(config.Duo.TimeOut, c.time_out);
  }
}

TEST(ValidateTest, MaxInFlightUnsetIsTheDefaultAndSetIsKept) {
  for (const auto& [set, kept] : {std::pair{0, 4096}, std::pair{1, 1}, std::pair{100000, 100000}}) {
    SCOPED_TRACE(set);
    Config config = Valid();
    config.Radius.MaxInFlight = set;
    testing::CapturedLog log;
    ASSERT_TRUE(config.Validate(log.Log()).has_value());
    EXPECT_EQ(config.Radius.MaxInFlight, kept);
  }
}

TEST(ValidateTest, FailModeInAnyCaseAndSecureWhenUnset) {
  for (const auto& [set, kept] : {std::pair{"", "secure"}, std::pair{"SAFE", "safe"},
                                  std::pair{"Secure", "secure"}, std::pair{"safe", "safe"}}) {
    SCOPED_TRACE(set);
    Config config = Valid();
    config.Duo = {true, "api.example.com", "fake-skey", "fake-ikey", 5, set, false, false, "", false, ""};
    testing::CapturedLog log;
    ASSERT_TRUE(config.Validate(log.Log()).has_value());
    EXPECT_EQ(config.Duo.FailMode, kept);
  }
}

TEST(ValidateTest, DirectoryBoundsUnsetAreAMinuteAndSetAreKept) {
  for (const auto& [set, kept] : {std::pair{0, 60}, std::pair{3, 3}, std::pair{3600, 3600}}) {
    SCOPED_TRACE(set);
    Config config = Valid();
    config.Ldap.ConnectTimeOut = set;
    config.Ldap.TimeOut = set;
    testing::CapturedLog log;
    ASSERT_TRUE(config.Validate(log.Log()).has_value());
    EXPECT_EQ(config.Ldap.ConnectTimeOut, kept);
    EXPECT_EQ(config.Ldap.TimeOut, kept);
  }
}

TEST(SplitUrlsTest, WordsBetweenBlanksOrTheValueAsWritten) {
  using Urls = std::vector<std::string>;
  EXPECT_EQ(SplitUrls("ldap://a ldaps://b\t ldapi:///x "), (Urls{"ldap://a", "ldaps://b", "ldapi:///x"}));
  EXPECT_EQ(SplitUrls(" ldap://a "), (Urls{" ldap://a "}));
  EXPECT_EQ(SplitUrls(""), (Urls{""}));
}

TEST(ValidateTest, MaxConcurrentUnsetIsTheDefaultAndSetIsKept) {
  for (const auto& [set, kept] : {std::pair{0, 128}, std::pair{1, 1}, std::pair{100000, 100000}}) {
    SCOPED_TRACE(set);
    Config config = Valid();
    config.Ldap.MaxConcurrent = set;
    testing::CapturedLog log;
    ASSERT_TRUE(config.Validate(log.Log()).has_value());
    EXPECT_EQ(config.Ldap.MaxConcurrent, kept);
  }
}

}  // namespace
}  // namespace quorvane::app
