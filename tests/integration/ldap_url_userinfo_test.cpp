// An Ldap.Addr with user information (ldap://name:password@host) as an operator sees it: the
// directory test refuses the URL before it connects anywhere, start-up ends with one fatal line
// and exit status 1, and no output shows the password; the URL stands with "***" for it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/process.h"
#include "support/quorvane_server.h"
#include "support/slapd.h"

namespace quorvane::testing {
namespace {

constexpr std::string_view kSecret = "userinfo-fake-radius-secret";
constexpr std::string_view kUrlPassword = "fake-url-password";

TEST(LdapUrlUserInfoTest, StartUpEndsWithTheUrlShownWithoutItsUserInformation) {
  // Nobody listens there, should the URL be dialled after all.
  const ClosedTcpPort closed;
  const std::string host = fmt::format("127.0.0.1:{}", closed.Port());
  ServerConfig config;
  config.secret = kSecret;
  config.addr = fmt::format("ldap://{}:{}@{}", kServiceDn, kUrlPassword, host);
  config.user_dn = kUserDnTemplate;
  config.base_dn = kBaseDn;
  config.user = kServiceDn;
  config.password = kServicePassword;
  config.listen = fmt::format("127.0.0.1:{}", FreePort(true));

  TempDir dir;
  const std::string path = dir.Write("quorvane.gcfg", ConfigText(config));
  ProcessOptions options;
  options.args = {"-c", path};
  options.env["RADIUS_SERVER_CONFIG_PATH"] = std::nullopt;
  options.cwd = dir.Path();
  const ProcessResult r = RunQuorvane(options);

  std::vector<std::string> secrets = KnownSecrets(config);
  secrets.emplace_back(kUrlPassword);
  ExpectNoSecret("standard output", r.out, secrets);
  ExpectNoSecret("standard error", r.err, secrets);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = StripStamps(Redact(r.err, secrets));
  ASSERT_GE(lines.size(), 2u);
  const std::string shown = "ldap://***@" + host;
  const std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Checking connection to LDAP server " + shown,
                      fmt::format("Failed to connect to LDAP server due to: Error while testing "
                                  "connection to {0}: Failed to connect to LDAP server {0}: LDAP "
                                  "Result Code 200 \"Network Error\": LDAP URL \"{0}\" must not "
                                  "carry user information: put the bind name in User and its "
                                  "password in Password",
                                  shown)}));
}

}  // namespace
}  // namespace quorvane::testing
